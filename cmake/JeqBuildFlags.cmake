# Flags for every target of an uninstrumented build:
#
# - reproducible: the source and build folders are mapped to fixed names in
#   debug information and __FILE__, so that the binaries do not depend on
#   where the tree was checked out or built;
# - hardened as Debian builds packages: what `dpkg-buildflags` gives with
#   DEB_BUILD_MAINT_OPTIONS=hardening=+all for the target architecture,
#   without its -g/-O levels, which the build type sets. Debian 12's gives the
#   same for amd64, arm64 and armhf: -D_FORTIFY_SOURCE=2 and -Wdate-time,
#   -fstack-protector-strong, -Wformat -Werror=format-security, and
#   -Wl,-z,relro -Wl,-z,now. PIE comes from CMake (check_pie_supported() in
#   the top-level CMakeLists.txt: -fPIE and -pie for executables);
# - and what later dpkg versions add to hardening=+all as "stackclash" and
#   "branch": -fstack-clash-protection everywhere, -fcf-protection on amd64
#   (endbr64 at every indirect-branch target, and shadow-stack ready) and
#   -mbranch-protection=standard on arm64 (BTI and return-address signing).
#   armhf has no branch protection in GCC 12. On Debian 12 the linker drops
#   the IBT/SHSTK and BTI property notes of the outputs, because glibc's
#   crti.o and crtn.o carry none; the instructions are in the code all the
#   same, and the options in each unit's debug information, which is what
#   tests/deploy/package_test.sh checks.
#
# The configure step prints the flags it took.
#
# Sanitized builds keep their own flags and get neither.
if(NOT JEQ_SANITIZER STREQUAL "none")
  return()
endif()

# The later map wins, so the build folder, which may lie inside the source
# folder, comes second.
add_compile_options(
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
  "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=build/")

# Where Debian's flags come from (JEQ_HARDENING_FLAGS): dpkg-buildflags, run
# here (the presets); the environment, where dpkg-buildpackage has put them
# into CXXFLAGS, CPPFLAGS and LDFLAGS already (debian/rules); or none.
set(JEQ_HARDENING_FLAGS "dpkg-buildflags" CACHE STRING
    "Source of Debian's hardening flags: dpkg-buildflags, environment or none")
set_property(CACHE JEQ_HARDENING_FLAGS PROPERTY STRINGS dpkg-buildflags environment none)
if(JEQ_HARDENING_FLAGS STREQUAL "none")
  return()
elseif(NOT JEQ_HARDENING_FLAGS MATCHES "^(dpkg-buildflags|environment)$")
  message(FATAL_ERROR "JEQ_HARDENING_FLAGS is '${JEQ_HARDENING_FLAGS}'; use dpkg-buildflags, "
                      "environment or none")
endif()

set(jeq_cppflags "")
set(jeq_cxxflags "")
set(jeq_ldflags "")
if(JEQ_HARDENING_FLAGS STREQUAL "dpkg-buildflags")
  find_program(JEQ_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT JEQ_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags is missing, so the build cannot take Debian's "
                        "hardening flags: install dpkg-dev (scripts/install-deps.sh), or "
                        "configure with -DJEQ_HARDENING_FLAGS=none")
  endif()
  set(jeq_buildflags_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
  if(CMAKE_CROSSCOMPILING)
    find_program(JEQ_DPKG_ARCHITECTURE dpkg-architecture REQUIRED)
    execute_process(
      COMMAND ${JEQ_DPKG_ARCHITECTURE} -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
      OUTPUT_VARIABLE jeq_host_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
      COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND jeq_buildflags_env DEB_HOST_ARCH=${jeq_host_arch})
  endif()

  # The flags of one kind (CPPFLAGS, CXXFLAGS, LDFLAGS) as a list, without
  # the file-prefix map of the folder dpkg-buildflags runs in.
  function(jeq_dpkg_buildflags kind out)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env ${jeq_buildflags_env} ${JEQ_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-f(file|debug)-prefix-map=|^-g$|^-O2$")
    set(${out} ${flags} PARENT_SCOPE)
  endfunction()

  jeq_dpkg_buildflags(CPPFLAGS jeq_cppflags)
  jeq_dpkg_buildflags(CXXFLAGS jeq_cxxflags)
  jeq_dpkg_buildflags(LDFLAGS jeq_ldflags)
endif()

set(jeq_later_hardening -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  list(APPEND jeq_later_hardening -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND jeq_later_hardening -mbranch-protection=standard)
endif()
include(CheckCXXCompilerFlag)
foreach(flag IN LISTS jeq_later_hardening)
  string(MAKE_C_IDENTIFIER "JEQ_CXX_HAS${flag}" has_flag)
  check_cxx_compiler_flag(${flag} ${has_flag})
  if(NOT ${has_flag})
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not take ${flag}, which the hardened build "
                        "needs for ${CMAKE_SYSTEM_PROCESSOR}: use GCC 8 or Clang 11 or newer, or "
                        "configure with -DJEQ_HARDENING_FLAGS=none")
  endif()
endforeach()
list(APPEND jeq_cxxflags ${jeq_later_hardening})
add_compile_options(${jeq_cppflags} ${jeq_cxxflags})
add_link_options(${jeq_ldflags})
list(JOIN jeq_cppflags " " jeq_cppflags_text)
list(JOIN jeq_cxxflags " " jeq_cxxflags_text)
list(JOIN jeq_ldflags " " jeq_ldflags_text)
message(STATUS "Hardening (${JEQ_HARDENING_FLAGS} and later ones): ${jeq_cppflags_text} ${jeq_cxxflags_text}; "
               "linking ${jeq_ldflags_text}")
