# Compiler settings shared by every target of the project, and small helpers
# that keep each folder's CMakeLists.txt short.

set(OVRIX_SANITIZE "" CACHE STRING "Sanitizers to build with (address;undefined or thread)")

add_library(ovrix_options INTERFACE)
target_compile_options(ovrix_options INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wconversion -Wsign-conversion -Wdouble-promotion
  -Wformat=2 -Wimplicit-fallthrough -Wmisleading-indentation)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(ovrix_options INTERFACE
    -Wduplicated-cond -Wduplicated-branches -Wlogical-op -Wuseless-cast)
endif()
if(OVRIX_WERROR)
  target_compile_options(ovrix_options INTERFACE -Werror)
endif()
if(OVRIX_SANITIZE)
  list(JOIN OVRIX_SANITIZE "," _ovrix_sanitizers)
  target_compile_options(ovrix_options INTERFACE
    -fsanitize=${_ovrix_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(ovrix_options INTERFACE -fsanitize=${_ovrix_sanitizers})
  if("thread" IN_LIST OVRIX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fences are fine; GCC only notes that TSan does not model them.
    target_compile_options(ovrix_options INTERFACE -Wno-tsan)
  endif()
endif()
target_link_libraries(ovrix_options INTERFACE Threads::Threads)

# Fuzzing builds (clang only) instrument every library for libFuzzer's coverage.
option(OVRIX_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(OVRIX_FUZZ)
  target_compile_options(ovrix_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                 -fno-omit-frame-pointer)
  target_link_options(ovrix_options INTERFACE -fsanitize=address,undefined)
endif()

# ovrix_library(<name> SOURCES ... [DEPS ...])
# A static library for one folder of src/, e.g. ovrix_library(core ...) makes ovrix_core.
function(ovrix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(ovrix_${name} STATIC ${ARG_SOURCES})
  target_include_directories(ovrix_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(ovrix_${name} PUBLIC ${ARG_DEPS} PRIVATE ovrix_options)
endfunction()

# ovrix_tests_for(<program> <label>...)
# Makes the target ovrix_tests_<label> build <program>, for each label: a run
# of the tests of one label (`ctest -L tsan`) only needs that target built,
# not everything.
function(ovrix_tests_for program)
  foreach(label IN LISTS ARGN)
    if(NOT TARGET ovrix_tests_${label})
      add_custom_target(ovrix_tests_${label})
    endif()
    add_dependencies(ovrix_tests_${label} ${program})
  endforeach()
endfunction()

# ovrix_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [OWN_MAIN] [WHOLE])
# A GoogleTest executable whose cases CTest lists when the tests run; its
# files start from the precompiled GoogleTest headers of ovrix_test_pch. In the
# Windows build the whole executable is one CTest test run under Wine (one
# Wine process per executable instead of one per case), labelled wine as well.
# OWN_MAIN: the sources define main (which runs the tests), instead of
# GoogleTest's. WHOLE: one CTest test named <name> for the whole executable
# on every platform, as other tests can name it (say, as a fixture).
function(ovrix_test name)
  cmake_parse_arguments(ARG "OWN_MAIN;WHOLE" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ovrix_options GTest::gtest GTest::gmock)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_precompile_headers(${name} REUSE_FROM ovrix_test_pch)
  ovrix_tests_for(${name} ${ARG_LABELS})
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      LABELS "${ARG_LABELS};wine" FIXTURES_REQUIRED wine
      ENVIRONMENT "OVRIX_WINE_DIR=${OVRIX_WINE_DIR};WINEPATH=${OVRIX_WINE_PATH}")
    return()
  endif()
  if(ARG_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    if(ARG_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests flattens a list passed through PROPERTIES, so the
  # labels are set by a script that CTest runs after it has listed the cases.
  if(ARG_LABELS)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${script}" "set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# ovrix_fuzzer(<name> SOURCES ... [DEPS ...])
# A libFuzzer target (LLVMFuzzerTestOneInput). In a fuzzing build it links
# libFuzzer and joins the target ovrix_fuzzers; in every other build it links a
# small driver that runs the inputs named on its command line. Either way CTest
# replays the committed seed corpus in tests/fuzz/corpus/<name> through it, so
# every crash once found stays fixed.
function(ovrix_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ovrix_options)
  set(corpus "${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name}")
  if(OVRIX_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    if(NOT TARGET ovrix_fuzzers)
      add_custom_target(ovrix_fuzzers)
    endif()
    add_dependencies(ovrix_fuzzers ${name})
    # -runs=0: run each input of the corpus once, then stop.
    add_test(NAME ${name}.corpus COMMAND ${name} -runs=0 "${corpus}")
  else()
    target_sources(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp")
    add_test(NAME ${name}.corpus COMMAND ${name} "${corpus}")
  endif()
  set_tests_properties(${name}.corpus PROPERTIES LABELS "unit;fuzz")
  ovrix_tests_for(${name} unit fuzz)
endfunction()

# ovrix_test_under_wm(<name> <wm> [LABELS ...] [ENVIRONMENT ...])
# The cases of the test program <name> once more, each with the window
# manager <wm> (a Debian package's program, installed by scripts/setup) on
# its X server: named "<wm>.<case>", labelled LABELS and "wm". The program's
# Xvfb starts <wm> when OVRIX_TEST_WM names it.
function(ovrix_test_under_wm name wm)
  cmake_parse_arguments(ARG "" "" "LABELS;ENVIRONMENT" ${ARGN})
  gtest_discover_tests(${name} TEST_PREFIX "${wm}." TEST_LIST ${name}_${wm}_TESTS
                       DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  set(env "OVRIX_TEST_WM=${wm}" ${ARG_ENVIRONMENT})
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_${wm}_properties.cmake")
  file(WRITE "${script}"
    "set_tests_properties(\${${name}_${wm}_TESTS} PROPERTIES LABELS \"${ARG_LABELS};wm\" "
    "ENVIRONMENT \"${env}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
