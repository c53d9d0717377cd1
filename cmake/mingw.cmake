# Cross build for 64-bit Windows with Debian's mingw-w64 (packages
# g++-mingw-w64-x86-64-posix, whose threads are POSIX threads over
# Windows's), linked statically so that the program is one file that
# needs no DLL of the compiler's. The tests run under wine (package
# wine64), named explicitly as the emulator, as qemu is for the Linux
# targets.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Stripped as it is linked, with no time stamp in its header, so that one
# commit always gives the same program (strip would stamp it with the
# time of stripping). Windows 8 (6.2) is the oldest system it runs on: it
# asks for its thread's stack limits (GetCurrentThreadStackLimits), so the
# header says so, and an older system refuses it plainly.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s -Wl,--no-insert-timestamp \
-Wl,--major-subsystem-version,6,--minor-subsystem-version,2 \
-Wl,--major-os-version,6,--minor-os-version,2")
# Debian's wine64 keeps its loader out of PATH.
find_program(DTMFGEN_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(DTMFGEN_WINE NAMES wine64 wine)
# Through tests/wine.sh, which quiets wine's notes on what it does not
# implement (they are not the program's) and makes the prefix and starts
# its server alone, before the tests start wine in parallel.
if(DTMFGEN_WINE)
  get_filename_component(wine_sh ${CMAKE_CURRENT_LIST_DIR}/../tests/wine.sh ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env DTMFGEN_WINE=${DTMFGEN_WINE} ${wine_sh})
endif()
