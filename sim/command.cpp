#include "board.h"

#include <cstddef>

#include "protocol.h"

static constexpr const std::array<int, 5> &periods = blink_periods;

const char *sim_command(sim_data *sim, unsigned char byte)
{
	sim->reply = reply_ack;
	switch (byte) {
	case cmd_bye:
		sim->quit = true;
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
	if (byte >= cmd_blink_50ms && byte <= cmd_blink_1000ms) {
		// A new period while blinking takes effect without a restart:
		// the counter and the alternation stay as they are.
		sim->period = periods[static_cast<size_t>(byte - cmd_blink_50ms)];
		sim->blinking = true;
		return nullptr;
	}
	sim->reply = reply_fail;
	return nullptr;
}
