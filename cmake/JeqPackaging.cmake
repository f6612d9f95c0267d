# Debian packages, one per install component, built by `cpack` in a build
# folder for that build's target architecture:
#
#   jeq-ta-configure  the module library, in JEQ_MODULE_INSTALL_DIR
#                     (Multi-Arch: same)
#   jeq-host          jeq-host, its man page and scenarios (Multi-Arch: foreign)
#   libqel-platform1  the stand-in's runtime libraries, with shlibs and the
#                     ldconfig trigger (Multi-Arch: same)
#   qel-platform-dev  the stand-in as an SDK: interface headers, link names,
#                     CMake package files, find_package(QelPlatform)
#                     (Multi-Arch: same)
#
# and a -dbgsym package for each, with the debug information that the
# stripped binaries of the package point to by build-id.
#
# Depends on system libraries come from dpkg-shlibdeps, which reads the
# target's multiarch libraries (the -dev packages of a cross build pull in
# their runtime ones); Depends between these packages are written here, as
# dpkg-shlibdeps cannot know packages that are not installed yet.
#
# CPack writes no Multi-Arch field and registers ldconfig through maintainer
# scripts; cmake/JeqDebianFinish.cmake, run by cpack after it built the
# packages, adds the field and puts the ldconfig trigger in their place.
#
# The packages' timestamps are SOURCE_DATE_EPOCH, which cpack takes from the
# last commit when the caller did not set it (cmake/JeqCPackProject.cmake).
#
# Sanitized builds are not packaged.
if(NOT JEQ_SANITIZER STREQUAL "none")
  return()
endif()

# The package architecture is the target's, which for a cross build is not
# the one dpkg reports for the build machine.
if(CMAKE_CROSSCOMPILING)
  find_program(JEQ_DPKG_ARCHITECTURE dpkg-architecture)
  if(NOT JEQ_DPKG_ARCHITECTURE OR NOT CMAKE_LIBRARY_ARCHITECTURE)
    message(WARNING "Cannot name the Debian architecture of this cross build, so it has no "
                    "packages; install dpkg-dev (scripts/install-deps.sh cross) and set "
                    "CMAKE_LIBRARY_ARCHITECTURE in the toolchain file")
    return()
  endif()
  execute_process(
    COMMAND ${JEQ_DPKG_ARCHITECTURE} -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    COMMAND_ERROR_IS_FATAL ANY)
endif()

set(JEQ_PACKAGE_MAINTAINER "JEQ configure maintainers <jeq-configure@lists.example.org>"
    CACHE STRING "Maintainer field of the Debian packages, Name <address>")
# The Debian revision of this version's packages.
set(JEQ_PACKAGE_RELEASE 1)
set(jeq_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)

# The changelog's latest entry names the version the packages carry.
file(STRINGS ${jeq_packaging_dir}/changelog jeq_changelog_head LIMIT_COUNT 1)
set(jeq_debian_version ${PROJECT_VERSION}-${JEQ_PACKAGE_RELEASE})
if(NOT jeq_changelog_head MATCHES "^jeq-configure \\(${jeq_debian_version}\\) ")
  message(FATAL_ERROR "packaging/changelog:1: the latest entry is \"${jeq_changelog_head}\", "
                      "not version ${jeq_debian_version}: add an entry for it at the top")
endif()

# Documentation every package carries: /usr/share/doc/<package>/copyright
# and changelog.Debian.gz; and the host's man page. gzip -n leaves out the
# name and time, so the files depend on their contents alone.
find_program(JEQ_GZIP gzip REQUIRED)
set(jeq_changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
configure_file(${jeq_packaging_dir}/jeq-host.1.in ${PROJECT_BINARY_DIR}/packaging/jeq-host.1 @ONLY)
set(jeq_man_gz ${PROJECT_BINARY_DIR}/packaging/jeq-host.1.gz)
foreach(pair "${jeq_packaging_dir}/changelog=${jeq_changelog_gz}"
             "${PROJECT_BINARY_DIR}/packaging/jeq-host.1=${jeq_man_gz}")
  string(REGEX REPLACE "=.*" "" plain ${pair})
  string(REGEX REPLACE ".*=" "" compressed ${pair})
  add_custom_command(OUTPUT ${compressed}
    COMMAND sh -c "${JEQ_GZIP} -9n < \"$1\" > \"$2\"" sh ${plain} ${compressed}
    DEPENDS ${plain}
    VERBATIM)
endforeach()
add_custom_target(jeq_package_docs ALL DEPENDS ${jeq_changelog_gz} ${jeq_man_gz})

# Component, package name and Multi-Arch value, one package a line.
set(jeq_packages
  module:jeq-ta-configure:same
  host:jeq-host:foreign
  runtime:libqel-platform1:same
  sdk:qel-platform-dev:same)
set(CPACK_COMPONENTS_ALL "")
set(CPACK_JEQ_MULTI_ARCH "")
foreach(entry IN LISTS jeq_packages)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  list(GET entry 2 multi_arch)
  string(TOUPPER ${component} upper)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  list(APPEND CPACK_JEQ_MULTI_ARCH "${package}=${multi_arch}")
  if(multi_arch STREQUAL "same")
    list(APPEND CPACK_JEQ_MULTI_ARCH "${package}-dbgsym=same")
  endif()
  install(FILES ${jeq_packaging_dir}/copyright ${jeq_changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component})
  # lintian's overrides: those of every package, then the package's own.
  file(READ ${jeq_packaging_dir}/lintian-overrides overrides)
  if(EXISTS ${jeq_packaging_dir}/${package}.lintian-overrides)
    file(READ ${jeq_packaging_dir}/${package}.lintian-overrides own_overrides)
    string(APPEND overrides "${own_overrides}")
  endif()
  set(overrides_file ${PROJECT_BINARY_DIR}/packaging/lintian-overrides/${package})
  file(CONFIGURE OUTPUT ${overrides_file} CONTENT "${overrides}" @ONLY)
  install(FILES ${overrides_file}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    COMPONENT ${component})
endforeach()
install(FILES ${jeq_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT host)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME jeq-configure)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${JEQ_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE jeq-configure)
set(CPACK_PACKAGE_CONTACT "${JEQ_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${JEQ_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The binaries go into the packages stripped by the dbgsym split, not before.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for every package with versioned libraries: libqel-platform1
# (the module has no SONAME, which CPack notes in passing).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Where dpkg-shlibdeps finds the stand-in's libraries, which no installed
# package holds.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/platform)

set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/JeqCPackProject.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/JeqDebianFinish.cmake)
set(CPACK_JEQ_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_JEQ_CHANGELOG ${jeq_packaging_dir}/changelog)

set(jeq_exact_version "(= ${jeq_debian_version})")

# Each description's first line is the package's synopsis; the rest, the
# extended description, keeps to 80 columns.
set(CPACK_DEBIAN_MODULE_PACKAGE_SECTION misc)
string(CONCAT CPACK_DEBIAN_MODULE_DESCRIPTION
  "JEQ configure transition action module\n"
  "The loadable module libjeq_ta_configure.so of the printer controller's\n"
  "device-status framework. It asks the engine to configure itself when it\n"
  "enters state 3 unconfigured and withdraws the configuration on states 1\n"
  "and 7. jeq-host loads it as the controller does.")
set(CPACK_DEBIAN_MODULE_PACKAGE_DEPENDS "libqel-platform1 ${jeq_exact_version}")

set(CPACK_DEBIAN_HOST_PACKAGE_SECTION misc)
string(CONCAT CPACK_DEBIAN_HOST_DESCRIPTION
  "Host that loads and drives a device-status module\n"
  "jeq-host loads a device-status module library as the printer controller\n"
  "does, drives its lifecycle and runs engine scenarios through it, for\n"
  "rehearsing a module off the controller. Example scenarios are included.")
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "libqel-platform1 ${jeq_exact_version}")
set(CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS "jeq-ta-configure ${jeq_exact_version}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Stand-in platform libraries for device-status modules\n"
  "The shared libraries of the stand-in of the printer controller's platform:\n"
  "module framework, transition-action connector, engine information, active\n"
  "objects and trace. Modules and jeq-host run on them.")

set(CPACK_DEBIAN_SDK_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_DEBIAN_SDK_DESCRIPTION
  "Stand-in platform SDK for device-status modules\n"
  "Interface headers, link names and the QelPlatform CMake package of the\n"
  "stand-in platform, for building device-status modules against it.")
set(CPACK_DEBIAN_SDK_PACKAGE_DEPENDS "libqel-platform1 ${jeq_exact_version}, libboost-dev (>= 1.74)")

include(CPack)
