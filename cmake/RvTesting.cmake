# rv_add_unit_test(NAME name SOURCES ... LIBS ... [ENGINE] [LOCK resource])
#   A GoogleTest executable registered with CTest (label "unit"). ENGINE marks tests of
#   threaded engine code: the ThreadSanitizer flavour builds and runs only those. Nothing
#   is built in the fuzz flavour. LOCK names a shared resource (e.g. "pulse", the one sound
#   daemon of the run): tests holding the same lock never run at the same time.
#   tests/support (the shared test client and fakes) is on every such test's include path.
# rv_add_fuzzer(NAME name SOURCES ... LIBS ... CORPUS dir)
#   A libFuzzer target, built only in the fuzz flavour; scripts/test runs each one for a
#   bounded time over its committed seed corpus.
find_package(GTest QUIET)
find_package(Threads REQUIRED)

# Aggregate targets, so each flavour builds only what it runs.
add_custom_target(rv_unit_tests)
add_custom_target(rv_engine_tests)
add_custom_target(rv_fuzzers)
# Programs the sanitized browser tests run (the test host adds itself).
add_custom_target(rv_asan_extras)

function(rv_add_unit_test)
  cmake_parse_arguments(T "ENGINE" "NAME;LOCK" "SOURCES;LIBS" ${ARGN})
  if(RV_FUZZ)
    return()
  endif()
  if(RV_SANITIZE STREQUAL "thread" AND NOT T_ENGINE)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads
                        rv_test_support)
  add_dependencies(rv_unit_tests ${T_NAME})
  if(T_ENGINE)
    add_dependencies(rv_engine_tests ${T_NAME})
  endif()
  include(GoogleTest)
  set(props LABELS unit)
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES ${props}
                       WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

function(rv_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT RV_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  add_dependencies(rv_fuzzers ${F_NAME})
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY RV_FUZZERS "${F_NAME}=${corpus}")
endfunction()

# Written at generate time: one line per fuzzer, "binary<TAB>corpus".
function(rv_write_fuzzer_list)
  set(out "")
  get_property(fuzzers GLOBAL PROPERTY RV_FUZZERS)
  foreach(entry ${fuzzers})
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 corpus)
    string(APPEND out "$<TARGET_FILE:${name}>\t${corpus}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.list CONTENT "${out}")
endfunction()
