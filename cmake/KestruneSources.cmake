# kestrune_add_sources(dir...): adds the sources below each folder (relative to the calling
# CMakeLists.txt, not recursive) to the build. Files that touch Python objects, lib.cpp and
# py_*.cpp, go into the shared library kestrune; all others into kestrune_native, which the C++
# tests link without Python.
function(kestrune_add_sources)
  foreach(dir ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    foreach(src ${sources})
      get_filename_component(base ${src} NAME)
      if(base STREQUAL "lib.cpp" OR base MATCHES "^py_.*\\.cpp$")
        target_sources(kestrune PRIVATE ${src})
      else()
        target_sources(kestrune_native PRIVATE ${src})
      endif()
    endforeach()
  endforeach()
endfunction()
