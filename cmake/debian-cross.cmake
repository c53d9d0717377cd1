# Cross build for a Debian architecture with glibc, with Debian's cross
# compilers (g++-TRIPLET); the tests run under qemu-user (package
# qemu-user), named explicitly since binfmt_misc need not be set up.
# DTMFGEN_CROSS_ARCH names the target (the presets set it): aarch64, s390x,
# riscv64 or powerpc64le, the 64-bit ones by their GNU names, and armhf,
# armel, i386, mips64el or mipsel.
set(DTMFGEN_CROSS_ARCH "" CACHE STRING "the cross target (aarch64, s390x, riscv64, powerpc64le, armhf, armel, i386, mips64el, mipsel)")
# The target, its GNU triplet, qemu's name and Debian's, in fours.
set(names aarch64 aarch64-linux-gnu aarch64 arm64
          s390x s390x-linux-gnu s390x s390x
          riscv64 riscv64-linux-gnu riscv64 riscv64
          powerpc64le powerpc64le-linux-gnu ppc64le ppc64el
          armhf arm-linux-gnueabihf arm armhf
          armel arm-linux-gnueabi arm armel
          i386 i686-linux-gnu i386 i386
          mips64el mips64el-linux-gnuabi64 mips64el mips64el
          mipsel mipsel-linux-gnu mipsel mipsel)
# The compiler checks read this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DTMFGEN_CROSS_ARCH)
list(FIND names "${DTMFGEN_CROSS_ARCH}" at)
math(EXPR column "${at} % 4")
if(NOT DTMFGEN_CROSS_ARCH OR at LESS 0 OR NOT column EQUAL 0)
  message(FATAL_ERROR "set DTMFGEN_CROSS_ARCH to aarch64, s390x, riscv64, powerpc64le, armhf, armel, i386, mips64el or mipsel (or use a preset)")
endif()
math(EXPR at_triplet "${at} + 1")
math(EXPR at_qemu "${at} + 2")
math(EXPR at_deb "${at} + 3")
list(GET names ${at_triplet} triplet)
list(GET names ${at_qemu} qemu)
list(GET names ${at_deb} deb)

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${triplet})
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The target's libraries come first: on a 32-bit target the loader would
# otherwise find the build machine's own 32-bit libraries, if it has any.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${qemu} -L /usr/${triplet} -E LD_LIBRARY_PATH=/usr/${triplet}/lib)
if(DTMFGEN_CROSS_ARCH STREQUAL "i386")
  # An x86-64 kernel runs i386 programs itself: the target's loader, with
  # the target's libraries, and no emulator.
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/${triplet}/lib/ld-linux.so.2 --library-path /usr/${triplet}/lib)
  # (The project itself builds 32-bit x86 with SSE2 arithmetic.)
endif()
if(DTMFGEN_CROSS_ARCH MATCHES "^arm")
  # GCC notes that spans are passed differently since GCC 7.1 on 32-bit
  # ARM: an ABI note on code that is all built by one compiler.
  set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
  set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
endif()
# The package is for the target, not for the machine that builds it.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb} CACHE STRING "Debian architecture of the package")
