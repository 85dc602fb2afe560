// ledbench's rows of the emulated boards: the launch to the first answer,
// later hosts and the supervisor idle, the reply latency and a burst beside
// the echo image's floor, the event gaps and the emulator's CPU, an idle
// board's cost, the images' sizes and ledcheck's run time.
#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench.h"
#include "ledcheck.h"

namespace {

// QEMU with an image for the emulated board; its pseudo-terminal's path, or
// "". *named_us, when given, is when QEMU named it.
std::string start_emulator(process *qemu, const emulated_target &board, const std::string &image,
                           double *named_us = nullptr)
{
	if (!qemu->start(board.qemu,
	                 {"-M", board.machine, "-display", "none", "-monitor", "none", "-serial", "pty",
	                  board.load, image},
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
	if (!start_sim_with_host(pipes, &sim, &host))
		return NAN;
	host.send(std::string(1, command));
	const double gap = mean_event_gap(host.in_fd, seconds);
	end_sim(&sim, &host);
	return gap;
}

// Reply latency of the firmware, of the echo image (the floor that the
// emulator and the relay allow) and of ledsim, one sample of each in turn,
// each after a random wait (any phase of a 10 ms tick or cycle). The firmware
// and the echo are served by supervisors; direct is the firmware on QEMU's
// own pty.
void latency_side_by_side(const std::string &label, serial_line *firmware, serial_line *direct,
                          serial_line *echo, int samples)
{
	process sim;
	fifo_dir pipes;
	peer host;
	if (!start_sim_with_host(pipes, &sim, &host))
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
		const double reply_ms = sim_reply_ms(&host);
		if (reply_ms >= 0)
			sim_ms.push_back(reply_ms);
	}
	end_sim(&sim, &host);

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
	add_latency_row("  ledsim beside it, p50 / p99 (its 10 ms cycle)", sim_ms, "%.2f ms / %.2f ms", 6,
	                11);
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
void burst_beside_echo(const std::string &label, serial_line *line, serial_line *echo)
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

// Sends 'h' every 5 ms until it is answered: the time from start in ms.
void first_answer_ms(serial_line *line, double start, std::vector<double> *ms)
{
	for (int i = 0; i < 400; i++) {
		line->send('h');
		if (line->reply_within(5) == 'h') {
			ms->push_back((now_us() - start) / 1000.0);
			return;
		}
	}
}

// The voluntary context switches of pid so far, or -1.
long voluntary_switches(pid_t pid)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	std::string text;
	while (std::getline(status, text))
		if (text.rfind("voluntary_ctxt_switches:", 0) == 0)
			return std::stol(text.substr(text.find(':') + 1));
	return -1L;
}

} // namespace

supervised_board::~supervised_board()
{
	end_gently(&emulator);
}

bool supervised_board::start(const emulated_target &board)
{
	if (!can_emulate(board))
		return false; // said by first_answer
	link = dir.path("board");
	if (start_supervisor(&emulator, dir, board, board.image, link))
		return true;
	add_row(board.label, "ledlink-emulate did not come up: " + emulator.err, "", false);
	return false;
}

served_board::~served_board()
{
	for (process *p : {&emulator, &direct_qemu, &echo_emulator})
		end_gently(p);
}

bool served_board::start(const emulated_target &board)
{
	if (!can_emulate(board))
		return false; // said by first_answer
	const std::string &label = board.label;
	const std::string link = dir.path("board"), echo_link = dir.path("echo");
	if (!start_supervisor(&emulator, dir, board, board.image, link)) {
		add_row(label, "ledlink-emulate did not come up: " + emulator.err, "", false);
		return false;
	}
	if (!line.open_line(link) || !line.greet()) {
		add_row(label, "the firmware did not answer on its link", "", false);
		return false;
	}
	const std::string direct_pty = start_emulator(&direct_qemu, board, board.image);
	if (direct_pty.empty() || !direct.open_line(direct_pty) || !direct.greet()) {
		add_row(label, "the firmware did not answer on QEMU's pty", "", false);
		return false;
	}
	if (!start_supervisor(&echo_emulator, dir, board, board.echo, echo_link) ||
	    !echo.open_line(echo_link) || !echo.greet()) {
		add_row(label, "the echo image did not answer (make bench builds it)", "", false);
		return false;
	}
	qemu = child_of(emulator.pid);
	echo_qemu = child_of(echo_emulator.pid);
	return true;
}

// From the user's command to the first answer: ledlink emulate, then a
// host that opens the link as soon as the line naming it comes, and
// sends 'h' every 5 ms until it is answered. The harness's share is from
// the line to that host's first write. Beside it, the reference: QEMU on
// its own pty, opened as soon as QEMU names it.
void first_answer(const bench_ground &g)
{
	const emulated_target &board = *g.board;
	const std::string &label = board.label;
	struct stat st {};
	if (!on_path(board.qemu.c_str()))
		return add_row(label, "skipped: no " + board.qemu, "", true);
	if (stat(board.image.c_str(), &st) != 0)
		return add_row(label, "skipped: no firmware (make firmware)", "", true);
	const std::string launcher = std::string(LEDLINK_SOURCE_DIR) + "/tools/ledlink";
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
		first_answer_ms(&line, start, &first_ms);
		end_gently(&emulator);

		process qemu;
		const double direct_start = now_us();
		const std::string pty = start_emulator(&qemu, board, board.image);
		serial_line direct;
		if (pty.empty() || !direct.open_line(pty))
			return add_row(label, "could not start " + board.qemu, "", false);
		first_answer_ms(&direct, direct_start, &direct_ms);
		end_gently(&qemu);
	}
	add_row(label + ": ledlink emulate to first answer, median / worst of " +
	                std::to_string(first_ms.size()),
	        fmt("%.0f ms / %.0f ms", percentile(first_ms, 50), percentile(first_ms, 100)), "≤ 500 ms",
	        first_ms.size() == 5 && percentile(first_ms, 100) <= 500);
	add_row("  the harness's share: the line naming the link to the first write, median",
	        fmt("%.2f ms", percentile(share_ms, 50)), "", true);
	add_row("  QEMU on its own pty beside it, launch to first answer, median",
	        fmt("%.0f ms", percentile(direct_ms, 50)), "(reference)", true);
}

// Later hosts: 20 of them at random moments on one emulator, each from its
// open to the answer to its first 'h'.
void later_hosts(const bench_ground &g)
{
	const std::string &link = g.supervised->link;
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
}

// The supervisor idle for 10 s, its voluntary context switches counted.
void supervisor_idle(const bench_ground &g)
{
	const pid_t supervisor = g.supervised->emulator.pid;
	const long before = voluntary_switches(supervisor);
	sleep_ms(10000);
	const long idle = voluntary_switches(supervisor) - before;
	add_row("  the supervisor idle for 10 s, voluntary context switches",
	        fmt("%.0f", static_cast<double>(idle)), "≤ 2", before >= 0 && idle <= 2);
}

void emulated_latency(const bench_ground &g)
{
	served_board &s = *g.served;
	latency_side_by_side(g.board->label, &s.line, &s.direct, &s.echo, 400);
}

void emulated_burst(const bench_ground &g)
{
	burst_beside_echo(g.board->label, &g.served->line, &g.served->echo);
}

// The mean event gap at the fastest period and the third, as ledcheck's
// change does, with ledsim timed at the same command beside it; at the
// fastest, the emulator's CPU beside the echo image's.
void event_gaps(const bench_ground &g)
{
	constexpr int seconds = 20;
	served_board &s = *g.served;
	const std::string &label = g.board->label;
	for (const int i : {0, 2}) {
		const char command = blink_command(i);
		const double nominal = blink_periods[i];
		double sim_gap = NAN;
		std::thread side([&] { sim_gap = sim_event_gap(command, seconds); });
		const double cpu_before = cpu_ns(s.qemu), echo_before = cpu_ns(s.echo_qemu);
		const double wall_before = now_us();
		const double gap = serial_event_gap(&s.line, command, seconds);
		const double wall_ns = (now_us() - wall_before) * 1000.0;
		const double cpu_pct = (cpu_ns(s.qemu) - cpu_before) / wall_ns * 100.0;
		const double echo_pct = (cpu_ns(s.echo_qemu) - echo_before) / wall_ns * 100.0;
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
}

// What an idle emulated board costs the host: ledlink-emulate and its QEMU
// with the firmware greeted once and then left alone, their CPU over seconds,
// and the same for the echo image, which sleeps the same way. The firmware
// stops its tick while it does not blink, so its core sleeps in wfi until a
// byte comes (it took 1.3 % of a core when SysTick woke it every 10 ms).
void idle_board(const bench_ground &g)
{
	constexpr int seconds = 10;
	const emulated_target &board = *g.board;
	const std::string label = "CPU of " + board.label + " idle, ledlink-emulate and QEMU";
	if (!can_emulate(board))
		return add_row(label, "skipped: no " + board.qemu + " or firmware", "", true);
	fifo_dir dir;
	process supervisors[2];
	const std::string images[2] = {board.image, board.echo},
	                  links[2] = {dir.path("board"), dir.path("echo")};
	for (int i = 0; i < 2; i++) {
		serial_line line;
		if (!start_supervisor(&supervisors[i], dir, board, images[i], links[i]) ||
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
	for (process &p : supervisors)
		end_gently(&p);
}

// ledcheck's whole run on the emulated board against the protocol's floor:
// the sum of the session's timed phases (timed_phases_ms) and its round trips
// (the 256 commands of the replies check and the ten of the rest, at the
// board's median round trip, measured just before). Default and --periods 1.
void ledcheck_time(const bench_ground &g)
{
	const emulated_target &board = *g.board;
	const std::string label = "ledcheck on " + board.label;
	if (!can_emulate(board))
		return add_row(label + ": run time", "skipped: no " + board.qemu + " or firmware", "", true);
	fifo_dir dir;
	const std::string link = dir.path("board");
	process emulator;
	if (!start_supervisor(&emulator, dir, board, board.image, link))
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

// Every image's sizes, the F1's stack counted in its RAM, each image where
// make firmware builds it.
void image_sizes(const bench_ground &)
{
	for (const std::string &image : words_of(LEDLINK_BOARD_IMAGES)) {
		unsigned flash = 0, ram = 0;
		const bool read = elf_sizes(firmware_folder(image) + image + ".elf", &flash, &ram);
		add_row("firmware " + image + ".elf: flash / static RAM",
		        read ? fmt("%.0f B / %.0f B", flash, ram) : "unreadable", "< 2 KiB / ≤ 1 KiB",
		        read && flash < 2048 && ram <= 1024);
	}
}
