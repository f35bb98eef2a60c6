# Helpers that give every test, fuzz target and benchmark the same shape.

# The test binaries the sanitizer subsets build and run (CI's tsan and asan stages; their build
# presets list the same targets).
set(VELTO_SANITIZER_TESTS server_unit_test server_flows_test server_cluster_test server_fault_test
    core_services_test core_server_link_test core_session_test core_call_session_test
    p2p_manager_test p2p_host_test p2p_dht_test net_test store_test)

# velto_add_test(name SOURCES ... LIBS ... [ENV k=v ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest binary; each test case becomes its own CTest entry.
function(velto_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  if(VELTO_FUZZ_ONLY)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  # An empty value would swallow the next property name, so only set what was given.
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  # The sanitizer subsets take the binaries that exercise the server and the client core's
  # threads. One label only: gtest_discover_tests would split a list into property names.
  if((VELTO_SANITIZE OR VELTO_SANITIZE_THREAD) AND name IN_LIST VELTO_SANITIZER_TESTS)
    set(T_LABELS sanitized)
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()

# velto_add_qtest(name SOURCES ... LIBS ...): a QtTest binary run on the offscreen platform.
function(velto_add_qtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(VELTO_FUZZ_ONLY)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Test Qt6::Widgets)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${T_ENV}")
endfunction()

# velto_add_fuzzer(name SOURCES ... LIBS ... [SEEDS dir] [RUNS n]): a libFuzzer target
# (LLVMFuzzerTestOneInput). Under clang with VELTO_LIBFUZZER it links libFuzzer; otherwise a
# small standalone driver runs the seeds and a bounded number of mutations (RUNS, 20000 unless
# given: fewer for a target whose input costs milliseconds), so the target still runs under
# CTest in every build.
function(velto_add_fuzzer name)
  cmake_parse_arguments(F "" "SEEDS;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(VELTO_LIBFUZZER)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(run_args -max_total_time=10)
  else()
    target_link_libraries(${name} PRIVATE velto_fuzz_main)
    set(run_args -runs=${F_RUNS})
  endif()
  if(F_SEEDS)
    if(VELTO_LIBFUZZER)
      # libFuzzer writes what it finds into its corpus: give it a copy, never the source tree.
      set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
      file(COPY ${F_SEEDS}/ DESTINATION ${corpus})
      list(APPEND run_args ${corpus})
    else()
      list(APPEND run_args ${F_SEEDS})
    endif()
  endif()
  add_test(NAME fuzz_${name} COMMAND ${name} ${run_args})
  set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()

# velto_add_bench(name SOURCES ... LIBS ...): a Google Benchmark binary; CTest runs it once,
# briefly, so it never rots (label "bench"). Real figures come from running it by hand.
function(velto_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark_main)
  add_test(NAME bench_${name} COMMAND ${name} --benchmark_min_time=0.01 ${B_ARGS})
  set_tests_properties(bench_${name} PROPERTIES TIMEOUT 300 LABELS bench)
endfunction()
