// What the tests of ledcheck share (ledcheck_runs.h).
#include "ledcheck_runs.h"

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

bool reports(const std::string &out, const std::string &name, const std::string &result)
{
	return std::regex_search(out, std::regex("\\n *[0-9]+  " + name + " +" + result + " "));
}

int check_board(const fault &f, std::string *report, const std::vector<std::string> &extra,
                const fifo_dir *on)
{
	const fifo_dir own;
	const fifo_dir &pipes = on != nullptr ? *on : own;
	std::atomic<bool> stop{false};
	std::thread board([&] { run_faulty_board(pipes, f, stop); });
	process check;
	std::vector<std::string> args = {"--periods", "1,2"};
	args.insert(args.end(), extra.begin(), extra.end());
	args.push_back(pipes.reply);
	args.push_back(pipes.command);
	const bool started = check.start(LEDCHECK_PATH, args, stdio_mode::pipes);
	const int status = started ? check.wait_exit(60000) : -1;
	stop = true;
	board.join();
	*report = check.out + check.err;
	return status;
}

namespace {

struct reader_check {
	const char *program;
	const char *package;
};

} // namespace

std::string missing_readers()
{
	const reader_check readers[] = {{"xmllint", "libxml2-utils"},
	                                {"sigrok-cli", "sigrok-cli"},
	                                {"vcd2fst", "gtkwave"},
	                                {"fst2vcd", "gtkwave"}};
	for (const reader_check &r : readers)
		if (system((std::string("command -v ") + r.program + " >/dev/null 2>&1").c_str()) != 0)
			return std::string("no ") + r.program + " (Debian: " + r.package + ")";
	if (system("/usr/bin/python3 -c 'import junitparser' >/dev/null 2>&1") != 0)
		return "no junitparser for /usr/bin/python3 (Debian: python3-junitparser)";
	return "";
}
