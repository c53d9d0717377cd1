# macOS programs, built and linked with the zig toolchain (zig.cmake); no
# machine here runs them. DTMFGEN_MACOS_ARCH names the target (the presets
# set it): aarch64 (Apple silicon) or x86_64.
set(DTMFGEN_MACOS_ARCH "" CACHE STRING "the macOS target (aarch64 or x86_64)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DTMFGEN_MACOS_ARCH)
if(NOT DTMFGEN_MACOS_ARCH MATCHES "^(x86_64|aarch64)$")
  message(FATAL_ERROR "set DTMFGEN_MACOS_ARCH to aarch64 or x86_64 (or use a preset)")
endif()
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${DTMFGEN_MACOS_ARCH})
set(zig_target ${DTMFGEN_MACOS_ARCH}-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
