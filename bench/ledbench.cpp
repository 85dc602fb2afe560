// ledbench: measures the real ledctl and ledsim, the firmware on the
// emulated boards and the boards behind ser2net, and prints a Markdown table.
// Every figure is a median or a percentile over many samples; where a figure
// has a limit that depends on the machine, the limit is measured in the same
// run, side by side. Its rows are the table below; every process it starts
// carries the run's mark, and the harness's reaper ends them and removes the
// run's folder however ledbench ends (a signal, a time-out's KILL).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <csignal>
#include <unistd.h>

#include "bench.h"
#include "emulate.h"

namespace {

// Which part of a run a row belongs to, as the options choose them.
enum class part { host, emulated, ledcheck, network, lab };

// What a row is run for: once, each emulated board, or the first.
enum class runs { once, each_board, first_board };

struct bench_row {
	const char *name;     // what the row is
	const char *measured; // what it measures
	const char *beside;   // the floor or peer measured beside it
	const char *goal;
	part in;
	runs on;
	ground stands_on;
	void (*measure)(const bench_ground &g);
};

// The rows, in the order of the output (bench/README.md says more of each).
constexpr bench_row bench_rows[] = {
        {"simulator reply latency", "600 'h' to ledsim at random phases, each to its reply", "",
         "p50 ≤ 6 ms, p99 ≤ 11 ms", part::host, runs::once, ground::none, reply_latency},
        {"ledctl reply to screen", "400 replies into the pipe, each to the status line on the pty", "",
         "p50 ≤ 1 ms, p99 ≤ 3 ms", part::host, runs::once, ground::none, screen_latency},
        {"ledctl under foreign bytes", "1 MB of 'z', then 'h': CPU, wall time, warnings", "",
         "warnings ≤ 1 a second", part::host, runs::once, ground::none, foreign_flood},
        {"event period", "mean time between events at the fastest period, 20 s",
         "bare 10 ms sleeps with the same slack; ledsim with the default slack",
         "≤ 1.01 × the sleeps, ≤ 1.02 × nominal", part::host, runs::once, ground::none, event_period},
        {"pairs", "T on the status line at each period; CPU, memory, 'q' to exit",
         "an idle ledctl, one whose ledsim has gone", "T within 5%, CPU ≤ 1%, ≤ 4 MiB, exit ≤ 5.2 s",
         part::host, runs::once, ground::none, pairs},
        {"ledcheck's page", "the page of an event flood: size, Chromium's screenshot", "a tiny page's",
         "< 1 MiB, < 2 s", part::host, runs::once, ground::none, page},
        {"launch to first answer", "ledlink emulate to the first 'h' answered, 5 times",
         "QEMU on its own pty", "≤ 500 ms", part::emulated, runs::each_board, ground::none, first_answer},
        {"later hosts", "20 hosts at random moments, open to first answer", "", "slowest ≤ 10 ms",
         part::emulated, runs::each_board, ground::supervised, later_hosts},
        {"supervisor idle", "the supervisor's voluntary context switches in 10 s", "", "≤ 2", part::emulated,
         runs::each_board, ground::supervised, supervisor_idle},
        {"emulated reply latency", "400 'h' each to the firmware, QEMU's pty, the echo and ledsim",
         "the echo image (the floor), QEMU's own pty, ledsim", "≤ 1.2 / 1.5 × the floor", part::emulated,
         runs::each_board, ground::served, emulated_latency},
        {"4 KiB burst", "4,096 commands at once while blinking, all answered", "the echo image",
         "< 1 s, all right", part::emulated, runs::each_board, ground::served, emulated_burst},
        {"event gaps", "mean event gap at the fastest and third periods; QEMU's CPU",
         "ledsim at the same command; the echo image's CPU", "within 0.2 %, ≤ 3% / ≤ 0.1%", part::emulated,
         runs::each_board, ground::served, event_gaps},
        {"idle board", "ledlink-emulate and QEMU greeted, then alone for 10 s", "the echo image",
         "≤ 0.1% of a core", part::emulated, runs::each_board, ground::none, idle_board},
        {"image sizes", "every image's flash and static RAM", "", "< 2 KiB / ≤ 1 KiB", part::emulated,
         runs::once, ground::none, image_sizes},
        {"ledcheck's run time", "the median of 3 runs, default and --periods 1",
         "the session's timed phases and round trips", "1.1x / 1.3x the floor", part::ledcheck,
         runs::first_board, ground::none, ledcheck_time},
        {"behind ser2net", "400 'h' each over raw TCP and RFC 2217", "the board's own pty",
         "p50 within 0.5 ms of the pty's", part::network, runs::first_board, ground::ser2net,
         network_latency},
        {"ledcheck behind ser2net", "ledcheck --periods 1 on four boards at once", "on one board",
         "within 1.2 × one", part::network, runs::first_board, ground::ser2net, network_checks},
        {"ledlab", "ledlab on 1, 16, 64 and 256 boards behind one ser2net, 256 behind four",
         "one board's time", "all PASS, 256 within 1.5x", part::lab, runs::first_board, ground::none,
         lab_runs},
};

// The parts the options chose.
struct chosen_parts {
	bool host = true, emulated = true, network = true, ledcheck_only = false, lab_only = false;
	bool has(part p) const
	{
		switch (p) {
		case part::host:
			return host;
		case part::emulated:
			return emulated;
		case part::ledcheck:
			return emulated || ledcheck_only;
		case part::network:
			return network;
		case part::lab:
			return network || lab_only;
		}
		return false;
	}
};

// Prints the table of rows itself, for --list.
void list_rows()
{
	for (const bench_row &r : bench_rows)
		printf("%s: %s%s%s; goal %s\n", r.name, r.measured, r.beside[0] != '\0' ? ", beside " : "",
		       r.beside, r.goal);
}

// The emulated boards of the build, named by their machine, as ledlink
// emulate --board takes them, each image where make firmware builds it.
std::vector<emulated_target> emulated_boards()
{
	const std::vector<std::string> images = words_of(LEDLINK_EMULATED_IMAGES),
	                               machines = words_of(LEDLINK_EMULATED_MACHINES);
	std::vector<emulated_target> boards;
	for (size_t i = 0; i < images.size() && i < machines.size(); i++) {
		const std::string echo = "ledlink-echo-" + images[i].substr(sizeof "ledlink-" - 1);
		const std::string folder = firmware_folder(images[i]);
		const qemu_program &q = qemu_of_machine(machines[i].c_str());
		boards.push_back({"emulated board " + machines[i], machines[i], machines[i],
		                  folder + images[i] + ".bin", folder + echo + ".bin", q.program, q.load});
	}
	return boards;
}

// The rows [first, last) that the options chose, for one board (or none):
// each on its ground, which the rows in a row that stand on the same share.
void run_rows(const bench_row *first, const bench_row *last, const emulated_target *board,
              const chosen_parts &parts)
{
	bench_ground g;
	g.board = board;
	for (const bench_row *r = first; r != last; r++)
		if (parts.has(r->in) && stand_on(&g, r->stands_on))
			r->measure(g);
}

// The files of make emulated-check, which CI keeps beside this table.
void add_report_files(const std::string &out)
{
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
}

} // namespace

bool stand_on(bench_ground *g, ground need)
{
	if (need == g->current)
		return !g->failed;
	g->supervised.reset();
	g->served.reset();
	g->network.reset();
	g->current = need;
	g->failed = false;
	if (need == ground::supervised)
		g->failed = !(g->supervised = std::make_unique<supervised_board>())->start(*g->board);
	else if (need == ground::served)
		g->failed = !(g->served = std::make_unique<served_board>())->start(*g->board);
	else if (need == ground::ser2net)
		g->failed = !(g->network = std::make_unique<ser2net_boards>())->start(*g->board);
	return !g->failed;
}

// An exception here (a figure that cannot be parsed) ends the run, which is what we want.
int main(int argc, char **argv) // NOLINT(bugprone-exception-escape)
{
	std::string out = "build/bench.md";
	chosen_parts parts;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--out") == 0 && i + 1 < argc)
			out = argv[++i];
		else if (strcmp(argv[i], "--host-only") == 0)
			parts.emulated = false;
		else if (strcmp(argv[i], "--emulated-only") == 0)
			parts.host = false;
		else if (strcmp(argv[i], "--network-only") == 0)
			parts.host = parts.emulated = false;
		else if (strcmp(argv[i], "--ledcheck-only") == 0)
			parts.host = parts.emulated = parts.network = false, parts.ledcheck_only = true;
		else if (strcmp(argv[i], "--lab-only") == 0)
			parts.host = parts.emulated = parts.network = false, parts.lab_only = true;
		else if (strcmp(argv[i], "--list") == 0)
			return list_rows(), 0;
	}
	signal(SIGPIPE, SIG_IGN);
	// Before any thread: what it starts is ended however it ends.
	mark_this_run();

	printf("ledbench: about five minutes\n");
	const std::vector<emulated_target> boards = emulated_boards();
	for (const bench_row *r = std::begin(bench_rows); r != std::end(bench_rows);) {
		const bench_row *end = r;
		while (end != std::end(bench_rows) && end->on == r->on)
			end++;
		if (r->on == runs::once)
			run_rows(r, end, nullptr, parts);
		for (size_t b = 0; r->on != runs::once && b < boards.size(); b++)
			if (r->on == runs::each_board || b == 0)
				run_rows(r, end, &boards[b], parts);
		r = end;
	}
	add_report_files(out);

	const std::string table = markdown_table();
	printf("\n%s", table.c_str());
	std::ofstream(out) << table;
	printf("\nwritten to %s\n", out.c_str());
	return 0;
}
