// ledbench's rows of the host programs: ledsim's and ledctl's latencies,
// ledctl under a flood, the event period beside bare sleeps, the status
// line's T with the CPU, memory and exit of the programs, and ledcheck's page.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "bench.h"

namespace {

// ledctl on a pty with a scripted board on its pipes; false when it did not come up.
bool start_ctl_with_board(const fifo_dir &pipes, process *ctl, peer *board)
{
	return ctl->start(LEDCTL_PATH, {pipes.reply, pipes.command}, stdio_mode::pty) &&
	       board->connect_board(pipes, 3000) && ctl->wait_out("T =  ??? ms", 3000);
}

// Intervals between LED events at the fastest period of one simulator binary, in ms.
std::vector<double> event_intervals(const char *program, int seconds)
{
	fifo_dir pipes;
	process sim;
	peer host;
	std::vector<double> intervals;
	if (!start_sim_with_host(pipes, &sim, &host, program))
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
	end_sim(&sim, &host);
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

// A pair for each blink command, and two ledctls beside them: one whose
// board is connected and silent, and one whose simulator has said farewell.
struct pair_set {
	std::vector<pair_run> pairs = std::vector<pair_run>(blink_period_count);
	fifo_dir idle_pipes, gone_pipes;
	process idle, gone, gone_sim;
	peer idle_board;
	bool start();
};

bool pair_set::start()
{
	for (pair_run &p : pairs)
		if (!p.start())
			return false;
	idle.start(LEDCTL_PATH, {idle_pipes.reply, idle_pipes.command}, stdio_mode::pty);
	idle_board.connect_board(idle_pipes, 3000);
	gone_sim.start(LEDSIM_PATH, {gone_pipes.command, gone_pipes.reply}, stdio_mode::pipes);
	gone.start(LEDCTL_PATH, {gone_pipes.reply, gone_pipes.command}, stdio_mode::pty);
	gone.wait_out("T =  ??? ms", 3000);
	gone.type("b");
	gone_sim.wait_exit(2000);
	return true;
}

// One value per window: the T that each tick shows, as the count falls back.
std::vector<double> windows_shown(const std::string &text)
{
	static const std::regex field("T = +([0-9?]+) ms, ticker = +([0-9]+)");
	std::vector<double> shown;
	int last_ticker = 0;
	for (auto it = std::sregex_iterator(text.begin(), text.end(), field); it != std::sregex_iterator();
	     ++it) {
		const int ticker = std::stoi((*it)[2]);
		if (ticker < last_ticker && (*it)[1] != "???")
			shown.push_back(std::stod((*it)[1]));
		last_ticker = ticker;
	}
	// The first tick after the command closes a window that began before it.
	if (!shown.empty())
		shown.erase(shown.begin());
	return shown;
}

// The row of T at blink command i, against its period.
void add_period_row(int i, const std::vector<double> &shown)
{
	const int *nominal = blink_periods;
	const double median = percentile(shown, 50);
	const double off = (median / nominal[i] - 1) * 100;
	std::string values;
	for (double v : shown)
		values += (values.empty() ? "" : " ") + std::to_string(static_cast<int>(v));
	const std::string figure = std::string("T on the status line at '") + blink_command(i) + "' (" +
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
		return add_row(figure, fmt("%.0f ms", median) + " [" + values + "]",
		               std::to_string(high) + " or " + std::to_string(low) + " (" +
		                       std::to_string(few) + " or " + std::to_string(few + 1) +
		                       " switch-ons a window)",
		               !shown.empty() && each);
	}
	add_row(figure, fmt("%.0f ms, %+.1f%%", median, off) + " [" + values + "]", "within 5%",
	        std::fabs(off) <= 5);
}

// The peak memory of the pairs' programs.
void add_memory_rows(const pair_set &set)
{
	long ctl_rss = 0, sim_rss = 0;
	for (const pair_run &p : set.pairs) {
		ctl_rss = std::max(ctl_rss, status_kib("VmHWM", p.ctl.pid));
		sim_rss = std::max(sim_rss, status_kib("VmHWM", p.sim.pid));
	}
	add_row("peak resident memory of ledctl", fmt("%.0f KiB", static_cast<double>(ctl_rss)), "≤ 4 MiB",
	        ctl_rss <= 4096);
	add_row("peak resident memory of ledsim", fmt("%.0f KiB", static_cast<double>(sim_rss)), "≤ 4 MiB",
	        sim_rss <= 4096);
}

// 'q' to exit, for every ledctl of the set: each ends within its Alarm's sleep.
void add_quit_rows(pair_set &set)
{
	std::vector<process *> all = {&set.idle, &set.gone};
	std::transform(set.pairs.begin(), set.pairs.end(), std::back_inserter(all),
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
	for (pair_run &p : set.pairs)
		p.sim.kill_now();
	const double worst = *std::max_element(times.begin(), times.end());
	add_row("time from 'q' to exit, median / worst of " + std::to_string(times.size()),
	        fmt("%.2f s / %.2f s", percentile(times, 50), worst), "≤ 5.2 s", worst <= 5.2);
}

} // namespace

// T on the status line for each blink command, one pair each side by side; then the
// CPU of the programs, their peak memory, and the time from 'q' to exit.
void pairs(const bench_ground &)
{
	constexpr int windows = 4;
	pair_set set;
	if (!set.start())
		return add_row("pairs", "could not start ledctl and ledsim", "", false);
	for (size_t i = 0; i < set.pairs.size(); i++)
		set.pairs[i].ctl.type(std::string(1, blink_command(static_cast<int>(i))));
	// The first window began before the command: it is left out.
	for (pair_run &p : set.pairs)
		p.ctl.transcript.clear();
	const double cpu_start = now_us();
	const double sim_cpu = cpu_ns(set.pairs[0].sim.pid), idle_cpu = cpu_ns(set.idle.pid),
	             gone_cpu = cpu_ns(set.gone.pid);
	const double end = now_us() + (windows * 5.0 + 5.5) * 1e6;
	while (now_us() < end) {
		for (pair_run &p : set.pairs)
			p.ctl.pump(20);
		set.idle.pump(5);
		set.gone.pump(5);
	}
	const double wall = (now_us() - cpu_start) * 1000.0;
	const double sim_pct = (cpu_ns(set.pairs[0].sim.pid) - sim_cpu) / wall * 100;
	const double idle_pct = (cpu_ns(set.idle.pid) - idle_cpu) / wall * 100;
	const double gone_pct = (cpu_ns(set.gone.pid) - gone_cpu) / wall * 100;
	for (size_t i = 0; i < set.pairs.size(); i++)
		add_period_row(static_cast<int>(i), windows_shown(set.pairs[i].ctl.transcript));
	add_row(fmt("CPU of ledsim blinking at %.0f ms", fastest_ms), fmt("%.3f%%", sim_pct), "≤ 1%",
	        sim_pct <= 1);
	add_row("CPU of ledctl idle", fmt("%.3f%%", idle_pct), "≤ 0.2%", idle_pct <= 0.2);
	add_row("CPU of ledctl with its simulator gone", fmt("%.3f%%", gone_pct), "≤ 0.2%", gone_pct <= 0.2);
	add_memory_rows(set);
	add_quit_rows(set);
}

void reply_latency(const bench_ground &)
{
	constexpr int samples = 600;
	fifo_dir pipes;
	process sim;
	peer host;
	if (!start_sim_with_host(pipes, &sim, &host))
		return add_row("simulator reply latency", "could not start ledsim", "", false);
	std::mt19937 random(7);
	const std::vector<double> ms = samples_of(samples, [&](int) {
		usleep(static_cast<useconds_t>(random() % 10000)); // any phase of the 10 ms cycle
		return sim_reply_ms(&host);
	});
	end_sim(&sim, &host);
	add_latency_row("simulator reply latency, p50 / p99 (" + std::to_string(ms.size()) + " commands)", ms,
	                "%.2f ms / %.2f ms", 6, 11);
}

// ledctl: a reply written into the reply pipe to the status line on the pty.
void screen_latency(const bench_ground &)
{
	constexpr int samples = 400;
	fifo_dir pipes;
	process ctl;
	peer board;
	if (!start_ctl_with_board(pipes, &ctl, &board))
		return add_row("ledctl reply to screen", "could not start ledctl", "", false);
	const std::vector<double> ms = samples_of(samples, [&](int i) {
		usleep(3000);
		const char reply = i % 2 == 0 ? 'h' : 'f';
		board.send(std::string(1, reply));
		const double us =
		        wait_for_text(ctl.master_fd, std::string("received: '") + reply + "'", 1000);
		return us < 0 ? -1 : us / 1000.0;
	});
	ctl.type("q");
	ctl.wait_exit(8000);
	add_latency_row("ledctl reply to screen, p50 / p99 (" + std::to_string(ms.size()) + " replies)", ms,
	                "%.3f ms / %.3f ms", 1, 3);
}

// ledctl fed a megabyte of foreign bytes, as from a board on the wrong baud
// rate: every byte is read and dropped, with at most a warning a second.
void foreign_flood(const bench_ground &)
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

void event_period(const bench_ground &)
{
	constexpr int seconds = 20;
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

// ledcheck's page of a board that floods events (its logs full), and how
// long headless Chromium takes to screenshot it, browser start included, on
// two CPUs, beside a tiny page screenshot the same way.
void page(const bench_ground &)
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
