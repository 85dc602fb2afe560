#include "board.h"
#include "protocol.h"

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
