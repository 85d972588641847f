# Installation and the Debian package: `cmake --install build` puts the
# program and its manual page in place; `cpack -G DEB` in a build directory
# makes an installable .deb of the same files.  Included from the top-level
# CMakeLists.txt after the program's target exists.
include(GNUInstallDirs)

if(TARGET sorvel)
  # The binary, the package and `sorvel --version` tell one version.
  target_compile_definitions(sorvel PRIVATE SORVEL_VERSION="${PROJECT_VERSION}")
  install(TARGETS sorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/sorvel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME sorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Sorvel developers")
set(CPACK_PACKAGE_CONTACT "Sorvel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "capture every byte of a serial line into a file")
# Lines of at most 80 characters: dpkg shows them as they are.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Sorvel stores every byte that arrives on a serial line, unchanged and in"
  "order, in a capture file, and shows the printable ones on an 80x25 text"
  "screen. It asks for the file and the line settings, runs in any terminal,"
  "and after a failure starts its dialogue again without losing what it has"
  "captured.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Sorvel developers")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the binary really needs, as dpkg-shlibdeps finds them; where
# that tool is missing, the two every C++ program here needs.
find_program(SORVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(SORVEL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()

include(CPack)
