// ledbench: measures the real ledctl and ledsim and prints a Markdown table.
// Every figure is a median or a percentile over many samples; where a figure
// has a limit that depends on the machine, the limit is measured in the same
// run, side by side.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "clock.h"
#include "harness.h"
#include "ledcheck.h"
#include "link.h"
#include "servers.h"
#include "protocol.h"

namespace {

struct row {
	std::string figure, measured, goal;
	bool met;
};

std::vector<row> rows;

void add_row(const std::string &figure, const std::string &measured, const std::string &goal, bool met)
{
	rows.push_back({figure, measured, goal, met});
	const std::string aim = goal.empty() ? "" : " (goal " + goal + ")";
	printf("  %-58s %s%s%s\n", figure.c_str(), measured.c_str(), aim.c_str(), met ? "" : "  NOT MET");
	fflush(stdout);
}

// The formats are the literals of this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string fmt(const char *format, double a, double b = 0)
{
	char buf[128];
	// One-value formats leave b unread, which printf allows.
	// cppcheck-suppress wrongPrintfScanfArgNum
	snprintf(buf, sizeof buf, format, a, b);
	return buf;
}
#pragma GCC diagnostic pop

double now_us()
{
	return static_cast<double>(monotonic_us());
}

double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return NAN;
	std::sort(v.begin(), v.end());
	const size_t i =
	        std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
	return v[i];
}

double mean(const std::vector<double> &v)
{
	return v.empty() ? NAN : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// CPU time of all threads of pid so far, in ns (from schedstat).
double cpu_ns(pid_t pid)
{
	double total = 0;
	const std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(dir.c_str());
	// NOLINTNEXTLINE(concurrency-mt-unsafe): only the main thread reads /proc
	while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
		if (e->d_name[0] == '.')
			continue;
		std::ifstream f(dir + "/" + e->d_name + "/schedstat");
		double ns = 0;
		if (f >> ns)
			total += ns;
	}
	if (d != nullptr)
		closedir(d);
	return total;
}

// Reads the fd until the text in the new data contains needle; returns the
// time it took in µs, or -1 after ms.
double wait_for_text(int fd, const std::string &needle, int ms)
{
	const double start = now_us();
	std::string seen;
	while (now_us() - start < ms * 1000.0) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, 5) <= 0)
			continue;
		char buf[1024];
		const ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			continue;
		seen.append(buf, static_cast<size_t>(n));
		if (seen.find(needle) != std::string::npos)
			return now_us() - start;
	}
	return -1;
}

// Simulator reply latency: command written to reply read.
void bench_reply_latency(int samples)
{
	fifo_dir pipes;
	process sim;
	peer host;
	if (!sim.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::pipes) ||
	    !host.connect_host(pipes, 3000))
		return add_row("simulator reply latency", "could not start ledsim", "", false);
	std::mt19937 random(7);
	std::vector<double> ms;
	for (int i = 0; i < samples; i++) {
		usleep(static_cast<useconds_t>(random() % 10000)); // any phase of the 10 ms cycle
		host.got.clear();
		const double start = now_us();
		host.send("h");
		if (!host.read_until(1, 1000))
			break;
		ms.push_back((now_us() - start) / 1000.0);
	}
	host.send("b");
	sim.wait_exit(2000);
	const double p50 = percentile(ms, 50), p99 = percentile(ms, 99);
	add_row("simulator reply latency, p50 / p99 (" + std::to_string(ms.size()) + " commands)",
	        fmt("%.2f ms / %.2f ms", p50, p99), "≤ 6 ms / ≤ 11 ms", p50 <= 6 && p99 <= 11);
}

// ledctl on a pty with a scripted board on its pipes; false when it did not come up.
bool start_ctl_with_board(const fifo_dir &pipes, process *ctl, peer *board)
{
	return ctl->start(LEDCTL_PATH, {pipes.reply, pipes.command}, stdio_mode::pty) &&
	       board->connect_board(pipes, 3000) && ctl->wait_out("T =  ??? ms", 3000);
}

// ledctl: a reply written into the reply pipe to the status line on the pty.
void bench_screen_latency(int samples)
{
	fifo_dir pipes;
	process ctl;
	peer board;
	if (!start_ctl_with_board(pipes, &ctl, &board))
		return add_row("ledctl reply to screen", "could not start ledctl", "", false);
	std::vector<double> ms;
	for (int i = 0; i < samples; i++) {
		usleep(3000);
		const char reply = i % 2 == 0 ? 'h' : 'f';
		board.send(std::string(1, reply));
		const double us =
		        wait_for_text(ctl.master_fd, std::string("received: '") + reply + "'", 1000);
		if (us < 0)
			break;
		ms.push_back(us / 1000.0);
	}
	ctl.type("q");
	ctl.wait_exit(8000);
	const double p50 = percentile(ms, 50), p99 = percentile(ms, 99);
	add_row("ledctl reply to screen, p50 / p99 (" + std::to_string(ms.size()) + " replies)",
	        fmt("%.3f ms / %.3f ms", p50, p99), "≤ 1 ms / ≤ 3 ms", p50 <= 1 && p99 <= 3);
}

// ledctl fed a megabyte of foreign bytes, as from a board on the wrong baud
// rate: every byte is read and dropped, with at most a warning a second.
void bench_foreign_flood()
{
	fifo_dir pipes;
	process ctl;
	peer board;
	if (!start_ctl_with_board(pipes, &ctl, &board))
		return add_row("ledctl under a flood of foreign bytes", "could not start ledctl", "", false);
	const std::string flood(1000000, 'z');
	const double cpu_before = cpu_ns(ctl.pid), start = now_us();
	std::atomic<bool> stop{false};
	std::thread writer([&] {
		if (board.send_all(flood, &stop))
			board.send("h");
	});
	const bool drained = ctl.wait_out("received: 'h'", 60000);
	const double wall_s = (now_us() - start) / 1e6, cpu_ms = (cpu_ns(ctl.pid) - cpu_before) / 1e6;
	stop = true;
	writer.join();
	const int warnings = count_of(ctl.err, "Warn: discar some characters\n");
	ctl.type("q");
	ctl.wait_exit(8000);
	add_row("ledctl under 1 MB of foreign bytes: CPU, wall time, warnings",
	        drained ? fmt("%.0f ms CPU, %.2f s", cpu_ms, wall_s) + ", " + std::to_string(warnings) +
	                          " warnings"
	                : std::string("not drained in 60 s"),
	        "a report; warnings ≤ 1 a second", drained && warnings <= static_cast<int>(wall_s) + 1);
}

// ledcheck's page of a board that floods events (its logs full), and how
// long headless Chromium takes to screenshot it, browser start included, on
// two CPUs, beside a tiny page screenshot the same way.
void bench_page()
{
	const std::string label = "ledcheck's page of an event flood";
	if (!on_path("chromium"))
		return add_row(label, "skipped: no chromium", "", true);
	fifo_dir pipes;
	const std::string page = pipes.path("flood.html"), tiny = pipes.path("tiny.html");
	process check;
	if (!check.start(LEDCHECK_PATH, {"--periods", "1", "--html", page, pipes.reply, pipes.command},
	                 stdio_mode::null_in))
		return add_row(label, "could not start ledcheck", "", false);
	peer board;
	if (!board.connect_board(pipes, 10000))
		return add_row(label, "ledcheck did not open its link", "", false);
	// Answers every command ('h' to 'h', 'a' to the rest) and sends events
	// as fast as the pipe takes them.
	std::string events;
	for (int i = 0; i < 20; i++)
		events += i % 2 == 0 ? "o" : "x";
	while (check.running()) {
		std::string replies;
		for (const char c : board.read_for(5))
			replies += c == 'h' ? 'h' : 'a';
		board.send(replies + events);
		check.pump(0);
	}
	board.close_in();
	board.close_out();
	const size_t bytes = file_bytes(page).size();
	add_row(label + ": size", fmt("%.0f KiB", static_cast<double>(bytes) / 1024), "< 1 MiB",
	        bytes > 0 && bytes < (1U << 20));
	std::ofstream(tiny) << "<!DOCTYPE html><html><body><p>tiny</p></body></html>\n";
	const auto screenshot_s = [&](const std::string &html) {
		std::vector<double> seconds;
		for (int i = 0; i < 5; i++) {
			std::string out;
			const double start = now_us();
			std::string command =
			        "taskset -c 0,1 sh " LEDLINK_SOURCE_DIR
			        "/tools/headless-chromium --window-size=1240,2200 --screenshot='";
			command += html;
			command += ".png' 'file://";
			command += html;
			command += "'";
			const int status = run_command(command, &out);
			if (status != 0)
				return -1.0;
			seconds.push_back((now_us() - start) / 1e6);
		}
		return percentile(seconds, 50);
	};
	const double flood_s = screenshot_s(page), tiny_s = screenshot_s(tiny);
	add_row(label + ": Chromium screenshot, median of 5 on 2 CPUs (a tiny page beside it)",
	        flood_s < 0 ? std::string("chromium failed") : fmt("%.2f s (%.2f s)", flood_s, tiny_s),
	        "< 2 s", flood_s >= 0 && flood_s < 2);
}

// The fastest blink command and its period, which the event figures time.
constexpr char fastest = blink_command(0);
constexpr int fastest_ms = blink_periods[0];
// The simulator's cycle, which it sleeps in steps of.
constexpr int sim_cycle_ms = 10;

// Intervals between LED events at the fastest period of one simulator binary, in ms.
std::vector<double> event_intervals(const char *program, int seconds)
{
	fifo_dir pipes;
	process sim;
	peer host;
	std::vector<double> intervals;
	if (!sim.start(program, {pipes.command, pipes.reply}, stdio_mode::pipes) ||
	    !host.connect_host(pipes, 3000))
		return intervals;
	host.send(std::string(1, fastest));
	double last = -1;
	const double end = now_us() + seconds * 1e6;
	while (now_us() < end) {
		pollfd p{host.in_fd, POLLIN, 0};
		if (poll(&p, 1, 100) <= 0)
			continue;
		char c = 0;
		if (read(host.in_fd, &c, 1) != 1)
			continue;
		const double t = now_us();
		if (c != 'o' && c != 'x')
			continue;
		if (last >= 0)
			intervals.push_back((t - last) / 1000.0);
		last = t;
	}
	host.send("b");
	sim.wait_exit(2000);
	return intervals;
}

// Bare 10 ms sleeps, as many as one simulator period at the fastest, with this thread's timer slack.
std::vector<double> period_of_sleeps(bool least_slack, int seconds)
{
	if (least_slack)
		prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
	std::vector<double> ms;
	const double end = now_us() + seconds * 1e6;
	while (now_us() < end) {
		const double start = now_us();
		for (int i = 0; i < fastest_ms / sim_cycle_ms; i++)
			usleep(sim_cycle_ms * 1000);
		ms.push_back((now_us() - start) / 1000.0);
	}
	return ms;
}

void bench_event_period(int seconds)
{
	std::vector<double> tight, loose, sleeps_tight, sleeps_loose;
	std::thread a([&] { tight = event_intervals(LEDSIM_PATH, seconds); });
	std::thread b([&] { loose = event_intervals(LEDSIM_DEFAULTSLACK_PATH, seconds); });
	std::thread c([&] { sleeps_tight = period_of_sleeps(true, seconds); });
	std::thread d([&] { sleeps_loose = period_of_sleeps(false, seconds); });
	a.join();
	b.join();
	c.join();
	d.join();
	const double t = mean(tight), l = mean(loose), st = mean(sleeps_tight), sl = mean(sleeps_loose);
	const std::string at = std::string("at '") + fastest + "'";
	const std::string sleeps = fmt("  as a ratio to %.0f bare 10 ms sleeps, same slack",
	                               static_cast<double>(fastest_ms) / sim_cycle_ms);
	const std::string nominal = fmt("  as a ratio to the nominal %.0f ms", fastest_ms);
	add_row("mean time between events " + at + ", least timer slack (" + std::to_string(tight.size()) +
	                " events)",
	        fmt("%.3f ms", t), "", true);
	add_row(sleeps, fmt("%.4f (sleeps %.3f ms)", t / st, st), "≤ 1.01", t / st <= 1.01);
	add_row(nominal, fmt("%.4f", t / fastest_ms), "≤ 1.02 on an idle machine", t / fastest_ms <= 1.02);
	add_row("mean time between events " + at + ", default timer slack", fmt("%.3f ms", l), "", true);
	add_row(sleeps, fmt("%.4f (sleeps %.3f ms)", l / sl, sl), "≤ 1.01", l / sl <= 1.01);
	add_row(nominal, fmt("%.4f", l / fastest_ms), "≤ 1.02 on an idle machine", l / fastest_ms <= 1.02);
}

struct pair_run {
	fifo_dir pipes;
	process ctl, sim;
	bool start()
	{
		return sim.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::pipes) &&
		       ctl.start(LEDCTL_PATH, {pipes.reply, pipes.command}, stdio_mode::pty) &&
		       ctl.wait_out("T =  ??? ms", 3000);
	}
};

// T on the status line for each blink command, one pair each side by side; then the
// CPU of the programs, their peak memory, and the time from 'q' to exit.
void bench_pairs(int windows)
{
	std::vector<pair_run> pairs(blink_period_count);
	for (size_t i = 0; i < pairs.size(); i++)
		if (!pairs[i].start())
			return add_row("pairs", "could not start ledctl and ledsim", "", false);
	// An idle ledctl beside them, its board connected and silent; and one
	// whose simulator has said farewell.
	fifo_dir idle_pipes, gone_pipes;
	process idle, gone, gone_sim;
	peer idle_board;
	idle.start(LEDCTL_PATH, {idle_pipes.reply, idle_pipes.command}, stdio_mode::pty);
	idle_board.connect_board(idle_pipes, 3000);
	gone_sim.start(LEDSIM_PATH, {gone_pipes.command, gone_pipes.reply}, stdio_mode::pipes);
	gone.start(LEDCTL_PATH, {gone_pipes.reply, gone_pipes.command}, stdio_mode::pty);
	gone.wait_out("T =  ??? ms", 3000);
	gone.type("b");
	gone_sim.wait_exit(2000);

	for (size_t i = 0; i < pairs.size(); i++)
		pairs[i].ctl.type(std::string(1, blink_command(static_cast<int>(i))));
	// The first window began before the command: it is left out.
	for (pair_run &p : pairs)
		p.ctl.transcript.clear();
	const double cpu_start = now_us();
	const double sim_cpu = cpu_ns(pairs[0].sim.pid), idle_cpu = cpu_ns(idle.pid),
	             gone_cpu = cpu_ns(gone.pid);
	const double end = now_us() + (windows * 5.0 + 5.5) * 1e6;
	while (now_us() < end) {
		for (pair_run &p : pairs)
			p.ctl.pump(20);
		idle.pump(5);
		gone.pump(5);
	}
	const double wall = (now_us() - cpu_start) * 1000.0;
	const double sim_pct = (cpu_ns(pairs[0].sim.pid) - sim_cpu) / wall * 100;
	const double idle_pct = (cpu_ns(idle.pid) - idle_cpu) / wall * 100;
	const double gone_pct = (cpu_ns(gone.pid) - gone_cpu) / wall * 100;

	const int *nominal = blink_periods;
	const std::regex field("T = +([0-9?]+) ms, ticker = +([0-9]+)");
	for (size_t i = 0; i < pairs.size(); i++) {
		// One value per window: the T that each tick shows, as the count falls back.
		std::vector<double> shown;
		const std::string &text = pairs[i].ctl.transcript;
		int last_ticker = 0;
		for (auto it = std::sregex_iterator(text.begin(), text.end(), field);
		     it != std::sregex_iterator(); ++it) {
			const int ticker = std::stoi((*it)[2]);
			if (ticker < last_ticker && (*it)[1] != "???")
				shown.push_back(std::stod((*it)[1]));
			last_ticker = ticker;
		}
		// The first tick after the command closes a window that began before it.
		if (!shown.empty())
			shown.erase(shown.begin());
		const double median = percentile(shown, 50);
		const double off = (median / nominal[i] - 1) * 100;
		std::string values;
		for (double v : shown)
			values += (values.empty() ? "" : " ") + std::to_string(static_cast<int>(v));
		const std::string figure = std::string("T on the status line at '") +
		                           blink_command(static_cast<int>(i)) + "' (" +
		                           std::to_string(nominal[i]) + " ms)";
		if (5000 / (2 * nominal[i]) < 5) {
			// A 5 s window holds fewer than five switch-ons: T = 5000 / (2 × count)
			// can only be one of a few values, so each window must show one of
			// the two next to the period.
			const int few = 5000 / (2 * nominal[i]) > 0 ? 5000 / (2 * nominal[i]) : 1;
			const int low = 5000 / (2 * (few + 1)), high = 5000 / (2 * few);
			const bool each = std::all_of(shown.begin(), shown.end(), [&](double v) {
				return static_cast<int>(v) == low || static_cast<int>(v) == high;
			});
			add_row(figure, fmt("%.0f ms", median) + " [" + values + "]",
			        std::to_string(high) + " or " + std::to_string(low) + " (" +
			                std::to_string(few) + " or " + std::to_string(few + 1) +
			                " switch-ons a window)",
			        !shown.empty() && each);
			continue;
		}
		add_row(figure, fmt("%.0f ms, %+.1f%%", median, off) + " [" + values + "]", "within 5%",
		        std::fabs(off) <= 5);
	}
	add_row(fmt("CPU of ledsim blinking at %.0f ms", fastest_ms), fmt("%.3f%%", sim_pct), "≤ 1%",
	        sim_pct <= 1);
	add_row("CPU of ledctl idle", fmt("%.3f%%", idle_pct), "≤ 0.2%", idle_pct <= 0.2);
	add_row("CPU of ledctl with its simulator gone", fmt("%.3f%%", gone_pct), "≤ 0.2%", gone_pct <= 0.2);

	long ctl_rss = 0, sim_rss = 0;
	for (const pair_run &p : pairs) {
		ctl_rss = std::max(ctl_rss, status_kib("VmHWM", p.ctl.pid));
		sim_rss = std::max(sim_rss, status_kib("VmHWM", p.sim.pid));
	}
	add_row("peak resident memory of ledctl", fmt("%.0f KiB", static_cast<double>(ctl_rss)), "≤ 4 MiB",
	        ctl_rss <= 4096);
	add_row("peak resident memory of ledsim", fmt("%.0f KiB", static_cast<double>(sim_rss)), "≤ 4 MiB",
	        sim_rss <= 4096);

	// 'q' to exit, for every ledctl here: each ends within its Alarm's sleep.
	std::vector<process *> all = {&idle, &gone};
	std::transform(pairs.begin(), pairs.end(), std::back_inserter(all),
	               [](pair_run &p) { return &p.ctl; });
	std::vector<std::thread> waiters;
	std::vector<double> times(all.size());
	for (size_t i = 0; i < all.size(); i++)
		waiters.emplace_back([&, i] {
			const double start = now_us();
			all[i]->type("q");
			all[i]->wait_exit(10000);
			times[i] = (now_us() - start) / 1e6;
		});
	for (std::thread &w : waiters)
		w.join();
	for (pair_run &p : pairs)
		p.sim.kill_now();
	const double worst = *std::max_element(times.begin(), times.end());
	add_row("time from 'q' to exit, median / worst of " + std::to_string(times.size()),
	        fmt("%.2f s / %.2f s", percentile(times, 50), worst), "≤ 5.2 s", worst <= 5.2);
}

const std::string firmware_dir = std::string(LEDLINK_SOURCE_DIR) + "/build-fw/";

// An emulated board of the list: the figures' label, its name (that of its
// QEMU machine, as ledlink emulate --board takes it), the machine, its
// image and its echo image, the same loop answering with every
// byte as it came (fw/CMakeLists.txt).
struct emulated_target {
	std::string label, name, machine, image, echo;
};

// QEMU with an image for the emulated board; its pseudo-terminal's path, or
// "". *named_us, when given, is when QEMU named it.
std::string start_emulator(process *qemu, const emulated_target &board, const std::string &image,
                           double *named_us = nullptr)
{
	if (!qemu->start("qemu-system-arm",
	                 {"-M", board.machine, "-display", "none", "-monitor", "none", "-serial", "pty",
	                  "-kernel", image},
	                 stdio_mode::null_in) ||
	    !qemu->wait_out("(label serial0)", 5000))
		return "";
	if (named_us != nullptr)
		*named_us = now_us();
	std::smatch m;
	std::regex_search(qemu->out, m, std::regex("redirected to (/dev/[^ ]+) \\(label serial0\\)"));
	return m.empty() ? "" : m[1].str();
}

// Mean time between the LED events read from fd over seconds, in ms.
double mean_event_gap(int fd, int seconds)
{
	std::vector<double> times;
	const double end = now_us() + seconds * 1e6;
	while (now_us() < end) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, 100) <= 0)
			continue;
		char c = 0;
		if (read(fd, &c, 1) == 1 && (c == 'o' || c == 'x'))
			times.push_back(now_us());
	}
	return times.size() < 2
	               ? NAN
	               : (times.back() - times.front()) / 1000.0 / static_cast<double>(times.size() - 1);
}

// The same at a command, from a board on a serial line, stopped after.
double serial_event_gap(serial_line *line, char command, int seconds)
{
	line->send(command);
	line->reply_within(500);
	const double gap = mean_event_gap(line->fd, seconds);
	line->send('e');
	line->reply_within(500);
	return gap;
}

// The same from ledsim on its FIFOs, for the side-by-side rows.
double sim_event_gap(char command, int seconds)
{
	fifo_dir pipes;
	process sim;
	peer host;
	if (!sim.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::pipes) ||
	    !host.connect_host(pipes, 3000))
		return NAN;
	host.send(std::string(1, command));
	const double gap = mean_event_gap(host.in_fd, seconds);
	host.send("b");
	sim.wait_exit(2000);
	return gap;
}

// Reply latency of the firmware, of the echo image (the floor that the
// emulator and the relay allow) and of ledsim, one sample of each in turn,
// each after a random wait (any phase of a 10 ms tick or cycle). The firmware
// and the echo are served by supervisors; direct is the firmware on QEMU's
// own pty.
void bench_latency_side_by_side(const std::string &label, serial_line *firmware, serial_line *direct,
                                serial_line *echo, int samples)
{
	process sim;
	fifo_dir pipes;
	peer host;
	if (!sim.start(LEDSIM_PATH, {pipes.command, pipes.reply}, stdio_mode::pipes) ||
	    !host.connect_host(pipes, 3000))
		return add_row("ledsim reply latency", "could not start ledsim", "", false);

	std::mt19937 random(11);
	std::vector<double> fw_ms, direct_ms, echo_ms, sim_ms;
	const auto line_sample = [&](serial_line *line, std::vector<double> *ms) {
		usleep(static_cast<useconds_t>(random() % 10000));
		const double start = now_us();
		line->send('h');
		if (line->reply_within(1000) == 'h')
			ms->push_back((now_us() - start) / 1000.0);
	};
	for (int i = 0; i < samples; i++) {
		line_sample(firmware, &fw_ms);
		line_sample(direct, &direct_ms);
		line_sample(echo, &echo_ms);
		usleep(static_cast<useconds_t>(random() % 10000));
		host.got.clear();
		const double start = now_us();
		host.send("h");
		if (host.read_until(1, 1000))
			sim_ms.push_back((now_us() - start) / 1000.0);
	}
	host.send("b");
	sim.wait_exit(2000);

	const double p50 = percentile(fw_ms, 50), p99 = percentile(fw_ms, 99);
	const double floor50 = percentile(echo_ms, 50), floor99 = percentile(echo_ms, 99);
	const std::string n = " (" + std::to_string(samples) + " commands each, in turn)";
	add_row(label + " reply latency, p50 / p99" + n, fmt("%.3f ms / %.3f ms", p50, p99),
	        "≤ 1.2 / 1.5 × the echo floor", p50 <= 1.2 * floor50 && p99 <= 1.5 * floor99);
	const double direct50 = percentile(direct_ms, 50);
	add_row("  the same firmware on QEMU's own pty, p50, and the link's ratio to it",
	        fmt("%.3f ms, %.2f", direct50, p50 / direct50), "≤ 1.1 (the relay's hop: about 0.1 ms)",
	        p50 <= 1.1 * direct50);
	add_row("  echo image on a link of its own beside it (the floor), p50 / p99",
	        fmt("%.3f ms / %.3f ms", floor50, floor99), "", true);
	add_row("  ratio to the floor, p50 / p99", fmt("%.2f / %.2f", p50 / floor50, p99 / floor99),
	        "≤ 1.2 / ≤ 1.5", p50 <= 1.2 * floor50 && p99 <= 1.5 * floor99);
	add_row("  ledsim beside it, p50 / p99 (its 10 ms cycle)",
	        fmt("%.2f ms / %.2f ms", percentile(sim_ms, 50), percentile(sim_ms, 99)), "≤ 6 ms / ≤ 11 ms",
	        percentile(sim_ms, 50) <= 6 && percentile(sim_ms, 99) <= 11);
}

// 4 KiB written at once; the seconds until every reply has come, or -1 when
// they were not the expected ones. 'h' and 'z' never make an LED event, so
// an echo's replies are the bytes themselves.
double burst_seconds(serial_line *line, bool echo)
{
	std::string burst, expected;
	for (size_t i = 0; i < 4096; i++) {
		const char c = std::array<char, 3>{'h', fastest, 'z'}[i % 3];
		burst += c;
		expected += echo || c == 'h' ? c : c == fastest ? 'a' : 'f';
	}
	line->read_for(100);
	line->got.clear();
	const double start = now_us();
	const bool written =
	        write(line->fd, burst.data(), burst.size()) == static_cast<ssize_t>(burst.size());
	while (written && without_events(line->got).size() < burst.size() && now_us() - start < 10e6)
		line->read_for(20);
	const double s = (now_us() - start) / 1e6;
	return without_events(line->got) == expected ? s : -1;
}

// The burst to the firmware blinking at the fastest period, and to the echo image beside
// it: QEMU hands a byte over per turn of its main loop, so the echo's time is
// the floor, and it moves with the machine.
void bench_burst(const std::string &label, serial_line *line, serial_line *echo)
{
	line->send(fastest);
	line->reply_within(500);
	const double s = burst_seconds(line, false);
	line->send('e');
	line->reply_within(500);
	line->read_for(100);
	const double floor = burst_seconds(echo, true);
	add_row(label + ": 4 KiB burst while blinking, all answered in",
	        s >= 0 ? fmt("%.3f s", s) : "not all right", "< 1 s, all right", s >= 0 && s < 1);
	add_row("  the echo image beside it (the floor, not blinking), and the ratio to it",
	        floor > 0 ? fmt("%.3f s, %.2f", floor, s / floor) : "not all right", "", floor > 0);
}

// The QEMU that a supervisor started, for its CPU.
pid_t child_of(pid_t supervisor)
{
	std::ifstream children("/proc/" + std::to_string(supervisor) + "/task/" + std::to_string(supervisor) +
	                       "/children");
	int child = -1;
	children >> child;
	return static_cast<pid_t>(child);
}

// The firmware on an emulated board, beside ledsim in the same run.
void bench_emulated_board(const emulated_target &board, int samples, int seconds)
{
	const std::string &label = board.label;
	struct stat st {};
	if (!on_path("qemu-system-arm"))
		return add_row(label, "skipped: no qemu-system-arm", "", true);
	if (stat(board.image.c_str(), &st) != 0)
		return add_row(label, "skipped: no firmware (make firmware)", "", true);

	// From the user's command to the first answer: ledlink emulate, then a
	// host that opens the link as soon as the line naming it comes, and
	// sends 'h' every 5 ms until it is answered. The harness's share is from
	// the line to that host's first write. Beside it, the reference: QEMU on
	// its own pty, opened as soon as QEMU names it.
	const std::string launcher = std::string(LEDLINK_SOURCE_DIR) + "/tools/ledlink";
	const auto start_supervisor = [&](process *p, const fifo_dir &dir, const std::string &image,
	                                  const std::string &link) {
		p->env_set = {"TMPDIR=" + dir.dir};
		return p->start(LEDLINK_BUILD_DIR "/bin/ledlink-emulate",
		                {"--image", image, "--machine", board.machine, "--link", link},
		                stdio_mode::null_in) &&
		       p->wait_out("emulated board on " + link, 10000);
	};
	const auto first_answer = [](serial_line *line, double start, std::vector<double> *ms) {
		for (int i = 0; i < 400; i++) {
			line->send('h');
			if (line->reply_within(5) == 'h') {
				ms->push_back((now_us() - start) / 1000.0);
				return;
			}
		}
	};
	std::vector<double> first_ms, share_ms, direct_ms;
	for (int run = 0; run < 5; run++) {
		fifo_dir dir;
		const std::string link = dir.path("board");
		process emulator;
		emulator.env_set = {"TMPDIR=" + dir.dir};
		const double start = now_us();
		if (!emulator.start("sh",
		                    {launcher, "emulate", "--board", board.name, "--link", link, "--bin",
		                     LEDLINK_BUILD_DIR},
		                    stdio_mode::null_in) ||
		    !emulator.wait_out("emulated board on " + link, 10000))
			return add_row(label, "ledlink emulate did not come up: " + emulator.err, "", false);
		const double named = now_us();
		serial_line line;
		if (!line.open_line(link))
			return add_row(label, "could not open the link", "", false);
		share_ms.push_back((now_us() - named) / 1000.0);
		first_answer(&line, start, &first_ms);
		kill(emulator.pid, SIGTERM);
		emulator.wait_exit(3000);

		process qemu;
		const double direct_start = now_us();
		const std::string pty = start_emulator(&qemu, board, board.image);
		serial_line direct;
		if (pty.empty() || !direct.open_line(pty))
			return add_row(label, "could not start qemu-system-arm", "", false);
		first_answer(&direct, direct_start, &direct_ms);
		kill(qemu.pid, SIGTERM);
		qemu.wait_exit(3000);
	}
	add_row(label + ": ledlink emulate to first answer, median / worst of " +
	                std::to_string(first_ms.size()),
	        fmt("%.0f ms / %.0f ms", percentile(first_ms, 50), percentile(first_ms, 100)), "≤ 500 ms",
	        first_ms.size() == 5 && percentile(first_ms, 100) <= 500);
	add_row("  the harness's share: the line naming the link to the first write, median",
	        fmt("%.2f ms", percentile(share_ms, 50)), "", true);
	add_row("  QEMU on its own pty beside it, launch to first answer, median",
	        fmt("%.0f ms", percentile(direct_ms, 50)), "(reference)", true);

	// Later hosts: 20 of them at random moments on one emulator, each from
	// its open to the answer to its first 'h'; then the supervisor idle for
	// 10 s, its voluntary context switches counted.
	fifo_dir dir;
	const std::string link = dir.path("board"), echo_link = dir.path("echo");
	process emulator;
	if (!start_supervisor(&emulator, dir, board.image, link))
		return add_row(label, "ledlink-emulate did not come up: " + emulator.err, "", false);
	std::mt19937 random(7);
	std::vector<double> later_ms;
	for (int host = 0; host < 20; host++) {
		usleep(static_cast<useconds_t>(random() % 200000));
		const double opened = now_us();
		serial_line line;
		if (!line.open_line(link))
			break;
		line.send('h');
		if (line.reply_within(2000) == 'h')
			later_ms.push_back((now_us() - opened) / 1000.0);
	}
	add_row("  each later host, open to first answer, median / slowest of 20",
	        fmt("%.2f ms / %.2f ms", percentile(later_ms, 50), percentile(later_ms, 100)),
	        "slowest ≤ 10 ms", later_ms.size() == 20 && percentile(later_ms, 100) <= 10);
	const auto switches = [&] {
		std::ifstream status("/proc/" + std::to_string(emulator.pid) + "/status");
		std::string text;
		while (std::getline(status, text))
			if (text.rfind("voluntary_ctxt_switches:", 0) == 0)
				return std::stol(text.substr(text.find(':') + 1));
		return -1L;
	};
	const long before = switches();
	sleep_ms(10000);
	const long idle = switches() - before;
	add_row("  the supervisor idle for 10 s, voluntary context switches",
	        fmt("%.0f", static_cast<double>(idle)), "≤ 2", before >= 0 && idle <= 2);

	process direct_qemu, echo_emulator;
	serial_line line, direct, echo;
	if (!line.open_line(link) || !line.greet())
		return add_row(label, "the firmware did not answer on its link", "", false);
	const std::string direct_pty = start_emulator(&direct_qemu, board, board.image);
	if (direct_pty.empty() || !direct.open_line(direct_pty) || !direct.greet())
		return add_row(label, "the firmware did not answer on QEMU's pty", "", false);
	// The echo image behind a supervisor of its own, so that the floor has
	// the same road as the firmware's replies.
	if (!start_supervisor(&echo_emulator, dir, board.echo, echo_link) || !echo.open_line(echo_link) ||
	    !echo.greet())
		return add_row(label, "the echo image did not answer (make bench builds it)", "", false);
	const pid_t qemu = child_of(emulator.pid), echo_qemu = child_of(echo_emulator.pid);

	bench_latency_side_by_side(label, &line, &direct, &echo, samples);
	bench_burst(label, &line, &echo);

	// The fastest period and the third, as ledcheck's change does.
	for (const int i : {0, 2}) {
		const char command = blink_command(i);
		const double nominal = blink_periods[i];
		double sim_gap = NAN;
		std::thread side([&] { sim_gap = sim_event_gap(command, seconds); });
		const double cpu_before = cpu_ns(qemu), echo_before = cpu_ns(echo_qemu);
		const double wall_before = now_us();
		const double gap = serial_event_gap(&line, command, seconds);
		const double wall_ns = (now_us() - wall_before) * 1000.0;
		const double cpu_pct = (cpu_ns(qemu) - cpu_before) / wall_ns * 100.0;
		const double echo_pct = (cpu_ns(echo_qemu) - echo_before) / wall_ns * 100.0;
		side.join();
		const std::string at = std::string(" at '") + command + "'";
		std::string figure = label;
		figure += ": mean event gap" + at + ", ratio to nominal";
		add_row(figure, fmt("%.4f (%.3f ms)", gap / nominal, gap), "within 0.2 %",
		        std::fabs(gap / nominal - 1) <= 0.002);
		add_row("  ledsim beside it" + at + ", ratio to nominal",
		        fmt("%.4f (%.3f ms)", sim_gap / nominal, sim_gap), "(drifts by design)", true);
		if (command == fastest) {
			// The echo image never blinks, so its tick never runs: it sleeps
			// as the firmware does when idle (the idle rows below).
			add_row(fmt("CPU of the emulator blinking at %.0f ms, and of the echo image "
			            "beside it (sleeping: it never blinks)",
			            nominal),
			        fmt("%.2f%% / %.2f%%", cpu_pct, echo_pct), "≤ 3% / ≤ 0.1%",
			        cpu_pct <= 3.0 && echo_pct <= 0.1);
		}
	}
	for (process *p : {&emulator, &direct_qemu, &echo_emulator}) {
		kill(p->pid, SIGTERM);
		p->wait_exit(3000);
	}
}

// The emulated board behind ser2net, as a lab serves it: the reply latency
// over raw TCP and over RFC 2217 beside the board's own pty in the same run
// (blocks in turn, since one host holds the line at a time), and the time of
// four boards checked at once against one alone.
void bench_network(const emulated_target &board, int samples)
{
	const std::string label = board.label + " behind ser2net";
	struct stat st {};
	if (!on_path("ser2net") || !on_path("qemu-system-arm") || stat(board.image.c_str(), &st) != 0)
		return add_row(label, "skipped: no ser2net, qemu-system-arm or firmware", "", true);
	fifo_dir dir;
	std::array<process, 4> emulators;
	std::array<std::string, 4> links;
	for (size_t i = 0; i < emulators.size(); i++) {
		links[i] = dir.path(("board" + std::to_string(i)).c_str());
		emulators[i].env_set = {"TMPDIR=" + dir.dir};
		if (!emulators[i].start(
		            LEDLINK_BUILD_DIR "/bin/ledlink-emulate",
		            {"--image", board.image, "--machine", board.machine, "--link", links[i]},
		            stdio_mode::null_in) ||
		    !emulators[i].wait_out("emulated board on " + links[i], 10000))
			return add_row(label, "ledlink-emulate did not come up", "", false);
	}
	ser2net_server server;
	if (!server.start({{links[0], false, 0},
	                   {links[0], true, 0},
	                   {links[1], false, 0},
	                   {links[2], true, 0},
	                   {links[3], true, 0}}))
		return add_row(label, "ser2net did not come up", "", false);

	// One 'h' at a time, its answer timed; pty, raw TCP and RFC 2217 in turn.
	std::array<std::vector<double>, 3> ms;
	for (int block = 0; block < 4; block++) {
		{
			serial_line line;
			if (!line.open_line(links[0]) || !line.greet())
				return add_row(label, "the firmware did not answer on its pty", "", false);
			for (int i = 0; i < samples / 4; i++) {
				const double start = now_us();
				line.send('h');
				if (line.reply_within(200) == 'h')
					ms[0].push_back((now_us() - start) / 1000.0);
			}
		}
		for (int kind = 1; kind <= 2; kind++) {
			const std::string path = server.link(kind - 1, kind == 2);
			link_line client{};
			choose_link(path.c_str(), path.c_str(), true, &client);
			const link_request request{&client, link_role::host, 5, nullptr};
			link_ends ends{};
			int error = 0;
			if (open_link(&request, &ends, &error) != link_failure::none)
				return add_row(label, "could not connect to " + path, "", false);
			char c = 0;
			for (int i = 0; i < 20; i++) // the greeting: the first byte after an open may be late
				if (link_putc(&client, ends.fd_out, 'h') == 1 &&
				    link_getc_timeout(&client, ends.fd_in, 300, &c) == 1)
					break;
			while (link_getc_timeout(&client, ends.fd_in, 300, &c) == 1) {
			}
			for (int i = 0; i < samples / 4; i++) {
				const double start = now_us();
				link_putc(&client, ends.fd_out, 'h');
				if (link_getc_timeout(&client, ends.fd_in, 200, &c) == 1 && c == 'h')
					ms[static_cast<size_t>(kind)].push_back((now_us() - start) / 1000.0);
			}
			close(ends.fd_in);
			close(ends.fd_out);
			sleep_ms(100); // ser2net lets go of the line
		}
	}
	const double pty50 = percentile(ms[0], 50);
	add_row(label + ": the board's own pty, reply p50 / p99 (" + std::to_string(ms[0].size()) + ")",
	        fmt("%.3f ms / %.3f ms", pty50, percentile(ms[0], 99)), "(reference)", true);
	for (size_t kind = 1; kind <= 2; kind++) {
		const double p50 = percentile(ms[kind], 50);
		add_row(std::string("  over ") + (kind == 1 ? "raw TCP" : "RFC 2217") +
		                ", reply p50 / p99 (" + std::to_string(ms[kind].size()) + ")",
		        fmt("%.3f ms / %.3f ms", p50, percentile(ms[kind], 99)),
		        "p50 within 0.5 ms of the pty's",
		        ms[kind].size() * 4 >= static_cast<size_t>(samples) * 3 && p50 - pty50 <= 0.5);
	}

	// ledcheck on one board, then on all four at once (two raw, two RFC 2217).
	const auto check_boards = [&](const std::vector<std::string> &paths) {
		std::vector<std::unique_ptr<process>> checks;
		const double start = now_us();
		for (size_t i = 0; i < paths.size(); i++) {
			checks.push_back(std::make_unique<process>());
			checks.back()->start(
			        LEDLINK_BUILD_DIR "/bin/ledcheck",
			        {"--periods", "1", "--name", "board" + std::to_string(i), paths[i], paths[i]},
			        stdio_mode::null_in);
		}
		bool passed = true;
		for (auto &check : checks)
			passed = check->wait_exit(120000) == 0 && passed;
		return passed ? (now_us() - start) / 1e6 : -1.0;
	};
	const double one = check_boards({server.link(0, false)});
	const double four = check_boards(
	        {server.link(0, false), server.link(2, false), server.link(3, true), server.link(4, true)});
	add_row(label + ": ledcheck --periods 1 on one board, on four at once",
	        fmt("%.1f s / %.1f s", one, four), "four within 1.2 × one, all passed",
	        one > 0 && four > 0 && four <= 1.2 * one);
	server.stop();
	for (process &p : emulators) {
		kill(p.pid, SIGTERM);
		p.wait_exit(3000);
	}
}

// What an idle emulated board costs the host: ledlink-emulate and its QEMU
// with the firmware greeted once and then left alone, their CPU over seconds,
// and the same for the echo image, which sleeps the same way. The firmware
// stops its tick while it does not blink, so its core sleeps in wfi until a
// byte comes (it took 1.3 % of a core when SysTick woke it every 10 ms).
void bench_idle_cpu(const emulated_target &board, int seconds)
{
	const std::string label = "CPU of " + board.label + " idle, ledlink-emulate and QEMU";
	struct stat st {};
	if (!on_path("qemu-system-arm") || stat(board.image.c_str(), &st) != 0)
		return add_row(label, "skipped: no qemu-system-arm or firmware", "", true);
	fifo_dir dir;
	process supervisors[2];
	const std::string images[2] = {board.image, board.echo},
	                  links[2] = {dir.path("board"), dir.path("echo")};
	for (int i = 0; i < 2; i++) {
		supervisors[i].env_set = {"TMPDIR=" + dir.dir};
		serial_line line;
		if (!supervisors[i].start(
		            LEDLINK_BUILD_DIR "/bin/ledlink-emulate",
		            {"--image", images[i], "--machine", board.machine, "--link", links[i]},
		            stdio_mode::null_in) ||
		    !supervisors[i].wait_out("emulated board on " + links[i], 10000) ||
		    !line.open_line(links[i]) || !line.greet())
			return add_row(label,
			               i == 0 ? "the firmware did not answer"
			                      : "the echo image did not answer",
			               "", false);
	}
	sleep_ms(500);
	const auto board_cpu = [&](int i) {
		return cpu_ns(supervisors[i].pid) + cpu_ns(child_of(supervisors[i].pid));
	};
	const double before[2] = {board_cpu(0), board_cpu(1)};
	const double wall_before = now_us();
	sleep_ms(seconds * 1000);
	const double wall_ns = (now_us() - wall_before) * 1000.0;
	const double pct = (board_cpu(0) - before[0]) / wall_ns * 100.0,
	             echo_pct = (board_cpu(1) - before[1]) / wall_ns * 100.0;
	add_row(label + fmt(" over %.0f s, and of the echo image beside it", seconds),
	        fmt("%.3f%% / %.3f%%", pct, echo_pct), "≤ 0.1% of a core (1.3% with a 10 ms tick)",
	        pct <= 0.1 && echo_pct <= 0.1);
	for (process &p : supervisors) {
		kill(p.pid, SIGTERM);
		p.wait_exit(3000);
	}
}

// The memory available for new processes, in KiB, from /proc/meminfo.
long mem_available_kib()
{
	std::ifstream in("/proc/meminfo");
	for (std::string key; in >> key;) {
		long kib = 0;
		in >> kib;
		if (key == "MemAvailable:")
			return kib;
		in.ignore(64, '\n');
	}
	return 0;
}

// N emulated boards behind one ser2net, checked by one ledlab run with
// --periods 1, for N = 1, 16, 64 and 256, or as many as half the memory
// available holds at the emulators' size measured with one: every verdict,
// the time against one board's, ledcheck's CPU and memory a board, ser2net's
// CPU, the index's size and the time Chromium takes to screenshot it.
void bench_lab(const emulated_target &board)
{
	const std::string label = "ledlab: N " + board.label + "s behind one ser2net, --periods 1";
	struct stat st {};
	if (!on_path("ser2net") || !on_path("qemu-system-arm") || stat(board.image.c_str(), &st) != 0)
		return add_row(label, "skipped: no ser2net, qemu-system-arm or firmware", "", true);
	double one_s = 0;
	long emulator_kib = 0;
	for (const int wanted : {1, 16, 64, 256}) {
		int n = wanted;
		if (emulator_kib > 0) {
			const long available = mem_available_kib();
			const long fits = available / 2 / emulator_kib;
			if (fits < n) {
				add_row(label + fmt(", N = %.0f", n),
				        fmt("not run: %.0f MiB available, ",
				            static_cast<double>(available) / 1024.0) +
				                fmt("%.0f MiB a board",
				                    static_cast<double>(emulator_kib) / 1024.0),
				        "", true);
				continue;
			}
		}
		fifo_dir dir;
		std::vector<std::unique_ptr<process>> emulators;
		std::vector<served_line> lines;
		bool up = true;
		for (int i = 0; i < n && up; i++) {
			const std::string link = dir.path(("board" + std::to_string(i)).c_str());
			emulators.push_back(std::make_unique<process>());
			emulators.back()->env_set = {"TMPDIR=" + dir.dir};
			up = emulators.back()->start(
			        LEDLINK_BUILD_DIR "/bin/ledlink-emulate",
			        {"--image", board.image, "--machine", board.machine, "--link", link},
			        stdio_mode::null_in);
			lines.push_back({link, false, 0});
		}
		for (int i = 0; i < n && up; i++)
			up = emulators[static_cast<size_t>(i)]->wait_out(
			        "emulated board on " + lines[static_cast<size_t>(i)].device, 60000);
		ser2net_server server;
		if (!up || !server.start(lines)) {
			add_row(label + fmt(", N = %.0f", n),
			        up ? "ser2net did not come up" : "ledlink-emulate did not come up", "",
			        false);
			break;
		}
		if (n == 1) {
			// What a board takes of the memory: its proportional share (QEMU's
			// pages are mostly shared between emulators), else its resident size.
			const auto pss = [](pid_t pid) {
				std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
				long kib = -1;
				for (std::string key; kib < 0 && in >> key;)
					if (key == "Pss:")
						in >> kib;
				return kib >= 0 ? kib : status_kib("VmRSS", pid);
			};
			const pid_t qemu = child_of(emulators[0]->pid);
			emulator_kib = pss(emulators[0]->pid) + (qemu > 0 ? pss(qemu) : 0);
		}
		{
			std::ofstream lab(dir.path("lab.txt")), one(dir.path("one.txt"));
			for (int i = 0; i < n; i++)
				lab << "board" << i << " " << server.link(i, false) << " fw=emulated\n";
			one << "board0 " << server.link(0, false) << " fw=emulated\n";
		}
		// One board alone on the same server, just before, as the ratio's base:
		// the machine is shared, so the base is timed beside what it is set against.
		if (n > 1) {
			process alone;
			const double at = now_us();
			if (alone.start(LEDLINK_BUILD_DIR "/bin/ledlab",
			                {"--periods", "1", "--out", dir.path("one"), dir.path("one.txt")},
			                stdio_mode::null_in) &&
			    alone.wait_exit(120000) == 0)
				one_s = (now_us() - at) / 1e6;
		}
		const auto busy_jiffies = [](double *all) {
			std::ifstream in("/proc/stat");
			std::string cpu;
			double v[8] = {};
			in >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7];
			*all = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
			return *all - v[3] - v[4];
		};
		double all_before = 0, all_after = 0;
		const double busy_before = busy_jiffies(&all_before);
		// GNU time's figures for ledlab and every ledcheck it waited for: the
		// largest resident size among them, and their CPU time.
		const bool timed = access("/usr/bin/time", X_OK) == 0;
		std::vector<std::string> args = {"--periods", "1", "--out", dir.path("out"),
		                                 dir.path("lab.txt")};
		const std::string ledlab = LEDLINK_BUILD_DIR "/bin/ledlab";
		if (timed)
			args.insert(args.begin(), {"-f", "%M %U %S", "-o", dir.path("usage"), ledlab});
		const double server_ns = cpu_ns(server.program.pid);
		process lab;
		const double start = now_us();
		const bool started = lab.start(timed ? "/usr/bin/time" : LEDLINK_BUILD_DIR "/bin/ledlab",
		                               args, stdio_mode::null_in);
		const int status = started ? lab.wait_exit(600000) : -1;
		const double seconds = (now_us() - start) / 1e6;
		const double server_pct = (cpu_ns(server.program.pid) - server_ns) / 1e9 / seconds * 100;
		const double busy = busy_jiffies(&all_after) - busy_before;
		const long cores = sysconf(_SC_NPROCESSORS_ONLN);
		const double busy_cores =
		        busy / std::max(all_after - all_before, 1.0) * static_cast<double>(cores);
		const int passed = count_of(lab.out, ": PASS ");
		if (n == 1)
			one_s = seconds;
		double largest_kib = -1, user_s = 0, system_s = 0;
		std::ifstream(dir.path("usage")) >> largest_kib >> user_s >> system_s;
		const double cpu_s = user_s + system_s;
		struct stat index {};
		const bool indexed = stat(dir.path("out/index.html").c_str(), &index) == 0;
		double shot_s = -1;
		if (indexed && on_path("chromium")) {
			std::string ignored;
			const double shot = now_us();
			run_command(std::string(LEDLINK_SOURCE_DIR) +
			                    "/tools/headless-chromium --window-size=1240,1400 "
			                    "--screenshot='" +
			                    dir.path("index.png") + "' 'file://" +
			                    dir.path("out/index.html") + "'",
			            &ignored);
			shot_s = (now_us() - shot) / 1e6;
		}
		const bool right = status == 0 && passed == n;
		const double ratio = one_s > 0 ? seconds / one_s : 0;
		add_row(label + fmt(", N = %.0f: verdicts, time (to one board's beside it), machine's busy "
		                    "cores",
		                    n),
		        fmt("%.0f of %.0f PASS", passed, n) + fmt(", %.1f s (%.2fx", seconds, ratio) +
		                fmt(" of %.1f s), ", one_s) +
		                fmt("%.1f of %.0f cores busy", busy_cores, static_cast<double>(cores)),
		        n == 256 ? "all PASS, within 1.5x" : "all PASS", right && (n < 256 || ratio <= 1.5));
		add_row(fmt("  N = %.0f: CPU a board (ledlab and ledcheck), largest of them, ser2net's CPU",
		            n),
		        (largest_kib < 0 ? std::string("no /usr/bin/time (Debian: time)")
		                         : fmt("%.3f s, %.1f MiB", cpu_s / n, largest_kib / 1024)) +
		                fmt(", %.0f%% of a core", server_pct),
		        "", true);
		add_row(fmt("  N = %.0f: index.html size, Chromium screenshot", n),
		        indexed ? fmt("%.0f KiB, ", static_cast<double>(index.st_size) / 1024) +
		                          (shot_s >= 0 ? fmt("%.1f s", shot_s) : std::string("no chromium"))
		                : std::string("no index"),
		        "", indexed);
		server.stop();
		for (auto &p : emulators)
			kill(p->pid, SIGTERM);
		for (auto &p : emulators)
			p->wait_exit(5000);
	}
}

// ledcheck's whole run on the emulated board against the protocol's floor:
// the sum of the session's timed phases (timed_phases_ms) and its round trips
// (the 256 commands of the replies check and the ten of the rest, at the
// board's median round trip, measured just before). Default and --periods 1.
void bench_ledcheck_time(const emulated_target &board)
{
	const std::string label = "ledcheck on " + board.label;
	struct stat st {};
	if (!on_path("qemu-system-arm") || stat(board.image.c_str(), &st) != 0)
		return add_row(label + ": run time", "skipped: no qemu-system-arm or firmware", "", true);
	fifo_dir dir;
	const std::string link = dir.path("board");
	process emulator;
	emulator.env_set = {"TMPDIR=" + dir.dir};
	if (!emulator.start(LEDLINK_BUILD_DIR "/bin/ledlink-emulate",
	                    {"--image", board.image, "--machine", board.machine, "--link", link},
	                    stdio_mode::null_in) ||
	    !emulator.wait_out("emulated board on " + link, 10000))
		return add_row(label + ": run time", "ledlink-emulate did not come up", "", false);
	std::vector<double> trips;
	{
		serial_line line;
		if (!line.open_line(link) || !line.greet())
			return add_row(label + ": run time", "the firmware did not answer", "", false);
		for (int i = 0; i < 100; i++) {
			const double start = now_us();
			line.send('h');
			if (line.reply_within(500) == 'h')
				trips.push_back((now_us() - start) / 1000.0);
		}
	}
	const double trip_ms = percentile(trips, 50);
	struct run {
		const char *name;
		std::vector<std::string> args;
		double goal;
	};
	for (const run &r : {run{"default", {}, 1.1}, run{"--periods 1", {"--periods", "1"}, 1.3}}) {
		std::vector<std::string> args = r.args;
		std::vector<char *> argv{const_cast<char *>("ledcheck")}; // NOLINT: parse takes char *const[]
		std::transform(args.begin(), args.end(), std::back_inserter(argv),
		               [](std::string &a) { return a.data(); });
		check_options options{};
		const char *error = "";
		parse_check_options(static_cast<int>(argv.size()), argv.data(), &options, &error);
		const double floor_s = timed_phases_ms(&options) / 1000.0 + 266 * trip_ms / 1000.0;
		args.insert(args.end(), {link, link});
		std::vector<double> seconds;
		bool passed = true;
		for (int i = 0; i < 3; i++) {
			process check;
			const double start = now_us();
			if (!check.start(LEDCHECK_PATH, args, stdio_mode::pipes))
				break;
			passed = check.wait_exit(120000) == 0 && passed;
			seconds.push_back((now_us() - start) / 1e6);
		}
		const double median = percentile(seconds, 50);
		add_row(label + ": run time, " + r.name,
		        fmt("%.2f s, floor %.2f s", median, floor_s) + fmt(" (%.2fx)", median / floor_s) +
		                (passed ? "" : ", a run did not pass"),
		        fmt("%.1fx", r.goal), passed && median / floor_s <= r.goal);
	}
}

// Every image's sizes, the F1's stack counted in its RAM.
void bench_image_sizes()
{
	for (const std::string &image : words_of(LEDLINK_BOARD_IMAGES)) {
		unsigned flash = 0, ram = 0;
		const bool read = elf_sizes(firmware_dir + image + ".elf", &flash, &ram);
		add_row("firmware " + image + ".elf: flash / static RAM",
		        read ? fmt("%.0f B / %.0f B", flash, ram) : "unreadable", "< 2 KiB / ≤ 1 KiB",
		        read && flash < 2048 && ram <= 1024);
	}
}

} // namespace

// An exception here (a figure that cannot be parsed) ends the run, which is what we want.
int main(int argc, char **argv) // NOLINT(bugprone-exception-escape)
{
	std::string out = "build/bench.md";
	bool host = true, emulated = true, network = true, ledcheck_only = false, lab_only = false;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--out") == 0 && i + 1 < argc)
			out = argv[++i];
		else if (strcmp(argv[i], "--host-only") == 0)
			emulated = false;
		else if (strcmp(argv[i], "--emulated-only") == 0)
			host = false;
		else if (strcmp(argv[i], "--network-only") == 0)
			host = emulated = false;
		else if (strcmp(argv[i], "--ledcheck-only") == 0)
			host = emulated = false, network = false, ledcheck_only = true;
		else if (strcmp(argv[i], "--lab-only") == 0)
			host = emulated = false, network = false, lab_only = true;
	}
	signal(SIGPIPE, SIG_IGN);

	printf("ledbench: about five minutes\n");
	if (host) {
		bench_reply_latency(600);
		bench_screen_latency(400);
		bench_foreign_flood();
		bench_event_period(20);
		bench_pairs(4);
		bench_page();
	}
	// The emulated boards are named by their machine, as ledlink emulate --board takes them.
	const std::vector<std::string> boards = words_of(LEDLINK_EMULATED_MACHINES),
	                               images = words_of(LEDLINK_EMULATED_IMAGES),
	                               machines = words_of(LEDLINK_EMULATED_MACHINES);
	if (emulated) {
		for (size_t i = 0; i < boards.size() && i < images.size() && i < machines.size(); i++) {
			const std::string echo = "ledlink-echo-" + images[i].substr(sizeof "ledlink-" - 1);
			bench_emulated_board({"emulated board " + boards[i], boards[i], machines[i],
			                      firmware_dir + images[i] + ".bin",
			                      firmware_dir + echo + ".bin"},
			                     400, 20);
			bench_idle_cpu({"emulated board " + boards[i], boards[i], machines[i],
			                firmware_dir + images[i] + ".bin", firmware_dir + echo + ".bin"},
			               10);
		}
		bench_image_sizes();
	}
	if ((emulated || ledcheck_only) && !boards.empty() && !images.empty() && !machines.empty())
		bench_ledcheck_time({"emulated board " + boards[0], boards[0], machines[0],
		                     firmware_dir + images[0] + ".bin", ""});

	if (network && !boards.empty() && !images.empty() && !machines.empty())
		bench_network({"emulated board " + boards[0], boards[0], machines[0],
		               firmware_dir + images[0] + ".bin", ""},
		              400);
	if ((network || lab_only) && !boards.empty() && !images.empty() && !machines.empty())
		bench_lab({"emulated board " + boards[0], boards[0], machines[0],
		           firmware_dir + images[0] + ".bin", ""});

	// The files of make emulated-check, which CI keeps beside this table.
	const std::string dir = out.find('/') == std::string::npos ? "." : out.substr(0, out.rfind('/'));
	for (const std::string &board : words_of(LEDLINK_EMULATED_MACHINES))
		for (const auto &[kind, what] :
		     {std::pair{"xml", "JUnit report"}, std::pair{"vcd", "session dump (VCD)"},
		      std::pair{"html", "page"}, std::pair{"png", "screenshot of the page"}}) {
			std::string path = dir + "/ledcheck-emulated-";
			path += board + "." + kind;
			const bool there = access(path.c_str(), R_OK) == 0;
			add_row("ledcheck on " + board + ": " + what,
			        there ? path : "not made (make emulated-check)", "", true);
		}

	std::string table = "| figure | measured | goal | met |\n|---|---|---|---|\n";
	for (const row &r : rows)
		table += "| " + r.figure + " | " + r.measured + " | " + r.goal + " | " +
		         (r.met ? "yes" : "**no**") + " |\n";
	printf("\n%s", table.c_str());
	std::ofstream(out) << table;
	printf("\nwritten to %s\n", out.c_str());
	return 0;
}
