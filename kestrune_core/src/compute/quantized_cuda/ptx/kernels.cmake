# The kernel set: kernel_set.cpp (the table of modules and entries) and the committed PTX texts,
# which become constants of a source generated at build time, so building needs no CUDA compiler.
# Included from kestrune_core/CMakeLists.txt.

# kestrune_ptx_modules(out): the module names of kernel_modules.h, in load order.
set(kestrune_ptx_dir ${CMAKE_CURRENT_LIST_DIR})
function(kestrune_ptx_modules out)
  set(list_file ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kernel_modules.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(READ ${list_file} text)
  string(REGEX MATCHALL "\n[ \t]*X\\([a-z0-9_]+," lines "${text}")
  set(names)
  foreach(line ${lines})
    string(REGEX REPLACE "^\n[ \t]*X\\(([a-z0-9_]+),$" "\\1" name "${line}")
    list(APPEND names ${name})
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "no kernel module in ${list_file}")
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

kestrune_ptx_modules(modules)
list(TRANSFORM modules APPEND .ptx OUTPUT_VARIABLE ptx_files)
list(TRANSFORM ptx_files PREPEND ${kestrune_ptx_dir}/)
string(REPLACE ";" "\\;" module_list "${modules}")
set(ptx_texts ${CMAKE_BINARY_DIR}/generated/embedded_ptx_texts.cpp)
add_custom_command(
  OUTPUT ${ptx_texts}
  COMMAND ${CMAKE_COMMAND} -DOUT=${ptx_texts} -DMODULES=${module_list} -DDIR=${kestrune_ptx_dir}
          -P ${kestrune_ptx_dir}/embed_texts.cmake
  DEPENDS ${ptx_files} ${kestrune_ptx_dir}/embed_texts.cmake
  COMMENT "Embedding the PTX kernel texts"
  VERBATIM)

# One object library, which the engine takes in; so does the test-only fake driver, which loads
# only these texts.
add_library(kestrune_ptx_kernel_set OBJECT ${kestrune_ptx_dir}/kernel_set.cpp ${ptx_texts})
target_include_directories(kestrune_ptx_kernel_set PRIVATE ${PROJECT_SOURCE_DIR})
target_sources(kestrune_engine PRIVATE $<TARGET_OBJECTS:kestrune_ptx_kernel_set>)
