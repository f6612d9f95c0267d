# A GoogleTest executable of the suite: its sources, what it links, the
# project's warnings, and its tests discovered as <PREFIX>.<Suite>.<Test>.
# DISCOVERY holds further arguments of gtest_discover_tests.
#   jeq_add_gtest(<target> PREFIX <prefix> SOURCES <file>... LIBRARIES <lib>...
#                 [DISCOVERY <argument>...])
function(jeq_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "SOURCES;LIBRARIES;DISCOVERY")
  if(NOT arg_PREFIX OR NOT arg_SOURCES OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "jeq_add_gtest(${target}) needs PREFIX and SOURCES and takes only "
                        "PREFIX, SOURCES, LIBRARIES and DISCOVERY (cmake/JeqTesting.cmake); "
                        "unparsed: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES})
  jeq_warnings(${target})
  gtest_discover_tests(${target} TEST_PREFIX "${arg_PREFIX}." ${arg_DISCOVERY})
endfunction()
