# The kernel set: the committed PTX texts become constants of a generated source in the engine
# library (kernel_set.cpp lists them in load order). Included from kestrune_core/CMakeLists.txt.
set(kestrune_ptx_modules q4k q6k elem attn prefill_attn q4k_dp4a q8_quant q4k_mma fused fused_rn fused_np)
set(kestrune_ptx_dir ${CMAKE_CURRENT_LIST_DIR})
set(kestrune_ptx_texts ${CMAKE_BINARY_DIR}/generated/embedded_ptx_texts.cpp)
list(TRANSFORM kestrune_ptx_modules APPEND .ptx OUTPUT_VARIABLE kestrune_ptx_files)
list(TRANSFORM kestrune_ptx_files PREPEND ${kestrune_ptx_dir}/)
string(REPLACE ";" "\\;" kestrune_ptx_module_list "${kestrune_ptx_modules}")
add_custom_command(
  OUTPUT ${kestrune_ptx_texts}
  COMMAND ${CMAKE_COMMAND} -DOUT=${kestrune_ptx_texts} -DMODULES=${kestrune_ptx_module_list} -DDIR=${kestrune_ptx_dir}
          -P ${kestrune_ptx_dir}/embed_texts.cmake
  DEPENDS ${kestrune_ptx_files} ${kestrune_ptx_dir}/embed_texts.cmake
  COMMENT "Embedding the PTX kernel texts"
  VERBATIM)
target_sources(kestrune_engine PRIVATE ${kestrune_ptx_texts})
