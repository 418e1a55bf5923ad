# Release: the version header, the Windows resources, the install rules and
# the packages (a ZIP for Windows, two Debian packages for Linux: zr48-update
# and the fleet server zr48-fleet) through CPack.
# The one version is project()'s VERSION in the top CMakeLists.txt.

set(ZR48_COMPANY "Brixomet" CACHE STRING "Company named in the Windows version resource and the packages")
set(ZR48_MAINTAINER "Brixomet <zr48-update@brixomet.invalid>" CACHE STRING
    "Maintainer of the Debian package, as \"Name <address>\"")
set(ZR48_USB_VENDOR_ID "0000" CACHE STRING "USB vendor ID of the ZR48 (4 hex digits), for the udev rule")
set(ZR48_USB_PRODUCT_ID "0000" CACHE STRING "USB product ID of the ZR48 (4 hex digits), for the udev rule")
foreach(id ZR48_USB_VENDOR_ID ZR48_USB_PRODUCT_ID)
  if(NOT ${id} MATCHES "^[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]$")
    message(FATAL_ERROR "${id} must be 4 hexadecimal digits, not \"${${id}}\"")
  endif()
  # sysfs shows the IDs in lower case, and udev compares them as text.
  string(TOLOWER "${${id}}" ${id}_TEXT)
endforeach()

find_package(Git QUIET)
set(ZR48_RELEASE "${CMAKE_SOURCE_DIR}/packaging")

# --- program_version.h (ZR48_PROGRAM_VERSION, ZR48_BUILD_COMMIT), beside the other generated headers.
add_custom_target(zr48-version
  COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${CMAKE_SOURCE_DIR}" "-DOUTPUT=${ZR48_GENERATED}/program_version.h"
          "-DVERSION=${PROJECT_VERSION}" "-DGIT=${GIT_EXECUTABLE}" -P "${CMAKE_SOURCE_DIR}/cmake/program_version.cmake"
  BYPRODUCTS "${ZR48_GENERATED}/program_version.h"
  VERBATIM)
add_dependencies(zr48code zr48-version)

# --- Time stamps of the packages and their documents: the last commit's, so
# that a rebuild of the same commit gives the same bytes.
set(ZR48_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(ZR48_SOURCE_DATE_EPOCH STREQUAL "" AND GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                  OUTPUT_VARIABLE ZR48_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT ZR48_SOURCE_DATE_EPOCH STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${ZR48_SOURCE_DATE_EPOCH}")  # read by string(TIMESTAMP)
endif()
string(TIMESTAMP ZR48_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP ZR48_RELEASE_YEAR "%Y" UTC)
string(TIMESTAMP ZR48_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

include("${CMAKE_SOURCE_DIR}/cmake/readme_text.cmake")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/docs/usage.md")

if(WIN32)
  # --- Version resource and manifest of zr48-update.exe.
  enable_language(RC)
  configure_file("${ZR48_RELEASE}/windows/zr48-update.rc.in" "${ZR48_GENERATED}/zr48-update.rc" @ONLY)
  target_sources(zr48-update PRIVATE "${ZR48_GENERATED}/zr48-update.rc")
  if(TARGET zr48-update-chinese)
    target_sources(zr48-update-chinese PRIVATE "${ZR48_GENERATED}/zr48-update.rc")
  endif()
  set_property(SOURCE "${ZR48_GENERATED}/zr48-update.rc" APPEND PROPERTY OBJECT_DEPENDS
               "${ZR48_RELEASE}/windows/zr48-update.manifest")

  zr48_readme_text(windows "${CMAKE_SOURCE_DIR}" "${ZR48_GENERATED}/README.txt" "zr48-update ${PROJECT_VERSION} for Windows")
  install(TARGETS zr48-update RUNTIME DESTINATION .)
  install(FILES "${ZR48_GENERATED}/README.txt" DESTINATION .)
else()
  # --- The Debian packages' documents: a copyright, a changelog and a manual
  # page each, made from packaging/debian/ for the package named.
  function(zr48_debian_documents package summary)
    set(ZR48_DEB_PACKAGE ${package})
    set(ZR48_DEB_SUMMARY "${summary}")
    set(dir "${ZR48_GENERATED}/${package}")
    configure_file("${ZR48_RELEASE}/debian/copyright.in" "${dir}/copyright" @ONLY)
    configure_file("${ZR48_RELEASE}/debian/${package}.1.in" "${dir}/${package}.1" @ONLY)
    configure_file("${ZR48_RELEASE}/debian/changelog.in" "${dir}/changelog" @ONLY)
    # gzip -n: no file name or time in the header.
    foreach(doc ${package}.1 changelog)
      execute_process(COMMAND gzip -9nc INPUT_FILE "${dir}/${doc}" OUTPUT_FILE "${dir}/${doc}.gz" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "gzip failed on ${dir}/${doc}")
      endif()
    endforeach()
  endfunction()

  # --- zr48-update's package: its files under /usr.
  set(ZR48_DOC_DIR share/doc/zr48-update)
  set(docs "${ZR48_GENERATED}/zr48-update")
  zr48_debian_documents(zr48-update "console firmware updater for the ZR48 handheld")
  configure_file("${ZR48_RELEASE}/debian/60-zr48.rules.in" "${ZR48_GENERATED}/60-zr48.rules" @ONLY)
  zr48_readme_text(debian "${CMAKE_SOURCE_DIR}" "${ZR48_GENERATED}/README" "zr48-update ${PROJECT_VERSION}")

  install(TARGETS zr48-update RUNTIME DESTINATION bin)
  install(FILES "${ZR48_GENERATED}/60-zr48.rules" DESTINATION lib/udev/rules.d)
  install(FILES "${docs}/zr48-update.1.gz" DESTINATION share/man/man1)
  install(FILES "${ZR48_GENERATED}/README" "${docs}/copyright" "${docs}/changelog.gz" DESTINATION ${ZR48_DOC_DIR})

  # --- zr48-fleet's package (the install component "fleet"): the server, its
  # manual page, its systemd unit and the unit's options in /etc/default; the
  # system user is made by the postinst.
  if(TARGET zr48-fleet)
    set(docs "${ZR48_GENERATED}/zr48-fleet")
    zr48_debian_documents(zr48-fleet "fleet server of the ZR48 stations")
    set(ZR48_FLEET_CONTROL "${docs}/control")
    configure_file("${ZR48_RELEASE}/debian/zr48-fleet.postinst" "${ZR48_FLEET_CONTROL}/postinst" COPYONLY)
    configure_file("${ZR48_RELEASE}/debian/zr48-fleet.conffiles" "${ZR48_FLEET_CONTROL}/conffiles" COPYONLY)
    install(TARGETS zr48-fleet RUNTIME DESTINATION bin COMPONENT fleet)
    install(FILES "${docs}/zr48-fleet.1.gz" DESTINATION share/man/man1 COMPONENT fleet)
    install(FILES "${docs}/copyright" "${docs}/changelog.gz" DESTINATION share/doc/zr48-fleet COMPONENT fleet)
    install(FILES "${ZR48_RELEASE}/debian/zr48-fleet.service" DESTINATION /lib/systemd/system COMPONENT fleet)
    install(FILES "${ZR48_RELEASE}/debian/zr48-fleet.default" DESTINATION /etc/default RENAME zr48-fleet
            COMPONENT fleet)
  endif()
endif()

# --- CPack: `cpack` in a Windows build makes the ZIP, in a Linux build the
# Debian package zr48-update, and `cpack --config CPackConfig-fleet.cmake`
# there zr48-fleet's (scripts/package makes all three).
set(CPACK_PACKAGE_NAME zr48-update)
set(CPACK_PACKAGE_VENDOR "${ZR48_COMPANY}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the ZR48 handheld")
set(CPACK_PACKAGE_CONTACT "${ZR48_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
configure_file("${CMAKE_SOURCE_DIR}/cmake/cpack_options.cmake.in" "${CMAKE_BINARY_DIR}/cpack_options.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/cpack_options.cmake")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "zr48-update-${PROJECT_VERSION}-windows-x64")
  # Unzipped beside its README, the program finds its INI file where it expects it.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zr48-update finds the ZR48 on a USB serial port, shows its serial number and
software versions beside those of the firmware package built into the program,
asks before it updates, and flashes the SPI resources, the application and the
bootloader, writing everything it shows to Log.txt.
.
A udev rule lets the group dialout open the ZR48 and keeps ModemManager from
probing it.")
endif()
if(NOT WIN32)
  # zr48-update's package holds the files of no component (the default one),
  # zr48-fleet's those of "fleet": cpack --config CPackConfig-fleet.cmake.
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};zr48-update;Unspecified;/")
endif()
include(CPack)
if(TARGET zr48-fleet)
  configure_file("${CMAKE_SOURCE_DIR}/cmake/cpack_fleet.cmake.in" "${CMAKE_BINARY_DIR}/CPackConfig-fleet.cmake" @ONLY)
endif()
