# Cross build for 64-bit Raspberry Pi OS (Debian arm64) with
# crossbuild-essential-arm64; tests run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KLX74B_TARGET_TRIPLET aarch64-linux-gnu)
set(KLX74B_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
