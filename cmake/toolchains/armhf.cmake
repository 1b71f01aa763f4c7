# Cross build for Debian/Raspberry Pi OS armhf with Debian's cross compilers
# (crossbuild-essential-armhf). Tests run under qemu-user emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KLX74B_TARGET_TRIPLET arm-linux-gnueabihf)
set(KLX74B_DEB_ARCH armhf CACHE STRING "Debian architecture of the package")

set(CMAKE_C_COMPILER ${KLX74B_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KLX74B_TARGET_TRIPLET}-g++)

# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KLX74B_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs every test program through the emulator, with the target's
# C library as its root for the dynamic loader.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${KLX74B_TARGET_TRIPLET})

# GCC notes on every std::vector of a small struct that their argument passing
# changed in GCC 7.1; that matters only beside code built by an older GCC.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
