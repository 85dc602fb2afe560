// The firmware on an emulated STM32: the real images in qemu-system-arm,
// brought up by the launcher as a user would, and driven by the real hosts.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <regex>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board_facts.h"
#include "boards.h"
#include "emulate.h"
#include "harness.h"
#include "protocol.h"
#include "require.h"

namespace {

// Whether every process whose environment holds "LEDLINK_TEST_MARK=mark" has
// ended within ms: what a launcher started is reparented and reaped a moment
// after the launcher's own end.
bool marked_gone_within(const std::string &mark, int ms)
{
	for (const long until = now_ms() + ms; !processes_carrying("LEDLINK_TEST_MARK=" + mark).empty();
	     sleep_ms(20))
		if (now_ms() >= until)
			return false;
	return true;
}

const std::string launcher = std::string(LEDLINK_SOURCE_DIR) + "/tools/ledlink";
const std::string &launcher_path = launcher;
const std::string firmware_dir = std::string(LEDLINK_SOURCE_DIR) + "/build-fw/";
const std::string emulated_image = firmware_dir + LEDLINK_EMULATED_IMAGE + ".bin";

const board_description *record_of_image(const std::string &image);

bool is_avr_image(const std::string &image)
{
	const board_description *b = record_of_image(image);
	return b != nullptr && b->family == family_name::avr;
}

// Where make firmware builds an image: the ATmegas' in a tree of their own.
std::string image_path(const std::string &image, const std::string &suffix)
{
	return firmware_folder(image) + image + suffix;
}

// The images of the STM32 families, whose registers the checks of their
// images read.
std::vector<std::string> stm32_images()
{
	std::vector<std::string> images;
	for (const std::string &image : words_of(LEDLINK_BOARD_IMAGES))
		if (!is_avr_image(image))
			images.push_back(image);
	return images;
}

// Why the emulator's tests cannot run here, or "" when they can.
std::string missing_emulator()
{
	for (const std::string &machine : words_of(LEDLINK_EMULATED_MACHINES)) {
		const qemu_program &q = qemu_of_machine(machine.c_str());
		if (!on_path(q.program))
			return std::string("no ") + q.program + " (Debian: " + q.package + ")";
	}
	struct stat st {};
	for (const std::string &image : words_of(LEDLINK_BOARD_IMAGES))
		if (stat(image_path(image, ".bin").c_str(), &st) != 0)
			return "no firmware image " + image +
			       " in build-fw or build-fw-avr (make firmware, with gcc-arm-none-eabi and "
			       "gcc-avr)";
	return "";
}

#define NEED_EMULATOR()                                                                                      \
	SKIP_OR_FAIL_WITHOUT(missing_emulator(), "the emulated board's tests", "LEDLINK_REQUIRE_EMULATOR")

// An emulated board of the list.
struct emulated_case {
	std::string record, image, machine;
};

void PrintTo(const emulated_case &c, std::ostream *os)
{
	*os << c.machine;
}

std::vector<emulated_case> emulated_cases()
{
	const std::vector<std::string> records = words_of(LEDLINK_EMULATED_RECORDS),
	                               images = words_of(LEDLINK_EMULATED_IMAGES),
	                               machines = words_of(LEDLINK_EMULATED_MACHINES);
	std::vector<emulated_case> cases;
	for (size_t i = 0; i < records.size() && i < images.size() && i < machines.size(); i++)
		cases.push_back({records[i], images[i], machines[i]});
	return cases;
}

// The record of an image, or nullptr.
const board_description *record_of_image(const std::string &image)
{
	const std::string record = image_in_list(image).record;
	for (const listed_board &b : all_boards)
		if (record == b.record)
			return b.description;
	return nullptr;
}

// How often a process went to sleep: its voluntary context switches.
long sleeps_of(pid_t pid)
{
	const std::string count = status_field(pid, "voluntary_ctxt_switches");
	return count.empty() ? -1 : std::stol(count);
}

// A host that writes up to n bytes of unknown commands without reading a
// reply, until the line has been full for half a second, and goes.
void flood_and_go(const std::string &link, size_t n)
{
	serial_line host;
	ASSERT_TRUE(host.open_line(link));
	fcntl(host.fd, F_SETFL, fcntl(host.fd, F_GETFL) | O_NONBLOCK);
	const std::string junk(4096, 'z');
	size_t written = 0;
	long full_since = -1;
	while (written < n && (full_since < 0 || now_ms() - full_since < 500)) {
		const ssize_t w = write(host.fd, junk.data(), std::min(junk.size(), n - written));
		if (w > 0) {
			written += static_cast<size_t>(w);
			full_since = -1;
		} else {
			if (full_since < 0)
				full_since = now_ms();
			sleep_ms(10);
		}
	}
	EXPECT_GT(written, 0U);
}

// A step of a test, marked in the relay's trace at the same clock.
void mark(const std::string &trace, const std::string &what)
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	std::ofstream(trace, std::ios::app) << t.tv_sec << '.' << std::setw(6) << std::setfill('0')
	                                    << t.tv_nsec / 1000 << " test: " << what << '\n';
}

// What the next host to open the line reads within ms, and, when it read
// anything, the relay's trace of why: its decisions but the hand-offs, of
// which a flood makes thousands.
struct next_host_read {
	bool opened = false;
	std::string got, trace;
};

next_host_read read_as_next_host(const std::string &link, const std::string &relay_trace, int ms)
{
	next_host_read r;
	serial_line next;
	r.opened = next.open_line(link);
	if (!r.opened)
		return r;
	mark(relay_trace, "the next host reads");
	r.got = next.read_for(ms);
	if (!r.got.empty())
		run_command("grep -v handed '" + relay_trace + "' | tail -n 60", &r.trace);
	return r;
}

// The emulator as a user starts it: ledlink emulate --board, ended by TERM.
struct emulated_board : testing::TestWithParam<emulated_case> {
	fifo_dir dir; // only for a private folder
	process emulator;
	std::string link;
	std::string relay_trace; // the relay's trace of its decisions, when set before start

	void start(const std::string &trace = "")
	{
		link = dir.path("board");
		emulator.env_unset = {"TMUX"};
		// The launcher's own folder goes in ours too.
		emulator.env_set = {"TMPDIR=" + dir.dir};
		if (!trace.empty())
			emulator.env_set.push_back("LEDLINK_QEMU_TRACE=" + trace);
		if (!relay_trace.empty())
			emulator.env_set.push_back("LEDLINK_RELAY_TRACE=" + relay_trace);
		ASSERT_TRUE(emulator.start("sh",
		                           {launcher, "emulate", "--board", GetParam().machine, "--link",
		                            link, "--bin", LEDLINK_BUILD_DIR},
		                           stdio_mode::pipes));
		ASSERT_TRUE(emulator.wait_out("ledlink emulate: emulated board on " + link, 10000))
		        << emulator.out << emulator.err;
	}
	void stop()
	{
		if (emulator.running()) {
			kill(emulator.pid, SIGTERM);
			EXPECT_EQ(emulator.wait_exit(5000), 128 + SIGTERM) << emulator.err;
		}
		struct stat st {};
		EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link was left behind";
	}
	// ledctl through the launcher's board mode on the link, up and drawing.
	bool start_board_mode(process *ctl) const
	{
		const bool up = ::start_board_mode(ctl, link, {}, 5000);
		EXPECT_TRUE(up) << ctl->out << ctl->err;
		return up;
	}
	void TearDown() override
	{
		if (!link.empty())
			stop();
	}
};

// One emulator, host after host: each finds the board as the last one left it.
// ledcheck runs every check, the farewell too, which a board answers and
// goes on serving; the next ledcheck finds it idle.
TEST_P(emulated_board, serves_every_check_of_ledcheck_then_ledcheck_again)
{
	NEED_EMULATOR();
	start();

	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH, {"--farewell", link, link}, stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(90000), 0) << check.out << check.err;
	EXPECT_NE(check.out.find("8 checks passed, 0 failed"), std::string::npos) << check.out;

	process again;
	ASSERT_TRUE(again.start(LEDCHECK_PATH, {"--periods", "1", link, link}, stdio_mode::null_in));
	EXPECT_EQ(again.wait_exit(60000), 0) << again.out << again.err;
}

// The same three hosts with ledctl between them: after ledcheck's farewell,
// ledctl times the board's blinking, and ledcheck finds it as ledctl left it.
TEST_P(emulated_board, serves_ledcheck_then_ledctl_then_ledcheck_again)
{
	NEED_EMULATOR();
	start();

	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH, {"--farewell", "--periods", "1", link, link},
	                        stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(90000), 0) << check.out << check.err;
	EXPECT_NE(check.out.find("checks passed, 0 failed"), std::string::npos) << check.out;

	process ctl;
	ASSERT_TRUE(start_board_mode(&ctl));
	ctl.type("3");
	EXPECT_TRUE(ctl.wait_out("received: 'x'", 3000)) << ctl.out;
	// The first window is partial; the second holds 12 or 13 switch-ons.
	ctl.pump(10500);
	const std::regex period("T = +([0-9]+) ms");
	std::smatch last;
	for (auto it = std::sregex_iterator(ctl.out.begin(), ctl.out.end(), period);
	     it != std::sregex_iterator(); ++it)
		last = *it;
	ASSERT_FALSE(last.empty()) << ctl.out;
	EXPECT_NEAR(std::stoi(last[1]), 200, 20) << ctl.out;
	ctl.type("h");
	EXPECT_TRUE(ctl.wait_out("send: 'h' received: 'h'", 3000)) << ctl.out;
	ctl.type("s");
	EXPECT_TRUE(ctl.wait_out("LED  on send: 's' received: 'a'", 3000)) << ctl.out;
	ctl.type("q");
	EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
	EXPECT_TRUE(same_termios(ctl.initial, ctl.settings()));
	EXPECT_EQ(ctl.err.find("Warn"), std::string::npos) << ctl.err;

	process again;
	ASSERT_TRUE(again.start(LEDCHECK_PATH, {"--periods", "1", link, link}, stdio_mode::null_in));
	EXPECT_EQ(again.wait_exit(60000), 0) << again.out << again.err;
}

// The demo on the emulated board: a user's one command, nothing left after.
TEST(emulated_demo, runs_ledctl_on_the_emulator_and_leaves_nothing)
{
	NEED_EMULATOR();
	fifo_dir tmp;
	process demo;
	demo.env_unset = {"TMUX"};
	// The mark finds this demo's emulator, and no other on the machine.
	demo.env_set = {"TMPDIR=" + tmp.dir, "LEDLINK_TEST_MARK=" + tmp.dir};
	// Started from a shell, as a user does: the launcher is no session
	// leader, so the emulator's line cannot become its terminal, and no
	// hang-up ends the emulator in its place.
	ASSERT_TRUE(demo.start(
	        "sh", {"-c", "sh \"$0\" demo --emulated --bin \"$1\"; exit $?", launcher, LEDLINK_BUILD_DIR},
	        stdio_mode::pty));
	ASSERT_TRUE(demo.wait_out("T =  ??? ms", 10000)) << demo.out << demo.err;
	demo.type("h");
	EXPECT_TRUE(demo.wait_out("send: 'h' received: 'h'", 3000)) << demo.out;
	demo.type("1");
	EXPECT_TRUE(demo.wait_out("received: 'x'", 3000)) << demo.out;
	demo.type("q");
	EXPECT_EQ(demo.wait_exit(10000), 0) << demo.err;
	EXPECT_TRUE(same_termios(demo.initial, demo.settings()));
	EXPECT_TRUE(marked_gone_within(tmp.dir, 5000)) << "the emulator was left running";
	EXPECT_EQ(system(("[ -z \"$(ls -A '" + tmp.dir + "' | grep -v '^command$' | grep -v '^reply$')\" ]")
	                         .c_str()),
	          0)
	        << "something was left in TMPDIR";
}

// A port's block: each family's port A, then one every 0x400 bytes (RM0368
// 8.4, RM0008 9.2).
std::uint32_t port_block(const board_description &b, gpio_port port)
{
	const bool f1 = b.family == family_name::stm32f1;
	return (f1 ? 0x40010800U : 0x40020000U) + static_cast<std::uint32_t>(port) * 0x400U;
}

// Where BSRR of the LED's port is: at 0x18 in the F4's block (RM0368 8.4)
// and 0x10 in the F1's (RM0008 9.2).
std::uint32_t led_bsrr(const board_description &b)
{
	return port_block(b, b.led.port) + (b.family == family_name::stm32f1 ? 0x10U : 0x18U);
}

// The emulator's trace of memory writes to its devices, address and value,
// in order.
struct device_write {
	std::uint32_t address, value;
};
std::vector<device_write> device_writes(const std::string &trace)
{
	std::vector<device_write> writes;
	std::ifstream log(trace);
	const std::regex write(R"(addr 0x([0-9a-f]+) value 0x([0-9a-f]+) )");
	std::string line;
	while (std::getline(log, line)) {
		std::smatch m;
		if (std::regex_search(line, m, write))
			writes.push_back({static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16)),
			                  static_cast<std::uint32_t>(std::stoul(m[2], nullptr, 16))});
	}
	return writes;
}

// The writes to the LED's pin in a trace of QEMU's memory writes by the
// image: 'S' lighting it, 'R' darkening it, '?' anything else written to its
// bits of its port's BSRR; writes to the port's other pins are not the LED's.
// An ATmega's LED is its bit of PORTx (data space 0x22 + 3 a port from port
// A's, at 0x800000 in QEMU's address space): the emulator's ports read 0, so
// each write is the bit alone (lit high) or 0.
std::uint32_t avr_port(const board_description &b)
{
	return 0x800022U + static_cast<std::uint32_t>(b.led.port) * 3U;
}

std::string avr_led_writes(const board_description &b, const std::string &trace)
{
	const std::uint32_t bit = 1U << b.led.number;
	const std::uint32_t lit = b.led_lit == level::high ? bit : 0U, dark = bit ^ lit;
	std::string writes;
	for (const device_write &w : device_writes(trace))
		if (w.address == avr_port(b))
			writes += w.value == lit ? 'S' : w.value == dark ? 'R' : '?';
	return writes;
}

std::string led_writes(const std::string &image, const std::string &trace)
{
	const board_description *b = record_of_image(image);
	if (b == nullptr)
		return "no record for " + image;
	if (b->family == family_name::avr)
		return avr_led_writes(*b, trace);
	const std::uint32_t set = 1U << b->led.number, reset = 1U << (b->led.number + 16U);
	const bool lit_high = b->led_lit == level::high;
	std::string writes;
	for (const device_write &w : device_writes(trace)) {
		if (w.address != led_bsrr(*b) || (w.value & (set | reset)) == 0)
			continue;
		writes += w.value == (lit_high ? set : reset)   ? 'S'
		          : w.value == (lit_high ? reset : set) ? 'R'
		                                                : '?';
	}
	return writes;
}

// Whether the trace holds the USART's receive pin given its pull-up: on the
// F4 its two bits of PUPDR (0x0C) written 01 (RM0090 8.4.4); on the F1 its
// ODR bit set through BSRR, then its four bits of CRL or CRH written 1000,
// an input with pull-up or pull-down (RM0008 9.2.1).
// An ATmega's USART takes its receive pin as an input, and the Arduinos'
// USB-serial chip drives it through a resistor: nothing to look at.
bool rx_pulled_up(const board_description &b, const std::string &trace)
{
	if (b.family == family_name::avr)
		return true;
	const std::uint32_t block = port_block(b, b.rx.port);
	const unsigned n = b.rx.number;
	bool odr_set = false;
	for (const device_write &w : device_writes(trace)) {
		if (b.family == family_name::stm32f4) {
			if (w.address == block + 0x0CU && ((w.value >> (n * 2)) & 3U) == 1U)
				return true;
			continue;
		}
		if (w.address == block + 0x10U && (w.value & (1U << n)) != 0)
			odr_set = true;
		if (w.address == block + (n < 8 ? 0x00U : 0x04U) && ((w.value >> (n % 8 * 4)) & 15U) == 8U)
			return odr_set;
	}
	return false;
}

// Whether the trace shows the LED's pin dark before it drives: its first
// write of BSRR darkening it comes before the first write that makes it an
// output (MODER's two bits 01 on the F4, RM0090 8.4.1; CRL's or CRH's MODE
// bits other than 00 on the F1, RM0008 9.2.1). ODR is 0 after reset, which
// lights an LED lit low.
// On an ATmega: its PORT bit written dark before its DDR bit makes it an
// output.
bool led_dark_before_output(const board_description &b, const std::string &trace)
{
	if (b.family == family_name::avr) {
		for (const device_write &w : device_writes(trace)) {
			if (w.address == avr_port(b) && (w.value >> b.led.number & 1U) == 0)
				return true;
			if (w.address == avr_port(b) - 1U && (w.value >> b.led.number & 1U) != 0)
				return false;
		}
		return false;
	}
	const std::uint32_t block = port_block(b, b.led.port);
	const unsigned n = b.led.number;
	const std::uint32_t dark = b.led_lit == level::high ? 1U << (n + 16U) : 1U << n;
	for (const device_write &w : device_writes(trace)) {
		if (w.address == led_bsrr(b) && w.value == dark)
			return true;
		const bool output = b.family == family_name::stm32f4
		                            ? w.address == block && ((w.value >> (n * 2)) & 3U) == 1U
		                            : w.address == block + (n < 8 ? 0x00U : 0x04U) &&
		                                      ((w.value >> (n % 8 * 4)) & 3U) != 0U;
		if (output)
			return false;
	}
	return false;
}

// QEMU models no GPIO on either machine, but traces every write to it: the
// LED pin follows the events and the stops the host saw, write for write, a
// set or a reset of its bit in BSRR as the record's polarity says. The F1's
// configuration writes to CRL/CRH show there too, with the bits the
// read-modify-write loses since the emulator reads 0: they are not looked at.
TEST_P(emulated_board, led_pin_follows_every_event_and_stop)
{
	NEED_EMULATOR();
	const std::string trace = dir.path("trace.log");
	start(trace);
	serial_line host;
	ASSERT_TRUE(host.open_line(link));
	ASSERT_TRUE(host.greet());

	std::string expected = "R"; // the LED lit ('S') and dark ('R'); dark at reset
	const auto expect_events = [&](const std::string &bytes) {
		for (char c : bytes)
			if (c == 'x' || c == 'o')
				expected += c == 'x' ? 'S' : 'R';
	};
	// After each command the host reads until the board has sent that many
	// events (its own count, however slow the emulated board runs on a busy
	// host), or for 300 ms where it sends none.
	struct step {
		char command;
		char reply;
		char pin; // what the command itself writes, 0 for nothing
		int then_events;
	};
	const step steps[] = {{'1', 'a', 0, 14}, {'s', 'a', 'S', 0}, {'3', 'a', 0, 4},  {'e', 'a', 'R', 0},
	                      {'2', 'a', 0, 6},  {'h', 'h', 0, 0},   {'b', 'b', 'R', 0}};
	for (const step &s : steps) {
		host.got.clear();
		host.send(s.command);
		ASSERT_EQ(host.reply_within(500), s.reply) << s.command;
		expect_events(host.got.substr(0, host.got.size() - 1));
		if (s.pin != 0)
			expected += s.pin;
		if (s.then_events == 0) {
			expect_events(host.read_for(300));
			continue;
		}
		std::string events;
		const long end = now_ms() + 20000;
		while (static_cast<int>(events.size()) < s.then_events && now_ms() < end)
			for (char c : host.read_for(100))
				if (c == 'x' || c == 'o')
					events += c;
		expect_events(events);
		ASSERT_GE(static_cast<int>(events.size()), s.then_events) << "after '" << s.command << "'";
	}
	stop();
	link.clear();

	const std::string writes = led_writes(GetParam().image, trace);
	EXPECT_GT(count_of(expected, "S"), 10) << expected;
	EXPECT_EQ(writes, expected);
	EXPECT_TRUE(rx_pulled_up(*record_of_image(GetParam().image), trace)) << "the receive pin floats";
	EXPECT_TRUE(led_dark_before_output(*record_of_image(GetParam().image), trace))
	        << "the LED lit at start";
}

// The emulator restarted on the same link under a running board mode: the
// host says the board has gone, takes the new one when its link is back,
// and '3' blinks it.
TEST_P(emulated_board, board_mode_carries_on_with_an_emulator_restarted_on_its_link)
{
	NEED_EMULATOR();
	start();
	process ctl;
	ASSERT_TRUE(start_board_mode(&ctl));
	stop();
	EXPECT_TRUE(ctl.wait_err("Board gone from " + link, 3000)) << ctl.err;
	process again;
	again.env_unset = {"TMUX"};
	ASSERT_TRUE(again.start("sh",
	                        {launcher, "emulate", "--board", GetParam().machine, "--link", link, "--bin",
	                         LEDLINK_BUILD_DIR},
	                        stdio_mode::pipes));
	ASSERT_TRUE(again.wait_out("emulated board on " + link, 10000)) << again.out << again.err;
	EXPECT_TRUE(ctl.wait_err("Board back on " + link, 5000)) << ctl.err;
	ctl.out.clear();
	// The first bytes after a reopen may be lost by the emulator: 'h' until it answers.
	for (int i = 0; i < 10 && ctl.out.find("received: 'h'") == std::string::npos; i++) {
		ctl.type("h");
		ctl.pump(400);
	}
	ctl.type("3");
	EXPECT_TRUE(ctl.wait_out("received: 'x'", 3000)) << ctl.out;
	ctl.type("q");
	EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
	EXPECT_TRUE(same_termios(ctl.initial, ctl.settings()));
	kill(again.pid, SIGTERM);
	EXPECT_EQ(again.wait_exit(5000), 128 + SIGTERM) << again.err;
	struct stat st {};
	EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link was left behind";
	link.clear();
}

// A burst far larger than the board's 64-byte ring, written at once while the
// board blinks at 50 ms: every command answered, in order, and the events
// between the replies still alternate.
TEST_P(emulated_board, answers_a_4_kib_burst_in_full_while_it_blinks)
{
	NEED_EMULATOR();
	start();
	serial_line host;
	ASSERT_TRUE(host.open_line(link));
	ASSERT_TRUE(host.greet());
	host.send('1');
	ASSERT_EQ(host.reply_within(1000), 'a');
	host.read_for(200);

	std::string burst, expected;
	for (size_t i = 0; i < 4096; i++) {
		const char c = "h1z\xff"[i % 4];
		burst += c;
		expected += c == 'h' ? 'h' : c == '1' ? 'a' : 'f';
	}
	host.got.clear();
	ASSERT_EQ(write(host.fd, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
	const long end = now_ms() + 20000;
	while (without_events(host.got).size() < burst.size() && now_ms() < end)
		host.read_for(100);
	const std::string replies = without_events(host.got);
	ASSERT_EQ(replies.size(), expected.size());
	EXPECT_EQ(replies, expected);
	std::string events;
	for (char c : host.got)
		if (c == 'o' || c == 'x')
			events += c;
	EXPECT_GT(events.size(), 0U);
	EXPECT_EQ(events.find("oo"), std::string::npos) << events;
	EXPECT_EQ(events.find("xx"), std::string::npos) << events;
}

// Commands a host left behind are not answered to the next one: host B, which
// discards the line's input at open, reads 'h' before any other reply.
TEST_P(emulated_board, answers_nothing_left_by_the_last_host_to_the_next)
{
	NEED_EMULATOR();
	start();
	{
		serial_line a;
		ASSERT_TRUE(a.open_line(link));
		ASSERT_TRUE(a.greet());
		const std::string unknown(60, 'z');
		ASSERT_EQ(write(a.fd, unknown.data(), unknown.size()), 60);
	}
	sleep_ms(100);
	serial_line b;
	ASSERT_TRUE(b.open_line(link));
	// The first bytes after a reopen may be lost by the emulator: greet until
	// an answer comes, and look at the first one.
	char first = 0;
	for (int i = 0; i < 30 && first == 0; i++) {
		b.send('h');
		first = b.reply_within(300);
	}
	EXPECT_EQ(first, 'h') << "the next host read: " << b.got;
}

// A host that floods the line and goes leaves nothing to the next: the board
// is handed a few bytes at a time, and what the host left is dropped with
// the answers owed to it. A host that sends nothing then reads nothing, and
// ledcheck passes the board.
TEST_P(emulated_board, a_host_that_floods_and_goes_leaves_nothing_to_the_next)
{
	NEED_EMULATOR();
	relay_trace = dir.path("relay-trace");
	start();
	flood_and_go(link, 100000);
	mark(relay_trace, "the flooding host went");
	const next_host_read silent = read_as_next_host(link, relay_trace, 1500);
	ASSERT_TRUE(silent.opened);
	EXPECT_EQ(silent.got.size(), 0U)
	        << "the next host read what the last one was owed: " << silent.got << "\nthe relay's trace:\n"
	        << silent.trace;
	flood_and_go(link, 100000);
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH, {"--periods", "1", link, link}, stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(60000), 0) << check.out << check.err;
}

// A host that came and went while the supervisor did not run (stopped here,
// the moment the host before it went; on a loaded machine, descheduled)
// leaves what it wrote to nobody: the next host that sends nothing reads
// nothing.
TEST_P(emulated_board, a_host_the_supervisor_did_not_see_leaves_nothing)
{
	NEED_EMULATOR();
	relay_trace = dir.path("relay-trace");
	start();
	{
		// The relay runs: its watch on the line is made.
		serial_line first;
		ASSERT_TRUE(first.open_line(link));
		ASSERT_TRUE(first.greet());
	}
	mark(relay_trace, "the first host went; the supervisor is stopped");
	ASSERT_EQ(kill(emulator.pid, SIGSTOP), 0);
	std::string state;
	for (int tries = 0; tries < 500 && state != "T"; tries++) {
		state = status_field(emulator.pid, "State").substr(0, 1);
		if (state != "T")
			sleep_ms(20);
	}
	ASSERT_EQ(state, "T") << "the supervisor did not stop";
	{
		serial_line unseen;
		ASSERT_TRUE(unseen.open_line(link));
		EXPECT_EQ(write(unseen.fd, "hhzz", 4), 4);
	}
	// The relay polls five descriptors; the kernel says where the stopped
	// supervisor waits, or nothing at all.
	constexpr int relay_descriptors = 5;
	const bool says_where = wchan_of(emulator.pid).find("stop") != std::string::npos;
	const long before = sleeps_of(emulator.pid);
	mark(relay_trace, "the unseen host went; the supervisor goes on");
	ASSERT_EQ(kill(emulator.pid, SIGCONT), 0);
	// Once it waits again in its relay's poll, it has handled the wake of
	// that host's open and close: a sleep on the way (the kernel's
	// hand-over of the line's bytes) is not the end of it, nor is a moment
	// it runs. Where the kernel does not say, its next sleep and a while after.
	bool idle = false;
	for (int tries = 0; tries < 500 && !idle; tries++) {
		idle = sleeps_of(emulator.pid) > before &&
		       (!says_where || waits_in_poll(emulator.pid, emulator.pid, relay_descriptors));
		if (!idle)
			sleep_ms(20);
	}
	ASSERT_TRUE(idle) << "the supervisor did not wait in its poll again within 10 s";
	if (!says_where)
		sleep_ms(500);
	const next_host_read next = read_as_next_host(link, relay_trace, 1000);
	ASSERT_TRUE(next.opened);
	EXPECT_EQ(next.got, "") << "the next host read the answers to the unseen one; the relay's trace:\n"
	                        << next.trace;
}

// A paste through the board mode: every key reaches the board, and the last
// one, 'e', leaves it stopped.
TEST_P(emulated_board, paste_of_a_hundred_keys_through_ledctl_ends_stopped)
{
	NEED_EMULATOR();
	start();
	process ctl;
	ASSERT_TRUE(start_board_mode(&ctl));
	ctl.type(std::string(99, '3') + "e");
	ASSERT_TRUE(ctl.wait_out("LED off send: 'e' received: 'a'", 5000)) << ctl.out;
	ctl.out.clear();
	ctl.pump(1000);
	EXPECT_EQ(ctl.out.find("received: 'x'"), std::string::npos) << "still blinking: " << ctl.out;
	EXPECT_EQ(ctl.out.find("received: 'o'"), std::string::npos) << "still blinking: " << ctl.out;
	ctl.type("q");
	EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
}

// An idle board stops its tick: QEMU's trace of SysTick's wraps
// (systick_timer_tick) holds none while it does not blink, after its start
// and after a stop. A blink command after that idle stretch starts the tick
// again, and its first event comes within one period (at the longest, with
// room for the emulator's own lateness). QEMU runs here by itself, its
// board's USART on the test's pipes, as the supervisor's trace is of memory
// writes alone.
TEST_P(emulated_board, stops_its_tick_while_idle_and_blinks_within_a_period_after)
{
	NEED_EMULATOR();
	const std::string trace = dir.path("ticks.log");
	process qemu;
	// QEMU traces no AVR timer: on an ATmega, the writes that start Timer1
	// (TCCR1B, 0x81, its clock select 100) are counted instead, and the last
	// write to TCCR1B must stop it.
	const bool avr = is_avr_image(GetParam().image);
	const qemu_program &program = qemu_of_machine(GetParam().machine.c_str());
	ASSERT_TRUE(qemu.start(program.program,
	                       {"-M", GetParam().machine, "-display", "none", "-monitor", "none", "-serial",
	                        "stdio", program.load, image_path(GetParam().image, ".bin"), "-trace",
	                        avr ? "enable=memory_region_ops_write" : "enable=systick_timer_tick", "-D",
	                        trace},
	                       stdio_mode::pipes));
	const auto ticks = [&] {
		const std::vector<char> log = file_bytes(trace);
		return count_of(std::string(log.begin(), log.end()),
		                avr ? "addr 0x800081 value 0x4 " : "systick_timer_tick");
	};
	const auto timer1_stopped = [&] {
		const std::vector<char> log = file_bytes(trace);
		const std::string text(log.begin(), log.end());
		return text.rfind("addr 0x800081 value 0x0 ") > text.rfind("addr 0x800081 value 0x4 ");
	};
	for (int i = 0; i < 20 && qemu.out.find('h') == std::string::npos; i++) {
		qemu.type("h");
		qemu.pump(200);
	}
	ASSERT_NE(qemu.out.find('h'), std::string::npos) << "the board never answered";
	const auto idle_ticks = [&](int ms) {
		sleep_ms(100);
		const int before = ticks();
		sleep_ms(ms);
		return ticks() - before;
	};
	EXPECT_EQ(idle_ticks(1000), 0) << "SysTick ran while the board was idle from its start";

	const int period = blink_periods[blink_period_count - 1];
	qemu.out.clear();
	const long sent = now_ms();
	qemu.type(std::string(1, blink_command(blink_period_count - 1)));
	ASSERT_TRUE(qemu.wait_out("a", 1000)) << qemu.out;
	const long end = sent + period * 3;
	while (qemu.out.find_first_of("xo") == std::string::npos && now_ms() < end)
		qemu.pump(5);
	const long first = now_ms() - sent;
	ASSERT_NE(qemu.out.find_first_of("xo"), std::string::npos) << "no event: " << qemu.out;
	EXPECT_LE(first, period + period / 2) << "the first event after " << first << " ms";
	EXPECT_GE(ticks(), avr ? 1 : period / 10 - 1) << "the tick did not run while the board blinked";

	qemu.out.clear();
	qemu.type("e");
	ASSERT_TRUE(qemu.wait_out("a", 1000)) << qemu.out;
	EXPECT_EQ(idle_ticks(1000), 0) << "SysTick ran on after 'e'";
	EXPECT_TRUE(!avr || timer1_stopped()) << "Timer1 runs on after 'e'";
	qemu.kill_now();
}

// A test's name takes no '-': QEMU's arduino-uno is arduino_uno here.
INSTANTIATE_TEST_SUITE_P(boards, emulated_board, testing::ValuesIn(emulated_cases()), [](const auto &p) {
	std::string name = p.param.machine;
	std::replace(name.begin(), name.end(), '-', '_');
	return name;
});

// --board help lists the emulated boards of the list by the names users type,
// their QEMU machines', the default first, each with its image; a name that
// is none of them is refused before anything starts.
TEST(launcher_board, help_lists_the_emulated_boards_and_a_wrong_name_is_refused)
{
	process help;
	ASSERT_TRUE(help.start("sh", {launcher, "emulate", "--board", "help"}, stdio_mode::null_in));
	EXPECT_EQ(help.wait_exit(5000), 0) << help.err;
	size_t last = 0;
	for (const std::string &board : words_of(LEDLINK_EMULATED_MACHINES)) {
		const size_t at = help.out.find("  " + board + " ");
		EXPECT_NE(at, std::string::npos) << help.out;
		EXPECT_GE(at, last) << "in the list's order: " << help.out;
		last = at;
	}
	for (const std::string &image : words_of(LEDLINK_EMULATED_IMAGES))
		EXPECT_NE(help.out.find(" " + image + "\n"), std::string::npos) << help.out;
	EXPECT_EQ(help.out.find("nucleo_f401re"), std::string::npos) << "a real board listed: " << help.out;

	fifo_dir tmp;
	for (const char *name : {"nucleo_f401re", "f100"}) {
		process wrong;
		wrong.env_set = {"TMPDIR=" + tmp.dir};
		ASSERT_TRUE(wrong.start("sh",
		                        {launcher, "emulate", "--board", name, "--link", tmp.path("board")},
		                        stdio_mode::null_in));
		EXPECT_EQ(wrong.wait_exit(5000), 2);
		EXPECT_NE(wrong.err.find(std::string("no emulated board '") + name + "'"), std::string::npos)
		        << wrong.err;
	}
	EXPECT_EQ(system(("[ -z \"$(ls -A '" + tmp.dir + "' | grep -v '^command$' | grep -v '^reply$')\" ]")
	                         .c_str()),
	          0)
	        << "something was left";
}

// The pids of the live processes whose environment holds "LEDLINK_TEST_MARK=mark":
// what a launcher started, wherever it was reparented to.
std::vector<pid_t> marked_processes(const std::string &mark)
{
	return processes_carrying("LEDLINK_TEST_MARK=" + mark);
}

struct launcher_signal_case {
	const char *name;
	int sig;
	int after_ms; // from the launcher's start, or once_up: once it serves the board
	const char *mode;
};

constexpr int once_up = -1;

void PrintTo(const launcher_signal_case &c, std::ostream *os)
{
	*os << c.name;
}

class launcher_signalled : public testing::TestWithParam<launcher_signal_case> {};

// Two signals a few milliseconds apart to the launcher's process group, as a
// double Ctrl-C gives, at several moments of its start-up: nothing is left,
// neither an emulator nor a link, a lock or a folder.
TEST_P(launcher_signalled, twice_leaves_nothing)
{
	NEED_EMULATOR();
	fifo_dir tmp;
	const std::string mark = tmp.dir;
	process run;
	run.env_unset = {"TMUX"};
	run.env_set = {"TMPDIR=" + tmp.dir, "LEDLINK_TEST_MARK=" + mark};
	std::vector<std::string> args = {launcher_path,     GetParam().mode, "--link",
	                                 tmp.path("board"), "--bin",         LEDLINK_BUILD_DIR};
	if (std::string(GetParam().mode) == "demo")
		args = {launcher_path, "demo", "--emulated", "--bin", LEDLINK_BUILD_DIR};
	ASSERT_TRUE(run.start("sh", args, stdio_mode::null_in));
	if (GetParam().after_ms == once_up) {
		// The demo's ledctl starts once the board has answered.
		const bool demo = std::string(GetParam().mode) == "demo";
		ASSERT_TRUE(run.wait_out(
		        demo ? "Create thread 'Alarm' OK" : "ledlink emulate: emulated board on ", 20000))
		        << run.out << run.err;
	} else {
		sleep_ms(GetParam().after_ms);
	}
	kill(-run.pid, GetParam().sig);
	sleep_ms(GetParam().sig == SIGINT ? 10 : 5);
	kill(-run.pid, GetParam().sig);
	EXPECT_NE(run.wait_exit(10000), -1) << run.err;
	EXPECT_TRUE(marked_gone_within(mark, 5000)) << "left running";
	std::string out;
	EXPECT_EQ(system(("[ -z \"$(ls -A '" + tmp.dir + "' | grep -v '^command$' | grep -v '^reply$')\" ]")
	                         .c_str()),
	          0)
	        << "left in TMPDIR";
}

INSTANTIATE_TEST_SUITE_P(signal_moments, launcher_signalled,
                         testing::Values(launcher_signal_case{"int_at_start", SIGINT, 30, "emulate"},
                                         launcher_signal_case{"term_at_start", SIGTERM, 30, "emulate"},
                                         launcher_signal_case{"int_while_greeting", SIGINT, 300, "emulate"},
                                         launcher_signal_case{"term_while_greeting", SIGTERM, 300, "emulate"},
                                         launcher_signal_case{"int_when_up", SIGINT, once_up, "emulate"},
                                         launcher_signal_case{"term_when_up", SIGTERM, once_up, "emulate"},
                                         launcher_signal_case{"hup_while_greeting", SIGHUP, 300, "emulate"},
                                         launcher_signal_case{"quit_when_up", SIGQUIT, once_up, "emulate"},
                                         launcher_signal_case{"demo_term_when_up", SIGTERM, once_up, "demo"},
                                         launcher_signal_case{"demo_hup_when_up", SIGHUP, once_up, "demo"}),
                         [](const auto &p) { return p.param.name; });

// A launcher killed with -9 takes its emulator with it; the link and lock it
// leaves are stale: the board mode refuses them, the next emulator takes
// them over, and a second emulator on a live link is refused.
TEST(launcher_link, a_killed_launcher_leaves_a_stale_link_that_the_next_takes_over)
{
	NEED_EMULATOR();
	fifo_dir tmp;
	const std::string link = tmp.path("board"), pid_file = tmp.path("launcher.pid");
	process shell;
	shell.env_unset = {"TMUX"};
	// The killed launcher's folder is left where it made it: in ours.
	shell.env_set = {"LEDLINK_TEST_MARK=" + tmp.dir, "TMPDIR=" + tmp.dir};
	// Started from a shell, as a user does.
	ASSERT_TRUE(shell.start("sh",
	                        {"-c", "sh \"$0\" emulate --link \"$1\" --bin \"$3\" & echo $! >\"$2\"; wait",
	                         launcher_path, link, pid_file, LEDLINK_BUILD_DIR},
	                        stdio_mode::null_in));
	// However the test ends, the shell's process group goes with it: the
	// launcher, and through it its emulator.
	struct group_guard {
		pid_t group;
		~group_guard()
		{
			kill(-group, SIGKILL);
		}
	} const guard{shell.pid};
	ASSERT_TRUE(shell.wait_out("emulated board on " + link, 10000)) << shell.out << shell.err;
	const std::vector<char> pid_text = file_bytes(pid_file);
	const pid_t launcher_pid = atoi(std::string(pid_text.begin(), pid_text.end()).c_str());
	ASSERT_GT(launcher_pid, 0);
	const auto others = [&] {
		std::vector<pid_t> found = marked_processes(tmp.dir);
		found.erase(std::remove(found.begin(), found.end(), shell.pid), found.end());
		return found.size();
	};
	ASSERT_EQ(others(), 2U) << "the launcher and its emulator";
	kill(launcher_pid, SIGKILL);
	const long end = now_ms() + 1000;
	while (others() != 0 && now_ms() < end)
		sleep_ms(20);
	EXPECT_EQ(others(), 0U) << "the emulator outlived its launcher by a second";
	shell.wait_exit(3000);

	process board;
	ASSERT_TRUE(board.start("sh", {launcher_path, "board", link, "--bin", LEDLINK_BUILD_DIR},
	                        stdio_mode::null_in));
	EXPECT_EQ(board.wait_exit(5000), 2);
	EXPECT_NE(board.err.find("is the link of an emulator that has ended"), std::string::npos)
	        << board.err;

	process next;
	next.env_unset = {"TMUX"};
	ASSERT_TRUE(next.start("sh", {launcher_path, "emulate", "--link", link, "--bin", LEDLINK_BUILD_DIR},
	                       stdio_mode::pipes));
	ASSERT_TRUE(next.wait_out("emulated board on " + link, 10000)) << next.out << next.err;
	char target[256] = "";
	ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);

	process second;
	ASSERT_TRUE(second.start("sh", {launcher_path, "emulate", "--link", link, "--bin", LEDLINK_BUILD_DIR},
	                         stdio_mode::pipes));
	EXPECT_EQ(second.wait_exit(5000), 2);
	EXPECT_NE(second.err.find("is in use by another emulator"), std::string::npos) << second.err;
	char still[256] = "";
	ASSERT_GT(readlink(link.c_str(), still, sizeof still - 1), 0) << "the live link was removed";
	EXPECT_STREQ(still, target);
	serial_line host;
	ASSERT_TRUE(host.open_line(link));
	EXPECT_TRUE(host.greet()) << "the first emulator no longer answers";

	kill(next.pid, SIGTERM);
	EXPECT_EQ(next.wait_exit(5000), 128 + SIGTERM);
	struct stat st {};
	EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link was left";
	EXPECT_NE(lstat((link + ".lock").c_str(), &st), 0) << "the lock was left";
}

// What is in folder but the test's own FIFOs and images: "" when nothing was left.
std::string left_in(const std::string &folder)
{
	std::string out;
	run_command("cd '" + folder + "' && find . -mindepth 1 ! -type p ! -name '*.bin'", &out);
	return out;
}

// The supervisor itself, on the emulated board's image unless told otherwise.
struct supervisor_case {
	const char *name;
	const char *expected; // in its standard error
	// The arguments and environment, given the test's private folder.
	std::vector<std::string> (*args)(const std::string &dir);
	std::vector<std::string> (*env)(const std::string &dir);
	// What the case put there of its own, checked untouched and removed; or nullptr.
	void (*kept)(const std::string &dir);
};

void PrintTo(const supervisor_case &c, std::ostream *os)
{
	*os << c.name;
}

std::vector<std::string> board_args(const std::string &image, const std::string &link)
{
	return {"--image", image, "--machine", LEDLINK_EMULATED_MACHINE, "--link", link};
}

std::vector<std::string> tmpdir_env(const std::string &dir)
{
	return {"TMPDIR=" + dir};
}

class supervisor_refuses : public testing::TestWithParam<supervisor_case> {};

// Bad input and faults at the start: a clear message, status 2, and nothing
// left: neither a link, a lock, a folder nor a QEMU.
TEST_P(supervisor_refuses, with_the_reason_and_leaves_nothing)
{
	NEED_EMULATOR();
	fifo_dir tmp;
	process run;
	run.env_set = GetParam().env(tmp.dir);
	run.env_set.push_back("LEDLINK_TEST_MARK=" + tmp.dir);
	ASSERT_TRUE(run.start(LEDLINK_EMULATE_PATH, GetParam().args(tmp.dir), stdio_mode::null_in));
	EXPECT_EQ(run.wait_exit(20000), 2) << run.out << run.err;
	EXPECT_NE(run.err.find(GetParam().expected), std::string::npos) << run.err;
	EXPECT_EQ(run.err.find("(null)"), std::string::npos) << run.err;
	EXPECT_EQ(marked_processes(tmp.dir).size(), 0U) << "left running";
	if (GetParam().kept != nullptr)
		GetParam().kept(tmp.dir);
	EXPECT_EQ(left_in(tmp.dir), "") << run.err;
}

// A user's file, and a symbolic link to it where the supervisor would write.
void user_file_behind(const std::string &dir, const char *name)
{
	std::ofstream(dir + "/notes.txt") << "a user's words\n";
	ASSERT_EQ(symlink((dir + "/notes.txt").c_str(), (dir + "/" + name).c_str()), 0);
}

// The link to the user's file and the file itself, as they were; both then removed.
void expect_user_file_kept(const std::string &dir, const char *name)
{
	char target[4096] = "";
	const std::string path = dir + "/" + name;
	EXPECT_GT(readlink(path.c_str(), target, sizeof target - 1), 0) << "the user's link was removed";
	EXPECT_EQ(target, dir + "/notes.txt");
	const std::vector<char> words = file_bytes(dir + "/notes.txt");
	EXPECT_EQ(std::string(words.begin(), words.end()), "a user's words\n")
	        << "the user's file was written";
	unlink(path.c_str());
	unlink((dir + "/notes.txt").c_str());
}

INSTANTIATE_TEST_SUITE_P(
        faults, supervisor_refuses,
        testing::Values(
                supervisor_case{"qemu_missing", "cannot find qemu-system-arm (Debian: qemu-system-arm)",
                                [](const std::string &d) { return board_args(emulated_image, d + "/board"); },
                                [](const std::string &d) {
	                                return std::vector<std::string>{"TMPDIR=" + d, "PATH=" + d};
                                },
                                nullptr},
                supervisor_case{
                        "image_missing", "the emulator ended at its start: ",
                        [](const std::string &d) { return board_args(d + "/none.bin", d + "/board"); },
                        tmpdir_env, nullptr},
                supervisor_case{"image_that_faults_at_once", "the emulator ended at its start: ",
                                [](const std::string &d) {
	                                std::string out;
	                                run_command("head -c 4096 /dev/zero >'" + d + "/zeros.bin'", &out);
	                                return board_args(d + "/zeros.bin", d + "/board");
                                },
                                tmpdir_env, nullptr},
                supervisor_case{"image_that_never_greets", "the firmware did not answer on its serial line",
                                [](const std::string &d) {
	                                // A vector table whose reset handler spins: it runs, and is silent.
	                                std::string out;
	                                run_command("printf '\\000\\020\\000\\040\\011\\000\\000\\010"
	                                            "\\376\\347' >'" +
	                                                    d + "/silent.bin'",
	                                            &out);
	                                return board_args(d + "/silent.bin", d + "/board");
                                },
                                tmpdir_env, nullptr},
                supervisor_case{
                        "link_in_a_missing_folder", "cannot make the lock file ",
                        [](const std::string &d) { return board_args(emulated_image, d + "/no/board"); },
                        tmpdir_env, nullptr},
                supervisor_case{
                        "link_under_a_file", "Not a directory",
                        [](const std::string &) { return board_args(emulated_image, "/dev/null/board"); },
                        tmpdir_env, nullptr},
                supervisor_case{"tmpdir_that_cannot_be_written", "cannot make a folder in ",
                                [](const std::string &d) { return board_args(emulated_image, d + "/board"); },
                                [](const std::string &d) {
	                                return std::vector<std::string>{"TMPDIR=" + d + "/missing"};
                                },
                                nullptr},
                supervisor_case{"lock_path_not_a_file", "is not a lock file of ours",
                                [](const std::string &d) {
	                                mkfifo((d + "/board.lock").c_str(), 0600);
	                                return board_args(emulated_image, d + "/board");
                                },
                                tmpdir_env, nullptr},
                supervisor_case{"lock_path_a_symbolic_link", "board.lock is a symbolic link",
                                [](const std::string &d) {
	                                user_file_behind(d, "board.lock");
	                                return board_args(emulated_image, d + "/board");
                                },
                                tmpdir_env,
                                [](const std::string &d) { expect_user_file_kept(d, "board.lock"); }},
                // Beside a lock file nobody holds, as a killed supervisor leaves it.
                supervisor_case{"link_path_a_users_link", "exists and is not a link of ours",
                                [](const std::string &d) {
	                                user_file_behind(d, "board");
	                                std::ofstream(d + "/board.lock") << "";
	                                return board_args(emulated_image, d + "/board");
                                },
                                tmpdir_env,
                                [](const std::string &d) {
	                                expect_user_file_kept(d, "board");
	                                unlink((d + "/board.lock").c_str());
                                }}),
        [](const auto &p) { return p.param.name; });

// Two supervisors started at the same moment on one link: one serves it, the
// other is refused, and once the first ends nothing is left.
TEST(supervisor, two_at_the_same_moment_one_wins_and_nothing_is_left)
{
	NEED_EMULATOR();
	fifo_dir tmp;
	const std::string link = tmp.path("board");
	process a, b;
	for (process *p : {&a, &b}) {
		p->env_set = {"TMPDIR=" + tmp.dir, "LEDLINK_TEST_MARK=" + tmp.dir};
		ASSERT_TRUE(p->start(LEDLINK_EMULATE_PATH, board_args(emulated_image, link),
		                     stdio_mode::null_in));
	}
	const long end = now_ms() + 10000;
	while ((a.out.empty() || b.running()) && (b.out.empty() || a.running()) && now_ms() < end) {
		a.pump(10);
		b.pump(10);
	}
	process &winner = a.out.empty() ? b : a, &loser = a.out.empty() ? a : b;
	EXPECT_EQ(loser.wait_exit(5000), 2) << loser.err;
	EXPECT_NE(loser.err.find("is in use by another emulator"), std::string::npos) << loser.err;
	ASSERT_TRUE(winner.wait_out("emulated board on " + link, 10000)) << winner.err;
	serial_line host;
	ASSERT_TRUE(host.open_line(link));
	EXPECT_TRUE(host.greet());
	kill(winner.pid, SIGTERM);
	EXPECT_EQ(winner.wait_exit(5000), 128 + SIGTERM) << winner.err;
	EXPECT_TRUE(marked_gone_within(tmp.dir, 5000)) << "left running";
	EXPECT_EQ(left_in(tmp.dir), "");
}

// QEMU ending under a running supervisor (killed here): the link goes, then
// everything else, and the supervisor says so with status 2.
TEST(supervisor, ends_with_its_emulator_and_leaves_nothing)
{
	NEED_EMULATOR();
	fifo_dir tmp;
	const std::string link = tmp.path("board");
	process run;
	run.env_set = {"TMPDIR=" + tmp.dir, "LEDLINK_TEST_MARK=" + tmp.dir};
	ASSERT_TRUE(run.start(LEDLINK_EMULATE_PATH, board_args(emulated_image, link), stdio_mode::null_in));
	ASSERT_TRUE(run.wait_out("emulated board on " + link, 10000)) << run.err;
	std::ifstream children("/proc/" + std::to_string(run.pid) + "/task/" + std::to_string(run.pid) +
	                       "/children");
	int qemu = -1;
	children >> qemu;
	ASSERT_GT(qemu, 0);
	kill(qemu, SIGKILL);
	EXPECT_EQ(run.wait_exit(5000), 2) << run.err;
	EXPECT_NE(run.err.find("ledlink emulate: the emulator ended"), std::string::npos) << run.err;
	EXPECT_EQ(marked_processes(tmp.dir).size(), 0U) << "left running";
	EXPECT_EQ(left_in(tmp.dir), "");
}

// The supervisor on the emulated board's image, in the test's folder and
// marked with it, up and serving link.
bool start_supervisor(process *run, const fifo_dir &tmp, const std::string &link)
{
	run->env_set = {"TMPDIR=" + tmp.dir, "LEDLINK_TEST_MARK=" + tmp.dir};
	if (!run->start(LEDLINK_EMULATE_PATH, board_args(emulated_image, link), stdio_mode::null_in))
		return false;
	const bool up = run->wait_out("emulated board on " + link, 10000);
	EXPECT_TRUE(up) << run->err;
	return up;
}

// The supervisor killed with -9 leaves its folder, its socket, its link and
// its lock; the next one on the link, once the lock proves the first dead,
// removes the folder, and at its end nothing is left.
TEST(supervisor, the_next_start_removes_what_a_killed_one_left)
{
	NEED_EMULATOR();
	fifo_dir tmp;
	const std::string link = tmp.path("board");
	const auto folders = [&] {
		std::string out;
		run_command("cd '" + tmp.dir + "' && ls -d ledlink-emulate.* 2>/dev/null | wc -l", &out);
		return std::stoi(out);
	};
	{
		process killed;
		ASSERT_TRUE(start_supervisor(&killed, tmp, link));
		kill(killed.pid, SIGKILL);
		EXPECT_EQ(killed.wait_exit(5000), 128 + SIGKILL);
		ASSERT_TRUE(marked_gone_within(tmp.dir, 2000)) << "its emulator outlived it";
	}
	ASSERT_EQ(folders(), 1) << left_in(tmp.dir);
	process next;
	ASSERT_TRUE(start_supervisor(&next, tmp, link));
	EXPECT_EQ(folders(), 1) << "the killed supervisor's folder is still there: " << left_in(tmp.dir);
	serial_line host;
	ASSERT_TRUE(host.open_line(link));
	EXPECT_TRUE(host.greet());
	kill(next.pid, SIGTERM);
	EXPECT_EQ(next.wait_exit(5000), 128 + SIGTERM) << next.err;
	EXPECT_EQ(left_in(tmp.dir), "");
}

// A host that opens and closes the link a thousand times: the supervisor
// keeps no descriptor of it, reads none of it as the board's, and no host
// reads what was sent before it opened, even when the last one left its
// replies unread.
TEST_P(emulated_board, a_thousand_opens_leak_nothing_and_no_host_reads_an_old_byte)
{
	NEED_EMULATOR();
	start();
	const auto count_descriptors = [&] {
		std::string out;
		run_command("ls /proc/" + std::to_string(emulator.pid) + "/fd | wc -l", &out);
		return std::stoi(out);
	};
	// The supervisor says it is ready just before its relay makes its watch
	// on the line: the count to keep is taken once a first host was served.
	{
		serial_line first;
		ASSERT_TRUE(first.open_line(link));
		ASSERT_TRUE(first.greet());
	}
	int descriptors = count_descriptors();
	for (int tries = 0; tries < 50; tries++) {
		sleep_ms(20);
		const int again = count_descriptors();
		if (again == descriptors)
			break;
		descriptors = again;
	}
	std::string stale;
	for (int i = 0; i < 1000; i++) {
		const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
		ASSERT_GE(fd, 0) << i;
		char buf[64];
		const ssize_t n = read(fd, buf, sizeof buf);
		if (n > 0)
			stale += std::to_string(i) + ": " + std::string(buf, static_cast<size_t>(n)) + "; ";
		if (i % 10 == 0) {
			// Replies left unread behind it; its going is seen before the next
			// comes. It goes once both have come, however slowly the board
			// answers on a busy host: an answer still owed when a host goes
			// is another case.
			ASSERT_EQ(write(fd, "zz", 2), 2);
			int queued = 0;
			for (int tries = 0; tries < 500 && queued < 2; tries++) {
				sleep_ms(20);
				ioctl(fd, FIONREAD, &queued);
			}
			EXPECT_EQ(queued, 2) << "the board's answers to host " << i;
			close(fd);
			sleep_ms(20);
		} else {
			close(fd);
		}
	}
	EXPECT_EQ(stale, "");
	// The last host's going is handled through a slave of the supervisor's
	// own for a moment: a leak stays, that one goes.
	int now = count_descriptors();
	for (int tries = 0; tries < 50 && now != descriptors; tries++) {
		sleep_ms(20);
		now = count_descriptors();
	}
	EXPECT_EQ(now, descriptors) << "descriptors of the supervisor";
	serial_line host;
	ASSERT_TRUE(host.open_line(link));
	host.send('h');
	EXPECT_EQ(host.reply_within(1000), 'h') << host.got;
}

// The board's first answer comes at once, and every later host's too: the
// supervisor is a relay on a pseudo-terminal of its own, not QEMU's, so no
// host waits for QEMU's once-a-second look at its line. Counts, not times:
// each host gets its answer to its first 'h', none is lost.
TEST_P(emulated_board, every_host_is_answered_its_first_greeting)
{
	NEED_EMULATOR();
	start();
	for (int i = 0; i < 20; i++) {
		serial_line host;
		ASSERT_TRUE(host.open_line(link));
		host.send('h');
		EXPECT_EQ(host.reply_within(300), 'h') << "host " << i;
		sleep_ms(i * 7 % 50);
	}
}

// While nothing happens, the supervisor sleeps: its voluntary context
// switches rise by at most 2 in 3 s with the board idle and no host.
TEST_P(emulated_board, an_idle_supervisor_does_not_wake)
{
	NEED_EMULATOR();
	start();
	sleep_ms(300);
	const long before = sleeps_of(emulator.pid);
	sleep_ms(3000);
	EXPECT_LE(sleeps_of(emulator.pid) - before, 2);
}

// --detach returns once the board has answered, with the supervisor's pid;
// without an image to run it fails with the reason instead of waiting.
TEST(supervisor, detach_returns_once_the_board_answers_or_with_the_reason)
{
	NEED_EMULATOR();
	fifo_dir tmp;
	const std::string link = tmp.path("board");
	std::string out;
	const int status =
	        run_command("TMPDIR='" + tmp.dir + "' sh '" + launcher + "' emulate --detach --link '" +
	                            link + "' --bin '" LEDLINK_BUILD_DIR "' 2>&1 </dev/null",
	                    &out);
	ASSERT_EQ(status, 0) << out;
	std::smatch m;
	ASSERT_TRUE(std::regex_search(out, m, std::regex("stop it with kill ([0-9]+)"))) << out;
	const pid_t pid = std::stoi(m[1]);
	serial_line host;
	ASSERT_TRUE(host.open_line(link));
	host.send('h');
	EXPECT_EQ(host.reply_within(1000), 'h');
	// It gives QEMU 3 s to end before it kills it, and a loaded machine a
	// while more.
	kill(pid, SIGTERM);
	for (int i = 0; i < 250 && kill(pid, 0) == 0; i++)
		sleep_ms(20);
	EXPECT_NE(kill(pid, 0), 0) << "still running 5 s after its TERM";
	EXPECT_EQ(left_in(tmp.dir), "");

	EXPECT_EQ(run_command(std::string(LEDLINK_EMULATE_PATH) + " --detach --image '" + tmp.dir +
	                              "/none.bin' --machine " LEDLINK_EMULATED_MACHINE " --link '" + link +
	                              "' </dev/null",
	                      &out),
	          2 << 8)
	        << out;
	EXPECT_NE(out.find("the emulator ended at its start"), std::string::npos) << out;
	EXPECT_EQ(left_in(tmp.dir), "");
}

std::uint32_t word_at(const std::vector<char> &bytes, size_t at)
{
	std::uint32_t w = 0;
	memcpy(&w, bytes.data() + at, sizeof w);
	return w;
}

// The F1's stack in an image's linker map: its address and size, or 0s.
void stack_in_map(const std::string &map, std::uint32_t *at, std::uint32_t *size)
{
	*at = *size = 0;
	const std::vector<char> text = file_bytes(map);
	const std::string s(text.begin(), text.end());
	std::smatch m;
	if (std::regex_search(s, m, std::regex(R"(\n\.stack +0x([0-9a-f]+) +0x([0-9a-f]+))"))) {
		*at = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
		*size = static_cast<std::uint32_t>(std::stoul(m[2], nullptr, 16));
	}
}

// Every image: the initial stack pointer in RAM, at the top of the F4's, and
// on the F1 above its stack, which its linker map places at the start of RAM
// so that an overflow faults below it; the reset handler in flash; the table
// as long as the part's, the USART's entry its handler's and every other
// interrupt's the default handler; the sizes, the F1's stack apart.
TEST(firmware_image, vector_tables_and_sizes)
{
	NEED_EMULATOR();
	for (const std::string &name : stm32_images()) {
		SCOPED_TRACE(name);
		const board_description *described = record_of_image(name);
		ASSERT_NE(described, nullptr);
		const board_description &b = *described;
		const std::vector<char> image = file_bytes(firmware_dir + name + ".bin");
		const board_fact *fact = facts_of(image_in_list(name).record);
		ASSERT_NE(fact, nullptr);
		const size_t entries = 16 + fact->interrupts;
		const size_t usart_entry = (16 + b.usart_irq) * 4U;
		ASSERT_GT(image.size(), entries * 4);
		const std::uint32_t sp = word_at(image, 0);
		EXPECT_EQ(sp % 8, 0U);
		std::uint32_t stack = 0, stack_size = 0;
		stack_in_map(firmware_dir + name + ".map", &stack, &stack_size);
		if (b.family == family_name::stm32f1) {
			EXPECT_EQ(stack, 0x20000000U) << "the F1's stack not at the start of RAM";
			EXPECT_EQ(stack_size, 512U);
			EXPECT_EQ(sp, stack + stack_size);
		} else if (name == "ledlink-nucleo-f401re") {
			EXPECT_EQ(sp, 0x20000000U + 96U * 1024U)
			        << "initial stack at the end of the F401's RAM";
		} else {
			EXPECT_EQ(sp, 0x20000000U + 128U * 1024U) << "initial stack at the end of RAM";
		}
		const std::uint32_t flash_end = 0x08000000U + static_cast<std::uint32_t>(image.size());
		for (const size_t at : {size_t{4}, usart_entry}) {
			const std::uint32_t handler = word_at(image, at);
			EXPECT_EQ(handler & 1U, 1U) << "the handler's Thumb bit, at " << at;
			EXPECT_GE(handler & ~1U, 0x08000000U) << at;
			EXPECT_LT(handler & ~1U, flash_end) << "handler outside flash, at " << at;
		}
		const std::uint32_t fallback = word_at(image, 2 * 4); // NMI's
		EXPECT_NE(word_at(image, usart_entry), fallback) << "the USART's entry is the default";
		std::string not_default;
		for (size_t entry = 16; entry < entries; entry++)
			if (entry * 4 != usart_entry && word_at(image, entry * 4) != fallback)
				not_default += std::to_string(entry) + " ";
		EXPECT_EQ(not_default, "") << "entries that are not the default handler's";
		// The table ends where the part's does.
		std::string symbols;
		ASSERT_EQ(run_command("arm-none-eabi-nm -S '" + firmware_dir + name + ".elf'", &symbols), 0);
		std::smatch m;
		ASSERT_TRUE(
		        std::regex_search(symbols, m, std::regex("08000000 ([0-9a-f]{8}) [rR] \\S*vectors")))
		        << symbols;
		EXPECT_EQ(std::stoul(m[1], nullptr, 16), entries * 4) << "the table's length in bytes";

		const std::string elf = firmware_dir + name + ".elf";
		unsigned flash = 0, ram = 0;
		ASSERT_TRUE(elf_sizes(elf, &flash, &ram)) << elf;
		EXPECT_LT(flash, 2048U) << elf;
		EXPECT_LT(ram - stack_size, 1024U) << elf;
		EXPECT_GT(flash, 256U) << elf;
	}
}

// The RCC's clock enable registers of a family: AHB1ENR, AHB2ENR, AHB3ENR,
// APB1ENR and APB2ENR of the F4 (RM0090 7.3), AHBENR, APB2ENR and APB1ENR of
// the F1 (RM0008 7.3).
std::vector<std::uint32_t> clock_enable_registers(family_name family)
{
	if (family == family_name::stm32f1)
		return {0x40021014U, 0x40021018U, 0x4002101CU};
	return {0x40023830U, 0x40023834U, 0x40023838U, 0x40023840U, 0x40023844U};
}

// The stores to a clock enable register in an image's disassembly, each
// with the instruction after it ("dsb sy" when the barrier is there). The
// registers are followed through the loads from the literal pools, as the
// compiler addresses the RCC; anything else written to a register forgets it.
std::vector<std::string> clock_enables(const std::string &elf, family_name family)
{
	std::string listing;
	if (run_command("arm-none-eabi-objdump -d --no-show-raw-insn '" + elf + "'", &listing) != 0)
		return {"objdump failed: " + listing};
	const auto hex = [](const std::string &t) {
		return static_cast<std::uint32_t>(std::stoul(t, nullptr, 16));
	};
	std::map<std::uint32_t, std::uint32_t> literal; // address -> word
	const std::regex word(R"(^\s*([0-9a-f]+):\s+\.word\s+0x([0-9a-f]+))");
	std::istringstream lines(listing);
	for (std::string line; std::getline(lines, line);) {
		std::smatch m;
		if (std::regex_search(line, m, word))
			literal[hex(m[1])] = hex(m[2]);
	}
	const std::vector<std::uint32_t> enables = clock_enable_registers(family);
	const std::regex insn(R"(^\s*[0-9a-f]+:\s+([a-z.]+)\s*([^@;]*)(@ \(([0-9a-f]+))?)");
	const std::regex load(R"(^(r\d+|ip|lr), \[pc, #-?\d+\])");
	const std::regex store(R"(^(r\d+|ip|lr), \[(r\d+|ip|lr)(, #(\d+))?\]$)");
	std::map<std::string, std::uint32_t> known; // register -> value
	std::vector<std::string> found;
	bool after_enable = false;
	lines = std::istringstream(listing);
	for (std::string line; std::getline(lines, line);) {
		std::smatch m;
		if (line.find(">:") != std::string::npos)
			known.clear(); // a function's start
		if (!std::regex_search(line, m, insn) || m[1] == ".word")
			continue;
		const std::string op = m[1], args = std::regex_replace(m[2].str(), std::regex(R"(\s+$)"), "");
		if (after_enable) {
			found.back() += op;
			after_enable = false;
		}
		std::smatch a;
		if ((op == "ldr" || op == "ldr.w") && std::regex_search(args, a, load) && m[4].matched &&
		    literal.count(hex(m[4])) != 0) {
			known[a[1]] = literal[hex(m[4])];
			continue;
		}
		if ((op == "str" || op == "str.w") && std::regex_search(args, a, store)) {
			if (known.count(a[2]) != 0) {
				const std::uint32_t at =
				        known[a[2]] +
				        (a[4].matched ? static_cast<std::uint32_t>(std::stoul(a[4])) : 0U);
				if (std::find(enables.begin(), enables.end(), at) != enables.end()) {
					char text[32];
					snprintf(text, sizeof text, "0x%08x then ", at);
					found.emplace_back(text);
					after_enable = true;
				}
			}
			continue;
		}
		// Anything that may write a register forgets what it held.
		const std::string first = args.substr(0, args.find(','));
		known.erase(first);
		if (op.rfind("bl", 0) == 0 || op.rfind("ldm", 0) == 0 || op.rfind("pop", 0) == 0)
			known.clear();
	}
	return found;
}

// Every write to a clock enable register of the RCC is followed at once by
// a DSB, in every image: the errata's delay before the peripheral's
// registers are touched. The ports' clock and the USART's, at least.
TEST(firmware_image, every_clock_enable_is_followed_by_a_barrier)
{
	NEED_EMULATOR();
	ASSERT_TRUE(on_path("arm-none-eabi-objdump")) << "binutils-arm-none-eabi";
	for (const std::string &name : stm32_images()) {
		SCOPED_TRACE(name);
		const board_description *b = record_of_image(name);
		ASSERT_NE(b, nullptr);
		const std::vector<std::string> enables =
		        clock_enables(firmware_dir + name + ".elf", b->family);
		std::string all;
		for (const std::string &e : enables)
			all += e + "; ";
		EXPECT_GE(enables.size(), 2U) << all;
		for (const std::string &e : enables)
			EXPECT_EQ(e.substr(e.size() - 3), "dsb") << all;
	}
}

// The record of the line's errors, four words, where the README says a
// debugger finds it: the first address of RAM on the F4s, the first above
// the stack on the F1s.
TEST(firmware_image, line_errors_at_their_documented_place)
{
	NEED_EMULATOR();
	ASSERT_TRUE(on_path("arm-none-eabi-nm")) << "binutils-arm-none-eabi";
	for (const std::string &name : stm32_images()) {
		SCOPED_TRACE(name);
		const board_description *b = record_of_image(name);
		ASSERT_NE(b, nullptr);
		std::string out;
		ASSERT_EQ(run_command("arm-none-eabi-nm -S '" + firmware_dir + name + ".elf'", &out), 0)
		        << out;
		std::smatch m;
		ASSERT_TRUE(
		        std::regex_search(out, m, std::regex("([0-9a-f]{8}) ([0-9a-f]{8}) B line_errors")))
		        << out;
		EXPECT_EQ(m[1], b->family == family_name::stm32f1 ? "20000200" : "20000000");
		EXPECT_EQ(m[2], "00000010");
	}
}

// Every ATmega image: its vector table a jmp a vector (0x940C and the word
// address, ATmega328P datasheet 12.1), as many as the part has, reset's to
// reset_handler, Timer1's compare match A's to timer_handler, USART0's
// receive complete to usart_handler, every other to default_handler; the
// line's error counts at RAM's first address; and the sizes.
TEST(firmware_image, atmega_vector_tables_line_errors_and_sizes)
{
	NEED_EMULATOR();
	ASSERT_TRUE(on_path("avr-nm")) << "binutils-avr";
	for (const std::string &name : words_of(LEDLINK_BOARD_IMAGES)) {
		if (!is_avr_image(name))
			continue;
		SCOPED_TRACE(name);
		const board_description &b = *record_of_image(name);
		std::string out;
		ASSERT_EQ(run_command("avr-nm '" + image_path(name, ".elf") + "'", &out), 0) << out;
		const auto address_of = [&](const std::string &symbol) -> std::uint32_t {
			std::smatch m;
			if (!std::regex_search(out, m, std::regex("([0-9a-f]{8}) [TtDdBb] " + symbol + "\n")))
				return 0xFFFFFFFFU;
			return static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
		};
		const std::vector<char> image = file_bytes(image_path(name, ".bin"));
		ASSERT_GE(image.size(), 4U * b.interrupts);
		for (unsigned v = 0; v < b.interrupts; v++) {
			const auto byte = [&](unsigned i) {
				return static_cast<std::uint32_t>(image[4 * v + i] & 0xFF);
			};
			ASSERT_EQ(byte(0) | byte(1) << 8, 0x940CU) << "vector " << v << " is no jmp";
			const std::uint32_t target = 2U * (byte(2) | byte(3) << 8);
			const char *handler = v == 0             ? "reset_handler"
			                      : v == b.timer_irq ? "timer_handler"
			                      : v == b.usart_irq ? "usart_handler"
			                                         : "default_handler";
			EXPECT_EQ(target, address_of(handler))
			        << "vector " << v << " is not " << handler << "'s";
		}
		EXPECT_EQ(address_of("line_errors"), b.interrupts == 26 ? 0x800100U : 0x800200U);
		EXPECT_LT(image.size(), 2048U) << "the image grew past 2 KiB";
		// The sizes as the benchmark reads them from the ELF image, against
		// binutils' own: the flash .text and .data's copy (the raw image that
		// avrdude writes), the RAM .data and .bss in the data space.
		std::string sizes;
		ASSERT_EQ(run_command("avr-size '" + image_path(name, ".elf") + "'", &sizes), 0) << sizes;
		std::smatch m;
		ASSERT_TRUE(std::regex_search(sizes, m, std::regex("\\n\\s*(\\d+)\\s+(\\d+)\\s+(\\d+)\\s")))
		        << sizes;
		const auto number = [&](size_t i) { return static_cast<unsigned>(std::stoul(m[i])); };
		const unsigned text = number(1), data = number(2), bss = number(3);
		unsigned flash = 0, ram = 0;
		ASSERT_TRUE(elf_sizes(image_path(name, ".elf"), &flash, &ram));
		EXPECT_EQ(flash, text + data);
		EXPECT_EQ(flash, image.size());
		EXPECT_EQ(ram, data + bss);
		EXPECT_LE(ram, 1024U);
	}
}

// The real boards' images boot on the first emulated board of their family,
// on the serial port of their USART (QEMU's serial N is USART N+1 on both
// machines),
// and answer every byte value as the protocol says; their timing is not
// their boards' there, as the emulated clock is not theirs (the F103's 8 MHz
// SysTick counts the F100's 24 MHz: its periods come out a third as long),
// so only the answers are checked, and the LED's pin in the emulator's trace:
// dark from the start, lit after the last stop, 's', each write a set or a
// reset of the pin's BSRR bit as the record's polarity says (the Blue Pill's
// LED is lit low), and written dark before the pin drives; and the receive
// pin given its pull-up.
TEST(firmware_image, real_images_answer_every_byte_in_the_emulator)
{
	NEED_EMULATOR();
	const std::vector<std::string> records = words_of(LEDLINK_BOARD_RECORDS),
	                               images = words_of(LEDLINK_BOARD_IMAGES),
	                               real = words_of(LEDLINK_REAL_IMAGES);
	const std::vector<emulated_case> emulated = emulated_cases();
	for (size_t i = 0; i < images.size(); i++) {
		const std::string &name = images[i];
		// A real ATmega board sleeps while it waits, and QEMU 7.2's AVR sleep
		// never wakes: its image is the emulated one's but for that.
		if (std::find(real.begin(), real.end(), name) == real.end() || is_avr_image(name))
			continue;
		SCOPED_TRACE(name);
		const board_fact *fact = facts_of(records[i]);
		ASSERT_NE(fact, nullptr);
		const auto machine =
		        std::find_if(emulated.begin(), emulated.end(), [&](const emulated_case &e) {
			        return facts_of(e.record) != nullptr &&
			               facts_of(e.record)->family == fact->family;
		        });
		ASSERT_NE(machine, emulated.end()) << "no emulated board of its family to boot it on";
		const int serial = static_cast<int>(fact->usart) - 1;
		fifo_dir tmp; // a private folder, and the trace
		const std::string trace = tmp.path("trace.log");
		const std::string link = tmp.path("board");
		process emulator;
		emulator.env_set = {"TMPDIR=" + tmp.dir};
		ASSERT_TRUE(
		        emulator.start(LEDLINK_EMULATE_PATH,
		                       {"--image", image_path(name, ".bin"), "--machine", machine->machine,
		                        "--serial", std::to_string(serial), "--link", link, "--trace", trace},
		                       stdio_mode::null_in));
		ASSERT_TRUE(emulator.wait_out("emulated board on " + link, 10000))
		        << emulator.out << emulator.err;
		serial_line host;
		ASSERT_TRUE(host.open_line(link));
		ASSERT_TRUE(host.greet());
		std::string wrong;
		for (int b = 0; b < 256; b++) {
			const char expected = b == 'h'             ? 'h'
			                      : b == 'b'           ? 'b'
			                      : is_command_byte(b) ? 'a'
			                                           : 'f';
			host.send(static_cast<char>(b));
			const char got = host.reply_within(500);
			if (got != expected)
				wrong += std::to_string(b) + " answered " +
				         std::to_string(static_cast<unsigned char>(got)) + "; ";
		}
		EXPECT_EQ(wrong, "");
		kill(emulator.pid, SIGTERM);
		EXPECT_EQ(emulator.wait_exit(5000), 128 + SIGTERM) << emulator.err;
		const std::string writes = led_writes(name, trace);
		EXPECT_EQ(writes.substr(0, 1), "R") << writes;
		EXPECT_EQ(writes.substr(writes.empty() ? 0 : writes.size() - 1), "S") << writes;
		EXPECT_EQ(writes.find('?'), std::string::npos) << writes;
		EXPECT_TRUE(rx_pulled_up(*record_of_image(name), trace)) << "the receive pin floats";
		EXPECT_TRUE(led_dark_before_output(*record_of_image(name), trace)) << "the LED lit at start";
	}
}

} // namespace
