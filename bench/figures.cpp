// The figures' output and arithmetic, and the looks at /proc that ledbench's
// rows share.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <numeric>

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench.h"
#include "clock.h"

namespace {

// Keeps every measured figure as a row, printed the moment it is added and held until the Markdown
// table is built from the same list. The rest supplies the numbers: a monotonic clock in µs,
// percentiles and means, CPU time from /proc, and the starting, timing and ending of the measured
// programs. Percentiles and means of no samples are NaN, which fails every ≤ test, so a latency
// row without samples comes out as not met.
struct row {
	std::string figure, measured, goal;
	bool met;
};

// Appended to without a lock, so add_row must not run on two threads at once.
std::vector<row> rows;

} // namespace

void add_row(const std::string &figure, const std::string &measured, const std::string &goal, bool met)
{
	rows.push_back({figure, measured, goal, met});
	const std::string aim = goal.empty() ? "" : " (goal " + goal + ")";
	printf("  %-58s %s%s%s\n", figure.c_str(), measured.c_str(), aim.c_str(), met ? "" : "  NOT MET");
	// Stdout to a pipe or file is fully buffered, and a long run would otherwise show nothing for
	// minutes.
	fflush(stdout);
}

std::string markdown_table()
{
	std::string table = "| figure | measured | goal | met |\n|---|---|---|---|\n";
	for (const row &r : rows)
		table += "| " + r.figure + " | " + r.measured + " | " + r.goal + " | " +
		         (r.met ? "yes" : "**no**") + " |\n";
	return table;
}

// The formats are the literals of ledbench's files.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string fmt(const char *format, double a, double b)
{
	// Longer text is cut to 127 bytes, and a sign such as ≤ takes three of them.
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
	// The index is truncated, then capped at the last sample: of 5 values, p50 gives 2.5 and picks
	// index 2, while p100 gives 5 and is capped to 4, the largest.
	const size_t i =
	        std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
	return v[i];
}

double mean(const std::vector<double> &v)
{
	return v.empty() ? NAN : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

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
		// A thread that ended after it was listed has no file to read and adds nothing; a pid that
		// is gone gives 0.
		if (f >> ns)
			total += ns;
	}
	if (d != nullptr)
		closedir(d);
	return total;
}

pid_t child_of(pid_t supervisor)
{
	std::ifstream children("/proc/" + std::to_string(supervisor) + "/task/" + std::to_string(supervisor) +
	                       "/children");
	int child = -1;
	// With no child the read ends before any digit, which leaves the -1 in place.
	children >> child;
	return static_cast<pid_t>(child);
}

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
		// Reads are joined because the needle may arrive split between two of them.
		seen.append(buf, static_cast<size_t>(n));
		if (seen.find(needle) != std::string::npos)
			return now_us() - start;
	}
	return -1;
}

void add_latency_row(const std::string &figure, const std::vector<double> &ms, const char *format,
                     double p50_max, double p99_max)
{
	const double p50 = percentile(ms, 50), p99 = percentile(ms, 99);
	add_row(figure, fmt(format, p50, p99), fmt("≤ %g ms / ≤ %g ms", p50_max, p99_max),
	        p50 <= p50_max && p99 <= p99_max);
}

bool start_sim_with_host(const fifo_dir &pipes, process *sim, peer *host, const char *program)
{
	return sim->start(program, {pipes.command, pipes.reply}, stdio_mode::pipes) &&
	       host->connect_host(pipes, 3000);
}

void end_sim(process *sim, peer *host)
{
	host->send("b");
	sim->wait_exit(2000);
}

double sim_reply_ms(peer *host)
{
	host->got.clear();
	const double start = now_us();
	host->send("h");
	return host->read_until(1, 1000) ? (now_us() - start) / 1000.0 : -1;
}

bool can_emulate(const emulated_target &board)
{
	struct stat st {};
	return on_path(board.qemu.c_str()) && stat(board.image.c_str(), &st) == 0;
}

bool start_supervisor(process *p, const fifo_dir &dir, const emulated_target &board, const std::string &image,
                      const std::string &link)
{
	p->env_set = {"TMPDIR=" + dir.dir};
	return p->start(LEDLINK_BUILD_DIR "/bin/ledlink-emulate",
	                {"--image", image, "--machine", board.machine, "--link", link},
	                stdio_mode::null_in) &&
	       p->wait_out("emulated board on " + link, 10000);
}

void end_gently(process *p)
{
	// A program that never started has no pid of its own, and kill with 0 or -1 would signal whole
	// groups of processes; a reaped pid may already belong to another.
	if (p->pid <= 0 || p->reaped)
		return;
	kill(p->pid, SIGTERM);
	p->wait_exit(3000);
}
