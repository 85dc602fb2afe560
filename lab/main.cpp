// ledlab: checks every board of a lab file, each by ledcheck in a process of
// its own, and writes one page, one JUnit file and the runs' history for all.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clock.h"
#include "ledlab.h"
#include "startup.h"

namespace {

// The options of ledcheck's that judge a board, passed on to each, and
// whether each takes a value.
struct passed_option {
	const char *name;
	bool takes_value;
};
constexpr passed_option passed_options[] = {
        {"--periods", true}, {"--tolerance", true}, {"--wait", true}, {"--farewell", false}};

constexpr int max_reruns = 10;

struct lab_options {
	const char *lab_path;
	const char *out_dir;
	int jobs;         // 0: every board at once, up to max_jobs
	int timeout_s;    // 0: worked out from the options
	int rerun_failed; // checks of a failing board again, at most
	bool strict;      // a flaky board fails the run
	int shard, shards;
	bool merge;
	const char *shard_dirs[max_shards];
	int shard_dir_count;
	const char *check_args[max_check_args];
	int check_arg_count;
};

enum class parsed { run, help, version, usage_error };

bool parse_int(const char *text, int low, int high, int *value)
{
	char *end = nullptr;
	errno = 0;
	const long v = strtol(text, &end, 10);
	if (end == text || *end != '\0' || errno != 0 || v < low || v > high)
		return false;
	*value = static_cast<int>(v);
	return true;
}

// The command line as it is read: the argument at i, and where a usage
// error is said.
struct command_line {
	int argc;
	char *const *argv;
	int i;
	char *error;
	size_t size;
};

// Whether an argument was one of a kind: taken, not one, or wrong (the error said).
enum class taken { yes, no, wrong };

// The argument after the one read, its value; nullptr at the end.
const char *value_of(const command_line *line)
{
	return line->i + 1 < line->argc ? line->argv[line->i + 1] : nullptr;
}

// A value that is not empty, into to, the value read; false when there is none.
bool take_text(command_line *line, const char **to)
{
	const char *value = value_of(line);
	if (value == nullptr || value[0] == '\0')
		return false;
	*to = line->argv[++line->i];
	return true;
}

// A number from low to high, into to, the value read; false when there is none.
bool take_number(command_line *line, int low, int high, int *to)
{
	return value_of(line) != nullptr && parse_int(line->argv[++line->i], low, high, to);
}

// --shard K/N, K from 1 to N.
bool take_shard(command_line *line, lab_options *options)
{
	const char *value = value_of(line);
	const char *slash = value == nullptr ? nullptr : strchr(value, '/');
	char k[16] = "";
	if (slash != nullptr && static_cast<size_t>(slash - value) < sizeof k)
		snprintf(k, sizeof k, "%.*s", static_cast<int>(slash - value), value);
	if (slash == nullptr || !parse_int(slash + 1, 1, max_boards, &options->shards) ||
	    !parse_int(k, 1, options->shards, &options->shard))
		return false;
	line->i++;
	return true;
}

// One of ledcheck's options that judge a board, and its value, kept to be
// passed on to each board's check.
taken take_passed_option(command_line *line, lab_options *options)
{
	const char *arg = line->argv[line->i];
	const passed_option *passed = nullptr;
	for (const passed_option &p : passed_options)
		if (strcmp(arg, p.name) == 0)
			passed = &p;
	if (passed == nullptr)
		return taken::no;
	if (options->check_arg_count + 2 > max_check_args) {
		snprintf(line->error, line->size, "too many of ledcheck's options");
		return taken::wrong;
	}
	options->check_args[options->check_arg_count++] = arg;
	if (passed->takes_value) {
		if (value_of(line) == nullptr) {
			snprintf(line->error, line->size, "%s takes a value, as ledcheck's does", arg);
			return taken::wrong;
		}
		options->check_args[options->check_arg_count++] = line->argv[++line->i];
	}
	return taken::yes;
}

// Says a usage error of a fixed text.
taken refuse(command_line *line, const char *text)
{
	snprintf(line->error, line->size, "%s", text);
	return taken::wrong;
}

// One of ledlab's own options, and its value.
taken take_own_option(command_line *line, lab_options *options)
{
	const char *arg = line->argv[line->i];
	if (strcmp(arg, "--out") == 0) {
		if (!take_text(line, &options->out_dir))
			return refuse(line, "--out takes a folder");
	} else if (strcmp(arg, "--lab") == 0) {
		if (!take_text(line, &options->lab_path))
			return refuse(line, "--lab takes a lab file");
	} else if (strcmp(arg, "--jobs") == 0) {
		if (!take_number(line, 1, max_jobs, &options->jobs)) {
			snprintf(line->error, line->size, "--jobs takes a number of boards from 1 to %d",
			         max_jobs);
			return taken::wrong;
		}
	} else if (strcmp(arg, "--timeout") == 0) {
		if (!take_number(line, 1, 86400, &options->timeout_s))
			return refuse(line, "--timeout takes a number of seconds");
	} else if (strcmp(arg, "--rerun-failed") == 0) {
		if (!take_number(line, 0, max_reruns, &options->rerun_failed)) {
			snprintf(line->error, line->size,
			         "--rerun-failed takes a number of checks from 0 to %d", max_reruns);
			return taken::wrong;
		}
	} else if (strcmp(arg, "--strict") == 0) {
		options->strict = true;
	} else if (strcmp(arg, "--shard") == 0) {
		if (!take_shard(line, options))
			return refuse(line, "--shard takes K/N, K from 1 to N, such as 2/4");
	} else if (strcmp(arg, "--merge") == 0) {
		options->merge = true;
	} else {
		return taken::no;
	}
	return taken::yes;
}

// What is not an option: the lab file, or with --merge a shard's folder.
taken take_operand(command_line *line, lab_options *options)
{
	const char *arg = line->argv[line->i];
	if (arg[0] == '-' && arg[1] != '\0') {
		snprintf(line->error, line->size, "unknown option %.100s", arg);
		return taken::wrong;
	}
	if (options->merge) {
		if (options->shard_dir_count == max_shards) {
			snprintf(line->error, line->size, "at most %d folders to merge", max_shards);
			return taken::wrong;
		}
		options->shard_dirs[options->shard_dir_count++] = arg;
		return taken::yes;
	}
	if (options->lab_path == nullptr) {
		options->lab_path = arg;
		return taken::yes;
	}
	snprintf(line->error, line->size, "one lab file at most (--merge takes folders)");
	return taken::wrong;
}

// Whether the options make a run: a folder for the reports, and a lab file
// or, to merge, the shards' folders. False after the error.
bool options_complete(const lab_options *options, char *error, size_t size)
{
	if (options->out_dir == nullptr) {
		snprintf(error, size, "--out names the folder for the reports");
		return false;
	}
	if (options->merge && (options->shard_dir_count == 0 || options->lab_path != nullptr)) {
		snprintf(error, size, "--merge takes the shards' folders, and no lab file");
		return false;
	}
	if (!options->merge && options->lab_path == nullptr) {
		snprintf(error, size, "no lab file: ledlab --out DIR LAB-FILE");
		return false;
	}
	return true;
}

parsed parse_options(int argc, char *const argv[], lab_options *options, char *error, size_t size)
{
	*options = {};
	options->shard = options->shards = 1;
	// Each argument in turn: help or the version ends the reading; else one
	// of ledcheck's options, one of ledlab's, or the lab file or a folder.
	for (command_line line{argc, argv, 1, error, size}; line.i < argc; line.i++) {
		const char *arg = argv[line.i];
		if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)
			return parsed::help;
		if (strcmp(arg, "--version") == 0)
			return parsed::version;
		taken result = take_passed_option(&line, options);
		if (result == taken::no)
			result = take_own_option(&line, options);
		if (result == taken::no)
			result = take_operand(&line, options);
		if (result == taken::wrong)
			return parsed::usage_error;
	}
	// What the run needs, all there.
	return options_complete(options, error, size) ? parsed::run : parsed::usage_error;
}

void print_usage()
{
	printf("usage: ledlab [options] --out DIR LAB-FILE\n"
	       "       ledlab --merge --out DIR SHARD-DIR...\n"
	       "Checks every board of LAB-FILE with ledcheck, each in a process of its own, and\n"
	       "writes each board's reports, index.html, lab.xml and the history in DIR.\n"
	       "LAB-FILE: a board a line, NAME LINK [COMMAND-LINK] [KEY=VALUE]..., # comments.\n"
	       "  --jobs N          check N boards at once (default: all, at most %d)\n"
	       "  --timeout S       end a board's check after S s (default: worked out from the options)\n"
	       "  --rerun-failed N  check a failing board again, up to N times: one that then passes is "
	       "flaky\n"
	       "  --strict          a flaky board fails the run\n"
	       "  --shard K/N       check only every N-th board, from the K-th\n"
	       "  --merge           merge the folders of shards' runs into DIR\n"
	       "  --periods LIST, --tolerance PCT, --wait S, --farewell: as ledcheck's, for every board\n"
	       "  -h, --help        show this help\n"
	       "  --version         show the version\n"
	       "Exit status: 0 every board passed (a flaky one too, unless --strict), 1 a board failed,\n"
	       "2 a board could not be judged (the link's error, a time-out) or a usage error.\n",
	       max_jobs);
}

volatile sig_atomic_t ending_signal = 0;

void note_signal(int sig)
{
	ending_signal = sig;
}

// What happened to each board of this run.
struct board_run {
	lab_verdict verdict;
	int attempts;
	bool failed_before; // an earlier check of this run failed
	double seconds;
	long first_start_us; // of its first check
	long due_us;         // a check again waits until then
	int busy_tries;      // checks that found the line in use
	bool replies_last;   // its ledcheck runs the replies after the timed checks
};

struct job {
	int board; // -1: a free slot
	pid_t pid;
	long started_us;
	long deadline_us;
	long killed_us; // when the time-out's SIGTERM went, or 0
	bool timed_out;
};

lab_board boards[max_boards];
board_run runs[max_boards];
job jobs[max_jobs];
char ledcheck_path[PATH_MAX] = "ledcheck";
int wait_s = 10; // ledcheck's --wait: how long a busy board is waited for

// How often a busy board is tried again.
constexpr long busy_retry_us = 1000000;

// Whether ledcheck's reason says that the line was in use: by another
// client at a server ("Port already in use"), or here, by a lock.
bool line_in_use(const char *reason)
{
	return strstr(reason, " is in use") != nullptr;
}

// Takes ledcheck from beside this program when it was started by a path,
// else from PATH, where it is installed beside it.
void find_ledcheck(const char *argv0)
{
	const char *slash = strrchr(argv0, '/');
	if (slash != nullptr)
		snprintf(ledcheck_path, sizeof ledcheck_path, "%.*s/ledcheck",
		         static_cast<int>(slash - argv0), argv0);
}

bool board_path(char *to, size_t size, const char *dir, const char *name, const char *suffix)
{
	return snprintf(to, size, "%s/%s%s", dir, name, suffix) < static_cast<int>(size);
}

constexpr const char *report_suffixes[] = {".summary", ".xml", ".html", ".vcd"};

// Whether the i-th board of the run checks its replies last: every other
// board does when boards are checked side by side, so that a server serving
// many of them is asked for half their replies while the other half time
// their periods.
bool replies_last(int i, int at_once)
{
	return at_once > 1 && i % 2 == 1;
}

// Starts ledcheck on board b, in a process group of its own; false when fork fails.
bool start_check(const lab_options *options, int b, job *slot, long timeout_us)
{
	static char paths[std::size(report_suffixes)][PATH_MAX];
	static char log[PATH_MAX];
	const lab_board &board = boards[b];
	for (size_t i = 0; i < std::size(report_suffixes); i++)
		board_path(paths[i], sizeof paths[i], options->out_dir, board.name, report_suffixes[i]);
	board_path(log, sizeof log, options->out_dir, board.name, ".log");
	static const char *args[5 + max_check_args + 12 + 2 * max_properties + 2];
	int n = 0;
	args[n++] = "ledcheck";
	for (int i = 0; i < options->check_arg_count; i++)
		args[n++] = options->check_args[i];
	if (runs[b].replies_last)
		args[n++] = "--replies-last";
	args[n++] = "--name";
	args[n++] = board.name;
	args[n++] = "--summary";
	args[n++] = paths[0];
	args[n++] = "--junit";
	args[n++] = paths[1];
	args[n++] = "--html";
	args[n++] = paths[2];
	args[n++] = "--vcd";
	args[n++] = paths[3];
	for (int i = 0; i < board.property_count; i++) {
		args[n++] = "--property";
		args[n++] = board.properties[i];
	}
	args[n++] = board.reply;
	args[n++] = board.command;
	args[n] = nullptr;
	const bool first = runs[b].attempts == 0 && runs[b].busy_tries == 0;
	const pid_t pid = fork();
	if (pid < 0)
		return false;
	if (pid == 0) {
		setpgid(0, 0);
		signal(SIGPIPE, SIG_DFL);
		for (const int sig : {SIGINT, SIGTERM, SIGHUP})
			signal(sig, SIG_DFL);
		const int in = open("/dev/null", O_RDONLY);
		const int out = open(log, O_WRONLY | O_CREAT | (first ? O_TRUNC : O_APPEND), 0666);
		if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
			_exit(127);
		if (runs[b].busy_tries > 0)
			dprintf(1, "ledlab: %s was in use: tried again\n", board.name);
		else if (!first)
			dprintf(1, "ledlab: check %d of %s\n", runs[b].attempts + 1, board.name);
		if (strchr(ledcheck_path, '/') != nullptr)
			execv(ledcheck_path, const_cast<char *const *>(args)); // NOLINT: exec's own type
		else
			execvp(ledcheck_path, const_cast<char *const *>(args)); // NOLINT: exec's own type
		dprintf(2, "ledlab: cannot run %s: %s\n", ledcheck_path,
		        strerror(errno)); // NOLINT(concurrency-mt-unsafe)
		_exit(127);
	}
	setpgid(pid, pid); // as the child does, whichever comes first
	*slot = {b, pid, monotonic_us(), monotonic_us() + timeout_us, 0, false};
	if (first)
		runs[b].first_start_us = slot->started_us;
	runs[b].attempts++;
	return true;
}

// The last line that is not empty of the board's log, into to.
void last_log_line(const char *dir, const char *name, char *to, size_t size)
{
	to[0] = '\0';
	char path[PATH_MAX];
	if (!board_path(path, sizeof path, dir, name, ".log"))
		return;
	FILE *from = fopen(path, "r");
	if (from == nullptr)
		return;
	static char line[1024];
	while (fgets(line, sizeof line, from) != nullptr) {
		line[strcspn(line, "\n")] = '\0';
		if (line[0] != '\0')
			snprintf(to, size, "%.*s", static_cast<int>(size) - 1, line);
	}
	fclose(from);
}

// Writes the board's summary where ledcheck wrote none: an error, for reason.
void write_lab_summary(const lab_options *options, const lab_board &board, const char *reason)
{
	check_options check{};
	check.name = board.name;
	check.reply_path = board.reply;
	check.command_path = board.command;
	for (int i = 0; i < board.property_count; i++)
		check.properties[i] = board.properties[i];
	check.property_count = board.property_count;
	const session_report report{&check, nullptr, nullptr, reason, 0, time(nullptr), 0};
	char path[PATH_MAX];
	if (board_path(path, sizeof path, options->out_dir, board.name, ".summary") &&
	    write_report(path, write_summary, &report) != 0)
		fprintf(stderr, "ledlab: cannot write %s: %s\n", path,
		        strerror(errno)); // NOLINT(concurrency-mt-unsafe)
}

// Keeps a failed check's summary and page as NAME.tryN.*, for the index.
void keep_failed_try(const lab_options *options, const lab_board &board, int attempt)
{
	for (const char *suffix : {".summary", ".html"}) {
		char from[PATH_MAX], to[PATH_MAX], tried[32];
		snprintf(tried, sizeof tried, ".try%d%s", attempt, suffix);
		if (board_path(from, sizeof from, options->out_dir, board.name, suffix) &&
		    board_path(to, sizeof to, options->out_dir, board.name, tried))
			rename(from, to);
	}
}

// Removes what an earlier run left of the board, so that nothing stale is read.
void remove_reports(const lab_options *options, const lab_board &board)
{
	char path[PATH_MAX];
	for (const char *suffix : report_suffixes)
		if (board_path(path, sizeof path, options->out_dir, board.name, suffix))
			unlink(path);
	for (int attempt = 1; attempt <= max_reruns; attempt++)
		for (const char *suffix : {".summary", ".html"}) {
			char tried[32];
			snprintf(tried, sizeof tried, ".try%d%s", attempt, suffix);
			if (board_path(path, sizeof path, options->out_dir, board.name, tried))
				unlink(path);
		}
}

void print_board_line(const lab_board &board, const board_run &run, const board_summary *summary,
                      const char *reason)
{
	printf("%s: %s %.1f s", board.name, lab_verdict_word(run.verdict), run.seconds);
	if (run.verdict == lab_verdict::flaky)
		printf(", passed on check %d of %d", run.attempts, run.attempts);
	const char *text = reason;
	static char failure[summary_text_size + 40];
	if (text == nullptr)
		for (int i = 0; i < summary->checks_read; i++)
			if (summary->checks[i].verdict == summary_verdict::fail ||
			    summary->checks[i].verdict == summary_verdict::error) {
				snprintf(failure, sizeof failure, "%s: %s", summary->checks[i].name,
				         summary->checks[i].text);
				text = failure;
				break;
			}
	if (text == nullptr && summary->verdict == summary_verdict::error)
		text = summary->reason;
	if (text != nullptr && run.verdict != lab_verdict::pass && run.verdict != lab_verdict::flaky) {
		fputs(": ", stdout);
		write_summary_text(stdout, text);
	}
	fputc('\n', stdout);
	fflush(stdout);
}

// A check has ended with status: the board's verdict, or its next check.
// Returns true when the board is checked again.
bool check_ended(const lab_options *options, job *slot, int status, int timeout_s)
{
	const int b = slot->board;
	const lab_board &board = boards[b];
	board_run &run = runs[b];
	run.seconds += static_cast<double>(monotonic_us() - slot->started_us) / 1e6;
	static board_summary summary;
	char path[PATH_MAX];
	const bool summarised = board_path(path, sizeof path, options->out_dir, board.name, ".summary") &&
	                        read_summary(path, &summary);
	char reason[512] = "";
	if (slot->timed_out) {
		snprintf(reason, sizeof reason, "no verdict within the time-out of %d s: ledcheck was ended",
		         timeout_s);
	} else if (WIFSIGNALED(status)) {
		snprintf(reason, sizeof reason, "ledcheck was ended by signal %d (%s)", WTERMSIG(status),
		         strsignal(WTERMSIG(status))); // NOLINT(concurrency-mt-unsafe): one thread
	} else if (!summarised) {
		char last[400];
		last_log_line(options->out_dir, board.name, last, sizeof last);
		snprintf(reason, sizeof reason, "ledcheck ended with status %d and no summary%s%s",
		         WEXITSTATUS(status), last[0] != '\0' ? ": " : "", last);
	}
	lab_verdict verdict = lab_verdict::error;
	if (reason[0] == '\0') {
		if (summary.verdict == summary_verdict::pass && WEXITSTATUS(status) == 0)
			verdict = lab_verdict::pass;
		else if (summary.verdict == summary_verdict::fail && WEXITSTATUS(status) == 1)
			verdict = lab_verdict::fail;
	} else {
		write_lab_summary(options, board, reason);
	}
	if (verdict == lab_verdict::error && reason[0] == '\0' && summary.verdict != summary_verdict::error)
		snprintf(reason, sizeof reason, "ledcheck ended with status %d", WEXITSTATUS(status));
	// A busy line is tried again until the wait runs out, then is the link's error.
	if (verdict == lab_verdict::error && summarised && line_in_use(summary.reason) &&
	    monotonic_us() + busy_retry_us < run.first_start_us + static_cast<long>(wait_s) * 1000000) {
		run.attempts--; // not a check of the board
		run.busy_tries++;
		run.due_us = monotonic_us() + busy_retry_us;
		return true;
	}
	if (verdict == lab_verdict::fail && run.attempts <= options->rerun_failed) {
		keep_failed_try(options, board, run.attempts);
		run.failed_before = true;
		return true;
	}
	if (run.failed_before && verdict == lab_verdict::pass)
		verdict = lab_verdict::flaky;
	run.verdict = verdict;
	print_board_line(board, run, &summary, reason[0] != '\0' ? reason : nullptr);
	return false;
}

// Ends a check's whole process group: SIGTERM, then SIGKILL two seconds on.
void end_check(job *slot, long now)
{
	if (slot->killed_us == 0) {
		kill(-slot->pid, SIGTERM);
		slot->killed_us = now;
	} else if (now - slot->killed_us > 2000000) {
		kill(-slot->pid, SIGKILL);
	}
}

// Checks boards[first], boards[first + step]... at most jobs at once.
// Returns false when a signal ended the run.
bool run_boards(const lab_options *options, const int *chosen, int count, int jobs_at_once, int timeout_s)
{
	const long timeout_us = static_cast<long>(timeout_s) * 1000000;
	for (int i = 0; i < jobs_at_once; i++)
		jobs[i].board = -1;
	int next = 0, running = 0;
	bool ended = false;
	static int again[max_boards]; // boards to check again, first
	int again_count = 0;
	while (next < count || running > 0 || again_count > 0) {
		if (ending_signal != 0 && !ended) {
			ended = true;
			next = count;
			again_count = 0;
		}
		const long now_us = monotonic_us();
		for (int i = 0; i < jobs_at_once && (next < count || again_count > 0); i++) {
			if (jobs[i].board >= 0)
				continue;
			// A board to check again once it is due, else the next one.
			int due = -1;
			for (int a = 0; a < again_count && due < 0; a++)
				if (runs[again[a]].due_us <= now_us)
					due = a;
			if (due < 0 && next == count)
				break;
			int b = 0;
			if (due >= 0) {
				b = again[due];
				again[due] = again[--again_count];
			} else {
				b = chosen[next];
			}
			if (!start_check(options, b, &jobs[i], timeout_us)) {
				fprintf(stderr, "ledlab: cannot start a check: %s\n",
				        strerror(errno)); // NOLINT
				ended = true;
				ending_signal = SIGTERM;
				break;
			}
			if (due < 0)
				next++;
			running++;
		}
		int status = 0;
		const pid_t pid = waitpid(-1, &status, WNOHANG);
		if (pid > 0) {
			for (int i = 0; i < jobs_at_once; i++)
				if (jobs[i].board >= 0 && jobs[i].pid == pid) {
					running--;
					const int b = jobs[i].board;
					if (!ended && check_ended(options, &jobs[i], status, timeout_s))
						again[again_count++] = b;
					jobs[i].board = -1;
				}
			continue;
		}
		const long now = monotonic_us();
		for (int i = 0; i < jobs_at_once; i++) {
			if (jobs[i].board < 0)
				continue;
			if (ended || now >= jobs[i].deadline_us) {
				jobs[i].timed_out = !ended;
				end_check(&jobs[i], now);
			}
		}
		usleep(10000);
	}
	return !ended;
}

bool make_folder(const char *dir)
{
	if (mkdir(dir, 0777) == 0 || errno == EEXIST) {
		struct stat st {};
		if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && access(dir, W_OK | X_OK) == 0)
			return true;
		errno = errno == 0 ? ENOTDIR : errno;
	}
	fprintf(stderr, "ledlab: cannot write in the folder %s: %s\n", dir, strerror(errno)); // NOLINT
	return false;
}

board_record records[max_boards];

// The run's status from the verdicts in records, said in one line.
int finish(const lab_options *options, int count)
{
	int counts[4] = {};
	for (int i = 0; i < count; i++)
		counts[static_cast<int>(records[i].verdict)]++;
	const int passed = counts[0], flaky = counts[1], failed = counts[2], errors = counts[3];
	int status = 0;
	const char *why = "every board passed";
	if (errors > 0) {
		status = 2;
		why = "a board could not be judged (the link's error, a time-out)";
	} else if (failed > 0) {
		status = 1;
		why = "a board failed";
	} else if (flaky > 0 && options->strict) {
		status = 1;
		why = "a board was flaky, which --strict counts as a failure";
	} else if (flaky > 0) {
		why = "every board passed, a flaky one too (without --strict)";
	}
	printf("ledlab: %d boards: %d passed, %d flaky, %d failed, %d not judged: status %d, %s; "
	       "%s/index.html\n",
	       count, passed, flaky, failed, errors, status, why, options->out_dir);
	return status;
}

// ledcheck's options, as ledcheck takes them, and the time-out of a board's
// check that follows from them: the session's timed phases twice over, the
// wait for the board, and a minute for the round trips and the reports.
// Sets wait_s. Returns -1 after the usage error said.
int check_timeout(const lab_options *options)
{
	static const char *check_argv[max_check_args + 2];
	check_argv[0] = "ledcheck";
	for (int i = 0; i < options->check_arg_count; i++)
		check_argv[i + 1] = options->check_args[i];
	check_options check{};
	const char *wrong = "";
	if (parse_check_options(options->check_arg_count + 1, const_cast<char *const *>(check_argv), &check,
	                        &wrong) != options_result::run) {
		fprintf(stderr, "ledlab: %s\ntry 'ledlab --help'\n", wrong);
		return -1;
	}
	wait_s = check.wait_s;
	return options->timeout_s > 0 ? options->timeout_s
	                              : check.wait_s + 2 * timed_phases_ms(&check) / 1000 + 60;
}

// The boards of this shard, of all in the lab file, into chosen; returns how many.
int choose_boards(const lab_options *options, int all, int *chosen)
{
	int count = 0;
	for (int i = options->shard - 1; i < all; i += options->shards)
		chosen[count++] = i;
	return count;
}

// Says what the run checks, how many at once, and within what time.
void announce_run(const lab_options *options, int count, int at_once, int timeout_s)
{
	printf("ledlab %s: %d boards of %s", LEDLINK_VERSION, count, options->lab_path);
	if (options->shards > 1)
		printf(" (shard %d of %d)", options->shard, options->shards);
	// The second board is the first to check its replies last, if any does.
	printf(", %d at once (at most %d), each within %d s%s%s\n", at_once, max_jobs, timeout_s,
	       options->timeout_s > 0 ? " (--timeout)" : "",
	       replies_last(1, at_once) ? "; every other board checks its replies last" : "");
	fflush(stdout);
}

// The run's lines in the history, one a board, and the boards' names in
// records. False after the message.
bool write_run_history(const lab_options *options, const int *chosen, int count, const char *started)
{
	char path[PATH_MAX];
	snprintf(path, sizeof path, "%s/history", options->out_dir);
	FILE *history = fopen(path, "a");
	if (history == nullptr) {
		fprintf(stderr, "ledlab: cannot write %s: %s\n", path, strerror(errno)); // NOLINT
		return false;
	}
	for (int i = 0; i < count; i++) {
		const lab_board &board = boards[chosen[i]];
		static board_summary summary;
		char summary_path[PATH_MAX];
		if (!board_path(summary_path, sizeof summary_path, options->out_dir, board.name,
		                ".summary") ||
		    !read_summary(summary_path, &summary))
			summary = {};
		const char *properties[max_properties];
		for (int p = 0; p < board.property_count; p++)
			properties[p] = board.properties[p];
		write_history_line(history, started, board.name, runs[chosen[i]].verdict, &summary,
		                   properties, board.property_count);
		snprintf(records[i].name, sizeof records[i].name, "%s", board.name);
	}
	if (fclose(history) != 0) {
		fprintf(stderr, "ledlab: cannot write %s: %s\n", path, strerror(errno)); // NOLINT
		return false;
	}
	return true;
}

int run_lab(const lab_options *options)
{
	// The lab file, and the time-out from ledcheck's options.
	char error[512];
	const int all = read_lab_file(options->lab_path, boards, max_boards, error, sizeof error);
	if (all < 0) {
		fprintf(stderr, "ledlab: %s\n", error);
		return 2;
	}
	const int timeout_s = check_timeout(options);
	if (timeout_s < 0)
		return 2;

	// This shard's boards, the folder for their reports, and how many at once.
	static int chosen[max_boards];
	const int count = choose_boards(options, all, chosen);
	if (!make_folder(options->out_dir))
		return 2;
	const int at_once = options->jobs > 0 ? std::min(options->jobs, std::max(count, 1))
	                                      : std::max(1, std::min(count, max_jobs));
	char started[24];
	history_time_now(started, sizeof started);
	announce_run(options, count, at_once, timeout_s);

	// The checks, with nothing stale of an earlier run left to read.
	for (int i = 0; i < count; i++) {
		remove_reports(options, boards[chosen[i]]);
		runs[chosen[i]] = {};
		runs[chosen[i]].replies_last = replies_last(i, at_once);
	}
	if (!run_boards(options, chosen, count, at_once, timeout_s)) {
		fprintf(stderr,
		        "ledlab: ended by signal %d before every board was checked: no history written\n",
		        static_cast<int>(ending_signal));
		return 2;
	}

	// The run's lines in the history, then the page and the JUnit file from them.
	if (!write_run_history(options, chosen, count, started) ||
	    !write_lab_files(options->out_dir, records, count, "ledlab"))
		return 2;
	return finish(options, count);
}

// Copies from to to, replacing it; false when from cannot be read (ENOENT
// for none) or to cannot be written.
bool copy_file(const char *from, const char *to)
{
	const int in = open(from, O_RDONLY | O_CLOEXEC);
	if (in < 0)
		return false;
	const int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	bool ok = out >= 0;
	static char buffer[65536];
	for (ssize_t n = 0; ok && (n = read(in, buffer, sizeof buffer)) != 0;) {
		if (n < 0 && errno == EINTR)
			continue;
		ok = n > 0 && write(out, buffer, static_cast<size_t>(n)) == n;
	}
	const int saved = errno;
	close(in);
	if (out >= 0 && close(out) != 0)
		ok = false;
	errno = ok ? 0 : saved;
	return ok;
}

// Copies the board's files from a shard's folder into the merged one.
bool copy_board_files(const char *from_dir, const char *to_dir, const char *name)
{
	static char suffixes[4 + 2 * max_reruns + 1][24] = {".summary", ".xml", ".html", ".vcd", ".log"};
	int count = 5;
	for (int attempt = 1; attempt <= max_reruns; attempt++) {
		snprintf(suffixes[count++], sizeof suffixes[0], ".try%d.summary", attempt);
		snprintf(suffixes[count++], sizeof suffixes[0], ".try%d.html", attempt);
	}
	for (int i = 0; i < count; i++) {
		char from[PATH_MAX], to[PATH_MAX];
		if (!board_path(from, sizeof from, from_dir, name, suffixes[i]) ||
		    !board_path(to, sizeof to, to_dir, name, suffixes[i]))
			return false;
		if (!copy_file(from, to) && errno != ENOENT) {
			fprintf(stderr, "ledlab: cannot copy %s to %s: %s\n", from, to,
			        strerror(errno)); // NOLINT
			return false;
		}
	}
	return true;
}

// A shard's history, read a line at a time.
struct history_reader {
	FILE *from;
	char line[max_history_line];
	history_line parsed;
	bool has; // line holds the next line
	void next()
	{
		has = false;
		while (from != nullptr && fgets(line, sizeof line, from) != nullptr) {
			const size_t length = strlen(line);
			if (length == 0 || line[length - 1] != '\n')
				continue; // a line too long to be one, or cut short
			line[length - 1] = '\0';
			if (parse_history_line(line, &parsed)) {
				line[length - 1] = '\n';
				has = true;
				return;
			}
		}
	}
};

history_reader readers[max_shards];

// Opens the history of a shard's folder, one apart from the merged one
// (out_real, its real path), into reader. False after the message.
bool open_shard_history(const lab_options *options, const char *dir, const char *out_real,
                        history_reader *reader)
{
	char real[PATH_MAX], path[PATH_MAX];
	if (realpath(dir, real) == nullptr || strcmp(real, out_real) == 0) {
		fprintf(stderr, "ledlab: %s is not a shard's folder apart from %s\n", dir, options->out_dir);
		return false;
	}
	snprintf(path, sizeof path, "%s/history", dir);
	reader->from = fopen(path, "r");
	if (reader->from == nullptr) {
		fprintf(stderr, "ledlab: %s has no history: not a folder of ledlab's\n", dir);
		return false;
	}
	return true;
}

// The latest time of the reader's lines, into last; the reader is then at its start.
void latest_time(history_reader *reader, char (&last)[sizeof history_line::time])
{
	for (reader->next(); reader->has; reader->next())
		if (strcmp(reader->parsed.time, last) > 0)
			snprintf(last, sizeof last, "%s", reader->parsed.time);
	rewind(reader->from);
}

// The boards of the reader's lines of time last, the shard's last run, into
// records after the count there, their files copied into the merged folder.
// False after the message.
bool take_last_run(const lab_options *options, const char *dir, history_reader *reader, const char *last,
                   int *count)
{
	for (reader->next(); reader->has; reader->next()) {
		if (strcmp(reader->parsed.time, last) != 0)
			continue;
		for (int i = 0; i < *count; i++)
			if (strcmp(records[i].name, reader->parsed.name) == 0) {
				fprintf(stderr, "ledlab: board %s is in two shards' last runs (%s)\n",
				        reader->parsed.name, dir);
				return false;
			}
		if (*count == max_boards) {
			fprintf(stderr, "ledlab: more than %d boards in the shards\n", max_boards);
			return false;
		}
		records[*count] = {};
		snprintf(records[*count].name, sizeof records[*count].name, "%s", reader->parsed.name);
		if (!copy_board_files(dir, options->out_dir, reader->parsed.name))
			return false;
		(*count)++;
	}
	return true;
}

// The shards' histories merged in time order, each shard's lines in their
// order, as the merged folder's history; the readers closed. False after
// the message.
bool merge_histories(const lab_options *options)
{
	char path[PATH_MAX], temporary[PATH_MAX];
	snprintf(path, sizeof path, "%s/history", options->out_dir);
	snprintf(temporary, sizeof temporary, "%s/.history", options->out_dir);
	FILE *to = fopen(temporary, "w");
	bool ok = to != nullptr;
	for (;;) {
		history_reader *first = nullptr;
		for (int k = 0; k < options->shard_dir_count; k++)
			if (readers[k].has &&
			    (first == nullptr || strcmp(readers[k].parsed.time, first->parsed.time) < 0))
				first = &readers[k];
		if (first == nullptr)
			break;
		if (ok)
			fputs(first->line, to);
		first->next();
	}
	for (int k = 0; k < options->shard_dir_count; k++)
		fclose(readers[k].from);
	if (to != nullptr)
		ok = fclose(to) == 0 && ok;
	if (!ok || rename(temporary, path) != 0) {
		fprintf(stderr, "ledlab: cannot write %s: %s\n", path, strerror(errno)); // NOLINT
		unlink(temporary);
		return false;
	}
	return true;
}

int merge_shards(const lab_options *options)
{
	// The merged folder, which no shard's may be.
	if (!make_folder(options->out_dir))
		return 2;
	char out_real[PATH_MAX];
	if (realpath(options->out_dir, out_real) == nullptr) {
		fprintf(stderr, "ledlab: %s: %s\n", options->out_dir, strerror(errno)); // NOLINT
		return 2;
	}

	// Each shard's last run: the lines of its history with its latest time;
	// its reader then waits at its first line for the merge.
	int count = 0;
	for (int k = 0; k < options->shard_dir_count; k++) {
		const char *dir = options->shard_dirs[k];
		history_reader &reader = readers[k];
		char last[sizeof history_line::time] = "";
		if (!open_shard_history(options, dir, out_real, &reader))
			return 2;
		latest_time(&reader, last);
		if (!take_last_run(options, dir, &reader, last, &count))
			return 2;
		rewind(reader.from);
		reader.next();
	}

	// The histories merged, then the page and the JUnit file of the boards.
	if (!merge_histories(options))
		return 2;
	printf("ledlab %s: %d boards from %d shards merged into %s\n", LEDLINK_VERSION, count,
	       options->shard_dir_count, options->out_dir);
	if (!write_lab_files(options->out_dir, records, count, "ledlab"))
		return 2;
	return finish(options, count);
}

} // namespace

int main(int argc, char *argv[])
{
	open_standard_streams();
	lab_options options{};
	char error[256] = "";
	switch (parse_options(argc, argv, &options, error, sizeof error)) {
	case parsed::help:
		print_usage();
		return 0;
	case parsed::version:
		printf("ledlab %s\n", LEDLINK_VERSION);
		return 0;
	case parsed::usage_error:
		fprintf(stderr, "ledlab: %s\ntry 'ledlab --help'\n", error);
		return 2;
	case parsed::run:
		break;
	}
	find_ledcheck(argv[0]);
	signal(SIGPIPE, SIG_IGN);
	struct sigaction action {};
	action.sa_handler = note_signal;
	sigemptyset(&action.sa_mask);
	for (const int sig : {SIGINT, SIGTERM, SIGHUP})
		sigaction(sig, &action, nullptr);
	return options.merge ? merge_shards(&options) : run_lab(&options);
}
