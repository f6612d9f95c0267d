# Debian packages, one per install component, built by `cpack` in a build
# folder for that build's target architecture:
#
#   jeq-ta-configure  the module library, in JEQ_MODULE_INSTALL_DIR
#   jeq-host          jeq-host, its scenarios and the stand-in's runtime libraries
#   qel-platform-dev  the stand-in as an SDK: interface headers, link names,
#                     CMake package files (find_package(QelPlatform))
#
# Depends on system libraries come from dpkg-shlibdeps, which reads the
# target's multiarch libraries (the -dev packages of a cross build pull in
# their runtime ones); Depends between these packages are written here, as
# dpkg-shlibdeps cannot know packages that are not installed yet.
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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME jeq-configure)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "JEQ configure maintainers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL module host sdk)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds the stand-in's libraries, which no installed
# package holds.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/platform)

set(jeq_exact_version "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_MODULE_PACKAGE_NAME jeq-ta-configure)
set(CPACK_DEBIAN_MODULE_PACKAGE_SECTION misc)
# Each description's first line is the package's synopsis.
string(CONCAT CPACK_DEBIAN_MODULE_DESCRIPTION
  "JEQ configure transition action module\n"
  "The loadable module libjeq_ta_configure.so; the platform runtime it links comes with jeq-host.")
set(CPACK_DEBIAN_MODULE_PACKAGE_DEPENDS "jeq-host ${jeq_exact_version}")

set(CPACK_DEBIAN_HOST_PACKAGE_NAME jeq-host)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION misc)
string(CONCAT CPACK_DEBIAN_HOST_DESCRIPTION
  "Host that loads and drives a device-status module\n"
  "jeq-host, its scenarios, and the stand-in platform runtime libraries it runs on.")

set(CPACK_DEBIAN_SDK_PACKAGE_NAME qel-platform-dev)
set(CPACK_DEBIAN_SDK_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_DEBIAN_SDK_DESCRIPTION
  "Stand-in platform SDK for device-status modules\n"
  "Interface headers, link libraries and the QelPlatform CMake package.")
set(CPACK_DEBIAN_SDK_PACKAGE_DEPENDS "jeq-host ${jeq_exact_version}, libboost-dev (>= 1.74)")

include(CPack)
