# wgpu-native's headers, from the `wgpu` Python package where it is
# installed (never copied into the tree): `pip install .` has it as a build
# requirement, a development build asks the Python it builds for. Only the
# headers are used at build time; the library is found at run time (through
# the installed package, then the loader's search path), so no path of the
# build machine is compiled in.
#
# Sets VELMARIND_WGPU (ON when the headers were found) and
# VELMARIND_WGPU_FOUND_DIR (the directory holding webgpu.h, wgpu.h and the
# package's copy of the library). VELMARIND_WGPU_DIR names the directory
# instead of asking Python.
set(VELMARIND_WGPU_DIR "" CACHE PATH "Directory holding wgpu-native's webgpu.h and wgpu.h")
if(VELMARIND_WGPU_DIR)
  set(VELMARIND_WGPU_FOUND_DIR ${VELMARIND_WGPU_DIR})
else()
  if(NOT Python_EXECUTABLE)
    find_package(Python 3.11 COMPONENTS Interpreter)
  endif()
  set(VELMARIND_WGPU_FOUND_DIR "")
  if(Python_EXECUTABLE)
    execute_process(
      COMMAND ${Python_EXECUTABLE} -c
              "import importlib.util, os; s = importlib.util.find_spec('wgpu'); print(os.path.join(os.path.dirname(s.origin), 'resources') if s and s.origin else '')"
      OUTPUT_VARIABLE VELMARIND_WGPU_FOUND_DIR OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
set(VELMARIND_WGPU_FOUND_DIR "${VELMARIND_WGPU_FOUND_DIR}" CACHE INTERNAL "The directory of wgpu-native's headers and library")
set(VELMARIND_WGPU OFF)
if(VELMARIND_WGPU_FOUND_DIR AND EXISTS ${VELMARIND_WGPU_FOUND_DIR}/webgpu.h AND EXISTS ${VELMARIND_WGPU_FOUND_DIR}/wgpu.h)
  set(VELMARIND_WGPU ON)
  message(STATUS "WebGPU: wgpu-native's headers in ${VELMARIND_WGPU_FOUND_DIR}")
else()
  message(WARNING "WebGPU: wgpu-native's headers were not found (install the `wgpu` package, or set "
                  "VELMARIND_WGPU_DIR); this build leaves the wgpu backend out")
endif()
