# Cross builds with zig's clang (the c++ script beside this file) for the
# target named in the environment: ZELNAR_ZIG_TARGET in zig's naming
# (aarch64-linux-gnu.2.17, aarch64-macos.11.0, x86_64-macos.10.13) and
# ZELNAR_CMAKE_SYSTEM, the system as CMake names it (Linux or Darwin).
set(CMAKE_SYSTEM_NAME "$ENV{ZELNAR_CMAKE_SYSTEM}")
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "$ENV{ZELNAR_ZIG_TARGET}")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/c++")
set(CMAKE_AR "${CMAKE_CURRENT_LIST_DIR}/ar" CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB "${CMAKE_CURRENT_LIST_DIR}/ranlib" CACHE FILEPATH "Archive indexer")
# The linker strips the module (-s); this machine's strip may not know the
# target's format, so none is run afterwards.
set(CMAKE_STRIP "" CACHE FILEPATH "No strip tool" FORCE)
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-s")
# Headers and libraries of the host (Python's, pybind11's) serve the target:
# everything this build needs of them is the same on every 64-bit target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/rules.cmake")
# CMake's checks of the compiler only compile: a check that linked a test
# program would make zig build its C++ runtime once more, unoptimised, for
# every target, just for the check.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
