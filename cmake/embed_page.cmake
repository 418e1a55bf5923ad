# Writes OUTPUT, a C++ file whose functions return the files of a page's
# folder as they are:
#   cmake -DSOURCE_DIR=... -DPAGE_DIR=web/page -DHEADER=web/page_files.h
#         -DPAIRS=function:file,function:file -DOUTPUT=... -P embed_page.cmake
string(REPLACE "," ";" pairs "${PAIRS}")
set(text "// Generated from ${PAGE_DIR}/ at build time.\n#include \"${HEADER}\"\n")
foreach(pair ${pairs})
  string(REPLACE ":" ";" parts "${pair}")
  list(GET parts 0 function)
  list(GET parts 1 file)
  file(READ "${SOURCE_DIR}/${PAGE_DIR}/${file}" content)
  if(content MATCHES "\\)zr48page\"")
    message(FATAL_ERROR "${PAGE_DIR}/${file} holds the raw string's end mark")
  endif()
  string(APPEND text "\nstd::string ${function}() {\n    return R\"zr48page(${content})zr48page\";\n}\n")
endforeach()
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
