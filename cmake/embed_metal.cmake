# Writes OUTPUT: a header holding the Metal Shading Language file SOURCE as
# the raw string constant kernels::SOURCE.
file(READ ${SOURCE} body)
set(text "// Generated from kernels/velmarind.metal by cmake/embed_metal.cmake; do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace velmarind::backend::metal::kernels {\n\ninline constexpr std::string_view SOURCE = R\"msl(${body})msl\";\n\n}  // namespace velmarind::backend::metal::kernels\n")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
