// ledsim: a simulated Nucleo board on the two ledlink pipes.
//
// One thread, one loop of 10 ms cycles: take at most one command byte,
// answer it at once, sleep 10 ms, advance the blink counter and, at each
// period boundary while blinking, turn the spinner and send an LED event.
// The reaction to a byte and the tick are plain functions over sim_data.
#ifndef LEDSIM_H
#define LEDSIM_H

#include <array>

struct sim_data {
	bool quit;     // set by 'b'; the loop ends at the top of the next cycle
	int fd_in;     // command pipe, read end
	int fd_out;    // reply pipe, write end
	int period;    // ms between two LED events while blinking
	bool blinking; // whether the LED blinks
	char reply;    // reply to the command being handled
	bool next_on;  // the next event is 'x' (true) or 'o' (false)
};

// period 10 is none a command can set: until the first '1'..'5' the
// counter wraps in every cycle.
inline constexpr sim_data sim_data_initial = {false, -1, -1, 10, false, 0, false};

// command.cpp
// Acts on one command byte: sets reply and the state, and returns the
// console message of the command ("hello\n", ...), or nullptr for none.
const char *sim_command(sim_data *sim, unsigned char byte);

// tick.cpp
inline constexpr int cycle_ms = 10;
// One tick after the cycle's sleep: advances *elapsed and returns the LED
// event byte to send ('o' or 'x', flipping next_on), or 0 for none.
char blink_tick(sim_data *sim, int *elapsed);
extern const std::array<char, 4> spinner_chars;
extern unsigned char spinner_pos;
void spinner_step();

#endif
