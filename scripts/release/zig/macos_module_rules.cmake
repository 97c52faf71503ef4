# Read after CMake's Darwin rules when zig builds for macOS: see toolchain.cmake.
set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared")
