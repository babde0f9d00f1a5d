# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads,
# so std::thread and std::mutex work), linked statically: the executables need
# no MinGW runtime DLLs beside them. Tests run under Wine through
# scripts/wine-test, which CTest puts in front of every test command.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_ovrix_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_ovrix_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_ovrix_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_ovrix_mingw}-windres)

# Libraries and headers come from the MinGW tree only, never from the build
# machine's own /usr/include or /usr/lib; programs (the host's tools) from the
# host.
set(CMAKE_FIND_ROOT_PATH /usr/${_ovrix_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-test")
