# jeq_check_module_library(<library>): fails the script unless <library> is
# an ELF shared object for the machine described by ELF_CLASS (32 or 64),
# ELF_MACHINE (e_machine, decimal) and ELF_FLAGS (e_flags bits that must be
# set, decimal), read from its header, and unless GetKul2Module is the only
# dynamic symbol it defines, as NM lists them.

# The unsigned little-endian number in `bytes` bytes at `offset` of the hex
# string `hex`.
function(jeq_elf_number hex offset bytes out)
  set(value 0)
  math(EXPR last "${offset} + ${bytes} - 1")
  foreach(index RANGE ${last} ${offset} -1)
    math(EXPR start "${index} * 2")
    string(SUBSTRING "${hex}" ${start} 2 byte)
    math(EXPR value "${value} * 256 + 0x${byte}")
  endforeach()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

function(jeq_check_module_library library)
  if(NOT EXISTS "${library}")
    message(FATAL_ERROR "${library} does not exist; build the module library first")
  endif()
  file(READ "${library}" hex LIMIT 52 HEX)
  string(SUBSTRING "${hex}" 0 8 magic)
  if(NOT magic STREQUAL "7f454c46")
    message(FATAL_ERROR "${library} is not an ELF file (magic ${magic})")
  endif()
  jeq_elf_number(${hex} 4 1 class_code)
  jeq_elf_number(${hex} 5 1 data_code)
  jeq_elf_number(${hex} 16 2 type)
  jeq_elf_number(${hex} 18 2 machine)
  math(EXPR class "${class_code} * 32")
  if(NOT data_code EQUAL 1)
    message(FATAL_ERROR "${library} is not little-endian (EI_DATA ${data_code}); "
                        "every supported target is")
  endif()
  if(NOT class EQUAL ELF_CLASS OR NOT machine EQUAL ELF_MACHINE)
    message(FATAL_ERROR "${library} is ELF${class} for machine ${machine}; expected "
                        "ELF${ELF_CLASS} for machine ${ELF_MACHINE}: check the toolchain")
  endif()
  if(NOT type EQUAL 3)
    message(FATAL_ERROR "${library} has ELF type ${type}; a shared object (3) was expected")
  endif()
  if(class EQUAL 32)
    jeq_elf_number(${hex} 36 4 flags)
  else()
    jeq_elf_number(${hex} 48 4 flags)
  endif()
  math(EXPR missing "${ELF_FLAGS} & ~${flags}")
  if(NOT missing EQUAL 0)
    message(FATAL_ERROR "${library} has e_flags ${flags}, without the ABI bits ${missing} "
                        "the target needs: check the toolchain's float ABI")
  endif()

  execute_process(COMMAND ${NM} -D --defined-only "${library}"
    OUTPUT_VARIABLE listing
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} -D --defined-only ${library} failed (${status})")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^.* " "" name "${line}")
    list(APPEND names ${name})
  endforeach()
  if(NOT names STREQUAL "GetKul2Module")
    message(FATAL_ERROR "${library} defines the dynamic symbols [${names}]; "
                        "only GetKul2Module may be exported (see exports.map)")
  endif()
  message(STATUS "${library}: ELF${class}, machine ${machine}, e_flags ${flags}, exports ${names}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  jeq_check_module_library("${LIBRARY}")
endif()
