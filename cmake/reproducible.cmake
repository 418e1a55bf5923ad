# The same sources give the same bytes wherever they are checked out: no
# build paths in the objects (file names, debug information) and no link time
# in the Windows executable.
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX,ASM>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.;-ffile-prefix-map=${CMAKE_BINARY_DIR}=build>")
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()
