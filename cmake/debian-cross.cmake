# Cross build for any 64-bit Debian architecture with glibc, with Debian's
# cross compilers (g++-ARCH-linux-gnu); the tests run under qemu-user
# (package qemu-user), named explicitly since binfmt_misc need not be set
# up. DTMFGEN_CROSS_ARCH is the GNU name of the target: aarch64, s390x,
# riscv64 or powerpc64le (the presets set it).
set(DTMFGEN_CROSS_ARCH "" CACHE STRING "GNU architecture of the cross target (aarch64, s390x, riscv64, powerpc64le)")
# The GNU name, qemu's and Debian's, in threes.
set(names aarch64 aarch64 arm64
          s390x s390x s390x
          riscv64 riscv64 riscv64
          powerpc64le ppc64le ppc64el)
# The compiler checks read this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DTMFGEN_CROSS_ARCH)
list(FIND names "${DTMFGEN_CROSS_ARCH}" at)
math(EXPR column "${at} % 3")
if(NOT DTMFGEN_CROSS_ARCH OR at LESS 0 OR NOT column EQUAL 0)
  message(FATAL_ERROR "set DTMFGEN_CROSS_ARCH to aarch64, s390x, riscv64 or powerpc64le (or use a preset)")
endif()
math(EXPR at_qemu "${at} + 1")
math(EXPR at_deb "${at} + 2")
list(GET names ${at_qemu} qemu)
list(GET names ${at_deb} deb)
set(triplet ${DTMFGEN_CROSS_ARCH}-linux-gnu)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${DTMFGEN_CROSS_ARCH})
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${qemu} -L /usr/${triplet})
# The package is for the target, not for the machine that builds it.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb} CACHE STRING "Debian architecture of the package")
