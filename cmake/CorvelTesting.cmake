# Helpers for the tests under tests/.
include(GoogleTest)
find_package(GTest REQUIRED)

# Tests that start the program bind its fixed ports (RESOURCE_LOCK
# corvel_fixed_ports). Where this machine lets a test have a network and a
# process namespace of its own (as root), each such test runs
# in its own (tests/support/own-network.sh) and they run side by side;
# elsewhere the lock makes them run one after another.
set(CORVEL_TESTS_OWN_NETWORK AUTO CACHE STRING
    "Run the tests that bind the fixed ports each in namespaces of its own (ON, OFF or AUTO: where unshare works, as for root)")
set(CORVEL_OWN_NETWORK_LAUNCHER ${CMAKE_SOURCE_DIR}/tests/support/own-network.sh)
if(CORVEL_TESTS_OWN_NETWORK STREQUAL "AUTO")
  if(NOT DEFINED CORVEL_OWN_NETWORK_WORKS)
    execute_process(COMMAND sh ${CORVEL_OWN_NETWORK_LAUNCHER} true
                    RESULT_VARIABLE probe OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
    if(probe EQUAL 0)
      set(works ON)
    else()
      set(works OFF)
    endif()
    set(CORVEL_OWN_NETWORK_WORKS ${works} CACHE INTERNAL "unshare gives a test namespaces of its own")
    message(STATUS "Fixed-port tests in namespaces of their own: ${works}")
  endif()
  set(CORVEL_OWN_NETWORK ${CORVEL_OWN_NETWORK_WORKS})
else()
  set(CORVEL_OWN_NETWORK ${CORVEL_TESTS_OWN_NETWORK})
endif()
if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.28 AND CMAKE_VERSION VERSION_LESS 3.29)
  # This CMake runs a test through neither property below unless it cross
  # compiles: the lock it is.
  set(CORVEL_OWN_NETWORK OFF)
endif()

# The test programs share one precompiled header of GoogleTest and the
# standard library (tests/support): each compiles its own code only.
option(CORVEL_TESTS_PRECOMPILED "Compile the test programs with a shared precompiled header" ON)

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
#              [COST n] [FILTER gtest-filter] [NO_THREADS])
# One GoogleTest executable, its cases discovered into CTest (only those
# FILTER selects, when given: a case run by a test entry of its own).
# COST: about how many seconds one case takes; CTest starts the costlier
# tests first (a fresh tree has no times of its own yet), so that a long case
# does not start last and run alone at the end of a pass.
# NO_THREADS: the program (and any program it starts) runs no thread of this
# project's code, so the ThreadSanitizer tree has nothing to check in it and
# leaves it out.
function(corvel_gtest name)
  cmake_parse_arguments(T "NO_THREADS" "TIMEOUT;FILTER;COST" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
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
  # A case's limit: a hung case is caught, one that waits on child programs
  # and key derivations under a CPU hog on every core is not.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  corvel_pick_toolkit(${name} ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
  if(TARGET corvel_test_precompiled)
    target_precompile_headers(${name} REUSE_FROM corvel_test_precompiled)
    target_compile_options(${name} PRIVATE -fPIC)
  endif()
  # gtest_discover_tests splits every list value into separate arguments, so
  # each property here carries a single value (one variable per property).
  # A case that calls GTEST_SKIP counts as skipped, not as passed.
  set(props LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
      ENVIRONMENT "CORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "CORVEL_PROGRAM_DIR=set:${CORVEL_PROGRAM_DIR}")
  if(T_COST)
    list(APPEND props COST ${T_COST})
  endif()
  if(T_RESOURCE_LOCK STREQUAL "corvel_fixed_ports" AND CORVEL_OWN_NETWORK)
    # The launcher runs the test (and the listing of its cases) in
    # namespaces of its own instead of taking the lock. CMake before 3.29
    # reads the emulator property, later ones the launcher property.
    set(launcher sh ${CORVEL_OWN_NETWORK_LAUNCHER})
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}" TEST_LAUNCHER "${launcher}")
  elseif(T_RESOURCE_LOCK)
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
  # The longest first: the pass ends with the last one.
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${limit} COST ${F_SECONDS})
  add_dependencies(corvel_fuzzers ${name})
endfunction()
