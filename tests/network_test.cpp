// A board served over the network: real ser2net on 127.0.0.1 (and ::1) in front of
// ledsim on a null-modem line of the test's own, and a scripted server for
// what ser2net would never do. The link's faults are the link's, never the
// board's.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "link.h"
#include "network.h"
#include "require.h"
#include "servers.h"
#include "telnet.h"
#include "wait.h"

namespace {

// ledctl's one line of keys, said at start on a serial line or a network link.
const std::string keys_hint = "ledctl: keys 1-5 blink, s e stop, h hello, b farewell, q quit\n";

#define NEED_SER2NET()                                                                                       \
	SKIP_OR_FAIL_WITHOUT(on_path("ser2net") ? "" : "no ser2net on PATH (Debian: ser2net)",               \
	                     "the tests through ser2net", "LEDLINK_REQUIRE_NETWORK")

std::string file_text(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

bool reports(const std::string &out, const std::string &name, const std::string &result)
{
	return std::regex_search(out, std::regex("\\n *[0-9]+  " + name + " +" + result + " "));
}

// text as a regular expression that matches it alone: a link may be "[::1]".
std::string literally(const std::string &text)
{
	return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// ledsim on one end of a null-modem line, ser2net serving the other end.
struct served_board {
	null_modem line;
	process sim;
	ser2net_server server;
	bool start(bool telnet, const std::string &host = "127.0.0.1")
	{
		if (!line.open_line())
			return false;
		line.set_raw(0);
		line.set_raw(1);
		const std::vector<served_line> lines{{line.name[1], telnet, 0, host}};
		return sim.start(LEDSIM_PATH, {line.name[0], line.name[0]}, stdio_mode::pipes) &&
		       server.start(lines);
	}
};

// How ser2net serves the board, and where.
struct served_kind {
	const char *name;
	bool telnet;
	const char *host;
};

void PrintTo(const served_kind &c, std::ostream *os)
{
	*os << c.name;
}

class through_ser2net : public ::testing::TestWithParam<served_kind> {
      protected:
	void SetUp() override
	{
		NEED_SER2NET();
		if (strchr(GetParam().host, ':') != nullptr) {
			const std::string why = ipv6_loopback_missing();
			if (!why.empty())
				GTEST_SKIP() << "the tests over IPv6 are skipped: " << why;
		}
	}
	// ser2net serving ledsim, and the link to it.
	std::string start(served_board *board)
	{
		if (!board->start(GetParam().telnet, GetParam().host))
			return "";
		return board->server.link(0, GetParam().telnet);
	}
};

TEST_P(through_ser2net, ledcheck_passes_ledsim)
{
	served_board board;
	const std::string link = start(&board);
	ASSERT_FALSE(link.empty());
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH, with_ledsim_slack({"--periods", "1,2", link, link}),
	                        stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(60000), 0) << check.out << check.err;
	EXPECT_EQ(count_of(check.out, " PASS "), 7) << check.out;
	EXPECT_TRUE(reports(check.out, "farewell", "SKIP")) << check.out;
}

// A second client is refused by ser2net ("Port already in use", after the
// negotiation on the telnet port): ledcheck says so, as the link's, with an
// error case in its report and status 2.
TEST_P(through_ser2net, a_port_in_use_is_the_links_fault)
{
	served_board board;
	const std::string link = start(&board);
	ASSERT_FALSE(link.empty());
	link_line holder_line{};
	ASSERT_EQ(choose_link(link.c_str(), link.c_str(), true, &holder_line), paths_error::none);
	const link_request request{&holder_line, link_role::host, 5, nullptr};
	link_ends holder{};
	int error = 0;
	ASSERT_EQ(open_link(&request, &holder, &error), link_failure::none);

	fifo_dir reports_dir;
	const std::string junit = reports_dir.path("junit.xml");
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH, {"--junit", junit, link, link}, stdio_mode::null_in));
	EXPECT_EQ(check.wait_exit(20000), 2) << check.out << check.err;
	EXPECT_NE(
	        check.err.find("ledcheck: " + link + " is in use: the server said \"Port already in use\"\n"),
	        std::string::npos)
	        << check.err;
	EXPECT_EQ(check.out.find("FAIL"), std::string::npos) << check.out;
	const std::string xml = file_text(junit);
	EXPECT_NE(xml.find("<error message=\"" + link + " is in use"), std::string::npos) << xml;
	EXPECT_NE(xml.find("failures=\"0\" errors=\"1\""), std::string::npos) << xml;
	close(holder.fd_in);
	close(holder.fd_out);
}

// ser2net ends during a session: the check it ended in is an error, the
// ones before keep their verdicts, none fails, status 2.
TEST_P(through_ser2net, a_server_that_goes_mid_session_ends_in_an_error)
{
	served_board board;
	const std::string link = start(&board);
	ASSERT_FALSE(link.empty());
	fifo_dir reports_dir;
	const std::string junit = reports_dir.path("junit.xml"), page = reports_dir.path("session.html");
	process check;
	ASSERT_TRUE(check.start(LEDCHECK_PATH, {"--junit", junit, "--html", page, link, link},
	                        stdio_mode::null_in));
	ASSERT_TRUE(check.wait_err("[2/7] no events while idle", 20000)) << check.err;
	board.server.stop();
	EXPECT_EQ(check.wait_exit(20000), 2) << check.out << check.err;
	// A server that ends with our bytes unread resets the connection; one
	// that has read them all closes it: each said as it came.
	const std::string ended = "the server (closed|reset) the connection";
	EXPECT_TRUE(std::regex_search(check.err, std::regex("ledcheck: " + literally(link) + ": " + ended +
	                                                    " during idle is quiet\n")))
	        << check.err;
	EXPECT_TRUE(reports(check.out, "replies", "PASS")) << check.out;
	EXPECT_TRUE(reports(check.out, "idle is quiet", "ERROR")) << check.out;
	EXPECT_EQ(check.out.find("FAIL"), std::string::npos) << check.out;
	const std::string xml = file_text(junit);
	EXPECT_NE(xml.find("failures=\"0\" errors=\"1\""), std::string::npos) << xml;
	EXPECT_TRUE(std::regex_search(
	        xml, std::regex("name=\"idle is quiet\" time=\"[0-9.]+\">\n *<error message=\"" +
	                        literally(link) + ": " + ended)))
	        << xml;
	EXPECT_EQ(xml.find("answered nothing"), std::string::npos) << "the board blamed: " << xml;
	// The page: ERROR with the link's fault, on the check and at the top.
	const std::string html = file_text(page);
	EXPECT_NE(html.find("<span id=\"verdict\" class=\"verdict ERROR\">ERROR</span>"), std::string::npos)
	        << html;
	EXPECT_TRUE(std::regex_search(
	        html, std::regex("<p id=\"reason\" class=\"reason\">" + literally(link) + ": " + ended)))
	        << html;
	EXPECT_TRUE(std::regex_search(
	        html, std::regex("idle is quiet</td><td><span class=\"verdict ERROR\">ERROR</span>"
	                         ".*<td class=\"measured\">" +
	                         literally(link) + ": " + ended)))
	        << html;
}

INSTANTIATE_TEST_SUITE_P(
        links, through_ser2net,
        ::testing::Values(served_kind{"tcp", false, "127.0.0.1"}, served_kind{"rfc2217", true, "127.0.0.1"},
                          served_kind{"tcp_ipv6", false, "::1"}, served_kind{"rfc2217_ipv6", true, "::1"}),
        [](const ::testing::TestParamInfo<served_kind> &param) { return std::string(param.param.name); });

// Every byte value crosses both ways through ser2net's telnet port: the
// client doubles and undoubles 0xFF, and the server's commands never reach
// the board's stream.
TEST(rfc2217, every_byte_value_crosses_ser2net_both_ways)
{
	NEED_SER2NET();
	null_modem line;
	ASSERT_TRUE(line.open_line());
	line.set_raw(0);
	line.set_raw(1);
	ser2net_server server;
	ASSERT_TRUE(server.start({{line.name[1], true, 0}}));
	const std::string link = server.link(0, true);
	link_line client{};
	ASSERT_EQ(choose_link(link.c_str(), link.c_str(), true, &client), paths_error::none);
	const link_request request{&client, link_role::host, 5, nullptr};
	link_ends ends{};
	int error = 0;
	ASSERT_EQ(open_link(&request, &ends, &error), link_failure::none);

	std::string all;
	for (int value = 0; value < 256; value++)
		all += static_cast<char>(value);
	for (char c : all)
		ASSERT_EQ(link_putc(&client, ends.fd_out, c), 1);
	const std::string at_board = read_fd_for(line.slave[0], 1000);
	EXPECT_EQ(at_board, all);
	ASSERT_EQ(write(line.slave[0], all.data(), all.size()), static_cast<ssize_t>(all.size()));
	std::string at_host;
	char c = 0;
	while (at_host.size() < all.size() && link_getc_timeout(&client, ends.fd_in, 1000, &c) == 1)
		at_host += c;
	EXPECT_EQ(at_host, all);
	close(ends.fd_in);
	close(ends.fd_out);
}

// The connection's options, read back: the probes themselves cannot be seen
// on loopback, where the kernel answers them, nor a peer that stops
// acknowledging.
TEST(network_link, carries_nodelay_and_a_keep_alive_of_about_ten_seconds)
{
	listener server;
	ASSERT_GE(server.fd, 0);
	network_address address{};
	ASSERT_EQ(parse_network_path(("tcp:127.0.0.1:" + std::to_string(server.port)).c_str(), &address),
	          address_error::none);
	connect_error failure = connect_error::none;
	int error = 0;
	const int fd = connect_network(&address, 1000, &failure, &error);
	ASSERT_GE(fd, 0) << error;
	auto option = [fd](int level, int name) {
		int value = -1;
		socklen_t size = sizeof value;
		getsockopt(fd, level, name, &value, &size);
		return value;
	};
	EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
	EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
	const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
	const int interval = option(IPPROTO_TCP, TCP_KEEPINTVL);
	const int count = option(IPPROTO_TCP, TCP_KEEPCNT);
	EXPECT_GT(idle, 0);
	EXPECT_GT(count, 0);
	EXPECT_LE(idle + interval * count, 10) << idle << " " << interval << " " << count;
#ifdef TCP_USER_TIMEOUT
	// For a peer that dies while our bytes wait for its acknowledgement.
	const int user_timeout_ms = option(IPPROTO_TCP, TCP_USER_TIMEOUT);
	EXPECT_GE(user_timeout_ms, 5000) << "in milliseconds";
	EXPECT_LE(user_timeout_ms, 10000);
#endif
	close(fd);
}

// A scripted telnet server that cuts its commands across writes, ends a
// write on an IAC, floods us with options and never reads our answers: the
// board's bytes come through whole, and nothing waits.
TEST(rfc2217, a_hostile_server_loses_no_board_byte)
{
	listener server;
	ASSERT_GE(server.fd, 0);
	const std::string link = "rfc2217://127.0.0.1:" + std::to_string(server.port);
	link_line client{};
	ASSERT_EQ(choose_link(link.c_str(), link.c_str(), true, &client), paths_error::none);
	// The client is past its settle once open_link returns, so that every
	// byte after it is the board's; the server holds the connection until
	// the client has read the last one.
	std::atomic<bool> opened{false}, read_all{false};
	const auto wait_for = [](const std::atomic<bool> &state) {
		for (const long until = now_ms() + 5000; !state && now_ms() < until;)
			sleep_ms(5);
	};
	std::thread script([&] {
		const int peer = server.accept_within(5000);
		if (peer < 0)
			return;
		wait_for(opened);
		auto say = [peer](const std::string &bytes) {
			(void)!write(peer, bytes.data(), bytes.size());
			sleep_ms(30);
		};
		say("\xff\xfb");  // WILL, cut before its option
		say("\x03h\xff"); // SGA; a byte; an IAC that ends the write
		say("\xff"        // the IAC's pair: 0xFF for the board
		    "a\xff\xfa\x2c\x65");
		say(std::string("\x00\x01\x02\xff\xf0", 5) + "f"); // the subnegotiation's end, then a byte
		std::string flood;
		for (int i = 0; i < 20000; i++)
			flood += std::string("\xff\xfd") + static_cast<char>(i % 256);
		say(flood + "x");
		wait_for(read_all);
		close(peer);
	});
	const link_request request{&client, link_role::host, 5, nullptr};
	link_ends ends{};
	int error = 0;
	const long start = now_ms();
	const link_failure opening = open_link(&request, &ends, &error);
	opened = true;
	if (opening != link_failure::none)
		script.join();
	ASSERT_EQ(opening, link_failure::none);
	std::string got;
	char c = 0;
	while (now_ms() - start < 4000 && got.find('x') == std::string::npos)
		if (link_getc_timeout(&client, ends.fd_in, 200, &c) == 1)
			got += c;
	read_all = true;
	script.join();
	EXPECT_EQ(got, "h\xff"
	               "afx");
	EXPECT_LT(now_ms() - start, 4000);
	close(ends.fd_in);
	close(ends.fd_out);
}

// What a scripted server does with each connection it takes.
enum class script : unsigned char {
	nobody,      // nobody listens on the port
	silent,      // takes the connection and says nothing
	nop_storm,   // telnet: IAC NOP without end
	option_loop, // telnet: WILL BINARY, WONT BINARY without end, and never reads
	fin,         // closes each connection at once
	reset,       // resets each connection at once
	in_use,      // says ser2net's "Port already in use", then closes
};

// What the fault shim does to the name lookup or the connect, and the
// setting of the shim's that does it, in the order of shim_fault.
enum class shim_fault : unsigned char { none, no_host, slow_lookup, lookup_for_now, connect_reset };
constexpr const char *shim_settings[] = {"", "LEDLINK_NO_HOST=1", "LEDLINK_LOOKUP_AGAIN_MS=6000",
                                         "LEDLINK_LOOKUP_AGAIN_MS=0", "LEDLINK_CONNECT_RESET=1"};
static_assert(std::size(shim_settings) == static_cast<size_t>(shim_fault::connect_reset) + 1);

// Plays what for every connection on server until stop.
void play(listener *server, script what, const std::atomic<bool> *stop)
{
	while (!*stop) {
		const int peer = server->accept_within(100);
		if (peer < 0)
			continue;
		if (what == script::reset) {
			const linger hard{1, 0};
			setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
		}
		if (what == script::in_use)
			(void)!send(peer, "Port already in use\r\n", 21, MSG_NOSIGNAL);
		if (what == script::nop_storm || what == script::option_loop) {
			const std::string unit = what == script::nop_storm
			                                 ? std::string("\xff\xf1")
			                                 : std::string("\xff\xfb\x00\xff\xfc\x00", 6);
			std::string burst;
			while (burst.size() < 4096)
				burst += unit;
			// As fast as the client takes it, until it goes.
			while (!*stop) {
				pollfd p{peer, POLLOUT, 0};
				if (poll(&p, 1, 100) > 0 &&
				    send(peer, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
				    errno != EAGAIN)
					break;
			}
		}
		while (what == script::silent && !*stop)
			sleep_ms(50);
		close(peer);
	}
}

// ledcheck on a link that never reaches a board: each fault named as the
// link's, with an error case in the report and status 2, within --wait and a
// second, without spinning.
struct link_fault {
	const char *name;
	const char *message; // after "ledcheck: ", LINK for the link
	script server;
	bool telnet;
	shim_fault shim = shim_fault::none;
};

void PrintTo(const link_fault &c, std::ostream *os)
{
	*os << c.name;
}

// The port the refusals below are tried on: it refuses a connection, and no
// server beside the test (one that binds as ser2net does, with
// SO_REUSEADDR) can take it while the test holds it.
TEST(refusing_port, refuses_and_no_other_server_takes_it)
{
	const refusing_port nobody;
	ASSERT_GT(nobody.port, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = htons(static_cast<uint16_t>(nobody.port));
	const auto *to = reinterpret_cast<const sockaddr *>(&address);
	const int client = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(client, 0);
	EXPECT_NE(connect(client, to, sizeof address), 0);
	EXPECT_EQ(errno, ECONNREFUSED);
	close(client);
	const int other = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(other, 0);
	const int on = 1;
	setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
	EXPECT_NE(bind(other, to, sizeof address), 0) << "another server took the port";
	close(other);
}

class unreachable_link : public ::testing::TestWithParam<link_fault> {};

TEST_P(unreachable_link, is_an_error_of_the_link_within_the_wait)
{
	const link_fault &c = GetParam();
	if (c.shim != shim_fault::none && LEDLINK_SANITIZED)
		GTEST_SKIP() << "the sanitizers' interceptors come before the shim";
	listener server;
	const refusing_port nobody;
	const int port = c.server == script::nobody ? nobody.port : server.port;
	std::atomic<bool> stop{false};
	std::thread playing;
	if (c.server != script::nobody)
		playing = std::thread(play, &server, c.server, &stop);
	const bool named = c.shim == shim_fault::no_host || c.shim == shim_fault::slow_lookup ||
	                   c.shim == shim_fault::lookup_for_now;
	const std::string host = named ? "board.lab.invalid:" : "127.0.0.1:";
	const std::string link = (c.telnet ? "rfc2217://" : "tcp:") + host + std::to_string(port);
	fifo_dir reports_dir;
	const std::string junit = reports_dir.path("junit.xml");
	process check;
	if (c.shim != shim_fault::none)
		check.env_set = {"LD_PRELOAD=" LEDLINK_FAULT_SHIM,
		                 shim_settings[static_cast<size_t>(c.shim)]};
	const long start = now_ms();
	ASSERT_TRUE(check.start(LEDCHECK_PATH, {"--wait", "2", "--junit", junit, link, link},
	                        stdio_mode::null_in));
	// Its processor time over most of the wait: a link that sends without
	// end must not keep it busy.
	while (check.running() && now_ms() - start < 1800)
		sleep_ms(20);
	const long cpu_ticks = check.running() ? check.cpu_ticks() : -1;
	EXPECT_EQ(check.wait_exit(10000), 2) << check.out << check.err;
	const long took = now_ms() - start;
	stop = true;
	if (playing.joinable())
		playing.join();
	std::string message = c.message;
	message.replace(message.find("LINK"), 4, link);
	// A wait past a second is said, once for the connecting and once for
	// the greeting at most; what is at once, is not.
	const std::regex word("ledcheck: (connecting to|waiting for the board on) " +
	                      std::regex_replace(link, std::regex("[.[\\]/:]"), "\\$&") +
	                      "\\.\\.\\. \\(Ctrl-C ends it\\)\n");
	const auto words = std::distance(std::sregex_iterator(check.err.begin(), check.err.end(), word),
	                                 std::sregex_iterator());
	const bool at_once = c.shim == shim_fault::no_host || c.server == script::in_use;
	EXPECT_EQ(words > 0, !at_once) << check.err;
	EXPECT_LE(words, 2) << check.err;
	EXPECT_EQ(std::regex_replace(check.err, word, ""), "ledcheck: " + message + "\n");
	EXPECT_EQ(check.out.find("FAIL"), std::string::npos) << check.out;
	EXPECT_LT(took, 4500) << "not within --wait and a second, with room for a loaded machine";
	EXPECT_LT(cpu_ticks, sysconf(_SC_CLK_TCK) * 9 / 10) << "busy for more than half the time";
	if (c.shim == shim_fault::no_host || c.server == script::in_use)
		EXPECT_LT(took, 1000) << "a name that does not resolve, and a refusal, are said at once";
	else
		EXPECT_GE(took, 1900) << "tried until --wait";
	const std::string xml = file_text(junit);
	std::string attribute = message;
	for (size_t at; (at = attribute.find('"')) != std::string::npos;)
		attribute.replace(at, 1, "&quot;");
	EXPECT_NE(xml.find("<error message=\"" + attribute + "\"/>"), std::string::npos) << xml;
}

INSTANTIATE_TEST_SUITE_P(
        link_faults, unreachable_link,
        ::testing::Values(
                link_fault{"refused", "cannot connect to LINK: Connection refused", script::nobody, false},
                link_fault{"silent", "no board answered on LINK within 2 s", script::silent, false},
                link_fault{"no_such_host", "LINK: no such host", script::nobody, false, shim_fault::no_host},
                link_fault{"slow_lookup", "cannot connect to LINK: the name lookup did not end in time",
                           script::nobody, false, shim_fault::slow_lookup},
                link_fault{"lookup_fails_for_now",
                           "cannot connect to LINK: Temporary failure in name resolution", script::nobody,
                           false, shim_fault::lookup_for_now},
                link_fault{"nop_storm", "the server at LINK kept negotiating and sent no data",
                           script::nop_storm, true},
                link_fault{"option_loop_never_read", "the server at LINK kept negotiating and sent no data",
                           script::option_loop, true},
                link_fault{"fin", "cannot connect to LINK: the server closed the connection", script::fin,
                           false},
                link_fault{"reset", "cannot connect to LINK: the server reset the connection", script::reset,
                           true},
                // The reset may come before the connect is seen through: it is said the same.
                link_fault{"reset_within_the_connect",
                           "cannot connect to LINK: the server reset the connection", script::nobody, true,
                           shim_fault::connect_reset},
                link_fault{"port_in_use", "LINK is in use: the server said \"Port already in use\"",
                           script::in_use, false}),
        [](const ::testing::TestParamInfo<link_fault> &param) { return std::string(param.param.name); });

// ledctl on a telnet server that only ever negotiates: it starts, sends
// the keys it can and ends on q within the Alarm's 5 s window, busy with
// nothing meanwhile.
class negotiating_server : public ::testing::TestWithParam<script> {};

TEST_P(negotiating_server, ledctl_ends_on_q)
{
	listener server;
	std::atomic<bool> stop{false};
	std::thread playing(play, &server, GetParam(), &stop);
	const std::string link = "rfc2217://127.0.0.1:" + std::to_string(server.port);
	process ctl;
	ASSERT_TRUE(ctl.start(LEDCTL_PATH, {link, link}, stdio_mode::pty));
	const bool shown = ctl.wait_out("T =  ??? ms", 5000);
	EXPECT_TRUE(shown) << ctl.out << ctl.err;
	ctl.type("h");
	sleep_ms(1000);
	const long cpu_ticks = ctl.cpu_ticks();
	ctl.type("q");
	const long start = now_ms();
	EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
	EXPECT_LT(now_ms() - start, 6500) << "q did not end it within the Alarm's window";
	EXPECT_LT(cpu_ticks, sysconf(_SC_CLK_TCK)) << "busy while the server negotiated";
	stop = true;
	playing.join();
}

INSTANTIATE_TEST_SUITE_P(telnet_scripts, negotiating_server,
                         ::testing::Values(script::nop_storm, script::option_loop),
                         [](const ::testing::TestParamInfo<script> &param) {
	                         return std::string(param.param == script::nop_storm
	                                                    ? "nop_storm"
	                                                    : "option_loop_never_read");
                         });

// ledctl waiting for a network link, by hand and in the board mode: the
// keys' hint and the word of the wait come on standard error, once, and q,
// typed while the terminal is raw already, ends it within a second.
struct refused_case {
	const char *name;
	bool board_mode;
};

void PrintTo(const refused_case &c, std::ostream *os)
{
	*os << c.name;
}

class refused_port : public ::testing::TestWithParam<refused_case> {};

TEST_P(refused_port, says_what_it_waits_for_and_ends_on_q)
{
	const refusing_port nobody;
	const std::string link = "tcp:127.0.0.1:" + std::to_string(nobody.port);
	process ctl;
	ctl.env_unset = {"TMUX"};
	if (GetParam().board_mode)
		ASSERT_TRUE(ctl.start(
		        "sh",
		        {LEDLINK_SOURCE_DIR "/tools/ledlink", "board", link, "--bin", LEDLINK_BUILD_DIR},
		        stdio_mode::pty));
	else
		ASSERT_TRUE(ctl.start(LEDCTL_PATH, {link, link}, stdio_mode::pty));
	const std::string said = keys_hint + "ledctl: connecting to " + link + "... (q quits)\n";
	ASSERT_TRUE(ctl.wait_err(said, 5000)) << ctl.err;
	ctl.pump(1500);
	EXPECT_EQ(ctl.err, said) << "said more than once";
	EXPECT_EQ(ctl.out, "") << "standard output keeps its lines";
	ctl.type("q");
	const long start = now_ms();
	EXPECT_EQ(ctl.wait_exit(5000), 0) << ctl.err;
	EXPECT_LT(now_ms() - start, 1000) << "q did not end the wait within a second";
	EXPECT_TRUE(same_termios(ctl.initial, ctl.settings()));
}

INSTANTIATE_TEST_SUITE_P(programs, refused_port,
                         ::testing::Values(refused_case{"ledctl", false}, refused_case{"board_mode", true}),
                         [](const auto &p) { return std::string(p.param.name); });

// --speed on rfc2217:// is the SET-BAUDRATE asked of the server, for
// ledctl and ledcheck alike; without it, 115200.
TEST(rfc2217, the_speed_asked_of_the_server_is_the_one_given)
{
	struct speed_case {
		const char *program;
		std::vector<std::string> speed;
		std::string baud; // the four bytes, big-endian
	};
	for (const speed_case &c :
	     {speed_case{LEDCTL_PATH, {"--speed", "9600"}, std::string("\x00\x00\x25\x80", 4)},
	      speed_case{LEDCHECK_PATH, {"--speed", "9600"}, std::string("\x00\x00\x25\x80", 4)},
	      speed_case{LEDCHECK_PATH, {}, std::string("\x00\x01\xc2\x00", 4)}}) {
		listener server;
		const std::string link = "rfc2217://127.0.0.1:" + std::to_string(server.port);
		std::vector<std::string> args = c.speed;
		args.insert(args.end(), {link, link});
		if (c.program == std::string(LEDCHECK_PATH))
			args.insert(args.begin(), {"--wait", "1"});
		process host;
		ASSERT_TRUE(host.start(c.program, args, stdio_mode::pty));
		const int peer = server.accept_within(5000);
		ASSERT_GE(peer, 0) << host.err;
		const unsigned char agree[] = {telnet_iac, telnet_do, option_com_port};
		ASSERT_EQ(write(peer, agree, sizeof agree), static_cast<ssize_t>(sizeof agree));
		const std::string sent = read_fd_for(peer, 500);
		const std::string asked =
		        std::string{static_cast<char>(telnet_iac), static_cast<char>(telnet_sb),
		                    static_cast<char>(option_com_port),
		                    static_cast<char>(com_port_set_baudrate)} +
		        c.baud;
		EXPECT_NE(sent.find(asked), std::string::npos) << c.program;
		close(peer);
		kill(host.pid, SIGTERM);
		host.wait_exit(5000);
	}
}

// A lookup that fails for now is tried again by ledctl, as a refused
// connection is; a name that does not exist ends it at once.
TEST(ledctl, tries_a_lookup_that_fails_for_now_again)
{
	if (LEDLINK_SANITIZED)
		GTEST_SKIP() << "the sanitizers' interceptors come before the shim";
	const std::string link = "tcp:board.lab.invalid:" + std::to_string(free_port());
	process again, missing;
	again.env_set = {"LD_PRELOAD=" LEDLINK_FAULT_SHIM, "LEDLINK_LOOKUP_AGAIN_MS=0"};
	missing.env_set = {"LD_PRELOAD=" LEDLINK_FAULT_SHIM, "LEDLINK_NO_HOST=1"};
	ASSERT_TRUE(again.start(LEDCTL_PATH, {link, link}, stdio_mode::pty));
	ASSERT_TRUE(missing.start(LEDCTL_PATH, {link, link}, stdio_mode::pty));
	EXPECT_EQ(missing.wait_exit(3000), 100) << missing.err;
	EXPECT_EQ(missing.err, "Cannot connect to " + link + "\nno such host\n");
	again.pump(1500);
	EXPECT_TRUE(again.running()) << "ended on a lookup that may work next time: " << again.err;
	EXPECT_EQ(again.err, keys_hint + "ledctl: connecting to " + link + "... (q quits)\n");
	kill(again.pid, SIGTERM);
	EXPECT_EQ(again.wait_exit(3000), 128 + SIGTERM) << again.err;
}

// ledctl's Keyboard thread: the one of its threads that waits in a poll of
// two descriptors, the keys and the line. 0 when none did within ms.
pid_t keyboard_thread(pid_t ctl, int ms)
{
	const long deadline = now_ms() + ms;
	do {
		for (pid_t tid : threads_of(ctl))
			if (waits_in_poll(ctl, tid, 2))
				return tid;
		sleep_ms(10);
	} while (now_ms() < deadline);
	return 0;
}

// ledctl rides through a restart of ser2net as through a replugged serial
// line: it says the board has gone, drops the keys typed meanwhile, and
// carries on when the server is back on its port.
TEST(ledctl, rides_through_a_restart_of_ser2net)
{
	NEED_SER2NET();
	null_modem line;
	ASSERT_TRUE(line.open_line());
	line.set_raw(0);
	line.set_raw(1);
	process sim;
	ASSERT_TRUE(sim.start(LEDSIM_PATH, {line.name[0], line.name[0]}, stdio_mode::pipes));
	const int port = free_port();
	auto server = std::make_unique<ser2net_server>();
	ASSERT_TRUE(server->start({{line.name[1], true, port}}));
	const std::string link = server->link(0, true);

	process ctl;
	ASSERT_TRUE(ctl.start(LEDCTL_PATH, {link, link}, stdio_mode::pty));
	ASSERT_TRUE(ctl.wait_out("T =  ??? ms", 5000)) << ctl.out << ctl.err;
	ctl.type("h");
	EXPECT_TRUE(ctl.wait_out("send: 'h' received: 'h'", 3000)) << ctl.out;

	server.reset();
	EXPECT_TRUE(
	        ctl.wait_err("Board gone from " + link + ": waiting for it to come back (q quits)\n", 5000))
	        << ctl.err;
	// The 3 is read and dropped before the server is back: the Keyboard
	// thread has read once more and waits in its poll again. With a key
	// still to send it would not wait there, as the line's placeholder
	// takes a write at once. (/proc tells a poll's descriptors, not a
	// select's: a build that waits with select gives the key a while.)
	if constexpr (wait_with_select) {
		ctl.type("3");
		sleep_ms(300);
	} else {
		const pid_t keyboard = keyboard_thread(ctl.pid, 5000);
		ASSERT_GT(keyboard, 0) << "no thread of ledctl waits for keys";
		const long reads = reads_of(ctl.pid, keyboard);
		ctl.type("3");
		const long deadline = now_ms() + 5000;
		bool read = false, dropped = false;
		do {
			sleep_ms(10);
			read = reads_of(ctl.pid, keyboard) > reads;
			dropped = read && waits_in_poll(ctl.pid, keyboard, 2);
		} while (!dropped && now_ms() < deadline);
		ASSERT_TRUE(read) << "the 3 was not read";
		ASSERT_TRUE(dropped) << "the 3 is still to be sent";
	}
	server = std::make_unique<ser2net_server>();
	ASSERT_TRUE(server->start({{line.name[1], true, port}}));
	EXPECT_TRUE(ctl.wait_err("Board back on " + link + "\n", 5000)) << ctl.err;
	ctl.out.clear();
	ctl.type("s");
	EXPECT_TRUE(ctl.wait_out("send: 's' received: 'a'", 3000)) << ctl.out;
	// The 3 typed while it was gone never went: the board did not blink.
	ctl.pump(700);
	EXPECT_EQ(ctl.out.find("received: 'x'"), std::string::npos) << ctl.out;
	EXPECT_EQ(ctl.out.find("received: 'o'"), std::string::npos) << ctl.out;
	ctl.type("q");
	EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
}

// The launcher's board mode on a network link: no device to look at and no
// stty, ledctl straight on the link.
TEST(ledlink_board, runs_ledctl_on_a_network_link)
{
	NEED_SER2NET();
	served_board board;
	ASSERT_TRUE(board.start(false));
	const std::string link = board.server.link(0, false);
	process ctl;
	ASSERT_TRUE(start_board_mode(&ctl, link, {}, 5000)) << ctl.out << ctl.err;
	ctl.type("h");
	EXPECT_TRUE(ctl.wait_out("send: 'h' received: 'h'", 3000)) << ctl.out;
	ctl.type("q");
	EXPECT_EQ(ctl.wait_exit(8000), 0) << ctl.err;
	EXPECT_EQ(ctl.err.find("stty"), std::string::npos) << ctl.err;
}

// The labgrid example as a lab runs it: labgrid's pytest plugin with the
// example's environment (its targets' ports those ser2net listens on here)
// and its test, which runs ledcheck on each NetworkSerialPort and judges its
// JUnit file, the targets side by side with pytest-xdist.
std::string labgrid_missing()
{
	std::string out;
	if (!on_path("pytest-3"))
		return "no pytest-3 (Debian: python3-pytest)";
	if (run_command("/usr/bin/python3 -c 'import labgrid.pytestplugin'", &out) != 0)
		return "no labgrid for /usr/bin/python3 (Debian: python3-labgrid)";
	if (run_command("/usr/bin/python3 -c 'import xdist'", &out) != 0)
		return "no pytest-xdist for /usr/bin/python3 (Debian: python3-pytest-xdist)";
	return "";
}

TEST(labgrid, the_example_passes_its_boards_behind_ser2net_side_by_side)
{
	NEED_SER2NET();
	SKIP_OR_FAIL_WITHOUT(labgrid_missing(), "the labgrid example's tests", "LEDLINK_REQUIRE_NETWORK");
	// The example's targets, each a board served as its protocol says.
	std::vector<std::string> lines;
	std::vector<bool> telnet;
	{
		std::ifstream in(LEDLINK_SOURCE_DIR "/examples/labgrid/env.yaml");
		for (std::string line; std::getline(in, line);) {
			lines.push_back(line);
			if (std::regex_search(line, std::regex("^ *protocol: ")))
				telnet.push_back(line.find("rfc2217") != std::string::npos);
		}
	}
	ASSERT_GE(telnet.size(), 2U) << "the example has fewer than two targets";
	std::vector<std::unique_ptr<served_board>> boards;
	for (const bool t : telnet) {
		boards.push_back(std::make_unique<served_board>());
		ASSERT_TRUE(boards.back()->start(t));
	}
	fifo_dir folder;
	const std::string env = folder.path("env.yaml");
	{
		std::ofstream out(env);
		size_t target = 0;
		for (const std::string &line : lines)
			if (std::regex_search(line, std::regex("^ *port: [0-9]+$")) && target < boards.size())
				out << std::regex_replace(
				               line, std::regex("[0-9]+$"),
				               std::to_string(boards[target++]->server.ports.at(0)))
				    << "\n";
			else
				out << line << "\n";
	}
	process pytest;
	pytest.env_set = {"LEDCHECK=" LEDCHECK_PATH, "LEDCHECK_ARGS=--periods 1 --tolerance 25",
	                  "PYTHONDONTWRITEBYTECODE=1"};
	const std::string workers = std::to_string(boards.size());
	ASSERT_TRUE(
	        pytest.start("pytest-3",
	                     {"-p", "no:cacheprovider", "-n", workers, "-rA", "--lg-env", env, "--basetemp",
	                      folder.path("pytest"), LEDLINK_SOURCE_DIR "/examples/labgrid/test_ledcheck.py"},
	                     stdio_mode::null_in));
	EXPECT_EQ(pytest.wait_exit(110000), 0) << pytest.out << pytest.err;
	EXPECT_NE(pytest.out.find(workers + " passed"), std::string::npos) << pytest.out;
	// As many workers as targets, each given every case to collect.
	EXPECT_NE(pytest.out.find("gw" + std::to_string(boards.size() - 1) + " [" + workers + "]"),
	          std::string::npos)
	        << pytest.out;
	// Each target a case of its own, passed (its path as pytest's root makes it).
	for (size_t i = 0; i < boards.size(); i++)
		EXPECT_TRUE(std::regex_search(
		        pytest.out,
		        std::regex(R"(\nPASSED \S*test_ledcheck\.py::test_board_passes_ledcheck\[board)" +
		                   std::to_string(i + 1) + R"(\]\n)")))
		        << pytest.out;
}

} // namespace
