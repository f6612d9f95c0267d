# Read by cpack before it builds the packages of this project.
#
# SOURCE_DATE_EPOCH, the one time that the packages carry, is the caller's
# if set; else the time of the last commit of the source tree; else, outside
# a git checkout, the time of the latest entry of packaging/changelog.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${CPACK_JEQ_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE jeq_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE jeq_git_status ERROR_QUIET)
  if(NOT jeq_git_status EQUAL 0 OR NOT jeq_epoch MATCHES "^[0-9]+$")
    execute_process(
      COMMAND dpkg-parsechangelog -l ${CPACK_JEQ_CHANGELOG} -S Timestamp
      OUTPUT_VARIABLE jeq_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${jeq_epoch})
endif()
