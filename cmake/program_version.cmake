# Writes program_version.h with the commit the sources are at. Run at every
# build, so a new commit needs no new configure; the header is rewritten only
# when its text changes, so nothing is recompiled otherwise.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... [-DGIT=git] -P program_version.cmake
set(ZR48_PROGRAM_VERSION "${VERSION}")
set(ZR48_BUILD_COMMIT unknown)
# Only the sources' own checkout counts, not one that happens to hold them.
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" rev-parse --short=12 HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    set(ZR48_BUILD_COMMIT "${head}")
  endif()
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/program_version.h.in" "${OUTPUT}" @ONLY)
