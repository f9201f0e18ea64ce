# Writes OUTPUT: a header holding each WGSL file of KERNELS (a |-list) as a
# raw string constant named after the file, in the given order.
set(text "// Generated from kernels/*.wgsl by cmake/embed_kernels.cmake; do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace velmarind::backend::wgpu::kernels {\n\n")
string(REPLACE "|" ";" KERNELS "${KERNELS}")
foreach(file ${KERNELS})
  get_filename_component(name ${file} NAME_WE)
  file(READ ${file} body)
  string(TOUPPER ${name} upper)
  string(APPEND text "inline constexpr std::string_view ${upper} = R\"wgsl(${body})wgsl\";\n\n")
endforeach()
string(APPEND text "}  // namespace velmarind::backend::wgpu::kernels\n")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
