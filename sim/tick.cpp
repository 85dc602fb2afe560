#include "ledsim.h"

#include <cstdio>

#include "protocol.h"

const std::array<char, 4> spinner_chars = {'|', '/', '-', '\\'};
unsigned char spinner_pos = 0;

char blink_tick(sim_data *sim, int *elapsed)
{
	*elapsed += cycle_ms;
	if (*elapsed < sim->period)
		return 0;
	// The counter wraps whether or not the LED blinks, so a start command
	// sees its first event at most one period later.
	*elapsed = 0;
	if (!sim->blinking)
		return 0;
	const char event = sim->next_on ? event_led_on : event_led_off;
	sim->next_on = !sim->next_on;
	return event;
}

void spinner_step()
{
	printf("\r%c", spinner_chars[spinner_pos]);
	spinner_pos = static_cast<unsigned char>(spinner_pos + 1);
	fflush(stdout);
	spinner_pos = static_cast<unsigned char>(spinner_pos % spinner_chars.size());
}
