# Test, fuzz and sanitizer helpers shared by every component.
include_guard(GLOBAL)

if(CV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

set_property(GLOBAL PROPERTY CV_TSAN_TARGETS "")
set_property(GLOBAL PROPERTY CV_BENCH_TARGETS "")

# Every fuzz target and its seed corpus, written to fuzz-corpora.txt in the
# build folder once the configure is done ("<target> <corpus folder below
# the checkout>", or the target alone when it has none): scripts/fuzz.sh
# fuzzes each target over that folder and checks that no corpus folder is
# left out.
set_property(GLOBAL PROPERTY CV_FUZZ_CORPORA "")
function(cv_write_fuzz_corpora)
  get_property(lines GLOBAL PROPERTY CV_FUZZ_CORPORA)
  list(SORT lines)
  list(JOIN lines "\n" text)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-corpora.txt CONTENT "${text}\n" @ONLY)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL cv_write_fuzz_corpora)

# Add every listed folder below the current one that has a CMakeLists.txt, so
# components and their tests can land one at a time without touching the
# parent folder.
function(cv_add_present_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# cv_unity_exclude(<files...>): files (relative to the current folder) that
# compile on their own instead of in a batch of the unity build, because
# their file-scope names or macros clash with those of other files of their
# program. Call it in the folder that creates the program.
function(cv_unity_exclude)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# cv_add_test(<component> <target>
#             SOURCES <files...> [LIBS <libs...>] [TSAN] [LABELS <labels...>]
#             [TIMEOUT <seconds>] [SERIAL] [ENVIRONMENT <NAME=value...>])
# Every test name starts with "<component>." and carries the label
# <component>; TSAN also adds it to the ThreadSanitizer run (label "tsan").
# ENVIRONMENT sets variables for every discovered test (such as a library
# path that the loader must see at process start).
function(cv_add_test component target)
  if(NOT CV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "TSAN;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock
                                          GTest::gtest_main Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(TARGET cv_test_pch)
    target_precompile_headers(${target} REUSE_FROM cv_test_pch)
  endif()
  set(labels ${component} ${T_LABELS})
  if(T_TSAN)
    list(APPEND labels tsan)
    set_property(GLOBAL APPEND PROPERTY CV_TSAN_TARGETS ${target})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # A timeout only catches a hang: under a sanitizer, where everything runs
  # several times slower (more so on a loaded machine), it is three times as
  # long.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${component}." DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
  # gtest_discover_tests flattens a list passed in PROPERTIES, so a test would
  # carry only its first label (or variable); set the whole lists once the
  # discovered names (<target>_TESTS) are known.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  set(env_text "")
  if(T_ENVIRONMENT)
    set(env_text " ENVIRONMENT \"${T_ENVIRONMENT}\"")
  endif()
  file(WRITE ${label_file}
       "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\"${env_text})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# cv_add_fuzzer(<component> <name> SOURCES <files...> [LIBS <libs...>]
#               [CORPUS <dir>] [REPLAY_ROUNDS <n>])
# The target defines LLVMFuzzerTestOneInput. It links a small replay driver
# that runs as the ctest "<component>.fuzz.<name>" over its seed corpus and
# a fixed batch of generated inputs (REPLAY_ROUNDS of them, 2000 unless
# given; targets whose inputs are expensive, such as whole databases, take
# fewer, and a quarter of those under the clang sanitizer presets), so every
# build keeps the target compiling and crash-free. With
# CV_FUZZ the same program links libFuzzer's main, and the replay runs when
# its first argument is "--replay" (from LLVMFuzzerInitialize): one build
# serves the fuzzer and the test.
function(cv_add_fuzzer component name)
  cmake_parse_arguments(F "" "CORPUS;REPLAY_ROUNDS" "SOURCES;LIBS" ${ARGN})
  if(NOT CV_FUZZ AND NOT CV_BUILD_TESTS)
    return()
  endif()
  if(NOT F_REPLAY_ROUNDS)
    set(F_REPLAY_ROUNDS 2000)
  elseif(CV_FUZZ)
    # Whole databases under ASan and coverage: the corpus still runs whole.
    math(EXPR F_REPLAY_ROUNDS "(${F_REPLAY_ROUNDS} + 3) / 4")
  endif()
  set(target fuzz_${component}_${name})
  set(line ${target})
  if(F_CORPUS)
    file(RELATIVE_PATH corpus ${PROJECT_SOURCE_DIR} ${F_CORPUS})
    string(APPEND line " ${corpus}")
  endif()
  set_property(GLOBAL APPEND PROPERTY CV_FUZZ_CORPORA "${line}")
  # The replay driver compiles once (cv_fuzz_replay); the target's rounds
  # come from a file of its own.
  set(rounds_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_rounds.cpp)
  file(CONFIGURE OUTPUT ${rounds_file}
       CONTENT "extern const int cvReplayRounds;\nconst int cvReplayRounds = ${F_REPLAY_ROUNDS};\n"
       @ONLY)
  add_executable(${target} ${F_SOURCES} ${rounds_file} $<TARGET_OBJECTS:cv_fuzz_replay>)
  set(args)
  if(CV_FUZZ)
    # Optimised for the fuzzer's throughput, unlike other test code.
    target_compile_options(${target} PRIVATE -O1 -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    # Mostly one file each: a batch saves nothing, and a target that
    # stands in for a declared function before including its declaration
    # (cvreg replies) must stay a translation unit of its own under clang.
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    set(args --replay)
  endif()
  target_link_libraries(${target} PRIVATE ${F_LIBS} Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(CV_BUILD_TESTS)
    if(F_CORPUS)
      list(APPEND args ${F_CORPUS})
    endif()
    add_test(NAME ${component}.fuzz.${name} COMMAND ${target} ${args})
    set(timeout 300)
    if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
      set(timeout 900)
    endif()
    set_tests_properties(${component}.fuzz.${name} PROPERTIES LABELS "${component};fuzz"
                                                               TIMEOUT ${timeout})
  endif()
endfunction()

# cv_add_bench(<target> SOURCES <files...> [LIBS <libs...>] [NO_MAIN])
# NO_MAIN: the program has its own main (setup before the benchmarks run).
function(cv_add_bench target)
  cmake_parse_arguments(B "NO_MAIN" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${target} ${B_SOURCES})
  if(B_NO_MAIN)
    set(main benchmark::benchmark)
  else()
    set(main benchmark::benchmark_main)
  endif()
  target_link_libraries(${target} PRIVATE ${B_LIBS} ${main} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY CV_BENCH_TARGETS ${target})
endfunction()

# A target "benchmarks" that builds every benchmark program (the bench/
# folder is left out of the default build).
function(cv_finish_bench_target)
  get_property(targets GLOBAL PROPERTY CV_BENCH_TARGETS)
  add_custom_target(benchmarks)
  if(targets)
    add_dependencies(benchmarks ${targets})
  endif()
endfunction()

# A target "tsan-tests" that builds only the executables of tests marked TSAN.
function(cv_finish_tsan_target)
  get_property(targets GLOBAL PROPERTY CV_TSAN_TARGETS)
  add_custom_target(tsan-tests)
  if(targets)
    add_dependencies(tsan-tests ${targets})
  endif()
endfunction()
