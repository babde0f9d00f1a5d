# The Windows (MinGW-w64) build: third-party code for the cross compiler and
# the Wine set-up of its tests. Included by the top-level CMakeLists.txt when
# the target is Windows.

# fmt (header-only), nlohmann/json and Boost come from the build machine's
# headers. Only those folders are copied or linked into a staging folder of
# the build tree: the cross compiler never sees the rest of the host's
# /usr/include.
set(OVRIX_HOST_INCLUDE_DIR "/usr/include" CACHE PATH
    "Folder holding the host's fmt/, nlohmann/ and boost/ headers, used header-only")
set(_ovrix_staged "${CMAKE_BINARY_DIR}/staged/include")
foreach(_dir fmt nlohmann)
  if(NOT EXISTS "${OVRIX_HOST_INCLUDE_DIR}/${_dir}")
    message(FATAL_ERROR "${OVRIX_HOST_INCLUDE_DIR}/${_dir} is missing; run scripts/setup")
  endif()
  file(COPY "${OVRIX_HOST_INCLUDE_DIR}/${_dir}" DESTINATION "${_ovrix_staged}")
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_ovrix_staged}"
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_ovrix_staged}")
# Boost's Asio and Beast, header-only, through a link to the host's headers
# (too many to copy).
if(NOT EXISTS "${OVRIX_HOST_INCLUDE_DIR}/boost/beast.hpp")
  message(FATAL_ERROR "${OVRIX_HOST_INCLUDE_DIR}/boost holds no Beast; run scripts/setup")
endif()
file(CREATE_LINK "${OVRIX_HOST_INCLUDE_DIR}/boost" "${_ovrix_staged}/boost" SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_ovrix_staged}")

# The third-party libraries built for Windows: scripts/windows-deps makes the
# prefix (./run calls it before configuring and names it through
# OVRIX_WINDOWS_DEPS; a configure without it asks the script where this
# machine's prefix lives). Its libraries are found through its own pkg-config
# files and never the host's; programs run under Wine find its DLLs through
# WINEPATH, and GStreamer finds its plugins beside its own DLL.
set(OVRIX_WINDOWS_DEPS "" CACHE PATH "The Windows dependency prefix (scripts/windows-deps)")
if(NOT OVRIX_WINDOWS_DEPS)
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/windows-deps" --path
                  OUTPUT_VARIABLE OVRIX_WINDOWS_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
if(NOT IS_DIRECTORY "${OVRIX_WINDOWS_DEPS}/lib/pkgconfig")
  message(FATAL_ERROR "${OVRIX_WINDOWS_DEPS} holds no dependency prefix; run scripts/windows-deps")
endif()
set(ENV{PKG_CONFIG_LIBDIR} "${OVRIX_WINDOWS_DEPS}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
list(APPEND CMAKE_FIND_ROOT_PATH "${OVRIX_WINDOWS_DEPS}")
set(OPENSSL_ROOT_DIR "${OVRIX_WINDOWS_DEPS}")
set(OVRIX_WINE_PATH "Z:${OVRIX_WINDOWS_DEPS}/bin")

# ovrix_windows_package(<target> <folder>): after each build of the program
# <target>, <folder> holds what it ships as: bin/ with the program (stripped)
# and the prefix's DLLs it and its GStreamer plugins need, and
# lib/gstreamer-1.0/ with the plugins (cmake/WindowsPackage.cmake).
set(OVRIX_GST_PLUGINS coreelements app rtp rtpmanager srtp dtls sctp nice webrtc CACHE STRING
    "The GStreamer plugins a Windows package holds: those webrtcbin uses")
function(ovrix_windows_package target folder)
  string(REPLACE ";" "," plugins "${OVRIX_GST_PLUGINS}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:${target}>"
            "-DPREFIX=${OVRIX_WINDOWS_DEPS}" "-DOUTPUT=${folder}" "-DPLUGINS=${plugins}"
            "-DOBJDUMP=${CMAKE_OBJDUMP}" "-DSTRIP=${CMAKE_STRIP}"
            -P "${PROJECT_SOURCE_DIR}/cmake/WindowsPackage.cmake"
    COMMENT "Packaging ${target} in ${folder}"
    VERBATIM)
endfunction()

# Before any C++ target: libstdc++'s fallback for atomic waits, mended.
include(LibstdcxxAtomicWait)
ovrix_mend_atomic_wait()

# Every Windows source sees the same API level and a lean windows.h.
target_compile_definitions(ovrix_options INTERFACE
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)

if(NOT OVRIX_BUILD_TESTS)
  return()
endif()

# GoogleTest, built from Debian's source package with the cross compiler. Its
# headers count as system headers, so the project's warnings skip them.
set(OVRIX_GOOGLETEST_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources (package googletest)")
if(NOT EXISTS "${OVRIX_GOOGLETEST_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "${OVRIX_GOOGLETEST_DIR} holds no GoogleTest sources; run scripts/setup")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory("${OVRIX_GOOGLETEST_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

# One Wine run serves the whole test run: the test wine.start prepares it
# (Xvfb, prefix, wineserver) and wine.stop ends it; every Windows test needs
# the fixture. scripts/wine-test, CTest's emulator for every test program,
# finds the run through OVRIX_WINE_DIR.
set(OVRIX_WINE_DIR "${CMAKE_BINARY_DIR}/wine")
set(_ovrix_wine_test "${PROJECT_SOURCE_DIR}/scripts/wine-test")
add_test(NAME wine.start COMMAND "${_ovrix_wine_test}" start)
add_test(NAME wine.stop COMMAND "${_ovrix_wine_test}" stop)
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine)
set_tests_properties(wine.start wine.stop PROPERTIES
  ENVIRONMENT "OVRIX_WINE_DIR=${OVRIX_WINE_DIR}" LABELS "unit;wine" TIMEOUT 240)
