# The libFuzzer build (STARS_BUILD_FUZZERS, preset `fuzz`): clang only. Every target that links
# project_options is instrumented for libFuzzer's coverage (fuzzer-no-link) and checked by
# AddressSanitizer and UndefinedBehaviorSanitizer, which stop at the first report so that the
# fuzzer counts it as a crash; the fuzz executables add libFuzzer's main (fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "STARS_BUILD_FUZZERS needs clang with libFuzzer: cmake --preset fuzz")
endif()
if(STARS_SANITIZE)
  message(FATAL_ERROR "STARS_BUILD_FUZZERS sets its own sanitizers; leave STARS_SANITIZE off")
endif()
# -fno-sanitize=function: clang 14 cannot emit that check's prologue data for a coroutine split
# by the coverage instrumentation ("Cannot represent a difference across sections"); it guards
# calls through mistyped function pointers, which C++ code without casts does not make.
target_compile_options(project_options INTERFACE
  -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=function -fno-sanitize-recover=all
  -fno-omit-frame-pointer)
target_link_options(project_options INTERFACE -fsanitize=address,undefined)
