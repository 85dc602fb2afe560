// The pipe I/O unit on real FIFOs.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "link.h"
#include "network.h"
#include "processes.h"
#include "servers.h"
#include "vyx_io_nonblock.h"

namespace {

struct io_unit : testing::Test {
	fifo_dir pipes;
	int reader = -1;
	int writer = -1;

	// A reader and a writer on the command FIFO, as two programs would have.
	void connect()
	{
		reader = io_open_read(pipes.command.c_str());
		ASSERT_GE(reader, 0);
		writer = io_open_write(pipes.command.c_str());
		ASSERT_GE(writer, 0);
	}
	~io_unit() override
	{
		for (int fd : {reader, writer})
			if (fd >= 0)
				io_close(fd);
	}
};

TEST_F(io_unit, read_open_without_writer_returns_at_once_and_blocking)
{
	const long start = now_ms();
	reader = io_open_read(pipes.command.c_str());
	ASSERT_GE(reader, 0);
	EXPECT_LT(now_ms() - start, 200);
	EXPECT_EQ(fcntl(reader, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(io_unit, missing_path_gives_minus_one_prints_nothing_creates_nothing)
{
	const std::string missing = pipes.path("missing");
	testing::internal::CaptureStderr();
	EXPECT_EQ(io_open_read(missing.c_str()), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(io_open_write(missing.c_str()), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	struct stat st {};
	EXPECT_NE(stat(missing.c_str(), &st), 0);
}

TEST_F(io_unit, write_open_waits_for_a_reader)
{
	std::atomic<int> fd{-2};
	std::thread opener([&] { fd = io_open_write(pipes.command.c_str()); });
	sleep_ms(200);
	EXPECT_EQ(fd.load(), -2) << "the write open returned without a reader";
	reader = io_open_read(pipes.command.c_str());
	opener.join();
	writer = fd.load();
	EXPECT_GE(writer, 0);
	EXPECT_EQ(fcntl(writer, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(io_unit, timeout_zero_only_looks)
{
	connect();
	char c = 'u';
	const long start = now_ms();
	EXPECT_EQ(io_getc_timeout(reader, 0, &c), 0);
	EXPECT_LT(now_ms() - start, 50);
	EXPECT_EQ(c, 'u');
}

TEST_F(io_unit, quiet_writer_gives_zero_after_the_timeout)
{
	connect();
	char c = 'u';
	const long start = now_ms();
	EXPECT_EQ(io_getc_timeout(reader, 200, &c), 0);
	EXPECT_GE(now_ms() - start, 190);
	EXPECT_EQ(c, 'u');
}

TEST_F(io_unit, waiting_bytes_come_one_per_call_in_order)
{
	connect();
	for (char b : {'x', 'o', 'a'})
		ASSERT_EQ(io_putc(writer, b), 1);
	for (char b : {'x', 'o', 'a'}) {
		char c = 0;
		EXPECT_EQ(io_getc_timeout(reader, 500, &c), 1);
		EXPECT_EQ(c, b);
	}
	char c = 'u';
	EXPECT_EQ(io_getc_timeout(reader, 0, &c), 0);
}

TEST_F(io_unit, getc_gives_high_bytes_unsigned_and_minus_one_at_end)
{
	connect();
	for (char b : {'\xff', '\x80', '\0'})
		ASSERT_EQ(io_putc(writer, b), 1);
	EXPECT_EQ(io_getc(reader), 255);
	EXPECT_EQ(io_getc(reader), 128);
	EXPECT_EQ(io_getc(reader), 0);
	io_close(writer);
	writer = -1;
	EXPECT_EQ(io_getc(reader), -1);
}

// Once the writer has gone, poll reports a hang-up on every call at once.
// The caller must see silence, never an error and never a busy loop, and a
// writer that comes back must be heard.
TEST_F(io_unit, writer_gone_looks_like_a_quiet_peer_until_one_comes_back)
{
	connect();
	ASSERT_EQ(io_putc(writer, 'x'), 1);
	io_close(writer);
	writer = -1;

	char c = 0;
	EXPECT_EQ(io_getc_timeout(reader, 200, &c), 1) << "the byte left in the pipe is still read";
	EXPECT_EQ(c, 'x');
	for (int i = 0; i < 3; i++) {
		c = 'u';
		const long start = now_ms();
		EXPECT_EQ(io_getc_timeout(reader, 200, &c), 0);
		EXPECT_GE(now_ms() - start, 150) << "returned at once: a caller would spin";
		EXPECT_EQ(c, 'u');
	}
	const long start = now_ms();
	EXPECT_EQ(io_getc_timeout(reader, 0, &c), 0);
	EXPECT_LT(now_ms() - start, 50) << "a time-out of 0 only looks";

	writer = io_open_write(pipes.command.c_str());
	ASSERT_GE(writer, 0);
	ASSERT_EQ(io_putc(writer, 'h'), 1);
	EXPECT_EQ(io_getc_timeout(reader, 500, &c), 1);
	EXPECT_EQ(c, 'h');
}

TEST_F(io_unit, putc_fails_on_a_closed_descriptor_and_without_a_reader)
{
	connect();
	const int closed = dup(writer);
	close(closed);
	EXPECT_EQ(io_putc(closed, 'a'), -1);
	EXPECT_EQ(errno, EBADF);

	io_close(reader); // the test ignores SIGPIPE, as the programs block it
	reader = -1;
	EXPECT_EQ(io_putc(writer, 'a'), -1);
	EXPECT_EQ(errno, EPIPE);
}

// The one diagnostic of the unit, when the switch to blocking mode fails: a
// shim makes every F_SETFL fail in the real simulator.
TEST(io_open_diagnostic, names_the_function_the_file_the_line_and_errno)
{
	if (LEDLINK_SANITIZED)
		GTEST_SKIP() << "the sanitizers' interceptors come before the shim";
	fifo_dir pipes;
	process sim;
	sim.env_set = {"LD_PRELOAD=" LEDLINK_FAULT_SHIM, "LEDLINK_FAIL_SETFL=1"};
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::pipes));
	peer host;
	ASSERT_TRUE(host.connect_host(pipes, 3000));
	const std::string line = "Error in io_open(), file vyx_io_nonblock.cpp, line: 26, errno " +
	                         std::to_string(EINVAL) + "\n";
	EXPECT_TRUE(sim.wait_err(line + line, 2000)) << "one for each open: " << sim.err;
	// The descriptors are returned all the same: the board still answers.
	host.send("h");
	EXPECT_TRUE(host.read_until(1, 2000));
	EXPECT_EQ(host.got, "h");
	host.send("b");
	EXPECT_EQ(sim.wait_exit(3000), 0);
}

} // namespace

// A terminal line that another program reads too, as a forgotten cat or a
// minicom left open: the byte a poll saw may be gone when we read. The read
// is then "nothing yet", and ends at its time-out; it never waits for a next
// byte that an idle board would never send.
TEST(terminal_link, a_second_reader_holds_no_read_past_its_time_out)
{
	int master = -1, slave = -1;
	std::string name;
	if (!open_pty(&master, &slave, &name, nullptr))
		GTEST_SKIP() << "no pseudo-terminal here";
	close(slave);
	link_line line{};
	ASSERT_EQ(choose_link(name.c_str(), name.c_str(), true, &line), paths_error::none);
	ASSERT_EQ(line.kind, link_kind::terminal);
	const link_request request{&line, link_role::host, 1, nullptr};
	link_ends ends{};
	int error = 0;
	ASSERT_EQ(open_link(&request, &ends, &error), link_failure::none) << strerror(error);
	const int thief = open(name.c_str(), O_RDONLY | O_NOCTTY);
	ASSERT_GE(thief, 0);
	std::atomic<int> stolen{0};
	std::thread other_reader([&] {
		char c = 0;
		while (read(thief, &c, 1) == 1)
			stolen++;
	});
	int ours = 0, late = 0;
	for (int round = 0; round < 20; round++) {
		std::atomic<bool> done{false};
		std::thread reading([&] {
			char c = 0;
			ours += link_getc_timeout(&line, ends.fd_in, 200, &c) == 1 ? 1 : 0;
			done = true;
		});
		sleep_ms(20);
		ASSERT_EQ(write(master, "x", 1), 1);
		const long start = now_ms();
		while (!done && now_ms() - start < 2000)
			sleep_ms(5);
		if (!done)
			late++;
		// A read that waits on is let go by bytes that it may take.
		while (!done) {
			(void)!write(master, "y", 1);
			sleep_ms(10);
		}
		reading.join();
	}
	EXPECT_EQ(late, 0) << "reads that waited past their time-out (" << ours << " bytes ours, " << stolen
	                   << " the other reader's)";
	close(master); // the other reader's read ends
	other_reader.join();
	close(thief);
	close(ends.fd_in);
	close(ends.fd_out);
}

// A name, not a numeric address, is looked up in the lookup's own thread;
// the slot it used serves the next lookup of the same name.
TEST(network_lookup, a_name_connects_through_the_lookup_thread_again_and_again)
{
	listener server;
	ASSERT_GE(server.fd, 0);
	network_address address{};
	ASSERT_EQ(parse_network_path(("tcp:localhost:" + std::to_string(server.port)).c_str(), &address),
	          address_error::none);
	for (int round = 0; round < 3; round++) {
		connect_error failure = connect_error::none;
		int error = 0;
		const int fd = connect_network(&address, 3000, &failure, &error);
		EXPECT_GE(fd, 0) << "round " << round << ": " << lookup_failure_text(error);
		EXPECT_EQ(failure, connect_error::none);
		if (fd >= 0)
			close(fd);
		const int peer = server.accept_within(1000);
		if (peer >= 0)
			close(peer);
	}
}

// A wait is said once, when it has lasted a second; what it is said as.
TEST(link_wait, is_said_once_after_a_second_as_what_it_waits_for)
{
	EXPECT_FALSE(wait_word_due(999, false));
	EXPECT_TRUE(wait_word_due(link_wait_word_ms, false));
	EXPECT_FALSE(wait_word_due(5000, true));
	struct wait_case {
		const char *read_path;
		bool connected;
		const char *said;
	};
	for (const wait_case &c : {wait_case{"tcp:127.0.0.1:1", false, "connecting to tcp:127.0.0.1:1"},
	                           wait_case{"rfc2217://h:1", true, "waiting for the board on rfc2217://h:1"},
	                           wait_case{"/dev/null", false, "waiting for the board on /dev/null"}}) {
		link_line line{};
		ASSERT_EQ(choose_link(c.read_path, c.read_path, true, &line), paths_error::none);
		char text[128];
		EXPECT_STREQ(describe_wait(&line, c.connected, text, sizeof text), c.said);
	}
}
