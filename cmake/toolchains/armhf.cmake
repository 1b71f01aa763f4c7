# Cross build for 32-bit Raspberry Pi OS (Debian armhf: ARMv7, hard float)
# with crossbuild-essential-armhf; tests run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KLX74B_TARGET_TRIPLET arm-linux-gnueabihf)
set(KLX74B_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# GCC notes on every std::vector of a small struct that their argument passing
# changed in GCC 7.1; that matters only beside code built by an older GCC.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
