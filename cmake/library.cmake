# The library's sources, for the development build and the sanitizer build
# alike:
#
#   velmarind_library_sources(ROOT OUT_VAR)
#
# sets OUT_VAR to every src/*.cpp under ROOT (picked up by glob, so a new
# file needs no edit here) with the generated kernel headers. The WebGPU
# device code (src/backend/wgpu/device/) is in only with wgpu-native's
# headers (cmake/wgpu.cmake, included first); without them
# src/backend/wgpu/absent.cpp stands in for it.
function(velmarind_library_sources root out_var)
  # The WGSL kernels, embedded as string constants.
  set(kernel_files "")
  foreach(k hist_gather hist_scatter hist_merge forest_predict)
    list(APPEND kernel_files ${root}/kernels/${k}.wgsl)
  endforeach()
  string(REPLACE ";" "|" kernel_list "${kernel_files}")
  set(kernel_header ${CMAKE_BINARY_DIR}/generated/backend/wgpu/kernels.h)
  add_custom_command(
    OUTPUT ${kernel_header}
    COMMAND ${CMAKE_COMMAND} "-DKERNELS=${kernel_list}" -DOUTPUT=${kernel_header}
            -P ${root}/cmake/embed_kernels.cmake
    DEPENDS ${kernel_files} ${root}/cmake/embed_kernels.cmake
    COMMENT "Embedding the WGSL kernels" VERBATIM)

  # The Metal Shading Language kernels, embedded as one string constant.
  set(metal_source ${root}/kernels/velmarind.metal)
  set(metal_header ${CMAKE_BINARY_DIR}/generated/backend/metal/kernels.h)
  add_custom_command(
    OUTPUT ${metal_header}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${metal_source} -DOUTPUT=${metal_header}
            -P ${root}/cmake/embed_metal.cmake
    DEPENDS ${metal_source} ${root}/cmake/embed_metal.cmake
    COMMENT "Embedding the Metal kernels" VERBATIM)
  set_source_files_properties(${root}/src/backend/metal/context.cpp PROPERTIES
    INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/generated)

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${root}/src/*.cpp)
  if(VELMARIND_WGPU)
    list(FILTER sources EXCLUDE REGEX "/src/backend/wgpu/absent\\.cpp$")
    # Only the device code sees wgpu-native's headers, so every other
    # object compiles the same with or without them.
    file(GLOB device_sources CONFIGURE_DEPENDS ${root}/src/backend/wgpu/device/*.cpp)
    set_source_files_properties(${device_sources} PROPERTIES
      INCLUDE_DIRECTORIES "${VELMARIND_WGPU_FOUND_DIR};${CMAKE_BINARY_DIR}/generated")
  else()
    list(FILTER sources EXCLUDE REGEX "/src/backend/wgpu/device/")
  endif()
  set(${out_var} ${sources} ${kernel_header} ${metal_header} PARENT_SCOPE)
endfunction()
