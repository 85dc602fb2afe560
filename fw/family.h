// What a board family gives the shared firmware. A family is a folder
// (stm32f4/, stm32f1/) with its registers (registers.h), the few driver
// functions below (family_driver.h) and where its stack goes (stack.ld); the
// build puts the board's family folder, named in boards.txt, on the include
// and the linker's search paths. What the STM32 families share, their USART,
// SysTick, the NVIC, the vector table and the start-up, is in fw/ once
// (stm32.h, cortex_m.h, startup.cpp); the receive ring, the decisions and the
// loop (main.cpp) are every family's. A new board of a known family is one
// record in boards.h; a new family is one folder.
#ifndef LEDLINK_FW_FAMILY_H
#define LEDLINK_FW_FAMILY_H

#include "boards.h"

namespace {

// The clock of every port that the board's pins are on.
void family_start_ports();
// Makes a pin a push-pull output, driven at the level its ODR bit already
// holds.
void family_make_output(pin p);
// Drives an output pin high or low, by a write alone: the emulators' GPIO
// reads are not to be trusted.
void family_pin_write(pin p, bool high);

} // namespace

#include "family_driver.h"

namespace {

// The rest of the family's drivers, after its tick_count: the count of ticks
// that its core reads and writes whole.
// The UART at the record's baud rate, its receive interrupt on.
void uart_init();
// Sends one byte, waiting while the transmitter is busy.
void uart_write_byte(char c);
// Called by the loop, with interrupts masked, after it has taken a byte while
// reception was paused for a full ring.
void receive_resume();
// The 10 ms tick: started, it counts a whole tick from now; stopped, it takes
// back a tick that is pending and returns the ticks counted.
void tick_start();
tick_count tick_stop();
// Sleeps until a byte is in the ring or a tick the loop has not served came.
void wait_for_work(tick_count served);
void interrupts_mask();
void interrupts_unmask();

// The pin is only ever written: the emulator's GPIO reads are not to be
// trusted. The record says which level lights the LED.
void led_write(bool on)
{
	family_pin_write(board.led, on != (board.led_lit == level::low));
}

} // namespace

// The build's family folder must be the record's.
static_assert(board.family == this_family, "the board's record is of another family than its build");

#endif
