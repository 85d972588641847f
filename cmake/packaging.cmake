# Installation and the Debian package.  `cmake --install build` puts the
# program, its manual page, the service unit with its start script, an
# example of its settings and an example udev rule under the prefix
# (/usr/local); `cpack -G DEB` in a build directory makes a .deb of the same
# files as Debian lays them out: the page compressed, the unit in
# /lib/systemd/system, the copyright and changelog beside the docs, the
# settings directory /etc/sorvel/, and the system user and group sorvel made
# when it is installed.
# Included from the top-level CMakeLists.txt after the program's target exists.
include(GNUInstallDirs)

set(SORVEL_CONTACT "Sorvel developers <sorvel-developers@users.noreply.invalid>")
set(sorvel_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(sorvel_staged ${PROJECT_BINARY_DIR}/packaging)
set(sorvel_unit "sorvel@.service")
set(sorvel_service_script "sorvel-service")

# Install components: "program" goes everywhere, "local" only into a plain
# `cmake --install`, "deb" only into the package.
if(TARGET sorvel)
  # The binary, the package and `sorvel --version` tell one version.
  target_compile_definitions(sorvel PRIVATE SORVEL_VERSION="${PROJECT_VERSION}")
  install(TARGETS sorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
endif()
if(TARGET sorvel-show)
  target_compile_definitions(sorvel-show PRIVATE SORVEL_VERSION="${PROJECT_VERSION}")
  install(TARGETS sorvel-show RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
endif()
install(FILES ${sorvel_packaging}/ttyUSB0.conf ${sorvel_packaging}/99-sorvel-adapter.rules
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT program)

install(FILES ${PROJECT_SOURCE_DIR}/sorvel.1 ${PROJECT_SOURCE_DIR}/sorvel-show.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT local)
# The unit and its start script name the installed paths, which are known
# only when installing (`cmake --install build --prefix DIR`).
install(CODE "
  set(SORVEL_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/sorvel\")
  set(SORVEL_SERVICE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/sorvel/${sorvel_service_script}\")
  set(SORVEL_EXAMPLES \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/examples\")
  configure_file(\"${sorvel_packaging}/${sorvel_unit}.in\" \"${sorvel_staged}/local/${sorvel_unit}\" @ONLY)
  configure_file(\"${sorvel_packaging}/${sorvel_service_script}.in\" \"${sorvel_staged}/local/${sorvel_service_script}\" @ONLY)
  " COMPONENT local)
install(FILES ${sorvel_staged}/local/${sorvel_unit} DESTINATION lib/systemd/system COMPONENT local)
install(PROGRAMS ${sorvel_staged}/local/${sorvel_service_script} DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/sorvel
  COMPONENT local)

# The package's own files, made in the build tree: Debian wants the manual
# page and the changelog compressed without a name or time stamp (gzip -9n),
# and the licence in its machine-readable copyright format.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE sorvel_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${sorvel_license}")
set(SORVEL_COPYRIGHT ${CMAKE_MATCH_1})
string(FIND "${sorvel_license}" "Permission is hereby" sorvel_license_start)
string(SUBSTRING "${sorvel_license}" ${sorvel_license_start} -1 sorvel_license)
string(STRIP "${sorvel_license}" sorvel_license)
string(REPLACE "\n\n" "\n.\n" sorvel_license "${sorvel_license}")
string(REPLACE "\n" "\n " SORVEL_LICENSE_BODY " ${sorvel_license}")
configure_file(${sorvel_packaging}/copyright.in ${sorvel_staged}/copyright @ONLY)
set(SORVEL_BINARY /usr/${CMAKE_INSTALL_BINDIR}/sorvel)
set(SORVEL_SERVICE /usr/${CMAKE_INSTALL_LIBEXECDIR}/sorvel/${sorvel_service_script})
set(SORVEL_EXAMPLES /usr/${CMAKE_INSTALL_DOCDIR}/examples)
configure_file(${sorvel_packaging}/${sorvel_unit}.in ${sorvel_staged}/deb/${sorvel_unit} @ONLY)
configure_file(${sorvel_packaging}/${sorvel_service_script}.in ${sorvel_staged}/deb/${sorvel_service_script} @ONLY)

# For the tests: the start script running this build's program.
if(TARGET sorvel)
  set(SORVEL_BINARY "$<TARGET_FILE:sorvel>")
  set(SORVEL_EXAMPLES ${sorvel_packaging})
  configure_file(${sorvel_packaging}/${sorvel_service_script}.in ${sorvel_staged}/test/${sorvel_service_script}.in @ONLY)
  file(GENERATE OUTPUT ${sorvel_staged}/test/${sorvel_service_script}
    INPUT ${sorvel_staged}/test/${sorvel_service_script}.in
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(SORVEL_SERVICE_SCRIPT_FOR_TESTS ${sorvel_staged}/test/${sorvel_service_script})
endif()

find_program(SORVEL_GZIP gzip REQUIRED)
set(sorvel_compressed "")
foreach(source IN ITEMS ${PROJECT_SOURCE_DIR}/sorvel.1 ${PROJECT_SOURCE_DIR}/sorvel-show.1 ${sorvel_packaging}/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${sorvel_staged}/${name}.gz
    COMMAND ${SORVEL_GZIP} -9n -c ${source} > ${sorvel_staged}/${name}.gz
    DEPENDS ${source}
    VERBATIM)
  list(APPEND sorvel_compressed ${sorvel_staged}/${name}.gz)
endforeach()
add_custom_target(package_files ALL DEPENDS ${sorvel_compressed})

install(FILES ${sorvel_staged}/sorvel.1.gz ${sorvel_staged}/sorvel-show.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${sorvel_staged}/copyright ${sorvel_staged}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${sorvel_staged}/deb/${sorvel_unit} DESTINATION /lib/systemd/system
  COMPONENT deb EXCLUDE_FROM_ALL)
install(PROGRAMS ${sorvel_staged}/deb/${sorvel_service_script} DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/sorvel
  COMPONENT deb EXCLUDE_FROM_ALL)
# Why the maintainer scripts call systemctl, for lintian.
install(FILES ${sorvel_packaging}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME sorvel COMPONENT deb EXCLUDE_FROM_ALL)
# The settings of the units' instances, one file each, put there by the admin.
install(DIRECTORY DESTINATION /etc/sorvel COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME sorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Sorvel developers")
set(CPACK_PACKAGE_CONTACT ${SORVEL_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "capture every byte of a serial line into a file")
# Lines of at most 80 characters: dpkg shows them as they are.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Sorvel stores every byte that arrives on a serial line, unchanged and in"
  "order, in a capture file, and shows the printable ones on an 80x25 text"
  "screen. It asks for the file and the line settings, runs in any terminal,"
  "and after a failure starts its dialogue again without losing what it has"
  "captured. sorvel-show shows capture files with the times of their timing"
  "files, within a time range or as the capture grows.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The unit's directory lies outside the prefix: stage through DESTDIR, so that
# it lands in the package and never on the building machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
# One package of the components it takes.
set(CPACK_COMPONENTS_ALL program deb)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SORVEL_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# postinst makes the system user and group of the unit with adduser and
# restarts running instances after an upgrade; prerm stops and disables them
# when the package is removed; postrm has systemd forget the unit.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${sorvel_packaging}/postinst ${sorvel_packaging}/prerm
  ${sorvel_packaging}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the binary really needs, as dpkg-shlibdeps finds them; where
# that tool is missing, the two every C++ program here needs and RE2 (the
# marks' matching).
find_program(SORVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(SORVEL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libc6, libstdc++6, libre2-9")
endif()

include(CPack)
