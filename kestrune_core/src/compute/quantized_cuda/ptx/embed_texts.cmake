# Writes a C++ source holding each module's committed PTX text as a constant, so that building
# needs no CUDA compiler. Run as: cmake -DOUT=file.cpp -DMODULES="a;b" -DDIR=ptx-dir -P this-file
set(body "// Generated at build time from kestrune_core/src/compute/quantized_cuda/ptx/*.ptx. Do not edit.\n")
string(APPEND body "#include \"kestrune_core/src/compute/quantized_cuda/ptx/embedded_texts.h\"\n\nnamespace kestrune::core::ptx {\n")
foreach(module ${MODULES})
  file(READ ${DIR}/${module}.ptx text)
  string(APPEND body "\nextern const std::string_view ${module}_ptx = R\"kestrune_ptx(${text})kestrune_ptx\";\n")
endforeach()
string(APPEND body "\n}  // namespace kestrune::core::ptx\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
