// What the tests of ledcheck share: a run of it against a scripted board,
// the reading of its table, and whether the reports' readers are here.
#ifndef LEDLINK_LEDCHECK_RUNS_H
#define LEDLINK_LEDCHECK_RUNS_H

#include <string>
#include <vector>

#include "processes.h"
#include "require.h"
#include "scripted_board.h"

// Whether the report shows check `name` with `result`.
bool reports(const std::string &out, const std::string &name, const std::string &result);

// Runs ledcheck, timing periods 1 and 2, against a harness board with the
// given fault; returns its exit status and its report in *report. The board
// is on pipes when given (their paths may be changed), else on its own.
int check_board(const fault &f, std::string *report, const std::vector<std::string> &extra = {},
                const fifo_dir *on = nullptr);

// Why the tests that read the reports back with a firmware author's tools
// cannot run here, or "": xmllint and python3-junitparser for the JUnit
// file, sigrok-cli and GTKWave's vcd2fst and fst2vcd for the dump.
std::string missing_readers();

#define NEED_READERS()                                                                                       \
	SKIP_OR_FAIL_WITHOUT(missing_readers(), "the report readers' tests", "LEDLINK_REQUIRE_READERS")

#endif
