# Static Linux binaries on musl, built with the zig toolchain (zig.cmake).
# DTMFGEN_MUSL_ARCH names the target (the presets set it): x86_64, whose
# tests run natively, or aarch64, whose tests run under qemu-user.
set(zig_arch DTMFGEN_MUSL_ARCH)
set(zig_system Linux)
set(zig_os linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
# One file with everything in it, stripped as it is linked: the host's
# strip does not know every target.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s")
if(DTMFGEN_MUSL_ARCH STREQUAL "aarch64")
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
endif()
