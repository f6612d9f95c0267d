# What an integrator does: install the platform SDK into a staging prefix,
# build the module folder on its own against it (from a copy outside this
# tree, so that a path into the tree cannot go unnoticed), check the library,
# and load it with jeq-host on the default scenario.
#
# Inputs (-D): BUILD_DIR (the tree's build folder), MODULE_SOURCE_DIR,
# SOURCE_DIR (the tree, which the module's build must not name), HOST,
# EMULATOR (a list, may be empty), GENERATOR, BUILD_TYPE, CXX_COMPILER,
# CXX_FLAGS, SHARED_LINKER_FLAGS, TOOLCHAIN_FILE (may be empty), SANITIZER,
# and what module_library_check.cmake reads.

include(${CMAKE_CURRENT_LIST_DIR}/module_library_check.cmake)

function(run what)
  execute_process(COMMAND ${ARGN}
    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}); its output:\n${output}")
  endif()
  set(run_output "${output}" PARENT_SCOPE)
endfunction()

run("mktemp" mktemp -d)
string(STRIP "${run_output}" work)
set(sdk ${work}/sdk)

foreach(component sdk host)
  run("installing the ${component} component"
      ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${sdk} --component ${component})
endforeach()

file(COPY ${MODULE_SOURCE_DIR}/ DESTINATION ${work}/src)
set(configure_args
  -S ${work}/src -B ${work}/build -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${sdk}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_CXX_FLAGS=${CXX_FLAGS}
  -DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}
  -DJEQ_SANITIZER=${SANITIZER})
if(TOOLCHAIN_FILE)
  file(COPY ${TOOLCHAIN_FILE} DESTINATION ${work})
  get_filename_component(toolchain_name ${TOOLCHAIN_FILE} NAME)
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${work}/${toolchain_name})
endif()
run("configuring the module alone" ${CMAKE_COMMAND} ${configure_args})
run("building the module alone" ${CMAKE_COMMAND} --build ${work}/build)

file(STRINGS ${work}/build/CMakeCache.txt platform_dir REGEX "^QelPlatform_DIR:")
if(NOT platform_dir STREQUAL "QelPlatform_DIR:PATH=${sdk}/lib/cmake/QelPlatform")
  message(FATAL_ERROR "the module's build found [${platform_dir}], not the staged SDK under ${sdk}")
endif()
foreach(generated build.ninja compile_commands.json)
  if(EXISTS ${work}/build/${generated})
    file(READ ${work}/build/${generated} text)
    string(FIND "${text}" "${SOURCE_DIR}/" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${work}/build/${generated} names ${SOURCE_DIR}: the module's "
                          "build must need nothing of the tree but its own folder")
    endif()
  endif()
endforeach()

set(library ${work}/build/libjeq_ta_configure.so)
jeq_check_module_library(${library})

run("jeq-host on the module built against the SDK" ${EMULATOR} ${HOST} --module ${library})
foreach(line "cycle 1: loaded ${library}," "cycle 1: unloaded ${library}"
             "14 of 14 steps confirmed")
  string(FIND "${run_output}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "jeq-host did not print \"${line}\"; its output:\n${run_output}")
  endif()
endforeach()
message(STATUS "${run_output}")

file(REMOVE_RECURSE ${work})
