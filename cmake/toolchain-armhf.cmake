# Cross build for 32-bit ARM (armhf) with Debian's cross compiler:
#   cmake -S . -B build-armhf --toolchain cmake/toolchain-armhf.cmake -DSORVEL_TESTS=ON
# ctest (and gtest_discover_tests) run the unit tests under qemu-arm-static with
# the target's libraries from /usr/arm-linux-gnueabihf.  GoogleTest is built
# from the source libgtest-dev ships, since the host's libraries are amd64.
# The libraries of the target come from armhf packages:
#   dpkg --add-architecture armhf && apt-get update
#   apt-get install libzstd-dev:armhf libre2-dev:armhf
set(SORVEL_CROSS_TRIPLE arm-linux-gnueabihf)
set(SORVEL_CROSS_PROCESSOR arm)
set(SORVEL_CROSS_DEB_ARCH armhf)
set(SORVEL_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
