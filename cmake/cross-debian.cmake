# What the toolchain files of the ARM builds share (toolchain-armhf.cmake,
# toolchain-arm64.cmake set SORVEL_CROSS_TRIPLE, SORVEL_CROSS_PROCESSOR,
# SORVEL_CROSS_DEB_ARCH and SORVEL_CROSS_QEMU, then include this): Debian's
# cross compiler, the target's libraries from its multiarch folders
# (dpkg --add-architecture, then apt-get install libzstd-dev:ARCH ...), the
# unit tests under qemu-user, and a .deb of the target's architecture.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${SORVEL_CROSS_PROCESSOR})

set(SORVEL_CROSS_SYSROOT /usr/${SORVEL_CROSS_TRIPLE})
set(CMAKE_C_COMPILER ${SORVEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SORVEL_CROSS_TRIPLE}-g++)

# Headers and libraries only from the target's trees: the cross compiler's
# own, and / for the multiarch packages of the target (/usr/lib/TRIPLE,
# searched through CMAKE_LIBRARY_ARCHITECTURE; never the host's
# /usr/lib/x86_64-linux-gnu).  Programs from the host.
set(CMAKE_FIND_ROOT_PATH ${SORVEL_CROSS_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the target's .pc files: without this it would hand
# the host's libraries to the cross linker.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${SORVEL_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The tests run on one C library, never two: where the target's libc6 is
# installed (the multiarch -dev packages bring it), qemu-user takes its
# loader and every library from / as the board would; the cross compiler's
# own copies under /usr/TRIPLE would otherwise load beside the libc of
# /lib/TRIPLE, and threads and fork crash.  Without it, the cross
# compiler's copies alone.
if(EXISTS /usr/lib/${SORVEL_CROSS_TRIPLE}/libc.so.6 OR EXISTS /lib/${SORVEL_CROSS_TRIPLE}/libc.so.6)
  set(SORVEL_CROSS_RUNTIME /)
else()
  set(SORVEL_CROSS_RUNTIME ${SORVEL_CROSS_SYSROOT})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${SORVEL_CROSS_QEMU} -L ${SORVEL_CROSS_RUNTIME})

set(SORVEL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source, built for the target")

# cpack -G DEB: the package's architecture, and dpkg-shlibdeps reading the
# target's libraries (the libc6:ARCH and libstdc++6:ARCH that the -dev
# packages of the target bring) for its Depends.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${SORVEL_CROSS_DEB_ARCH})
set(SORVEL_CROSS_DEB_ARCH ${SORVEL_CROSS_DEB_ARCH} CACHE INTERNAL "")
