# Run by cpack once it has built the packages (CPACK_POST_BUILD_SCRIPTS):
# what CPack's DEB generator cannot do, done with dpkg-deb on each package
# and -dbgsym package:
#
# - the Multi-Arch field, from CPACK_JEQ_MULTI_ARCH (package=value entries);
# - the ldconfig maintainer scripts that CPack writes for a package with
#   libraries in /usr/lib/<triplet> are replaced by the trigger that Debian's
#   debhelper writes for such a package ("activate-noawait ldconfig");
# - a -dbgsym package gets its documentation as Debian's do, a symlink
#   /usr/share/doc/<package>-dbgsym to the documentation of the package it
#   depends on, and md5sums with paths inside the package (CPack writes
#   the paths of its staging folder there).
#
# md5sums is written anew from the data for every package. dpkg-deb rebuilds
# with root ownership, xz on one thread and SOURCE_DATE_EPOCH, so the result
# is reproducible.

find_program(JEQ_DPKG_DEB dpkg-deb REQUIRED)

# The maintainer scripts CPack writes for ldconfig, byte for byte; a package
# with any other script is left as it is.
string(CONCAT jeq_cpack_ldconfig_postinst
  "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"configure\" ]; then\n\tldconfig\nfi\n")
string(CONCAT jeq_cpack_ldconfig_postrm
  "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"remove\" ]; then\n\tldconfig\nfi\n")

function(jeq_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE error OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${status}): ${error}")
  endif()
endfunction()

# The Multi-Arch value of `package`, or "" when it has none.
function(jeq_multi_arch package out)
  set(value "")
  foreach(entry IN LISTS CPACK_JEQ_MULTI_ARCH)
    if(entry MATCHES "^${package}=(.*)$")
      set(value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# DEBIAN/md5sums of the package tree `tree`: each regular file's digest and
# path, sorted by path.
function(jeq_write_md5sums tree)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/*)
  list(FILTER files EXCLUDE REGEX "^DEBIAN/")
  list(SORT files)
  set(sums "")
  foreach(path IN LISTS files)
    if(NOT IS_SYMLINK ${tree}/${path})
      file(MD5 ${tree}/${path} digest)
      string(APPEND sums "${digest}  ${path}\n")
    endif()
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
endfunction()

# Rewrites the control area of the package file `deb`.
function(jeq_finish_package deb)
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/jeq-finish)
  file(REMOVE_RECURSE ${tree})
  jeq_run(${JEQ_DPKG_DEB} --raw-extract ${deb} ${tree})
  set(control_dir ${tree}/DEBIAN)
  file(STRINGS ${control_dir}/control fields REGEX "^Package: ")
  string(REGEX REPLACE "^Package: " "" package "${fields}")

  jeq_multi_arch(${package} multi_arch)
  if(multi_arch)
    file(READ ${control_dir}/control control)
    if(control MATCHES "\nMulti-Arch:")
      message(FATAL_ERROR "${deb} has a Multi-Arch field already; drop it from "
                          "CPACK_JEQ_MULTI_ARCH (cmake/JeqPackaging.cmake)")
    endif()
    string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: ${multi_arch}\n"
           control "${control}")
    if(NOT control MATCHES "\nMulti-Arch: ${multi_arch}\n")
      message(FATAL_ERROR "${deb} has no Architecture field to put Multi-Arch after")
    endif()
    file(WRITE ${control_dir}/control "${control}")
  endif()

  if(EXISTS ${control_dir}/postinst AND EXISTS ${control_dir}/postrm)
    file(READ ${control_dir}/postinst postinst)
    file(READ ${control_dir}/postrm postrm)
    if(postinst STREQUAL jeq_cpack_ldconfig_postinst AND postrm STREQUAL jeq_cpack_ldconfig_postrm)
      file(REMOVE ${control_dir}/postinst ${control_dir}/postrm)
      file(WRITE ${control_dir}/triggers "activate-noawait ldconfig\n")
      file(CHMOD ${control_dir}/triggers PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endif()

  if(package MATCHES "^(.+)-dbgsym$")
    set(doc ${tree}/usr/share/doc)
    file(MAKE_DIRECTORY ${doc})
    file(CREATE_LINK ${CMAKE_MATCH_1} ${doc}/${package} SYMBOLIC)
  endif()
  jeq_write_md5sums(${tree})

  jeq_run(${JEQ_DPKG_DEB} --root-owner-group -Zxz -z6 --threads-max=1 --build ${tree} ${deb})
  file(REMOVE_RECURSE ${tree})
endfunction()

# The .deb files and the .ddeb files of their debug symbols.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  jeq_finish_package(${deb})
endforeach()
