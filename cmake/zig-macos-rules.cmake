# Read after CMake's rules for Apple's clang (CMAKE_USER_MAKE_RULES_OVERRIDE_CXX,
# set by zig-macos.cmake): those ask the linker too for a verbose run
# (-Wl,-v) as they look for the compiler's ABI, which zig's driver refuses
# ("unsupported linker arg"). Without the ABI the size of a pointer stays
# unknown and GNUInstallDirs warns; the compiler's -v alone tells all.
set(CMAKE_CXX_VERBOSE_FLAG "-v")
