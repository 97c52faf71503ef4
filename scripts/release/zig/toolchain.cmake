# CMake toolchain for building with zig for another system or processor:
# KIV_ZIG_TARGET (read here and by the wrappers beside this file) names the
# target, e.g. aarch64-linux-gnu.2.17, x86_64-windows-gnu, aarch64-macos.11.0.
set(KIV_ZIG_TARGET "$ENV{KIV_ZIG_TARGET}")
if(KIV_ZIG_TARGET MATCHES "-windows")
  set(CMAKE_SYSTEM_NAME Windows)
elseif(KIV_ZIG_TARGET MATCHES "-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  # zig brings the SDK's headers and libraries itself; no xcrun to ask.
  set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
  # zig's Mach-O linker makes no bundles (and crashes on -bundle with
  # -undefined dynamic_lookup); a module linked as a dylib loads all the same.
  # Rules that override Darwin's own must come after them, from a file.
  set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX ${CMAKE_CURRENT_LIST_DIR}/macos_module_rules.cmake)
else()
  set(CMAKE_SYSTEM_NAME Linux)
endif()
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${KIV_ZIG_TARGET}")

set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/ranlib CACHE FILEPATH "")

# Libraries and headers of the build machine never belong in the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
