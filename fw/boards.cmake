# Reads boards.txt beside this file into:
#   LEDLINK_BOARD_RECORDS   the records' names (nucleo_f401re ...)
#   LEDLINK_BOARD_IMAGES    the images' names (ledlink-nucleo-f401re ...)
#   LEDLINK_REAL_IMAGES     the images of boards that exist in hardware only
#   LEDLINK_EMULATED_IMAGE  the first emulated board's image, and
#   LEDLINK_EMULATED_MACHINE  the QEMU machine that runs it
#   LEDLINK_FIRMWARE_DEFINITIONS  all of these as compile definitions
set(LEDLINK_BOARD_RECORDS "")
set(LEDLINK_BOARD_IMAGES "")
set(LEDLINK_REAL_IMAGES "")
set(LEDLINK_EMULATED_IMAGE "")
set(LEDLINK_EMULATED_MACHINE "")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/boards.txt ledlink_board_lines REGEX "^[a-z]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/boards.txt)
foreach(line IN LISTS ledlink_board_lines)
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(GET fields 0 record)
  list(GET fields 1 machine)
  string(REPLACE "_" "-" image "ledlink-${record}")
  list(APPEND LEDLINK_BOARD_RECORDS ${record})
  list(APPEND LEDLINK_BOARD_IMAGES ${image})
  if(machine STREQUAL "-")
    list(APPEND LEDLINK_REAL_IMAGES ${image})
  elseif(NOT LEDLINK_EMULATED_IMAGE)
    set(LEDLINK_EMULATED_IMAGE ${image})
    set(LEDLINK_EMULATED_MACHINE ${machine})
  endif()
endforeach()

# The same for the host's tests and benchmark, as C strings (lists space-separated).
string(REPLACE ";" " " ledlink_images_text "${LEDLINK_BOARD_IMAGES}")
string(REPLACE ";" " " ledlink_real_text "${LEDLINK_REAL_IMAGES}")
set(LEDLINK_FIRMWARE_DEFINITIONS LEDLINK_BOARD_IMAGES="${ledlink_images_text}"
    LEDLINK_REAL_IMAGES="${ledlink_real_text}" LEDLINK_EMULATED_IMAGE="${LEDLINK_EMULATED_IMAGE}"
    LEDLINK_EMULATED_MACHINE="${LEDLINK_EMULATED_MACHINE}")
