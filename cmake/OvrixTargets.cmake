# Compiler settings shared by every target of the project, and small helpers
# that keep each folder's CMakeLists.txt short.

set(OVRIX_SANITIZE "" CACHE STRING "Sanitizers to build with (address;undefined or thread)")

add_library(ovrix_options INTERFACE)
target_compile_options(ovrix_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference -Wdouble-promotion
  -Wformat=2 -Wimplicit-fallthrough -Wmisleading-indentation -Wduplicated-cond
  -Wduplicated-branches -Wlogical-op -Wuseless-cast)
if(OVRIX_WERROR)
  target_compile_options(ovrix_options INTERFACE -Werror)
endif()
if(OVRIX_SANITIZE)
  list(JOIN OVRIX_SANITIZE "," _ovrix_sanitizers)
  target_compile_options(ovrix_options INTERFACE
    -fsanitize=${_ovrix_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(ovrix_options INTERFACE -fsanitize=${_ovrix_sanitizers})
endif()
target_link_libraries(ovrix_options INTERFACE Threads::Threads)

# ovrix_library(<name> SOURCES ... [DEPS ...])
# A static library for one folder of src/, e.g. ovrix_library(core ...) makes ovrix_core.
function(ovrix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(ovrix_${name} STATIC ${ARG_SOURCES})
  target_include_directories(ovrix_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(ovrix_${name} PUBLIC ${ARG_DEPS} PRIVATE ovrix_options)
endfunction()

# ovrix_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest executable whose cases CTest lists when the tests run.
function(ovrix_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ovrix_options GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
