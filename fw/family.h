// What a board family gives the shared firmware. A family is a folder
// (stm32f4/, stm32f1/) with its registers (registers.h), the few driver
// functions below (family_driver.h) and where its stack goes (stack.ld); the
// build puts the board's family folder, named in boards.txt, on the include
// and the linker's search paths. What is the same on every Cortex-M, SysTick,
// the NVIC, the vector table, the start-up, the receive ring and the loop,
// is in fw/ once. A new board of a known family is one record in boards.h;
// a new family is one folder.
#ifndef LEDLINK_FW_FAMILY_H
#define LEDLINK_FW_FAMILY_H

#include "boards.h"

namespace {

// The clock of every port that the board's pins are on.
void family_start_ports();
// Makes a pin a push-pull output, driven at the level its ODR bit already
// holds.
void family_make_output(pin p);
// The USART's clock, and its pins given to it, the receive pin pulled up.
void family_start_usart();
// Drives an output pin high or low, by a write alone: the emulators' GPIO
// reads are not to be trusted.
void family_pin_write(pin p, bool high);

} // namespace

#include "family_driver.h"

// The build's family folder must be the record's.
static_assert(board.family == this_family, "the board's record is of another family than its build");

#endif
