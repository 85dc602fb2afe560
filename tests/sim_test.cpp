// ledsim as a host sees it: the real program on private FIFOs.
#include <gtest/gtest.h>

#include <cerrno>

#include <unistd.h>

#include "harness.h"

namespace {

// Whether the texts stand in text in this order.
bool in_order(const std::string &text, std::initializer_list<std::string> parts)
{
	size_t at = 0;
	for (const std::string &p : parts) {
		at = text.find(p, at);
		if (at == std::string::npos)
			return false;
		at += p.size();
	}
	return true;
}

struct ledsim_run : testing::Test {
	fifo_dir pipes;
	process sim;
	peer host;

	void start_connected()
	{
		ASSERT_TRUE(sim.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::pipes));
		ASSERT_TRUE(host.connect_host(pipes, 3000));
	}
	// Sends 'b' and expects the farewell: "quit" on standard error, both
	// pipes closed, status 0.
	void expect_farewell()
	{
		host.send("b");
		EXPECT_EQ(sim.wait_exit(3000), 0);
		host.read_for(100);
		EXPECT_NE(without_events(host.got).find('b'), std::string::npos);
		EXPECT_EQ(sim.err, "quit\n");
		char c = 0;
		EXPECT_EQ(read(host.in_fd, &c, 1), 0) << "the reply pipe is still open";
		EXPECT_EQ(write(host.out_fd, "h", 1), -1) << "the command pipe is still open";
	}
};

TEST_F(ledsim_run, answers_every_byte_value_once_in_order_one_per_cycle)
{
	start_connected();
	std::string bytes, expected;
	for (int b = 0; b < 256; b++) {
		if (b == 'b')
			continue;
		bytes += static_cast<char>(b);
		const bool ack = (b >= '1' && b <= '5') || b == 's' || b == 'e';
		expected += ack ? 'a' : b == 'h' ? 'h' : 'f';
	}
	bytes += 'b';
	expected += 'b';

	const long start = now_ms();
	host.send(bytes);
	while (without_events(host.got).size() < expected.size() && now_ms() - start < 10000)
		host.read_for(50);
	const long took = now_ms() - start;
	EXPECT_EQ(without_events(host.got), expected);
	EXPECT_GE(took, 255 * 10 * 9 / 10) << "more than one byte taken in a cycle";
	EXPECT_EQ(sim.wait_exit(3000), 0);
	EXPECT_EQ(sim.err, "quit\n");
	EXPECT_TRUE(in_order(sim.out, {"stop-e\n", "hello\n", "stop-s\n", "bye\n"})) << sim.out;
}

TEST_F(ledsim_run, farewell_burst_is_answered_one_per_cycle_without_events)
{
	start_connected();
	sim.pump(300);
	EXPECT_EQ(sim.out + sim.err, "") << "printed at a successful start";
	host.send("h1h2b");
	EXPECT_EQ(sim.wait_exit(3000), 0);
	host.read_for(100);
	EXPECT_EQ(host.got, "hahab");
	EXPECT_EQ(sim.out, "hello\nhello\nbye\n");
	EXPECT_EQ(sim.err, "quit\n");
}

// Bytes queued at once are taken one a cycle, so the cycles can be counted:
// after '5' and 100 ms the counter stands past 50, so '1' brings an event
// in its own cycle, written after its reply; four 'z' later, 'b' falls on
// the next boundary, and its cycle still runs the tick before the end.
TEST_F(ledsim_run, a_cycle_replies_before_its_event_and_the_farewell_cycle_still_ticks)
{
	start_connected();
	host.send("5");
	ASSERT_TRUE(host.read_until(1, 1000));
	sleep_ms(100);
	host.send("1zzzzb");
	EXPECT_EQ(sim.wait_exit(3000), 0);
	host.read_until(9, 500);
	EXPECT_EQ(host.got, "aaoffffbx");
}

TEST_F(ledsim_run, blinks_stops_and_restarts_with_the_alternation_and_the_spinner)
{
	start_connected();
	host.send("1");
	ASSERT_TRUE(host.read_until(4, 2000));
	EXPECT_EQ(host.got, "aoxo");
	host.send("s");
	ASSERT_TRUE(host.read_until(5, 2000));
	EXPECT_EQ(host.got.substr(4), "a");
	EXPECT_EQ(host.read_for(300), "") << "events after the stop";
	host.send("1");
	ASSERT_TRUE(host.read_until(7, 2000));
	EXPECT_EQ(host.got.substr(5), "ax") << "a restart continues the alternation";
	expect_farewell();
	EXPECT_TRUE(in_order(sim.out, {"\r|\r/\r-", "stop-s\n", "\r\\"})) << sim.out;
	EXPECT_EQ(count_of(sim.out, "\r"), count_of(host.got, "o") + count_of(host.got, "x"))
	        << "the spinner turns once per event";
}

TEST_F(ledsim_run, events_come_a_period_apart)
{
	start_connected();
	host.send("3");
	ASSERT_TRUE(host.read_until(1, 1000));
	EXPECT_EQ(host.got, "a");
	const long start = now_ms();
	ASSERT_TRUE(host.read_until(4, 3000));
	const long took = now_ms() - start;
	EXPECT_EQ(host.got, "aoxo");
	EXPECT_GE(took, 2 * 200) << "three events of a 200 ms period";
	EXPECT_LT(took, 3 * 200 + 300);
	expect_farewell();
}

enum class leave { command, reply, both };

class host_leaves : public ledsim_run, public testing::WithParamInterface<leave> {};

// The board runs on while no host is there, blinking into a pipe without
// a reader, and serves the next host that connects.
TEST_P(host_leaves, while_blinking_and_the_next_host_is_answered)
{
	start_connected();
	host.send("1");
	ASSERT_TRUE(host.read_until(2, 2000));
	const leave how = GetParam();
	if (how != leave::reply)
		host.close_out();
	if (how != leave::command)
		host.close_in();
	sim.pump(400);
	ASSERT_TRUE(sim.running()) << "the board died while no host was there: " << sim.status;
	EXPECT_EQ(sim.err, "");

	if (how != leave::reply)
		host.out_fd = open_write_within(pipes.command, 1000);
	if (how != leave::command)
		host.in_fd = open_read_now(pipes.reply);
	ASSERT_GE(host.out_fd, 0);
	host.got.clear();
	host.send("h");
	const long end = now_ms() + 2000;
	while (without_events(host.got).find('h') == std::string::npos && now_ms() < end)
		host.read_for(20);
	EXPECT_NE(without_events(host.got).find('h'), std::string::npos) << host.got;
	expect_farewell();
}

INSTANTIATE_TEST_SUITE_P(pipes_closed, host_leaves,
                         testing::Values(leave::command, leave::reply, leave::both), [](const auto &p) {
	                         return p.param == leave::command ? "command"
	                                : p.param == leave::reply ? "reply"
	                                                          : "both";
                         });

} // namespace
