# Cross build for 32-bit ARM (armhf) with Debian's cross compiler:
#   cmake -S . -B build-armhf --toolchain cmake/toolchain-armhf.cmake -DSORVEL_TESTS=ON
# ctest (and gtest_discover_tests) run the unit tests under qemu-arm-static with
# the target's libraries from /usr/arm-linux-gnueabihf.  GoogleTest is built
# from the source libgtest-dev ships, since the host's libraries are amd64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(SORVEL_ARMHF_TRIPLE arm-linux-gnueabihf)
set(SORVEL_ARMHF_SYSROOT /usr/${SORVEL_ARMHF_TRIPLE})
set(CMAKE_C_COMPILER ${SORVEL_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SORVEL_ARMHF_TRIPLE}-g++)

# Headers and libraries only from the target's tree; programs from the host.
set(CMAKE_FIND_ROOT_PATH ${SORVEL_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L ${SORVEL_ARMHF_SYSROOT})

set(SORVEL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source, built for the target")
