// ledlink firmware: the board's side of the protocol, the same on every
// family. The UART's receive interrupt puts each command byte into a small
// ring, and the family's timer counts 10 ms ticks while the board blinks. The main loop sleeps
// until there is work, then answers every byte the ring holds, in order and
// one reply each, and serves every due tick, one byte and one tick in turn,
// so that an LED event waits at most one reply. The board's decisions, the
// same calls as ledsim's, decide what each byte and each tick do, what the
// LED shows, and whether ticks are needed at all. Replies and events are
// written by the loop alone, so they never interleave. A board does not end:
// 'b' is answered, blinking stops with the LED off, and the board goes on
// serving.
#include <cstdint>

#include "board.h" // the decisions, shared with ledsim
#include "boards.h"
#include "family.h" // the board's family: its UART, its tick, its sleep, its LED pin
#include "protocol.h"

namespace {

// The benchmark's echo image (LEDLINK_ECHO_ONLY) sends every byte back as it
// is, with the same loop around it: the floor of the reply latency.
#if defined(LEDLINK_ECHO_ONLY)
constexpr bool echo_only = true;
#else
constexpr bool echo_only = false;
#endif

void show_led(led_change change)
{
	if (change != led_change::none)
		led_write(change == led_change::on);
}

// One command byte: the shared decision, its reply, and the LED.
void answer(sim_data *sim, int byte)
{
	if (echo_only) {
		uart_write_byte(static_cast<char>(byte));
		return;
	}
	board_command(sim, static_cast<unsigned char>(byte));
	uart_write_byte(sim->reply);
	show_led(led_after_command(static_cast<char>(byte), sim->reply));
}

// One 10 ms tick: the blink counter, and the LED with its event.
void serve_tick(sim_data *sim, int *elapsed)
{
	const char event = blink_tick(sim, elapsed);
	if (event != 0) {
		show_led(led_after_event(event));
		uart_write_byte(event);
	}
}

} // namespace

int main()
{
	family_start_ports();
	// The pin's level before it drives: ODR is 0 after reset, which lights
	// an LED lit low (the Blue Pill's) until it is written.
	led_write(false);
	family_make_output(board.led);
	uart_init();

	sim_data sim = sim_data_initial;
	int elapsed = 0;
	tick_count served = 0; // ticks served; each one advances the blink counter once
	bool ticking = false;  // the tick runs
	for (;;) {
		wait_for_work(served);

		const int byte = ring_take(&ring);
		if (byte >= 0) {
			if (receive_paused) {
				interrupts_mask();
				receive_resume();
				interrupts_unmask();
			}
			answer(&sim, byte);
		}
		if (ticks != served) {
			served = static_cast<tick_count>(served + 1);
			serve_tick(&sim, &elapsed);
		}
		if (tick_needed(&sim) != ticking) {
			ticking = !ticking;
			if (ticking)
				tick_start();
			else
				served = tick_stop();
		}
	}
}
