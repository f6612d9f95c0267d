# JEQ_SANITIZER names the instrumentation of the whole build, and this file
# alone turns it into compiler and linker flags. They go into CMAKE_CXX_FLAGS
# and the linker flags rather than onto targets, so that the tests that build
# the module folder apart (tests/deploy) hand the same flags on. Any value but
# "none" also leaves out what cannot run instrumented: the hardening flags,
# the models, the allocation tests and the packages.
set(JEQ_SANITIZER "none" CACHE STRING
    "Instrumentation of the build: none, address, thread, fuzzer or coverage")
set_property(CACHE JEQ_SANITIZER PROPERTY STRINGS none address thread fuzzer coverage)

if(JEQ_SANITIZER STREQUAL "none")
  return()
elseif(JEQ_SANITIZER STREQUAL "address")
  # ASan, UBSan and LSan; the first finding ends the run.
  set(jeq_sanitizer_compile -fsanitize=address,undefined -fno-sanitize-recover=all
                            -fno-omit-frame-pointer)
  set(jeq_sanitizer_link -fsanitize=address,undefined)
elseif(JEQ_SANITIZER STREQUAL "thread")
  set(jeq_sanitizer_compile -fsanitize=thread -fno-omit-frame-pointer)
  set(jeq_sanitizer_link -fsanitize=thread)
elseif(JEQ_SANITIZER STREQUAL "fuzzer")
  # libFuzzer's coverage with ASan and UBSan; the fuzz targets link the
  # fuzzer's runtime themselves.
  set(jeq_sanitizer_compile -fsanitize=fuzzer-no-link,address,undefined
                            -fno-sanitize-recover=all -fno-omit-frame-pointer)
  set(jeq_sanitizer_link -fsanitize=address,undefined)
elseif(JEQ_SANITIZER STREQUAL "coverage")
  # libFuzzer's coverage with clang's source-based coverage and no sanitizer
  # (scripts/fuzz_coverage.sh).
  set(jeq_sanitizer_compile -fsanitize=fuzzer-no-link -fprofile-instr-generate
                            -fcoverage-mapping)
  set(jeq_sanitizer_link -fprofile-instr-generate)
else()
  message(FATAL_ERROR "JEQ_SANITIZER=${JEQ_SANITIZER} is no instrumentation this build knows "
                      "(cmake/JeqSanitizer.cmake): set it to none, address, thread, fuzzer "
                      "or coverage")
endif()

list(JOIN jeq_sanitizer_compile " " jeq_sanitizer_compile)
list(JOIN jeq_sanitizer_link " " jeq_sanitizer_link)
string(STRIP "${CMAKE_CXX_FLAGS} ${jeq_sanitizer_compile}" CMAKE_CXX_FLAGS)
string(STRIP "${CMAKE_EXE_LINKER_FLAGS} ${jeq_sanitizer_link}" CMAKE_EXE_LINKER_FLAGS)
string(STRIP "${CMAKE_SHARED_LINKER_FLAGS} ${jeq_sanitizer_link}" CMAKE_SHARED_LINKER_FLAGS)
