# Loaded by the toolchain after CMake's platform rules. zig's Mach-O linker
# makes shared libraries, not bundles (-bundle crashes it): Python loads
# either as an extension module.
if(APPLE)
  set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared")
endif()
