// ledbench's parts: the table's row, the figures' output and arithmetic, the
// emulated boards it measures, and the grounds its rows stand on (a board
// behind a supervisor, the same beside its floors, boards behind ser2net),
// each started once for the rows that share it.
#ifndef LEDBENCH_BENCH_H
#define LEDBENCH_BENCH_H

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "protocol.h"
#include "servers.h"

// A figure of the output: printed at once, and kept for the Markdown table.
void add_row(const std::string &figure, const std::string &measured, const std::string &goal, bool met);
// Every figure so far, as a Markdown table.
std::string markdown_table();
// One or two values in one of this benchmark's formats.
std::string fmt(const char *format, double a, double b = 0);

double now_us();
double percentile(std::vector<double> v, double p);
double mean(const std::vector<double> &v);
// CPU time of all threads of pid so far, in ns (from schedstat).
double cpu_ns(pid_t pid);
// The first child of a process (the QEMU that a supervisor started), or -1.
pid_t child_of(pid_t supervisor);
// Reads fd until the new data holds needle: the time it took in µs, or -1 after ms.
double wait_for_text(int fd, const std::string &needle, int ms);

// Up to count samples in ms, sample(i) each, ending at the first that
// failed (less than 0).
template <typename Sample> std::vector<double> samples_of(int count, Sample sample)
{
	std::vector<double> ms;
	for (int i = 0; i < count; i++) {
		const double one = sample(i);
		if (one < 0)
			break;
		ms.push_back(one);
	}
	return ms;
}
// A latency figure: the median and the 99th percentile of ms in format
// (two values), met when each is within its bound.
void add_latency_row(const std::string &figure, const std::vector<double> &ms, const char *format,
                     double p50_max, double p99_max);

// A simulator program (ledsim by default) on pipes, with host as its host;
// false when it did not come up.
bool start_sim_with_host(const fifo_dir &pipes, process *sim, peer *host, const char *program = LEDSIM_PATH);
// Ends it as its host would: the command 'b', then its exit.
void end_sim(process *sim, peer *host);
// One 'h' to the simulator: the ms until its reply, or -1 after a second.
double sim_reply_ms(peer *host);

// The fastest blink command and its period, which the event figures time.
constexpr char fastest = blink_command(0);
constexpr int fastest_ms = blink_periods[0];
// The simulator's cycle, which it sleeps in steps of.
constexpr int sim_cycle_ms = 10;

// An emulated board of the list: the figures' label, its name (that of its
// QEMU machine, as ledlink emulate --board takes it), the machine, its
// image and its echo image, the same loop answering with every
// byte as it came (fw/CMakeLists.txt); the QEMU program that runs the
// machine and its option that loads an image, as ledlink-emulate picks them.
struct emulated_target {
	std::string label, name, machine, image, echo;
	std::string qemu, load;
};

// Whether the board's QEMU program and its firmware image are there.
bool can_emulate(const emulated_target &board);
// ledlink-emulate serving image on link, its temporary files in dir, up
// when it named its link within 10 s.
bool start_supervisor(process *p, const fifo_dir &dir, const emulated_target &board, const std::string &image,
                      const std::string &link);
// Ends a program with TERM, as a user would, and waits for it.
void end_gently(process *p);

// The firmware behind ledlink-emulate, as a user's host finds it.
struct supervised_board {
	fifo_dir dir;
	std::string link;
	process emulator;
	supervised_board() = default;
	supervised_board(const supervised_board &) = delete;
	supervised_board &operator=(const supervised_board &) = delete;
	~supervised_board();
	bool start(const emulated_target &board);
};

// The same, greeted on its link, beside its floors: the firmware on QEMU's
// own pty, and the echo image behind a supervisor of its own, so that the
// floor has the same road as the firmware's replies.
struct served_board {
	fifo_dir dir;
	process emulator, direct_qemu, echo_emulator;
	serial_line line, direct, echo;
	pid_t qemu = -1, echo_qemu = -1;
	served_board() = default;
	served_board(const served_board &) = delete;
	served_board &operator=(const served_board &) = delete;
	~served_board();
	bool start(const emulated_target &board);
};

// Four emulated boards and one ser2net serving them on 127.0.0.1: line 0
// raw and line 1 RFC 2217 on the first board, lines 2 to 4 on the others.
struct ser2net_boards {
	fifo_dir dir;
	std::array<process, 4> emulators;
	std::array<std::string, 4> links;
	ser2net_server server;
	std::string label;
	ser2net_boards() = default;
	ser2net_boards(const ser2net_boards &) = delete;
	ser2net_boards &operator=(const ser2net_boards &) = delete;
	~ser2net_boards();
	bool start(const emulated_target &board);
};

// What a row stands on besides the board it measures.
enum class ground { none, supervised, served, ser2net };

// The board of a run of rows, and the ground its rows stand on now.
struct bench_ground {
	const emulated_target *board = nullptr;
	ground current = ground::none;
	bool failed = false; // the ground could not be had: its rows are left out
	std::unique_ptr<supervised_board> supervised;
	std::unique_ptr<served_board> served;
	std::unique_ptr<ser2net_boards> network;
};

// Puts g on what a row needs: the last ground ended when it differs, the
// new one started, its failure said as a figure once. True when it stands.
bool stand_on(bench_ground *g, ground need);

// The rows, by subject: the host programs (host.cpp),
void reply_latency(const bench_ground &g);
void screen_latency(const bench_ground &g);
void foreign_flood(const bench_ground &g);
void event_period(const bench_ground &g);
void pairs(const bench_ground &g);
void page(const bench_ground &g);
// the emulated boards (emulated.cpp),
void first_answer(const bench_ground &g);
void later_hosts(const bench_ground &g);
void supervisor_idle(const bench_ground &g);
void emulated_latency(const bench_ground &g);
void emulated_burst(const bench_ground &g);
void event_gaps(const bench_ground &g);
void idle_board(const bench_ground &g);
void image_sizes(const bench_ground &g);
void ledcheck_time(const bench_ground &g);
// and boards behind ser2net (network.cpp).
void network_latency(const bench_ground &g);
void network_checks(const bench_ground &g);
void lab_runs(const bench_ground &g);

#endif
