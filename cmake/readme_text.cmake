# The plain-text READMEs of the packages, made from sections of the usage
# page, docs/usage.md, for readers without a Markdown viewer and without the
# other pages: heading and emphasis marks and code quotes dropped, a link kept
# as its text, a link that stands alone in brackets (a reference to another
# page) dropped.
#   windows: README.txt of the zip, lines ended by CR LF
#   debian:  README of the Debian package
# Also a script, for the tests:
#   cmake -DKIND=windows -DSOURCE_DIR=. -DOUTPUT=README.txt -DTITLE=... -P cmake/readme_text.cmake
set(ZR48_README_SECTIONS_windows "Using it on Windows" "Choosing the ports" "Answers and exit codes" "Options")
set(ZR48_README_SECTIONS_debian "Using it on Linux" "Choosing the ports" "Answers and exit codes" "Options")

function(zr48_readme_text kind source_dir output title)
  if(NOT DEFINED ZR48_README_SECTIONS_${kind})
    message(FATAL_ERROR "no README of the kind \"${kind}\"")
  endif()
  file(READ "${source_dir}/docs/usage.md" page)
  string(LENGTH "${title}" width)
  string(REPEAT "=" ${width} rule)
  set(text "${title}\n${rule}\n")
  foreach(section IN LISTS ZR48_README_SECTIONS_${kind})
    string(FIND "${page}" "\n## ${section}\n" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "docs/usage.md has no section \"## ${section}\"")
    endif()
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${page}" ${at} -1 body)
    string(FIND "${body}" "\n## " end)
    string(SUBSTRING "${body}" 0 ${end} body)
    string(APPEND text "\n${body}\n")
  endforeach()
  string(REGEX REPLACE "\n##+ " "\n" text "${text}")
  string(REGEX REPLACE " \\(\\[[^]\n]*\\]\\([^)\n]*\\)\\)" "" text "${text}")
  string(REGEX REPLACE "\\[([^]\n]*)\\]\\([^)\n]*\\)" "\\1" text "${text}")
  string(REPLACE "**" "" text "${text}")
  string(REPLACE "`" "" text "${text}")
  string(REGEX REPLACE "\n\n\n+" "\n\n" text "${text}")
  if(kind STREQUAL "windows")
    string(REPLACE "\n" "\r\n" text "${text}")
  endif()
  file(WRITE "${output}" "${text}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  zr48_readme_text("${KIND}" "${SOURCE_DIR}" "${OUTPUT}" "${TITLE}")
endif()
