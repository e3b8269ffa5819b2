# The kernel set: the committed PTX texts become constants of a generated source in the engine
# library (kernel_set.cpp lists them in load order). Included from kestrune_core/CMakeLists.txt.
# Generates `output`, a source defining every module's text; a target that lists it as a source
# rebuilds it when a text changes. Also used by the test-only fake driver, which carries its own
# copy of the texts.
function(kestrune_embed_ptx_texts output)
  set(kestrune_ptx_modules q4k q6k elem attn prefill_attn q4k_dp4a q8_quant q4k_mma fused fused_rn fused_np)
  set(kestrune_ptx_dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  list(TRANSFORM kestrune_ptx_modules APPEND .ptx OUTPUT_VARIABLE ptx_files)
  list(TRANSFORM ptx_files PREPEND ${kestrune_ptx_dir}/)
  string(REPLACE ";" "\\;" module_list "${kestrune_ptx_modules}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUT=${output} -DMODULES=${module_list} -DDIR=${kestrune_ptx_dir}
            -P ${kestrune_ptx_dir}/embed_texts.cmake
    DEPENDS ${ptx_files} ${kestrune_ptx_dir}/embed_texts.cmake
    COMMENT "Embedding the PTX kernel texts"
    VERBATIM)
endfunction()

set(kestrune_ptx_texts ${CMAKE_BINARY_DIR}/generated/embedded_ptx_texts.cpp)
kestrune_embed_ptx_texts(${kestrune_ptx_texts})
target_sources(kestrune_engine PRIVATE ${kestrune_ptx_texts})
