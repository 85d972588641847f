# Cross build for 64-bit ARM (arm64, a Raspberry Pi 3 and later on a 64-bit
# system) with Debian's cross compiler:
#   cmake -S . -B build-arm64 --toolchain cmake/toolchain-arm64.cmake -DSORVEL_TESTS=ON
# ctest runs the unit tests under qemu-aarch64-static with the target's
# libraries from /usr/aarch64-linux-gnu; GoogleTest is built from its source.
# The libraries of the target come from arm64 packages:
#   dpkg --add-architecture arm64 && apt-get update
#   apt-get install libzstd-dev:arm64 libre2-dev:arm64
set(SORVEL_CROSS_TRIPLE aarch64-linux-gnu)
set(SORVEL_CROSS_PROCESSOR aarch64)
set(SORVEL_CROSS_DEB_ARCH arm64)
set(SORVEL_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
