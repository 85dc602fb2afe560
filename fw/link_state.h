// What the UART's receive interrupt and the tick's interrupt share with the
// main loop: the ring of command bytes, the count of ticks, whether reception
// is paused, and the line's error counts. The family defines tick_count, a
// count its core reads and writes whole, before it includes this header; its
// interrupts fill these, the loop in main.cpp empties them.
#ifndef LEDLINK_FW_LINK_STATE_H
#define LEDLINK_FW_LINK_STATE_H

#include "receive_ring.h"

namespace {

receive_ring ring;
volatile tick_count ticks;
// Set by the receive interrupt when the ring was full and it left the byte
// in the data register; cleared by the loop once it has made room.
volatile bool receive_paused;

} // namespace

// The line's error counts, the first record of RAM's data (sections.ld), at
// a fixed place a debugger finds by its name.
extern "C" {
[[gnu::section(".bss.line_errors"), gnu::used]] line_error_counts line_errors;
}

#endif
