# Every test runs inside the sandbox: private mount, network and pid
# namespaces in which the suite's fixed system paths are temporary.
set(QDXR_SANDBOX ${CMAKE_SOURCE_DIR}/tests/sandbox/qdxr-sandbox)
set(QDXR_TEST_ENV
  "QDXR_BUILD_DIR=${CMAKE_BINARY_DIR}"
  "QDXR_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizer/lsan.supp:print_suppressions=0")
if(QDXR_TSAN)
  # Every process a test starts, daemons included, writes its reports into
  # one folder (open to the users tests run programs as), which the test
  # tsan_reports_check reads after the others: a daemon's report would
  # otherwise be lost with its standard error.
  set(QDXR_TSAN_REPORTS ${CMAKE_BINARY_DIR}/tsan-reports)
  file(MAKE_DIRECTORY ${QDXR_TSAN_REPORTS})
  list(APPEND QDXR_TEST_ENV
    "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizer/tsan.supp:log_path=${QDXR_TSAN_REPORTS}/report:second_deadlock_stack=1")
endif()

# Tests labelled "tsan" (the threaded parts) are the ThreadSanitizer
# build's. qdxr_tsan_test() records the target that builds one (none for a
# script) and, in that build, puts the test between the emptying and the
# check of the report folder.
function(qdxr_tsan_test test target labels)
  if(NOT "tsan" IN_LIST labels)
    return()
  endif()
  if(target)
    set_property(GLOBAL APPEND PROPERTY QDXR_TSAN_TARGETS ${target})
  endif()
  if(QDXR_TSAN)
    set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED tsan_reports)
  endif()
endfunction()
if(QDXR_TSAN)
  add_test(NAME tsan_reports_clear
           COMMAND sh -c "rm -f '${QDXR_TSAN_REPORTS}'/report.* && chmod 1777 '${QDXR_TSAN_REPORTS}'")
  add_test(NAME tsan_reports_check
           COMMAND sh -c "set -- '${QDXR_TSAN_REPORTS}'/report.*; [ -e \"$1\" ] || exit 0; cat \"$@\"; echo \"ThreadSanitizer reports: $*\"; exit 1")
  set_tests_properties(tsan_reports_clear PROPERTIES FIXTURES_SETUP tsan_reports LABELS tsan)
  set_tests_properties(tsan_reports_check PROPERTIES FIXTURES_CLEANUP tsan_reports LABELS tsan)
endif()

# qdxr_add_gtest(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
function(qdxr_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    QDXR_BUILD_DIR="${CMAKE_BINARY_DIR}" QDXR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${T_NAME} COMMAND ${QDXR_SANDBOX} $<TARGET_FILE:${T_NAME}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${QDXR_TEST_ENV}")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  qdxr_tsan_test(${T_NAME} ${T_NAME} "${T_LABELS}")
endfunction()

# qdxr_add_script_test(NAME name COMMAND ... [TIMEOUT s]): a shell test in the sandbox.
function(qdxr_add_script_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND;LABELS" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${QDXR_SANDBOX} ${T_COMMAND})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${QDXR_TEST_ENV}")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  qdxr_tsan_test(${T_NAME} "" "${T_LABELS}")
endfunction()
