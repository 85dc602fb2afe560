// ledctl's decisions, without threads or pipes.
#include <gtest/gtest.h>

#include <cerrno>

#include <poll.h>

#include <string>

#include "ledctl.h"
#include "thread_id.h"

namespace {

std::string status_line(const app_data &d)
{
	char buf[status_line_size];
	format_status_line(&d, buf, sizeof buf);
	return buf;
}

TEST(reply_table, accepts_exactly_the_reply_alphabet_over_all_byte_values)
{
	const std::string accepted = "abfhiox";
	for (int b = 0; b < 256; b++) {
		app_data d = app_data_initial;
		d.sent = 's';
		d.led_on = false;
		const bool ok = apply_reply(&d, static_cast<unsigned char>(b));
		const bool expected = accepted.find(static_cast<char>(b)) != std::string::npos;
		EXPECT_EQ(ok, expected) << "byte " << b;
		if (!expected) {
			EXPECT_EQ(d.received, '?') << "byte " << b << " was recorded";
			EXPECT_FALSE(d.led_on) << "byte " << b;
			EXPECT_EQ(d.ticker, 0) << "byte " << b;
		} else {
			EXPECT_EQ(d.received, static_cast<char>(b));
		}
	}
}

struct ack_case {
	char sent;
	bool led_before;
	bool led_after;
};

void PrintTo(const ack_case &c, std::ostream *os)
{
	*os << "sent '" << c.sent << "', led " << (c.led_before ? "on" : "off");
}

class ack_reply : public testing::TestWithParam<ack_case> {};

TEST_P(ack_reply, is_read_against_the_last_command_sent)
{
	app_data d = app_data_initial;
	d.sent = GetParam().sent;
	d.led_on = GetParam().led_before;
	ASSERT_TRUE(apply_reply(&d, 'a'));
	EXPECT_EQ(d.led_on, GetParam().led_after);
	EXPECT_EQ(d.received, 'a');
}

INSTANTIATE_TEST_SUITE_P(replies, ack_reply,
                         testing::Values(ack_case{'s', false, true}, ack_case{'e', true, false},
                                         ack_case{'3', false, false}, ack_case{'3', true, true},
                                         ack_case{'b', false, false}, ack_case{'h', true, true},
                                         ack_case{' ', true, true}, ack_case{' ', false, false}));

TEST(reply_table, events_switch_the_led_and_count_switch_ons)
{
	app_data d = app_data_initial;
	for (int i = 0; i < 3; i++)
		apply_reply(&d, 'x');
	EXPECT_EQ(d.ticker, 3);
	EXPECT_TRUE(d.led_on);
	apply_reply(&d, 'o');
	EXPECT_FALSE(d.led_on);
	EXPECT_EQ(d.ticker, 3);
	EXPECT_EQ(d.received, 'o');
	for (char b : {'b', 'f', 'h', 'i'}) {
		apply_reply(&d, static_cast<unsigned char>(b));
		EXPECT_FALSE(d.led_on);
		EXPECT_EQ(d.ticker, 3);
		EXPECT_EQ(d.received, b);
	}
}

// A foreign byte is warned about at most once a second: the first always,
// then the first that comes a whole second after the last warning.
TEST(foreign_bytes, are_warned_about_at_most_once_a_second)
{
	long last = -1, expected_last = -1;
	const struct {
		long now_ms;
		bool warned;
	} steps[] = {{5000, true}, {5001, false}, {5999, false}, {6000, true}, {6500, false}, {9000, true}};
	for (const auto &step : steps) {
		EXPECT_EQ(warning_due(step.now_ms, &last), step.warned) << "at " << step.now_ms;
		if (step.warned)
			expected_last = step.now_ms;
		EXPECT_EQ(last, expected_last) << "the last warning's time, at " << step.now_ms;
	}
}

TEST(keys, command_keys_are_exactly_the_command_alphabet)
{
	const std::string keys = "12345behs";
	for (int k = 0; k < 256; k++)
		EXPECT_EQ(is_command_key(k), keys.find(static_cast<char>(k)) != std::string::npos) << k;
	EXPECT_FALSE(is_command_key(EOF));
	EXPECT_FALSE(is_command_key('q'));
}

// While the link is waited for, q and Ctrl-C (a plain byte, raw) end the
// wait; every other key is dropped.
TEST(keys, only_q_and_ctrl_c_end_the_wait_for_the_link)
{
	for (int k = 0; k < 256; k++)
		EXPECT_EQ(ends_wait(k), k == 'q' || k == 0x03) << k;
}

TEST(status_line, shows_question_marks_until_a_period_is_measured)
{
	EXPECT_EQ(status_line(app_data_initial),
	          "\rLED  on send: ' ' received: '?', T =  ??? ms, ticker =    0");
	app_data d = app_data_initial;
	d.led_on = false;
	d.sent = '3';
	d.received = 'x';
	d.period = 200;
	d.ticker = 12;
	EXPECT_EQ(status_line(d), "\rLED off send: '3' received: 'x', T =  200 ms, ticker =   12");
	d.period = 0;
	EXPECT_EQ(status_line(d), "\rLED off send: '3' received: 'x', T =    0 ms, ticker =   12");
}

TEST(alarm, turns_the_switch_on_count_into_the_period)
{
	const std::pair<int, int> cases[] = {{0, -1},   {1, 2500}, {3, 833},  {5, 500},
	                                     {12, 208}, {50, 50},  {2500, 1}, {2501, 0}};
	for (auto [ticker, period] : cases)
		EXPECT_EQ(period_from_ticker(ticker), period) << "ticker " << ticker;
}

TEST(alarm, tick_clears_the_count_and_an_empty_window_forgets_the_period)
{
	app_data d = app_data_initial;
	d.ticker = 5;
	alarm_tick(&d, false);
	EXPECT_EQ(d.period, 500);
	EXPECT_EQ(d.ticker, 0);
	EXPECT_NE(status_line(d).find("T =  500 ms, ticker =    0"), std::string::npos);
	alarm_tick(&d, false);
	EXPECT_EQ(d.period, -1);
	EXPECT_NE(status_line(d).find("T =  ??? ms"), std::string::npos);
}

// A board blinking at 200 ms (12 switch-ons a window) whose line goes and
// comes back: no window in which it was gone at any moment is measured, up to
// the first whole window after its return.
TEST(alarm, no_period_from_a_window_the_line_was_gone_in)
{
	struct window {
		bool drop;  // the line goes during the window
		bool gone;  // it is still gone at the window's end
		int ticker; // switch-ons counted in the window
		int period; // T after the window
	};
	const window windows[] = {
	        {false, false, 12, 208}, // whole
	        {true, false, 2, -1},    // gone and back in one window
	        {false, false, 12, 208}, // the first whole window after
	        {true, true, 10, -1},    // gone ~4 s into it
	        {false, true, 0, -1},    // gone throughout
	        {false, false, 4, -1},   // back ~3 s into it: 4 switch-ons would read 625
	        {false, false, 12, 208}, // the first whole window after
	};
	app_data d = app_data_initial;
	int n = 0;
	for (const window &w : windows) {
		if (w.drop)
			d.cut = true; // as drop_line does
		d.ticker = w.ticker;
		alarm_tick(&d, w.gone);
		EXPECT_EQ(d.period, w.period) << "window " << n;
		n++;
	}
}

TEST(thread_exit, prints_integer_ids_as_numbers_and_pointer_ids_as_pointers)
{
	char buf[96];
	format_thread_exit(buf, sizeof buf, "keyboard", 140235UL);
	EXPECT_STREQ(buf, "Exit keyboard thread 140235\n");
	int object = 0;
	int *pointer = &object;
	char expected[96];
	snprintf(expected, sizeof expected, "Exit alarm thread %p\n", static_cast<void *>(pointer));
	format_thread_exit(buf, sizeof buf, "alarm", pointer);
	EXPECT_STREQ(buf, expected);
}

// What a receive result says of a terminal line: a hang-up, or not.
TEST(is_hang_up, tells_a_gone_board_from_a_quiet_one)
{
	struct {
		int got, error;
		short revents;
		bool node, gone;
	} const cases[] = {
	        {0, 0, 0, true, false},               // quiet: the time-out passed
	        {1, 0, POLLIN, true, false},          // a byte came
	        {0, 0, POLLIN | POLLHUP, true, true}, // a pty whose other side closed
	        {0, 0, POLLERR, true, true},
	        {-1, EIO, 0, true, true}, // a USB serial device pulled
	        {-1, ENXIO, 0, true, true},
	        {-1, EINTR, 0, true, false},
	        {0, 0, 0, false, true}, // the device node removed
	};
	for (const auto &c : cases)
		EXPECT_EQ(is_hang_up(c.got, c.error, c.revents, c.node), c.gone)
		        << c.got << " " << c.error << " " << c.revents << " " << c.node;
}

} // namespace
