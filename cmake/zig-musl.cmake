# Static Linux binaries on musl, built with the zig toolchain (zig.cmake).
# DTMFGEN_MUSL_ARCH names the target (the presets set it): x86_64, whose
# tests run natively, or aarch64, whose tests run under qemu-user.
set(DTMFGEN_MUSL_ARCH "" CACHE STRING "the musl target (x86_64 or aarch64)")
# The compiler checks read this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DTMFGEN_MUSL_ARCH)
if(NOT DTMFGEN_MUSL_ARCH MATCHES "^(x86_64|aarch64)$")
  message(FATAL_ERROR "set DTMFGEN_MUSL_ARCH to x86_64 or aarch64 (or use a preset)")
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${DTMFGEN_MUSL_ARCH})
set(zig_target ${DTMFGEN_MUSL_ARCH}-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
# One file with everything in it, stripped as it is linked: the host's
# strip does not know every target.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s")
if(DTMFGEN_MUSL_ARCH STREQUAL "aarch64")
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
endif()
