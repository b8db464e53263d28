# The layers only depend downwards: core knows nothing of the windows; bridge/
# is the GTK-free port between the program's logic and its windows; the logic
# in app/ reaches the windows only through that port, and shell/ implements it
# with GTK and WebKit.
#
# Fails the configuration when a source of `dir` includes a header matching
# `regex`. EXCEPT names files (relative to `dir`) that may.
function(varnex_forbid_includes dir regex why)
  cmake_parse_arguments(F "" "" "EXCEPT" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/${dir}/*.cpp" "${PROJECT_SOURCE_DIR}/${dir}/*.hpp")
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH name "${PROJECT_SOURCE_DIR}/${dir}" "${src}")
    if(name IN_LIST F_EXCEPT)
      continue()
    endif()
    file(STRINGS "${src}" hits REGEX "${regex}")
    if(hits)
      message(FATAL_ERROR "${src}: ${why}:\n${hits}")
    endif()
  endforeach()
endfunction()

varnex_forbid_includes(core
  "^[ \t]*#[ \t]*include[ \t]*[<\"](gtk|gdk|glib|gio|webkit|jsc|app/|bridge/|shell/)"
  "core/ must not include window, GLib or upper-layer headers")
varnex_forbid_includes(bridge
  "^[ \t]*#[ \t]*include[ \t]*[<\"](gtk|gdk|glib|gio|webkit|jsc|app/|shell/)"
  "bridge/ must not include window, GLib, app/ or shell/ headers")
varnex_forbid_includes(app
  "^[ \t]*#[ \t]*include[ \t]*[<\"](gtk|gdk|glib|gio|webkit|jsc)"
  "app/ reaches the window only through bridge/")
# The program's start-up builds the window itself (options, window
# configuration, the event loop), so it alone in app/ may include shell/.
varnex_forbid_includes(app
  "^[ \t]*#[ \t]*include[ \t]*[<\"]shell/"
  "app/ reaches the window only through bridge/; only start-up may include shell/"
  EXCEPT startup.cpp startup.hpp main.cpp)
# The relay simulator, the relay tap and the automation client speak the wire
# protocols with core/ alone: none of them is part of varnex itself.
varnex_forbid_includes(tools
  "^[ \t]*#[ \t]*include[ \t]*[<\"](gtk|gdk|glib|gio|webkit|jsc|app/|bridge/|shell/)"
  "tools/ use core/ only")
