# The layers only depend downwards: core knows nothing of the window, and the
# window program's logic in app/ reaches GTK only through shell/.
function(varnex_forbid_includes dir regex why)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/${dir}/*.cpp" "${PROJECT_SOURCE_DIR}/${dir}/*.hpp")
  foreach(src IN LISTS sources)
    file(STRINGS "${src}" hits REGEX "${regex}")
    if(hits)
      message(FATAL_ERROR "${src}: ${why}:\n${hits}")
    endif()
  endforeach()
endfunction()

varnex_forbid_includes(core
  "^[ \t]*#[ \t]*include[ \t]*[<\"](gtk|gdk|glib|gio|webkit|jsc|app/|shell/)"
  "core/ must not include window, GLib or upper-layer headers")
varnex_forbid_includes(app
  "^[ \t]*#[ \t]*include[ \t]*[<\"](gtk|gdk|glib|gio|webkit|jsc)"
  "app/ reaches the window only through shell/")
