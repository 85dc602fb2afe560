# Reads boards.txt beside this file into:
#   LEDLINK_BOARD_RECORDS   the records' names (nucleo_f401re ...)
#   LEDLINK_BOARD_IMAGES    the images' names (ledlink-nucleo-f401re ...)
#   LEDLINK_BOARD_FAMILIES  their families (stm32f4 ...), and
#   LEDLINK_BOARD_CORES     their cores (cortex-m4 ...)
#   LEDLINK_BOARD_FLASH     their flash (512K ...), or - where the family's
#   LEDLINK_BOARD_RAM       folder holds the part's script, and their RAM
#   LEDLINK_REAL_IMAGES     the images of boards that exist in hardware only
#   LEDLINK_EMULATED_RECORDS  the emulated boards' records, their
#   LEDLINK_EMULATED_IMAGES   images, and
#   LEDLINK_EMULATED_MACHINES the QEMU machines that run them
#   LEDLINK_EMULATED_IMAGE  the first emulated board's image, and
#   LEDLINK_EMULATED_MACHINE  the QEMU machine that runs it
#   LEDLINK_FIRMWARE_DEFINITIONS  all of these as compile definitions, and
#   LEDLINK_BOARD_SHELL_LISTS  as shell assignments, for the tools that
#                              take a build folder (its boards.sh)
set(LEDLINK_BOARD_RECORDS "")
set(LEDLINK_BOARD_IMAGES "")
set(LEDLINK_BOARD_FAMILIES "")
set(LEDLINK_BOARD_CORES "")
set(LEDLINK_BOARD_FLASH "")
set(LEDLINK_BOARD_RAM "")
set(LEDLINK_REAL_IMAGES "")
set(LEDLINK_EMULATED_RECORDS "")
set(LEDLINK_EMULATED_IMAGES "")
set(LEDLINK_EMULATED_MACHINES "")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/boards.txt ledlink_board_lines REGEX "^[a-z]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/boards.txt)
foreach(line IN LISTS ledlink_board_lines)
  string(STRIP "${line}" line)
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(LENGTH fields count)
  if(NOT count EQUAL 6)
    message(FATAL_ERROR "boards.txt: '${line}' is not: record machine family core flash RAM")
  endif()
  list(GET fields 0 record)
  list(GET fields 1 machine)
  list(GET fields 2 family)
  list(GET fields 3 core)
  list(GET fields 4 flash)
  list(GET fields 5 ram)
  # Both sizes in KiB, as the linker takes them, or neither.
  if(NOT "${flash} ${ram}" MATCHES "^([1-9][0-9]*K [1-9][0-9]*K|- -)$")
    message(FATAL_ERROR "boards.txt: ${record}'s flash and RAM are '${flash} ${ram}', "
                        "not two sizes in KiB (512K 96K) nor - - (its part's script, ${family}/${core}.ld)")
  endif()
  if(flash STREQUAL "-" AND NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/${family}/${core}.ld)
    message(FATAL_ERROR "boards.txt: ${record} gives no flash and RAM, and fw/${family}/${core}.ld, "
                        "its part's script, is not there")
  endif()
  string(REPLACE "_" "-" image "ledlink-${record}")
  list(APPEND LEDLINK_BOARD_RECORDS ${record})
  list(APPEND LEDLINK_BOARD_IMAGES ${image})
  list(APPEND LEDLINK_BOARD_FAMILIES ${family})
  list(APPEND LEDLINK_BOARD_CORES ${core})
  list(APPEND LEDLINK_BOARD_FLASH ${flash})
  list(APPEND LEDLINK_BOARD_RAM ${ram})
  if(machine STREQUAL "-")
    list(APPEND LEDLINK_REAL_IMAGES ${image})
  else()
    list(APPEND LEDLINK_EMULATED_RECORDS ${record})
    list(APPEND LEDLINK_EMULATED_IMAGES ${image})
    list(APPEND LEDLINK_EMULATED_MACHINES ${machine})
  endif()
endforeach()
list(GET LEDLINK_EMULATED_IMAGES 0 LEDLINK_EMULATED_IMAGE)
list(GET LEDLINK_EMULATED_MACHINES 0 LEDLINK_EMULATED_MACHINE)

# The same for the host's tests and benchmark, as C strings, and for the
# shell tools, as variables (lists space-separated).
set(LEDLINK_FIRMWARE_DEFINITIONS "")
set(LEDLINK_BOARD_SHELL_LISTS "# fw/boards.txt's lists, written by fw/boards.cmake\n")
foreach(list EMULATED_IMAGE EMULATED_MACHINE BOARD_RECORDS BOARD_IMAGES BOARD_FAMILIES BOARD_FLASH BOARD_RAM
             REAL_IMAGES EMULATED_RECORDS EMULATED_IMAGES EMULATED_MACHINES)
  string(REPLACE ";" " " text "${LEDLINK_${list}}")
  list(APPEND LEDLINK_FIRMWARE_DEFINITIONS LEDLINK_${list}="${text}")
  string(APPEND LEDLINK_BOARD_SHELL_LISTS "LEDLINK_${list}=\"${text}\"\n")
endforeach()
