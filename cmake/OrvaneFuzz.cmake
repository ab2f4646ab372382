# The fuzzing tree (`make fuzz`, configured in build-fuzz/ with clang): every
# library of the project is compiled with libFuzzer's coverage instrumentation
# and the address and undefined-behaviour sanitizers, so that the targets in
# tests/fuzz/ are steered by what the decoders do and any report ends the run.
# Only those targets link libFuzzer's main. Other compilers cannot build it.
option(ORVANE_FUZZ "Build the libFuzzer targets of the decoders (clang only, in a tree of its own)" OFF)

if(ORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ORVANE_FUZZ needs clang (configure with CC=clang CXX=clang++), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(ORVANE_SANITIZE OR ORVANE_SANITIZE_THREAD)
    message(FATAL_ERROR "ORVANE_FUZZ brings its own sanitizers; leave ORVANE_SANITIZE and ORVANE_SANITIZE_THREAD off")
  endif()
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer,address,undefined")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=fuzzer,address,undefined")
  check_cxx_source_compiles(
    "#include <cstddef>
     #include <cstdint>
     extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }"
    ORVANE_FUZZER_LINKS)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT ORVANE_FUZZER_LINKS)
    message(FATAL_ERROR "clang cannot link -fsanitize=fuzzer here: install libclang-rt-14-dev "
                        "(./scripts/install-deps.sh fuzz)")
  endif()
  # libFuzzer's usual optimisation, cheaper to build than -O2, with the line
  # tables the reports need; assertions stay on, so a failed one is a finding.
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
