# Helpers for the tests under tests/.
include(GoogleTest)
find_package(GTest REQUIRED)

# The OPC layer a test program links (corvel_opcua or the recording fake)
# becomes its CORVEL_TOOLKIT, which corvel_core names as its dependency, so
# the two static libraries link in either order.
function(corvel_pick_toolkit target)
  if("corvel_opcua" IN_LIST ARGN)
    set_target_properties(${target} PROPERTIES CORVEL_TOOLKIT corvel_opcua)
  elseif("corvel_fake_toolkit" IN_LIST ARGN)
    set_target_properties(${target} PROPERTIES CORVEL_TOOLKIT corvel_fake_toolkit)
  endif()
endfunction()

# corvel_gtest(name SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT s]
#              [FILTER gtest-filter] [NO_THREADS])
# One GoogleTest executable, its cases discovered into CTest (only those
# FILTER selects, when given: a case run by a test entry of its own).
# NO_THREADS: the program (and any program it starts) runs no thread of this
# project's code, so the ThreadSanitizer tree has nothing to check in it and
# leaves it out.
function(corvel_gtest name)
  cmake_parse_arguments(T "NO_THREADS" "TIMEOUT;FILTER" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT CORVEL_TESTS OR (T_NO_THREADS AND CORVEL_SANITIZE_THREAD))
    # A tree that does not run it: the target exists (so that callers may
    # configure it) but is neither built by default nor registered.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
    corvel_pick_toolkit(${name} ${T_LIBS})
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  corvel_pick_toolkit(${name} ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
  # gtest_discover_tests splits every list value into separate arguments, so
  # each property here carries a single value (one variable per property).
  # A case that calls GTEST_SKIP counts as skipped, not as passed.
  set(props LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
      ENVIRONMENT "CORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "CORVEL_PROGRAM_DIR=set:${CORVEL_PROGRAM_DIR}")
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_FILTER)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${T_FILTER}" PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()

# corvel_fuzz(name SOURCES ... LIBS ... [SECONDS n])
# A libFuzzer target, run for a bounded time as a CTest test (label fuzz).
function(corvel_fuzz name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT CORVEL_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 30)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  if(CORVEL_TESTS_UNOPTIMISED)
    target_compile_options(${name} PRIVATE -O1)
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS} -fsanitize=fuzzer)
  corvel_pick_toolkit(${name} ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fuzz)
  set(corpus ${CMAKE_BINARY_DIR}/tests/fuzz/${name}.corpus)
  set(seeds ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                   sh -c "mkdir -p '${corpus}' && exec \"$0\" -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 '${corpus}' $( [ -d '${seeds}' ] && echo '${seeds}' )"
                   $<TARGET_FILE:${name}>)
  math(EXPR limit "${F_SECONDS} * 4 + 60")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
  add_dependencies(corvel_fuzzers ${name})
endfunction()
