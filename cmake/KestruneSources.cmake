# kestrune_library(name folder...): one subsystem's static library, built from the *.cpp directly
# in each folder (relative to the calling CMakeLists.txt, not recursive). The module bodies,
# lib.cpp and py_*.cpp, touch Python objects: they go into the shared library kestrune instead,
# so every subsystem library stays Python-free and a C++ test links only the subsystem it tests.
# Each library is recorded in the global property KESTRUNE_LIBRARIES; libkestrune.so takes in
# every one of them.
function(kestrune_library name)
  add_library(${name} STATIC)
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_LIBRARIES ${name})
  kestrune_add_sources(${name} ${ARGN})
endfunction()

# kestrune_add_sources(library folder...): adds each folder's sources to an existing library, as
# kestrune_library does.
function(kestrune_add_sources library)
  foreach(dir ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    foreach(src ${sources})
      get_filename_component(base ${src} NAME)
      if(base STREQUAL "lib.cpp" OR base MATCHES "^py_.*\\.cpp$")
        target_sources(kestrune PRIVATE ${src})
      else()
        target_sources(${library} PRIVATE ${src})
      endif()
    endforeach()
  endforeach()
endfunction()
