# Reads boards.txt beside this file into:
#   LEDLINK_BOARD_RECORDS   the records' names (nucleo_f401re ...)
#   LEDLINK_BOARD_IMAGES    the images' names (ledlink-nucleo-f401re ...)
#   LEDLINK_BOARD_FAMILIES  their families (stm32f4 ...), and
#   LEDLINK_BOARD_CORES     their cores (cortex-m4 ...)
#   LEDLINK_REAL_IMAGES     the images of boards that exist in hardware only
#   LEDLINK_EMULATED_RECORDS  the emulated boards' records, their
#   LEDLINK_EMULATED_IMAGES   images, and
#   LEDLINK_EMULATED_MACHINES the QEMU machines that run them
#   LEDLINK_EMULATED_IMAGE  the first emulated board's image, and
#   LEDLINK_EMULATED_MACHINE  the QEMU machine that runs it
#   LEDLINK_FIRMWARE_DEFINITIONS  all of these as compile definitions
set(LEDLINK_BOARD_RECORDS "")
set(LEDLINK_BOARD_IMAGES "")
set(LEDLINK_BOARD_FAMILIES "")
set(LEDLINK_BOARD_CORES "")
set(LEDLINK_REAL_IMAGES "")
set(LEDLINK_EMULATED_RECORDS "")
set(LEDLINK_EMULATED_IMAGES "")
set(LEDLINK_EMULATED_MACHINES "")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/boards.txt ledlink_board_lines REGEX "^[a-z]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/boards.txt)
foreach(line IN LISTS ledlink_board_lines)
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(LENGTH fields count)
  if(NOT count EQUAL 4)
    message(FATAL_ERROR "boards.txt: '${line}' is not: record machine family core")
  endif()
  list(GET fields 0 record)
  list(GET fields 1 machine)
  list(GET fields 2 family)
  list(GET fields 3 core)
  string(REPLACE "_" "-" image "ledlink-${record}")
  list(APPEND LEDLINK_BOARD_RECORDS ${record})
  list(APPEND LEDLINK_BOARD_IMAGES ${image})
  list(APPEND LEDLINK_BOARD_FAMILIES ${family})
  list(APPEND LEDLINK_BOARD_CORES ${core})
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

# The same for the host's tests and benchmark, as C strings (lists space-separated).
set(LEDLINK_FIRMWARE_DEFINITIONS LEDLINK_EMULATED_IMAGE="${LEDLINK_EMULATED_IMAGE}"
    LEDLINK_EMULATED_MACHINE="${LEDLINK_EMULATED_MACHINE}")
foreach(list BOARD_RECORDS BOARD_IMAGES BOARD_FAMILIES REAL_IMAGES EMULATED_RECORDS EMULATED_IMAGES
             EMULATED_MACHINES)
  string(REPLACE ";" " " text "${LEDLINK_${list}}")
  list(APPEND LEDLINK_FIRMWARE_DEFINITIONS LEDLINK_${list}="${text}")
endforeach()
