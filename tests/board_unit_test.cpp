// The board's decisions: the command table, the tick counted in cycles, and
// the LED.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "board.h"

namespace {

const int periods_ms[] = {50, 100, 200, 500, 1000};
static_assert(std::size(periods_ms) == blink_period_count, "a period added: name it in these tests");

TEST(command_table, answers_every_byte_value)
{
	for (int b = 0; b < 256; b++) {
		sim_data s = sim_data_initial;
		const char *message = sim_command(&s, static_cast<unsigned char>(b));
		const std::string text = message != nullptr ? message : "";
		switch (b) {
		case 'b':
			EXPECT_EQ(s.reply, 'b');
			EXPECT_EQ(text, "bye\n");
			EXPECT_TRUE(s.quit);
			break;
		case 'e':
		case 's':
			EXPECT_EQ(s.reply, 'a');
			EXPECT_EQ(text, b == 'e' ? "stop-e\n" : "stop-s\n");
			break;
		case 'h':
			EXPECT_EQ(s.reply, 'h');
			EXPECT_EQ(text, "hello\n");
			break;
		case '1':
		case '2':
		case '3':
		case '4':
		case '5':
			EXPECT_EQ(s.reply, 'a');
			EXPECT_EQ(text, "");
			EXPECT_TRUE(s.blinking);
			EXPECT_EQ(s.period, periods_ms[b - '1']);
			break;
		default:
			EXPECT_EQ(s.reply, 'f') << "byte " << b;
			EXPECT_EQ(text, "") << "byte " << b;
			EXPECT_EQ(s.period, 10) << "byte " << b;
			EXPECT_FALSE(s.blinking) << "byte " << b;
		}
		if (b != 'b') {
			EXPECT_FALSE(s.quit) << "byte " << b;
		}
	}
}

TEST(command_table, stop_and_greeting_keep_the_rest_of_the_state)
{
	sim_data s = sim_data_initial;
	sim_command(&s, '4');
	s.next_on = true;
	for (unsigned char stop : {static_cast<unsigned char>('e'), static_cast<unsigned char>('s')}) {
		sim_command(&s, '4');
		sim_command(&s, stop);
		EXPECT_FALSE(s.blinking);
		EXPECT_EQ(s.period, 500);
		EXPECT_TRUE(s.next_on);
	}
	sim_command(&s, 'h');
	EXPECT_FALSE(s.blinking);
	sim_command(&s, '1');
	sim_command(&s, 'h');
	sim_command(&s, 'b');
	EXPECT_TRUE(s.blinking) << "'h' and 'b' do not stop the LED";
}

TEST(command_table, a_board_that_serves_on_stops_blinking_at_b_and_answers_like_ledsim)
{
	for (int b = 0; b < 256; b++) {
		sim_data sim = sim_data_initial, board = sim_data_initial;
		sim_command(&sim, '3');
		board_command(&board, '3');
		const char *sim_message = sim_command(&sim, static_cast<unsigned char>(b));
		const char *board_message = board_command(&board, static_cast<unsigned char>(b));
		EXPECT_EQ(board.reply, sim.reply) << "byte " << b;
		EXPECT_STREQ(board_message, sim_message) << "byte " << b;
		EXPECT_FALSE(board.quit) << "byte " << b;
		EXPECT_EQ(board.blinking, b != 'b' && sim.blinking) << "byte " << b;
		EXPECT_EQ(board.period, sim.period) << "byte " << b;
	}
}

TEST(led, follows_events_and_the_commands_that_set_it)
{
	struct led_case {
		char byte;
		char reply; // for a command; 0 for an event
		led_change led;
	};
	const led_case cases[] = {
	        {'x', 0, led_change::on},     {'o', 0, led_change::off},    {'s', 'a', led_change::on},
	        {'s', 'f', led_change::none}, {'e', 'a', led_change::off},  {'b', 'b', led_change::off},
	        {'h', 'h', led_change::none}, {'1', 'a', led_change::none}, {'5', 'a', led_change::none},
	        {'z', 'f', led_change::none},
	};
	for (const led_case &c : cases) {
		const led_change got =
		        c.reply == 0 ? led_after_event(c.byte) : led_after_command(c.byte, c.reply);
		EXPECT_EQ(got, c.led) << c.byte << " answered " << (c.reply == 0 ? '-' : c.reply);
	}
	EXPECT_EQ(led_after_event('a'), led_change::none) << "a reply is no event";
	EXPECT_EQ(led_after_command('x', 'f'), led_change::none) << "an event byte sent as a command";
}

// Runs the cycles of the loop: the command (if any) first, then the tick.
struct board_cycles {
	sim_data s = sim_data_initial;
	int elapsed = 0;
	// Runs one cycle; returns its event byte or 0.
	char cycle(unsigned char command = 0)
	{
		if (command != 0)
			sim_command(&s, command);
		return blink_tick(&s, &elapsed);
	}
	// Cycles until an event; returns how many cycles it took (the
	// command's own cycle counts as the first), or -1 after limit.
	int cycles_to_event(unsigned char command = 0, int limit = 200)
	{
		for (int n = 1; n <= limit; n++)
			if (cycle(n == 1 ? command : 0) != 0)
				return n;
		return -1;
	}
};

TEST(tick, first_event_after_1_comes_in_the_fifth_cycle)
{
	board_cycles b;
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(b.cycle(), 0) << "an event while idle";
	EXPECT_EQ(b.elapsed, 0) << "the initial period wraps in every cycle";
	EXPECT_EQ(b.cycles_to_event('1'), 5);
}

TEST(tick, events_are_a_period_of_cycles_apart)
{
	const std::pair<unsigned char, int> cases[] = {{'1', 5}, {'2', 10}, {'3', 20}, {'4', 50}, {'5', 100}};
	for (auto [command, cycles] : cases) {
		board_cycles b;
		b.cycles_to_event(command);
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(b.cycles_to_event(), cycles) << command;
	}
}

TEST(tick, a_new_period_takes_effect_in_its_own_cycle)
{
	board_cycles b;
	b.cycles_to_event('5');
	for (int i = 0; i < 5; i++)
		b.cycle(); // elapsed now stands at 50
	EXPECT_EQ(b.elapsed, 50);
	EXPECT_NE(b.cycle('1'), 0) << "'5' to '1' at 50 ms or more gives an event at once";

	board_cycles slow;
	slow.cycles_to_event('1');
	slow.cycle();
	EXPECT_EQ(slow.cycles_to_event('5'), 99) << "counted from the last event, to 1000 ms";
}

TEST(tick, counter_runs_while_idle_and_a_restart_continues_the_alternation)
{
	board_cycles b;
	std::string events;
	b.cycle('5');
	while (events.size() < 3)
		if (char e = b.cycle())
			events += e;
	EXPECT_EQ(events, "oxo") << "the first event of a life is 'o'";
	b.cycle('s');
	b.cycle();
	b.cycle();
	EXPECT_EQ(b.elapsed, 30) << "the counter goes on while stopped";
	for (int i = 0; i < 300; i++)
		ASSERT_EQ(b.cycle(), 0) << "an event after the stop";
	EXPECT_LT(b.elapsed, 1000) << "it wraps at the old period";
	b.cycle('1');
	char next = 0;
	while ((next = b.cycle()) == 0) {
	}
	EXPECT_EQ(next, 'x');
}

// A board that ticks only while tick_needed says so, as the firmware does,
// against one that ticks in every cycle, as ledsim does (both boards that
// serve on after 'b'): after a stop and
// any idle stretch, a blink command's first event comes within one period
// on both, and the events alternate on both. The command's own cycle counts
// as the first, as in cycles_to_event.
TEST(tick, a_board_that_stops_its_tick_while_idle_blinks_within_a_period)
{
	for (const char stop : {'s', 'e', 'b'})
		for (int i = 0; i < blink_period_count; i++)
			for (const int idle : {0, 1, 3, 7, 49, 150}) {
				SCOPED_TRACE(std::string(1, stop) + " then " + std::to_string(idle) +
				             " idle cycles then " + blink_command(i));
				board_cycles always, when_needed;
				std::string events[2];
				const auto run = [&](unsigned char command) {
					if (command != 0) {
						board_command(&always.s, command);
						board_command(&when_needed.s, command);
					}
					const char a = blink_tick(&always.s, &always.elapsed);
					const char b =
					        tick_needed(&when_needed.s)
					                ? blink_tick(&when_needed.s, &when_needed.elapsed)
					                : 0;
					for (int k = 0; k < 2; k++)
						if (const char e = k == 0 ? a : b)
							events[k] += e;
					return b;
				};
				run('3');
				for (int n = 0; n < 47; n++)
					run(0);
				run(static_cast<unsigned char>(stop));
				EXPECT_FALSE(tick_needed(&when_needed.s));
				for (int n = 0; n < idle; n++)
					EXPECT_EQ(run(0), 0) << "an event while stopped";
				const int cycles = blink_periods[i] / cycle_ms;
				int first = 0;
				for (int n = 1; n <= cycles && first == 0; n++)
					if (run(n == 1 ? static_cast<unsigned char>(blink_command(i)) : 0) !=
					    0)
						first = n;
				EXPECT_TRUE(tick_needed(&when_needed.s));
				EXPECT_GT(first, 0) << "no event within " << cycles << " cycles";
				for (int n = 0; n < 3 * cycles; n++)
					run(0);
				for (const std::string &e : events) {
					EXPECT_GE(e.size(), 4U) << e;
					EXPECT_EQ(e.find("oo"), std::string::npos) << e;
					EXPECT_EQ(e.find("xx"), std::string::npos) << e;
				}
			}
}

} // namespace
