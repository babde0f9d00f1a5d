// Compiles the test programs' precompiled header (see CMakeLists.txt).
