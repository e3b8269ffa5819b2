# BLAKE3: the official C implementation as Debian ships it inside librust-blake3-dev (its c/
# folder), compiled into the engine library with the upstream run-time SIMD dispatch. The sources
# are found at configure time, never copied into this repository.
file(GLOB blake3_candidates LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
find_path(BLAKE3_C_DIR blake3.h blake3_dispatch.c
  HINTS ${blake3_candidates}
  NO_DEFAULT_PATH
  DOC "Folder holding the official BLAKE3 C sources (Debian: librust-blake3-dev)")
if(NOT BLAKE3_C_DIR)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev "
                      "(or pass -DBLAKE3_C_DIR=<folder holding blake3.h>)")
endif()

add_library(kestrune_blake3 OBJECT
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c)
target_include_directories(kestrune_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
# Upstream code: our warning set is not its contract.
target_compile_options(kestrune_blake3 PRIVATE -w)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  # Each SIMD variant is built for its own instruction set; blake3_dispatch.c picks one at run
  # time from CPUID, so the library still runs on any x86-64.
  function(blake3_simd_source variant)
    target_sources(kestrune_blake3 PRIVATE ${BLAKE3_C_DIR}/blake3_${variant}.c)
    set_source_files_properties(${BLAKE3_C_DIR}/blake3_${variant}.c
      TARGET_DIRECTORY kestrune_blake3 PROPERTIES COMPILE_OPTIONS "${ARGN}")
  endfunction()
  blake3_simd_source(sse2 -msse2)
  blake3_simd_source(sse41 -msse4.1)
  blake3_simd_source(avx2 -mavx2)
  blake3_simd_source(avx512 -mavx512f -mavx512vl)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  target_sources(kestrune_blake3 PRIVATE ${BLAKE3_C_DIR}/blake3_neon.c)
  target_compile_definitions(kestrune_blake3 PRIVATE BLAKE3_USE_NEON=1)
else()
  target_compile_definitions(kestrune_blake3 PRIVATE
    BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
endif()

target_sources(kestrune_engine PRIVATE $<TARGET_OBJECTS:kestrune_blake3>)
target_include_directories(kestrune_engine SYSTEM PRIVATE ${BLAKE3_C_DIR})
