# Instruments everything the fuzzing build compiles (the libraries too) for
# libFuzzer under ASan and UBSan; the harnesses in this directory add the
# fuzzer's main at link time. Needs clang.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VELTO_BUILD_FUZZ needs clang (scripts/fuzz.sh uses clang++-14)")
endif()
# Fills in what clang 14 lacks of libstdc++'s C++20 headers.
include_directories(BEFORE ${CMAKE_CURRENT_LIST_DIR}/compat)
add_compile_options(-O1 -gline-tables-only -fno-omit-frame-pointer
                    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
