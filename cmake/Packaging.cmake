# Installation as a desktop application and the Debian package.
#
#   cmake --install build/release --prefix PREFIX   the tree below
#   cmake --build build/release --target deb        build/varnex_<version>_<arch>.deb
#
# PREFIX/bin: varnex, varnex-relay-sim, varnex-relay-tap
# PREFIX/share/applications/<app id>.desktop, share/metainfo/<app id>.metainfo.xml
# PREFIX/share/icons/hicolor/{32x32,128x128,256x256}/apps/<app id>.png
# PREFIX/share/man/man1/<command>.1.gz, share/doc/varnex/{copyright,changelog.gz}
#
# The icons are drawn by the program's own icon code and the manual pages are
# made from the commands' own help texts, both at build time.

include(GNUInstallDirs)

find_program(HELP2MAN help2man REQUIRED)
find_program(GROFF groff REQUIRED)
find_program(GZIP gzip REQUIRED)

# The application's fixed names, read from the header the program uses, so the
# desktop entry, the icons and the metadata carry the id the window registers.
file(STRINGS "${PROJECT_SOURCE_DIR}/app/names.hpp" name_lines
     REGEX "inline constexpr const char\\* [a-z_]+ = \"")
foreach(line IN LISTS name_lines)
  if(line MATCHES "const char\\* ([a-z_]+) = \"([^\"]*)\"")
    set(names_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()
if(NOT names_app_id OR NOT names_base_title)
  message(FATAL_ERROR "app/names.hpp: app_id or base_title not found")
endif()
if(NOT names_app_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "app/names.hpp says version ${names_app_version}, "
                      "the project ${PROJECT_VERSION}: make them agree")
endif()
set(VARNEX_APP_ID "${names_app_id}")
set(VARNEX_APP_NAME "${names_base_title}")
set(VARNEX_APP_SUMMARY "Level II market depth viewer")
# The release date of PROJECT_VERSION: the metadata's release entry, the
# changelog and the manual pages' date.
set(VARNEX_RELEASE_DATE "2026-12-17")
execute_process(COMMAND date -u -d "${VARNEX_RELEASE_DATE}" -R
                OUTPUT_VARIABLE VARNEX_RELEASE_DATE_RFC2822
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(VARNEX_PACKAGE_MAINTAINER
    "Varnex maintainers <maintainers@users.noreply.c-seed-1e3cbe47.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(gen "${PROJECT_BINARY_DIR}/packaging")
set(VARNEX_DESKTOP_FILE "${gen}/${VARNEX_APP_ID}.desktop")
set(VARNEX_METAINFO_FILE "${gen}/${VARNEX_APP_ID}.metainfo.xml")
configure_file("${PROJECT_SOURCE_DIR}/packaging/viewer.desktop.in" "${VARNEX_DESKTOP_FILE}" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/packaging/viewer.metainfo.xml.in" "${VARNEX_METAINFO_FILE}"
               @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${gen}/changelog" @ONLY)

# Build-time helpers, not installed: the icon writer (the program's drawing
# code) and varnex's option help, which the program itself never prints.
add_executable(varnex-write-icon packaging/write_icon.cpp shell/icons.cpp)
target_include_directories(varnex-write-icon PRIVATE "${PROJECT_SOURCE_DIR}")
target_link_libraries(varnex-write-icon PRIVATE PkgConfig::GTK3)
add_executable(varnex-print-usage packaging/print_usage.cpp)
target_link_libraries(varnex-print-usage PRIVATE core)
set_target_properties(varnex-write-icon varnex-print-usage
                      PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${gen}/bin")

set(VARNEX_ICON_SIZES 32 128 256)
set(generated "")
foreach(size IN LISTS VARNEX_ICON_SIZES)
  set(dir "${gen}/icons/${size}x${size}")
  add_custom_command(
    OUTPUT "${dir}/${VARNEX_APP_ID}.png"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
    COMMAND varnex-write-icon ${size} "${dir}/${VARNEX_APP_ID}.png"
    DEPENDS varnex-write-icon
    COMMENT "Drawing the ${size} px icon"
    VERBATIM)
  list(APPEND generated "${dir}/${VARNEX_APP_ID}.png")
  install(FILES "${dir}/${VARNEX_APP_ID}.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
endforeach()

# command, the program that prints its help, the NAME line.
set(man_pages
  "varnex|varnex-print-usage|${VARNEX_APP_SUMMARY}"
  "varnex-relay-sim|varnex-relay-sim|stand-in depth relay and LULD band service on loopback"
  "varnex-relay-tap|varnex-relay-tap|print the records a depth relay delivers as JSON lines")
set(man_files "")
foreach(entry IN LISTS man_pages)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 command)
  list(GET entry 1 program)
  list(GET entry 2 summary)
  set(include "${PROJECT_SOURCE_DIR}/packaging/${command}.h2m")
  add_custom_command(
    OUTPUT "${gen}/man/${command}.1.gz"
    COMMAND "${PROJECT_SOURCE_DIR}/packaging/make-man-page" ${command} $<TARGET_FILE:${program}>
            "${summary}" ${PROJECT_VERSION} ${VARNEX_RELEASE_DATE} "${include}"
            "${gen}/man/${command}.1.gz"
    DEPENDS ${program} "${include}" "${PROJECT_SOURCE_DIR}/packaging/make-man-page"
    COMMENT "Writing the manual page of ${command}"
    VERBATIM)
  list(APPEND man_files "${gen}/man/${command}.1.gz")
endforeach()
list(APPEND generated ${man_files})

add_custom_command(
  OUTPUT "${gen}/changelog.gz"
  COMMAND "${GZIP}" -9nc "${gen}/changelog" > "${gen}/changelog.gz"
  DEPENDS "${gen}/changelog"
  VERBATIM)
list(APPEND generated "${gen}/changelog.gz")

add_custom_target(varnex_package_files ALL DEPENDS ${generated})

install(TARGETS varnex varnex-relay-sim varnex-relay-tap RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${VARNEX_DESKTOP_FILE}" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${VARNEX_METAINFO_FILE}" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(FILES ${man_files} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${gen}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The Debian package. Its dependencies are exactly the packages of the shared
# libraries the binaries link against, as dpkg-shlibdeps finds them.
execute_process(COMMAND dpkg --print-architecture
                OUTPUT_VARIABLE VARNEX_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set(VARNEX_DEB_NAME "varnex_${PROJECT_VERSION}_${VARNEX_DEB_ARCH}.deb")
set(VARNEX_PACKAGE_DIR "${PROJECT_SOURCE_DIR}/build" CACHE PATH
    "Where the deb target leaves the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnex)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the Varnex developers")
set(CPACK_PACKAGE_CONTACT "${VARNEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VARNEX_APP_SUMMARY}")
# After the summary line; wrapped here, as the control file keeps the lines.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "A desktop viewer of Level II market depth. Type a stock symbol and it\n"
  "subscribes to it at a depth relay over WebSocket, keeps a live order\n"
  "book and shows it as a price ladder, with a time-and-sales tape,\n"
  "order-flow statistics, company information and optional Limit Up /\n"
  "Limit Down bands.\n"
  "\n"
  "Also holds varnex-relay-sim, a stand-in relay on the loopback address,\n"
  "and varnex-relay-tap, which prints what a relay delivers.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARNEX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${VARNEX_DEB_ARCH}")
set(CPACK_DEBIAN_FILE_NAME "${VARNEX_DEB_NAME}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/cpack")
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

add_custom_target(deb
  COMMAND "${CMAKE_CPACK_COMMAND}" --config "${PROJECT_BINARY_DIR}/CPackConfig.cmake"
          -B "${PROJECT_BINARY_DIR}/cpack"
  COMMAND "${CMAKE_COMMAND}" -E copy "${PROJECT_BINARY_DIR}/cpack/${VARNEX_DEB_NAME}"
          "${VARNEX_PACKAGE_DIR}/${VARNEX_DEB_NAME}"
  COMMAND "${CMAKE_COMMAND}" -E echo "${VARNEX_PACKAGE_DIR}/${VARNEX_DEB_NAME}"
  COMMENT "Building the Debian package"
  VERBATIM)
add_dependencies(deb varnex varnex-relay-sim varnex-relay-tap varnex_package_files)

add_subdirectory("${PROJECT_SOURCE_DIR}/tests/package" "${PROJECT_BINARY_DIR}/tests/package")
