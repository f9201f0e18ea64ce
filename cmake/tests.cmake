# The C++ tests (every tests/cpp/*.cpp) as one GoogleTest executable, for
# the development build and the sanitizer build alike:
#
#   velmarind_add_tests(TARGET ROOT OPTIMIZATION)
#
# ROOT is the source tree; OPTIMIZATION the flag for the test files
# themselves (the library keeps its build's own).
#
# Unity batches: most of a test file's compile time goes into GoogleTest's
# and the library's headers, so the files are compiled in batches, one
# translation unit per batch, that parse them once. A file's batch comes
# from a hash of its path, so a new file joins one batch and leaves the
# others (and their cached objects) as they were. Files of one batch share
# a translation unit: names at namespace scope, anonymous namespaces
# included, must differ between test files. A file that defines macros or
# replaces global operators for itself is compiled alone (below), as is a
# file with source properties of its own. VELMARIND_TEST_BATCHES sets the
# number of batches; 0 compiles every file on its own.
set(VELMARIND_TEST_BATCHES 20 CACHE STRING "Unity batches of the C++ test files (0: one object per file)")

# Files compiled alone: their macros or their global operator new must not
# reach the other files of a batch.
set(VELMARIND_TESTS_ALONE
  tests/cpp/test_allocation_watch.cpp
)

function(velmarind_add_tests target root optimization)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${root}/tests/cpp/*.cpp)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${root}/tests/cpp ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${target} PRIVATE ${optimization})
  # The Metal stand-in compiles the kernel source as C++ through its own
  # `metal_stdlib` prelude.
  set_source_files_properties(${root}/tests/cpp/metal_standin/kernels.cpp PROPERTIES
    INCLUDE_DIRECTORIES "${root}/tests/cpp/metal_standin/msl;${root}/kernels"
    COMPILE_OPTIONS "-Wno-unknown-pragmas")
  # Where the tests find the repository's fixture files, whatever directory
  # they run from (test_fixtures.h).
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/test_source_dir.h
       CONTENT "#define VELMARIND_SOURCE_DIR \"${root}\"\n" @ONLY)
  if(VELMARIND_TEST_BATCHES GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    foreach(src ${sources})
      file(RELATIVE_PATH rel ${root} ${src})
      if(rel IN_LIST VELMARIND_TESTS_ALONE)
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      else()
        string(MD5 hash ${rel})
        string(SUBSTRING ${hash} 0 6 hash)
        math(EXPR batch "0x${hash} % ${VELMARIND_TEST_BATCHES}")
        set_source_files_properties(${src} PROPERTIES UNITY_GROUP batch${batch})
      endif()
    endforeach()
  endif()
endfunction()
