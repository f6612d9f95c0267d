# What an integrator does with the module folder, one setting per MODE. The
# folder is built from a copy outside this tree, so that a path into the tree
# cannot go unnoticed, and always against an SDK named by QelPlatform_DIR, so
# that an SDK installed on the machine (by the package test) is never found.
#
#   alone         the platform SDK staged into a prefix; the folder alone
#                 against it, linked --no-as-needed: no Boost library is
#                 NEEDED; jeq-host runs the library on the default scenario
#   subdirectory  add_subdirectory() of the folder from an integrator's own
#                 project, which has found the SDK (FOUND_FIRST=ON) or not:
#                 the module keeps its warnings and installs into its folder
#   pinned        a decoy SDK on CMAKE_PREFIX_PATH beside the one given by
#                 QelPlatform_DIR: the given one is used, and a wrong one
#                 (missing, version 2, for another CPU) fails the configure
#                 with its reason instead of giving way to the decoy
#   one_library   an SDK with one library behind all component targets and
#                 the headers in the interface target alone
#   example       the example module (EXAMPLE_SOURCE_DIR) against the staged
#                 SDK; jeq-host runs it on its scenario serving its action
#                 server, and without that server names the ones it serves
#   pkgconfig     the staged SDK through qel-platform.pc alone: the module's
#                 sources compiled and linked with the compiler and
#                 `pkg-config --cflags --libs qel-platform`; jeq-host runs it
#
# Inputs (-D): MODE, FOUND_FIRST, EXAMPLE_SOURCE_DIR, BUILD_DIR (the tree's build folder),
# MODULE_SOURCE_DIR, SOURCE_DIR (the tree, which the module's build must not
# name), LIBDIR (CMAKE_INSTALL_LIBDIR), HOST, EMULATOR (a list, may be
# empty), GENERATOR, BUILD_TYPE, CXX_COMPILER, CXX_FLAGS,
# SHARED_LINKER_FLAGS, TOOLCHAIN_FILE (may be empty), SANITIZER, READELF,
# LIBRARY_ARCHITECTURE (the build's multiarch triplet), and
# what module_library_check.cmake reads.

include(${CMAKE_CURRENT_LIST_DIR}/module_library_check.cmake)

function(run what)
  execute_process(COMMAND ${ARGN}
    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}); its output:\n${output}")
  endif()
  set(run_output "${output}" PARENT_SCOPE)
endfunction()

# Fails unless `text` holds `part`.
function(expect_in what text part)
  if(NOT ARGC EQUAL 3)
    message(FATAL_ERROR "expect_in takes 3 arguments, not ${ARGC}: [${ARGV}]")
  endif()
  string(FIND "${text}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what} lacks \"${part}\":\n${text}")
  endif()
endfunction()

# Fails if `text` holds `part`.
function(expect_not_in what text part)
  if(NOT ARGC EQUAL 3)
    message(FATAL_ERROR "expect_not_in takes 3 arguments, not ${ARGC}: [${ARGV}]")
  endif()
  string(FIND "${text}" "${part}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${what} holds \"${part}\":\n${text}")
  endif()
endfunction()

run("mktemp" mktemp -d)
string(STRIP "${run_output}" work)

# The platform SDK and its runtime libraries, installed into `prefix`.
function(stage_sdk prefix)
  foreach(component sdk runtime)
    run("installing the ${component} component into ${prefix}"
        ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component ${component})
  endforeach()
endfunction()

set(common_args -G ${GENERATOR}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_CXX_FLAGS=${CXX_FLAGS}
  -DJEQ_SANITIZER=${SANITIZER})
if(TOOLCHAIN_FILE)
  file(COPY ${TOOLCHAIN_FILE} DESTINATION ${work})
  get_filename_component(toolchain_name ${TOOLCHAIN_FILE} NAME)
  list(APPEND common_args -DCMAKE_TOOLCHAIN_FILE=${work}/${toolchain_name})
endif()
file(COPY ${MODULE_SOURCE_DIR}/ DESTINATION ${work}/module)

# Configures and builds `source` into `build` with the common arguments and
# ARGN; the module library must come out free of paths into the tree.
function(build_module source build)
  run("configuring ${source}" ${CMAKE_COMMAND} -S ${source} -B ${build} ${common_args} ${ARGN})
  run("building ${source}" ${CMAKE_COMMAND} --build ${build})
  foreach(generated build.ninja compile_commands.json)
    if(EXISTS ${build}/${generated})
      file(READ ${build}/${generated} text)
      expect_not_in("${build}/${generated}, of a build that must need nothing of the tree but its folder,"
                    "${text}" "${SOURCE_DIR}/")
    endif()
  endforeach()
endfunction()

# The NEEDED entries of `library`, each followed by a newline.
function(needed_of library out)
  run("${READELF} -d ${library}" ${READELF} -d ${library})
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" lines "${run_output}")
  set(entries "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*Shared library: \\[(.*)\\].*" "\\1" name "${line}")
    string(APPEND entries "${name}\n")
  endforeach()
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()

set(sdk_dir_of_prefix ${LIBDIR}/cmake/QelPlatform)

if(MODE STREQUAL "alone")
  stage_sdk(${work}/sdk)
  build_module(${work}/module ${work}/build
    -DQelPlatform_DIR=${work}/sdk/${sdk_dir_of_prefix}
    "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS} -Wl,--no-as-needed")
  set(library ${work}/build/libjeq_ta_configure.so)
  jeq_check_module_library(${library})
  needed_of(${library} needed)
  expect_not_in("the NEEDED list, linked --no-as-needed, of a module using Boost's headers alone,"
                "${needed}" "libboost")
  expect_in("the NEEDED entries of ${library}" "${needed}" "libqel_trace.so.1\n")

  run("jeq-host on the module built against the SDK" ${EMULATOR} ${HOST} --module ${library})
  foreach(line "cycle 1: loaded ${library}," "cycle 1: unloaded ${library}"
               "14 of 14 steps confirmed")
    expect_in("jeq-host's output" "${run_output}" "${line}")
  endforeach()

elseif(MODE STREQUAL "subdirectory")
  stage_sdk(${work}/sdk)
  set(found_first "")
  if(FOUND_FIRST)
    set(found_first "find_package(QelPlatform 1 REQUIRED CONFIG)\n")
  endif()
  # An integrator's project with no warning flags and no helpers of ours.
  file(WRITE ${work}/integrator/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.25)\n"
    "project(integrator LANGUAGES CXX)\n"
    "${found_first}"
    "add_subdirectory(\${CMAKE_CURRENT_SOURCE_DIR}/../module jeq_configure)\n")
  build_module(${work}/integrator ${work}/build
    -DQelPlatform_DIR=${work}/sdk/${sdk_dir_of_prefix}
    -DCMAKE_INSTALL_PREFIX=${work}/installed -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}")
  file(READ ${work}/build/compile_commands.json commands)
  string(JSON count LENGTH "${commands}")
  math(EXPR last "${count} - 1")
  set(entry_command "")
  foreach(index RANGE ${last})
    string(JSON file GET "${commands}" ${index} file)
    if(file MATCHES "/module/src/entry\\.cpp$")
      string(JSON entry_command GET "${commands}" ${index} command)
    endif()
  endforeach()
  foreach(flag -Wall -Wextra -Wpedantic -Werror -fvisibility=hidden)
    expect_in("the compile command of the module's entry.cpp in the integrator's build"
              "${entry_command} " " ${flag} ")
  endforeach()
  run("installing the integrator's project" ${CMAKE_COMMAND} --install ${work}/build)
  file(STRINGS ${work}/build/CMakeCache.txt libdir REGEX "^CMAKE_INSTALL_LIBDIR:")
  string(REGEX REPLACE "^[^=]*=" "" libdir "${libdir}")
  file(GLOB_RECURSE installed RELATIVE ${work}/installed ${work}/installed/*)
  if(NOT installed STREQUAL "${libdir}/jeq/modules/libjeq_ta_configure.so")
    message(FATAL_ERROR "the integrator's install holds [${installed}], not the module "
                        "library alone in ${libdir}/jeq/modules")
  endif()
  jeq_check_module_library(${work}/installed/${installed})

elseif(MODE STREQUAL "pinned")
  stage_sdk(${work}/sdk)
  stage_sdk(${work}/decoy)
  # An SDK of the next major version, and one for another CPU (its version
  # file names another triplet), which the module must refuse.
  # In `file`, the value of set(`variable` "...") becomes `value`.
  function(set_value_in file variable value)
    file(READ ${file} text)
    string(REGEX MATCH "set\\(${variable} \"([^\"]*)\"\\)" _ "${text}")
    string(REPLACE "\"${CMAKE_MATCH_1}\"" "\"${value}\"" text "${text}")
    file(WRITE ${file} "${text}")
  endfunction()
  stage_sdk(${work}/next)
  set_value_in(${work}/next/${sdk_dir_of_prefix}/QelPlatformVersionRule.cmake
               PACKAGE_VERSION 2.0.0)
  stage_sdk(${work}/foreign)
  set_value_in(${work}/foreign/${sdk_dir_of_prefix}/QelPlatformConfigVersion.cmake
               qel_sdk_triplet other-cpu-linux-gnu)

  build_module(${work}/module ${work}/build
    -DQelPlatform_DIR=${work}/sdk/${sdk_dir_of_prefix}
    -DCMAKE_PREFIX_PATH=${work}/decoy
    "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}")
  file(STRINGS ${work}/build/CMakeCache.txt platform_dir REGEX "^QelPlatform_DIR:")
  string(REGEX REPLACE "^QelPlatform_DIR:[A-Z]*=" "" platform_dir "${platform_dir}")
  if(NOT platform_dir STREQUAL "${work}/sdk/${sdk_dir_of_prefix}")
    message(FATAL_ERROR "the module's build took [${platform_dir}], not the given SDK")
  endif()
  file(READ ${work}/build/build.ninja ninja)
  expect_in("the module's link" "${ninja}" "${work}/sdk/${LIBDIR}/libqel_trace.so")
  expect_not_in("the module's build" "${ninja}" "${work}/decoy/")

  # A QelPlatform_DIR that holds no SDK, one with an SDK of version 2, and
  # one with an SDK for another CPU, each refused with its reason.
  foreach(case "missing:no QelPlatformConfig.cmake there" "next:found version 2.0.0"
                "foreign:an SDK for other-cpu-linux-gnu, not for this build's ${LIBRARY_ARCHITECTURE}")
    string(REGEX REPLACE ":.*" "" name "${case}")
    string(REGEX REPLACE "^[^:]*:" "" reason "${case}")
    set(wrong ${work}/${name}/${sdk_dir_of_prefix})
    execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${work}/module -B ${work}/wrong ${common_args}
              -DQelPlatform_DIR=${wrong} -DCMAKE_PREFIX_PATH=${work}/decoy
      OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
    if(status EQUAL 0)
      message(FATAL_ERROR "the module's configure with QelPlatform_DIR=${wrong} succeeded "
                          "(the decoy answered?); its output:\n${output}")
    endif()
    # CMake wraps a message to its terminal width: compare with the words joined.
    string(REGEX REPLACE "[ \t\r\n]+" " " output "${output}")
    expect_in("the refused configure's output" "${output}" "holds no usable QelPlatform")
    expect_in("the refused configure's output" "${output}" "${reason}")
    file(REMOVE_RECURSE ${work}/wrong)
  endforeach()

elseif(MODE STREQUAL "one_library")
  run("configuring the one-library SDK" ${CMAKE_COMMAND}
      -S ${CMAKE_CURRENT_LIST_DIR}/one_library_sdk -B ${work}/sdk-build ${common_args}
      -DPLATFORM_DIR=${SOURCE_DIR}/platform -DINTERFACES_DIR=${SOURCE_DIR}/interfaces
      -DCMAKE_INSTALL_PREFIX=${work}/sdk -DCMAKE_INSTALL_LIBDIR=${LIBDIR}
      "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}")
  run("building the one-library SDK" ${CMAKE_COMMAND} --build ${work}/sdk-build)
  run("installing the one-library SDK" ${CMAKE_COMMAND} --install ${work}/sdk-build)
  build_module(${work}/module ${work}/build
    -DQelPlatform_DIR=${work}/sdk/${sdk_dir_of_prefix}
    "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}")
  set(library ${work}/build/libjeq_ta_configure.so)
  jeq_check_module_library(${library})
  needed_of(${library} needed)
  expect_in("the NEEDED entries of ${library}" "${needed}" "libqelctl.so\n")
  expect_not_in("the NEEDED entries of ${library}" "${needed}" "libqel_")

elseif(MODE STREQUAL "example")
  stage_sdk(${work}/sdk)
  file(COPY ${EXAMPLE_SOURCE_DIR}/ DESTINATION ${work}/example)
  build_module(${work}/example ${work}/build
    -DQelPlatform_DIR=${work}/sdk/${sdk_dir_of_prefix}
    "-DCMAKE_MODULE_LINKER_FLAGS=${SHARED_LINKER_FLAGS}")
  set(library ${work}/build/libwarmup.so)
  jeq_check_module_library(${library})
  set(rehearsal ${EMULATOR} ${HOST} --module ${library} --name "WARMUP Module")

  # Its scenario, every expectation held, the server's requests counted by
  # its name.
  run("jeq-host on the example's scenario" ${rehearsal} --action-server JeqWarmupAction
      --summary-json ${work}/summary.json ${work}/example/warmup.scn)
  expect_in("jeq-host's output" "${run_output}" "JeqWarmupAction start #1 reported [reporting]")
  file(READ ${work}/summary.json summary)
  foreach(field "expectationsFailed:0" "expectationsHeld:13" "stepsConfirmed:14"
                "actionServers;JeqWarmupAction;starts:2" "actionServers;JeqWarmupAction;reports:2")
    string(REGEX REPLACE ":.*" "" path "${field}")
    string(REGEX REPLACE ".*:" "" wanted "${field}")
    string(JSON value GET "${summary}" ${path})
    if(NOT value STREQUAL wanted)
      message(FATAL_ERROR "the summary's ${path} is ${value}, not ${wanted}:\n${summary}")
    endif()
  endforeach()

  # Without its server the connect step fails, naming the servers there are.
  execute_process(COMMAND ${rehearsal} --action-server JeqConfigureAction
                          --action-server JeqOtherAction --summary-json ${work}/failed.json
                          ${work}/example/warmup.scn
    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  if(NOT status EQUAL 2)
    message(FATAL_ERROR "jeq-host without the example's server exited ${status}, not 2:\n${output}")
  endif()
  string(CONCAT refusal "the engine has no action server named \"JeqWarmupAction\"; it serves "
                "\"JeqConfigureAction\", \"JeqOtherAction\"; pass --action-server JeqWarmupAction")
  expect_in("jeq-host's errors without the example's server" "${output}" "${refusal}")
  file(READ ${work}/failed.json summary)
  string(JSON step GET "${summary}" firstFailure step)
  if(NOT step STREQUAL "connectModule")
    message(FATAL_ERROR "the failed run's firstFailure.step is ${step}, not connectModule")
  endif()

elseif(MODE STREQUAL "pkgconfig")
  stage_sdk(${work}/sdk)
  find_program(PKG_CONFIG pkg-config)
  if(NOT PKG_CONFIG)
    message(FATAL_ERROR "pkg-config is missing; install pkgconf (scripts/install-deps.sh)")
  endif()
  # The staged SDK's qel-platform.pc, and no other.
  set(ENV{PKG_CONFIG_LIBDIR} ${work}/sdk/${LIBDIR}/pkgconfig)
  unset(ENV{PKG_CONFIG_PATH})
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
  run("pkg-config --cflags --libs qel-platform" ${PKG_CONFIG} --cflags --libs qel-platform)
  string(STRIP "${run_output}" pc_text)
  expect_in("pkg-config's flags" "${pc_text}" "-I${work}/sdk/include")
  separate_arguments(pc_flags UNIX_COMMAND "${pc_text}")
  separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
  separate_arguments(link_flags UNIX_COMMAND "${SHARED_LINKER_FLAGS}")
  file(GLOB sources ${work}/module/src/*.cpp)
  set(library ${work}/pkgconfig-build/libjeq_ta_configure.so)
  file(MAKE_DIRECTORY ${work}/pkgconfig-build)
  # The compiler's own options for a C++17 shared library, the module's
  # version script, and what pkg-config gives: nothing of CMake.
  run("building the module with pkg-config's flags"
      ${CXX_COMPILER} ${cxx_flags} -std=c++17 -fPIC -shared -fvisibility=hidden
      -fvisibility-inlines-hidden -pthread ${sources} ${pc_flags}
      -Wl,--version-script=${work}/module/exports.map -Wl,--no-undefined ${link_flags}
      -o ${library})
  jeq_check_module_library(${library})
  needed_of(${library} needed)
  expect_in("the NEEDED entries of ${library}" "${needed}" "libqel_kul2.so.1\n")
  run("jeq-host on the module built with pkg-config" ${EMULATOR} ${HOST} --module ${library})
  foreach(line "cycle 1: loaded ${library}," "14 of 14 steps confirmed")
    expect_in("jeq-host's output" "${run_output}" "${line}")
  endforeach()

else()
  message(FATAL_ERROR "sdk_test.cmake: unknown MODE '${MODE}'; use alone, subdirectory, "
                      "pinned, one_library, example or pkgconfig")
endif()

message(STATUS "${MODE}: passed")
file(REMOVE_RECURSE ${work})
