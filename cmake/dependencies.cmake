# The distribution's libraries the program builds on, found through
# pkg-config, each as one imported target for every directory:
#   sorvel_find_zstd()   -> PkgConfig::SORVEL_ZSTD  (libzstd)
#   sorvel_find_re2()    -> PkgConfig::SORVEL_RE2   (re2)
# A cross build finds the target's copies (libzstd-dev:armhf and the like):
# its toolchain file points pkg-config at the target's multiarch folder
# (PKG_CONFIG_LIBDIR).  OPTIONAL leaves the target undefined when the
# library (or pkg-config itself) is missing, instead of failing the configure.
find_package(PkgConfig QUIET)

function(sorvel_find_pkg_config target module package)
  if(TARGET PkgConfig::${target})
    return()
  endif()
  if(NOT PKG_CONFIG_FOUND)
    if("OPTIONAL" IN_LIST ARGN)
      message(STATUS "pkg-config not found: ${module} is not looked for (apt-get install pkg-config)")
      return()
    endif()
    message(FATAL_ERROR "${module} is found through pkg-config, which is not installed (apt-get install pkg-config)")
  endif()
  if("OPTIONAL" IN_LIST ARGN)
    pkg_check_modules(${target} QUIET IMPORTED_TARGET GLOBAL ${module})
    if(NOT ${target}_FOUND)
      message(STATUS "${module} not found through pkg-config (apt-get install ${package})")
    endif()
  else()
    pkg_check_modules(${target} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  endif()
endfunction()

function(sorvel_find_zstd)
  sorvel_find_pkg_config(SORVEL_ZSTD libzstd libzstd-dev ${ARGN})
endfunction()

function(sorvel_find_re2)
  sorvel_find_pkg_config(SORVEL_RE2 re2 libre2-dev ${ARGN})
endfunction()
