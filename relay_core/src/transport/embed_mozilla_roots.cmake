# Writes mozilla_roots.cpp: every certificate of Debian's ca-certificates Mozilla folder, as one
# string per certificate (each stays under the length ISO C++ promises for one literal).
# Inputs: ROOTS_DIR, OUTPUT.
file(GLOB root_files "${ROOTS_DIR}/*.crt")
list(SORT root_files)
list(LENGTH root_files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates in ${ROOTS_DIR}: install ca-certificates")
endif()
set(body "")
foreach(file ${root_files})
  file(READ "${file}" pem)
  if(pem MATCHES "\\)pem\"")
    message(FATAL_ERROR "${file} cannot be embedded")
  endif()
  get_filename_component(name "${file}" NAME)
  string(APPEND body "    // ${name}\n    R\"pem(${pem})pem\",\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${ROOTS_DIR} (Debian's ca-certificates: the Mozilla root list). Do not edit.
#include \"relay_core/src/transport/mozilla_roots.h\"

namespace kestrune::relay {

std::span<const std::string_view> mozilla_root_pems() {
    static constexpr std::string_view roots[] = {
${body}    };
    return roots;
}

}  // namespace kestrune::relay
")
configure_file("${OUTPUT}.tmp" "${OUTPUT}" COPYONLY)
