// The program that compiles the test programs' shared precompiled headers (tests/CMakeLists.txt);
// GoogleTest's main runs no test of its own.
