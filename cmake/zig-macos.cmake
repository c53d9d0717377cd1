# macOS programs, built and linked with the zig toolchain (zig.cmake); no
# machine here runs them. DTMFGEN_MACOS_ARCH names the target (the presets
# set it): aarch64 (Apple silicon) or x86_64.
set(zig_arch DTMFGEN_MACOS_ARCH)
set(zig_system Darwin)
set(zig_os macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
# Linked with no debug map naming the build folder, so that one commit
# gives the same program in any folder; zig's linker keeps the symbol
# table, which LLVM's strip (package llvm, with clang) then removes,
# signing the program again as the linker signed it (ad hoc), so that
# Apple silicon still runs it. cli/CMakeLists.txt strips it after the link.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-s")
find_program(DTMFGEN_MACOS_STRIP NAMES llvm-strip llvm-strip-16 llvm-strip-15 llvm-strip-14
  DOC "LLVM's strip, for the macOS programs")
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX ${CMAKE_CURRENT_LIST_DIR}/zig-macos-rules.cmake)
