// ledsim: a simulated Nucleo board on the two ledlink pipes.
//
// One thread, one loop of 10 ms cycles: take at most one command byte,
// answer it at once, sleep 10 ms, advance the blink counter and, at each
// period boundary while blinking, turn the spinner and send an LED event.
// The reaction to a byte and the tick are the board's own decisions
// (board/board.h); the console is the simulator's.
#ifndef LEDSIM_H
#define LEDSIM_H

#include <array>

#include "board.h"

// spinner.cpp
extern const std::array<char, 4> spinner_chars;
extern unsigned char spinner_pos;
void spinner_step();

#endif
