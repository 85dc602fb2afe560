#include "board.h"

#include "protocol.h"

namespace {

enum class after_bye : unsigned char { end, serve_on };

// One instance for each kind of board, so that the firmware carries only its own.
template <after_bye bye> const char *take_command(sim_data *sim, unsigned char byte)
{
	// The console messages are fixed on purpose: scripts and peers match them.
	sim->reply = reply_ack;
	switch (byte) {
	case cmd_bye:
		if (bye == after_bye::end)
			sim->quit = true;
		else
			sim->blinking = false;
		sim->reply = reply_bye;
		return "bye\n";
	case cmd_stop_off:
		sim->blinking = false;
		return "stop-e\n";
	case cmd_hello:
		sim->reply = reply_hello;
		return "hello\n";
	case cmd_stop_on:
		sim->blinking = false;
		return "stop-s\n";
	default:
		break;
	}
	const int period = blink_period_of(byte);
	if (period > 0) {
		// A new period while blinking takes effect without a restart:
		// the counter and the alternation stay as they are.
		sim->period = period;
		sim->blinking = true;
		return nullptr;
	}
	sim->reply = reply_fail;
	return nullptr;
}

} // namespace

const char *sim_command(sim_data *sim, unsigned char byte)
{
	return take_command<after_bye::end>(sim, byte);
}

const char *board_command(sim_data *sim, unsigned char byte)
{
	return take_command<after_bye::serve_on>(sim, byte);
}
