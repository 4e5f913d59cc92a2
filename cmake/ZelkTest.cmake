# zelk_add_test(NAME name SOURCES a.cpp ... LIBS lib ... [LABELS l ...])
# One GoogleTest binary; CTest sees every test case of it.
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(zelk_add_test)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock zelk_testsupport)
  target_compile_definitions(${T_NAME} PRIVATE
    ZELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZELK_RUNTIME_DIR="${ZELK_RUNTIME_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120 LABELS "${T_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
