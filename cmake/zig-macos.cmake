# macOS programs, built and linked with the zig toolchain (zig.cmake); no
# machine here runs them. DTMFGEN_MACOS_ARCH names the target (the presets
# set it): aarch64 (Apple silicon) or x86_64.
set(zig_arch DTMFGEN_MACOS_ARCH)
set(zig_system Darwin)
set(zig_os macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
# Stripped as it is linked: no symbols, and no debug map naming the build
# folder, so that one commit gives the same program in any folder.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-s")
