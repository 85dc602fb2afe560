// ledbench's rows of boards behind ser2net, as a lab serves them: the reply
// latency over raw TCP and RFC 2217 beside the board's own pty, ledcheck on
// four boards at once against one, and ledlab on up to 256 boards.
#include <algorithm>
#include <array>
#include <csignal>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "bench.h"
#include "link.h"

namespace {

// count 'h's on the board's own pty, each timed to its answer.
bool pty_samples(const std::string &path, int count, std::vector<double> *ms)
{
	serial_line line;
	if (!line.open_line(path) || !line.greet())
		return false;
	for (int i = 0; i < count; i++) {
		const double start = now_us();
		line.send('h');
		if (line.reply_within(200) == 'h')
			ms->push_back((now_us() - start) / 1000.0);
	}
	return true;
}

// The same through ser2net, with the client of io/link.cpp.
bool link_samples(const std::string &path, int count, std::vector<double> *ms)
{
	link_line client{};
	choose_link(path.c_str(), path.c_str(), true, &client);
	const link_request request{&client, link_role::host, 5, nullptr};
	link_ends ends{};
	int error = 0;
	if (open_link(&request, &ends, &error) != link_failure::none)
		return false;
	char c = 0;
	for (int i = 0; i < 20; i++) // the greeting: the first byte after an open may be late
		if (link_putc(&client, ends.fd_out, 'h') == 1 &&
		    link_getc_timeout(&client, ends.fd_in, 300, &c) == 1)
			break;
	while (link_getc_timeout(&client, ends.fd_in, 300, &c) == 1) {
	}
	for (int i = 0; i < count; i++) {
		const double start = now_us();
		link_putc(&client, ends.fd_out, 'h');
		if (link_getc_timeout(&client, ends.fd_in, 200, &c) == 1 && c == 'h')
			ms->push_back((now_us() - start) / 1000.0);
	}
	close(ends.fd_in);
	close(ends.fd_out);
	sleep_ms(100); // ser2net lets go of the line
	return true;
}

// ledcheck --periods 1 on every path at once: the seconds until all have
// passed, or -1 when one did not.
double check_boards(const std::vector<std::string> &paths)
{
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

// What the first lab run tells the later ones: its time, and the memory
// one emulated board takes.
struct lab_scale {
	double one_s = 0;
	long emulator_kib = 0;
};

// Whether n boards fit in half the memory available; the row that says
// they were not run when not.
bool lab_fits(const std::string &label, int n, const lab_scale &scale)
{
	if (scale.emulator_kib <= 0)
		return true;
	const long available = mem_available_kib();
	if (available / 2 / scale.emulator_kib >= n)
		return true;
	add_row(label + fmt(", N = %.0f", n),
	        fmt("not run: %.0f MiB available, ", static_cast<double>(available) / 1024.0) +
	                fmt("%.0f MiB a board", static_cast<double>(scale.emulator_kib) / 1024.0),
	        "", true);
	return false;
}

// The ser2net processes of a lab, each serving an equal share of its boards.
using lab_servers = std::vector<std::unique_ptr<ser2net_server>>;

// Line i of the lab, as its server serves it.
std::string lab_link(const lab_servers &servers, int n, int i)
{
	const int share = n / static_cast<int>(servers.size());
	return servers[static_cast<size_t>(i / share)]->link(i % share, false);
}

// n emulated boards in dir, and as many ser2nets as servers holds serving
// them on raw TCP, each its share; the row that says what did not come up
// when they did not.
bool serve_lab(const std::string &label, const emulated_target &board, int n, const fifo_dir &dir,
               std::vector<std::unique_ptr<process>> *emulators, lab_servers *servers)
{
	std::vector<served_line> lines;
	bool up = true;
	for (int i = 0; i < n && up; i++) {
		const std::string link = dir.path(("board" + std::to_string(i)).c_str());
		emulators->push_back(std::make_unique<process>());
		emulators->back()->env_set = {"TMPDIR=" + dir.dir};
		up = emulators->back()->start(
		        LEDLINK_BUILD_DIR "/bin/ledlink-emulate",
		        {"--image", board.image, "--machine", board.machine, "--link", link},
		        stdio_mode::null_in);
		lines.push_back({link, false, 0});
	}
	for (int i = 0; i < n && up; i++)
		up = (*emulators)[static_cast<size_t>(i)]->wait_out(
		        "emulated board on " + lines[static_cast<size_t>(i)].device, 60000);
	const size_t share = lines.size() / servers->size();
	bool served = up;
	for (size_t k = 0; k < servers->size() && served; k++) {
		const auto from = lines.begin() + static_cast<std::ptrdiff_t>(k * share);
		served = (*servers)[k]->start({from, from + static_cast<std::ptrdiff_t>(share)});
	}
	if (served)
		return true;
	add_row(label + fmt(", N = %.0f", n),
	        up ? "ser2net did not come up" : "ledlink-emulate did not come up", "", false);
	return false;
}

// One ledlab run over the lab file: its time, status and verdicts, GNU
// time's figures for it and every ledcheck it waited for (the largest
// resident size among them, and their CPU time), and ser2net's CPU.
struct lab_run {
	double seconds = 0, server_pct = 0, largest_kib = -1, cpu_s = 0, busy_cores = 0;
	int status = -1, passed = 0;
};

// The machine's busy jiffies since boot, and all of them in *all.
double busy_jiffies(double *all)
{
	std::ifstream in("/proc/stat");
	std::string cpu;
	double v[8] = {};
	in >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7];
	*all = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
	return *all - v[3] - v[4]; // less idle and iowait
}

// The CPU time of every server of the lab, in ns.
double servers_ns(const lab_servers &servers)
{
	return std::accumulate(servers.begin(), servers.end(), 0.0, [](double ns, const auto &server) {
		return ns + cpu_ns(server->program.pid);
	});
}

lab_run run_ledlab(const fifo_dir &dir, const lab_servers &servers)
{
	const bool timed = access("/usr/bin/time", X_OK) == 0;
	std::vector<std::string> args = {"--periods", "1", "--out", dir.path("out"), dir.path("lab.txt")};
	const std::string ledlab = LEDLINK_BUILD_DIR "/bin/ledlab";
	if (timed)
		args.insert(args.begin(), {"-f", "%M %U %S", "-o", dir.path("usage"), ledlab});
	lab_run run;
	const double server_ns = servers_ns(servers);
	double all_before = 0, all_after = 0;
	const double busy_before = busy_jiffies(&all_before);
	process lab;
	const double start = now_us();
	const bool started = lab.start(timed ? "/usr/bin/time" : LEDLINK_BUILD_DIR "/bin/ledlab", args,
	                               stdio_mode::null_in);
	run.status = started ? lab.wait_exit(600000) : -1;
	run.seconds = (now_us() - start) / 1e6;
	run.server_pct = (servers_ns(servers) - server_ns) / 1e9 / run.seconds * 100;
	const double busy = busy_jiffies(&all_after) - busy_before;
	run.busy_cores = busy / std::max(all_after - all_before, 1.0) *
	                 static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
	run.passed = count_of(lab.out, ": PASS ");
	double user_s = 0, system_s = 0;
	// The figures are the last line: GNU time puts "Command exited with
	// non-zero status N" before them when a board did not pass.
	std::ifstream usage(dir.path("usage"));
	std::string last;
	for (std::string line; std::getline(usage, line);)
		last = line;
	std::istringstream(last) >> run.largest_kib >> user_s >> system_s;
	run.cpu_s = user_s + system_s;
	return run;
}

// The seconds Chromium takes to screenshot the lab's index, or -1 without it.
double index_shot_s(const fifo_dir &dir)
{
	if (!on_path("chromium"))
		return -1;
	std::string ignored;
	const double shot = now_us();
	run_command(std::string(LEDLINK_SOURCE_DIR) +
	                    "/tools/headless-chromium --window-size=1240,1400 "
	                    "--screenshot='" +
	                    dir.path("index.png") + "' 'file://" + dir.path("out/index.html") + "'",
	            &ignored);
	return (now_us() - shot) / 1e6;
}

// The rows of one lab run of n boards behind servers ser2nets. The goal
// of 1.5x is that of 256 boards behind one.
void add_lab_rows(const std::string &label, int n, int servers, const lab_run &run, const fifo_dir &dir,
                  const lab_scale &scale)
{
	const std::string lab = fmt("N = %.0f, ", n) + (servers > 1 ? fmt("%.0f ser2nets of %.0f", servers,
	                                                                  static_cast<double>(n) / servers)
	                                                            : std::string("one ser2net"));
	const bool goal = n == 256 && servers == 1;
	struct stat index {};
	const bool indexed = stat(dir.path("out/index.html").c_str(), &index) == 0;
	const double shot_s = indexed ? index_shot_s(dir) : -1;
	const bool right = run.status == 0 && run.passed == n;
	const double ratio = scale.one_s > 0 ? run.seconds / scale.one_s : 0;
	add_row(label + ", " + lab + ": verdicts, time (to one board's beside it), machine's busy cores",
	        fmt("%.0f of %.0f PASS", run.passed, n) + fmt(", %.1f s (%.2fx", run.seconds, ratio) +
	                fmt(" of %.1f s), ", scale.one_s) +
	                fmt("%.1f of %.0f cores busy", run.busy_cores,
	                    static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN))),
	        goal ? "all PASS, within 1.5x" : "all PASS", right && (!goal || ratio <= 1.5));
	add_row("  " + lab + ": CPU a board (ledlab and ledcheck), largest of them, ser2net's CPU",
	        (run.largest_kib < 0 ? std::string("no /usr/bin/time (Debian: time)")
	                             : fmt("%.3f s, %.1f MiB", run.cpu_s / n, run.largest_kib / 1024)) +
	                fmt(", %.0f%% of a core", run.server_pct),
	        "", true);
	add_row("  " + lab + ": index.html size, Chromium screenshot",
	        indexed ? fmt("%.0f KiB, ", static_cast<double>(index.st_size) / 1024) +
	                          (shot_s >= 0 ? fmt("%.1f s", shot_s) : std::string("no chromium"))
	                : std::string("no index"),
	        "", indexed);
}

// What a board takes of the memory: its proportional share (QEMU's pages
// are mostly shared between emulators), else its resident size.
long share_kib(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
	long kib = -1;
	for (std::string key; kib < 0 && in >> key;)
		if (key == "Pss:")
			in >> kib;
	return kib >= 0 ? kib : status_kib("VmRSS", pid);
}

// The seconds one ledlab run over the first board alone takes, on the same
// server just before the n: the machine is shared, so the ratio's base is
// timed beside what it is set against. 0 when it did not pass.
double one_board_s(const fifo_dir &dir, const lab_servers &servers)
{
	std::ofstream(dir.path("one.txt")) << "board0 " << servers[0]->link(0, false) << " fw=emulated\n";
	process alone;
	const double at = now_us();
	const bool passed = alone.start(LEDLINK_BUILD_DIR "/bin/ledlab",
	                                {"--periods", "1", "--out", dir.path("one"), dir.path("one.txt")},
	                                stdio_mode::null_in) &&
	                    alone.wait_exit(120000) == 0;
	return passed ? (now_us() - at) / 1e6 : 0;
}

// n boards behind ser2nets (one, or n / share each serving share of them),
// checked by one ledlab run; false when they could not be set up, so that
// no larger lab is tried.
bool lab_of(const std::string &label, const emulated_target &board, int n, int servers_count,
            lab_scale *scale)
{
	fifo_dir dir;
	std::vector<std::unique_ptr<process>> emulators;
	lab_servers servers;
	for (int k = 0; k < servers_count; k++)
		servers.push_back(std::make_unique<ser2net_server>());
	if (!serve_lab(label, board, n, dir, &emulators, &servers))
		return false;
	if (n == 1) {
		const pid_t qemu = child_of(emulators[0]->pid);
		scale->emulator_kib = share_kib(emulators[0]->pid) + (qemu > 0 ? share_kib(qemu) : 0);
	}
	{
		std::ofstream lab(dir.path("lab.txt"));
		for (int i = 0; i < n; i++)
			lab << "board" << i << " " << lab_link(servers, n, i) << " fw=emulated\n";
	}
	if (n > 1)
		scale->one_s = one_board_s(dir, servers);
	const lab_run run = run_ledlab(dir, servers);
	if (n == 1)
		scale->one_s = run.seconds;
	add_lab_rows(label, n, servers_count, run, dir, *scale);
	for (auto &server : servers)
		server->stop();
	for (auto &p : emulators)
		kill(p->pid, SIGTERM);
	for (auto &p : emulators)
		p->wait_exit(5000);
	return true;
}

} // namespace

ser2net_boards::~ser2net_boards()
{
	server.stop();
	for (process &p : emulators)
		end_gently(&p);
}

bool ser2net_boards::start(const emulated_target &board)
{
	label = board.label + " behind ser2net";
	if (!on_path("ser2net") || !can_emulate(board)) {
		add_row(label, "skipped: no ser2net, qemu-system-arm or firmware", "", true);
		return false;
	}
	for (size_t i = 0; i < emulators.size(); i++) {
		links[i] = dir.path(("board" + std::to_string(i)).c_str());
		if (!start_supervisor(&emulators[i], dir, board, board.image, links[i])) {
			add_row(label, "ledlink-emulate did not come up", "", false);
			return false;
		}
	}
	if (server.start({{links[0], false, 0},
	                  {links[0], true, 0},
	                  {links[1], false, 0},
	                  {links[2], true, 0},
	                  {links[3], true, 0}}))
		return true;
	add_row(label, "ser2net did not come up", "", false);
	return false;
}

// The reply latency over raw TCP and over RFC 2217 beside the board's own
// pty, one 'h' at a time, in four blocks in turn (one host holds the line
// at a time).
void network_latency(const bench_ground &g)
{
	constexpr int samples = 400;
	ser2net_boards &boards = *g.network;
	const std::string &label = boards.label;
	std::array<std::vector<double>, 3> ms;
	for (int block = 0; block < 4; block++) {
		if (!pty_samples(boards.links[0], samples / 4, &ms[0]))
			return add_row(label, "the firmware did not answer on its pty", "", false);
		for (int kind = 1; kind <= 2; kind++) {
			const std::string path = boards.server.link(kind - 1, kind == 2);
			if (!link_samples(path, samples / 4, &ms[static_cast<size_t>(kind)]))
				return add_row(label, "could not connect to " + path, "", false);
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
}

// ledcheck on one board, then on all four at once (two raw, two RFC 2217).
void network_checks(const bench_ground &g)
{
	const ser2net_server &server = g.network->server;
	const double one = check_boards({server.link(0, false)});
	const double four = check_boards(
	        {server.link(0, false), server.link(2, false), server.link(3, true), server.link(4, true)});
	add_row(g.network->label + ": ledcheck --periods 1 on one board, on four at once",
	        fmt("%.1f s / %.1f s", one, four), "four within 1.2 × one, all passed",
	        one > 0 && four > 0 && four <= 1.2 * one);
}

// N emulated boards behind one ser2net, checked by one ledlab run with
// --periods 1, for N = 1, 16, 64 and 256, or as many as half the memory
// available holds at the emulators' size measured with one: every verdict,
// the time against one board's, ledcheck's CPU and memory a board, ser2net's
// CPU, the index's size and the time Chromium takes to screenshot it. Then
// the 256 again over four ser2nets of 64 boards each: one ser2net serves
// all its lines from one thread, whose round trips a second bound the
// replies check of so many boards at once.
void lab_runs(const bench_ground &g)
{
	const emulated_target &board = *g.board;
	const std::string label = "ledlab: N " + board.label + "s behind ser2net, --periods 1";
	if (!on_path("ser2net") || !can_emulate(board))
		return add_row(label, "skipped: no ser2net, qemu-system-arm or firmware", "", true);
	lab_scale scale;
	struct lab_size {
		int boards, servers;
	};
	for (const lab_size size : {lab_size{1, 1}, {16, 1}, {64, 1}, {256, 1}, {256, 4}}) {
		if (!lab_fits(label, size.boards, scale))
			continue;
		if (!lab_of(label, board, size.boards, size.servers, &scale))
			break; // no larger lab either
	}
}
