// The board's decisions: what a command byte does to the board's state, what
// each 10 ms tick of the blink counter sends, and what the LED shows. Plain
// functions over sim_data, with no I/O, so that ledsim and the firmware make
// the same calls: the simulator is the firmware's model, and the two cannot
// drift apart. This folder builds freestanding as well as on the host, and
// includes nothing but the protocol's constants; it keeps to what avr-g++ 5
// takes (C++14 with GNU extensions: no inline variables, no if constexpr).
//
// The record is ledsim's loop state as it stands, descriptors and all; the
// firmware leaves the two descriptors unused, which costs it eight bytes of
// RAM and spares a second record that would have to be kept in step.
#ifndef LEDLINK_BOARD_H
#define LEDLINK_BOARD_H

#include "protocol.h"

struct sim_data {
	bool quit;     // set by 'b' on a board that ends; the loop ends at the top of the next cycle
	int fd_in;     // command pipe, read end (ledsim only)
	int fd_out;    // reply pipe, write end (ledsim only)
	int period;    // ms between two LED events while blinking
	bool blinking; // whether the LED blinks
	char reply;    // reply to the command being handled
	bool next_on;  // the next event is 'x' (true) or 'o' (false)
};

// period 10 is none a command can set: until the first blink command the
// counter wraps in every cycle.
constexpr sim_data sim_data_initial = {false, -1, -1, 10, false, 0, false};

// command.cpp
// Acts on one command byte as ledsim does: sets reply and the state, and
// returns the console message of the command ("hello\n", ...), or nullptr
// for none. After 'b' quit is set and the LED blinks on to the end.
const char *sim_command(sim_data *sim, unsigned char byte);
// The same for a board that never ends: 'b' is answered, stops the blinking
// and leaves quit unset, so that the board goes on serving.
const char *board_command(sim_data *sim, unsigned char byte);

// What the LED does: inline, so that each of the firmware's calls folds into
// the few tests it needs.
enum class led_change : unsigned char { none, on, off };
// After a command answered with reply: on after an acknowledged 's', off
// after 'e' and 'b'.
[[gnu::always_inline]] constexpr led_change led_after_command(char command, char reply)
{
	if (command == cmd_stop_on)
		return reply == reply_ack ? led_change::on : led_change::none;
	return command == cmd_stop_off || command == cmd_bye ? led_change::off : led_change::none;
}
// After an LED event sent: on after 'x', off after 'o'.
[[gnu::always_inline]] constexpr led_change led_after_event(char event)
{
	if (event == event_led_on)
		return led_change::on;
	return event == event_led_off ? led_change::off : led_change::none;
}

// tick.cpp
constexpr int cycle_ms = 10;
// One tick after the cycle's sleep: advances *elapsed and returns the LED
// event byte to send ('o' or 'x', flipping next_on), or 0 for none.
char blink_tick(sim_data *sim, int *elapsed);

// Whether the board's ticks matter: only while it blinks does a tick send
// anything. A board may stop its tick while this is false and restart it
// when it turns true: the counter then stands still in between, below the
// period, so the first event after a blink command still comes within one
// period of it, and the alternation goes on as it was. ledsim, whose cycle
// also reads its pipe, ticks anyway and lets its counter run free.
[[gnu::always_inline]] constexpr bool tick_needed(const sim_data *sim)
{
	return sim->blinking;
}

#endif
