// The board's decisions: what a command byte does to the board's state and
// what each 10 ms tick of the blink counter sends. Plain functions over
// sim_data, with no I/O, so that ledsim and the firmware share them: the
// simulator is the firmware's model, and the two cannot drift apart. This
// header and its two sources build freestanding as well as on the host.
#ifndef LEDLINK_BOARD_H
#define LEDLINK_BOARD_H

struct sim_data {
	bool quit;     // set by 'b'; the loop ends at the top of the next cycle
	int fd_in;     // command pipe, read end (ledsim only)
	int fd_out;    // reply pipe, write end (ledsim only)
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

#endif
