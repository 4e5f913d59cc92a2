# Sanitizer and fuzzing switches; included before any target so the flags reach every one.
#
#   -DZELK_SANITIZE=address,undefined   ASan + UBSan, the first report ends the process
#   -DZELK_SANITIZE=thread              TSan
#   -DZELK_FUZZ=ON                      fuzz targets link libFuzzer (clang only); without it they
#                                       get a main that replays their corpus
#
# The run-time options (suppressions, report folder) are set by scripts/sanitize.sh and
# scripts/fuzz.sh, not compiled in.

set(ZELK_SANITIZE "" CACHE STRING "Sanitizers for every target: address,undefined | thread | empty")
option(ZELK_FUZZ "Link the fuzz targets with libFuzzer (clang)" OFF)

if(ZELK_SANITIZE)
  string(REPLACE "," ";" _zelk_san_list "${ZELK_SANITIZE}")
  foreach(s IN LISTS _zelk_san_list)
    if(NOT s MATCHES "^(address|undefined|thread)$")
      message(FATAL_ERROR "ZELK_SANITIZE: unknown sanitizer '${s}' (address, undefined, thread)")
    endif()
  endforeach()
  if("thread" IN_LIST _zelk_san_list AND "address" IN_LIST _zelk_san_list)
    message(FATAL_ERROR "ZELK_SANITIZE: thread and address cannot be combined")
  endif()
  # No recovery: a finding must fail the test that caused it, not scroll by.
  add_compile_options(-fsanitize=${ZELK_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  if("undefined" IN_LIST _zelk_san_list)
    # The vptr check probes memory through a pipe: in the tests that run the process out of
    # descriptors on purpose it reports every virtual call. Qt's classes carry no type data
    # for it anyway.
    add_compile_options(-fno-sanitize=vptr)
  endif()
  add_link_options(-fsanitize=${ZELK_SANITIZE})
endif()

if(ZELK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZELK_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # Coverage feedback in every library the fuzz targets reach; libFuzzer's main only in them.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
