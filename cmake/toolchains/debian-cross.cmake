# Shared by the cross toolchain files: Debian's cross compilers for
# KLX74B_TARGET_TRIPLET, the target's libraries and headers only, and qemu-user
# (KLX74B_QEMU) as the emulator through which ctest runs every test program.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${KLX74B_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KLX74B_TARGET_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${KLX74B_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The dynamic loader finds the target's C library under -L.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KLX74B_QEMU} -L /usr/${KLX74B_TARGET_TRIPLET})
