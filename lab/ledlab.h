// ledlab: checks a lab of boards side by side, each by ledcheck in a process
// of its own, and gathers their verdicts into one page, one JUnit file and a
// history of runs.
//
// labfile.cpp reads the lab file; run.cpp starts and watches the ledchecks;
// history.cpp keeps the runs' history; index.cpp writes the page and the
// JUnit file from what the runs left in the folder, so that a run and a
// merge of shards are written by the same code.
#ifndef LEDLAB_H
#define LEDLAB_H

#include <cstddef>
#include <cstdio>

#include "ledcheck.h"
#include "summary.h"

// The most boards a lab file may list, and the most checked at once.
inline constexpr int max_boards = 1024;
inline constexpr int max_jobs = 256;
inline constexpr int max_shards = 64;
inline constexpr int max_check_args = 16;
inline constexpr size_t max_lab_line = 2048;
inline constexpr size_t board_name_size = 65; // 64 bytes at most
inline constexpr size_t link_size = 256;

// labfile.cpp
struct lab_board {
	char name[board_name_size];
	char reply[link_size];
	char command[link_size];
	int property_count;
	char properties[max_properties][summary_property_size];
};
enum class lab_line_kind { blank, board, bad };
// Reads one line of a lab file (without its newline): NAME LINK
// [COMMAND-LINK] [KEY=VALUE]..., or a comment or blank line. On a bad line
// *error says what is wrong.
lab_line_kind parse_lab_line(const char *line, lab_board *board, char *error, size_t size);
// Whether name is one a board may have: it is a file name in the output
// folder and a word in the history.
bool safe_board_name(const char *name);
// Reads the lab file at path into boards; returns how many, or -1 with *error
// naming the line at fault (a bad line, a name given twice, too many boards).
int read_lab_file(const char *path, lab_board *boards, int capacity, char *error, size_t size);

// The lab's verdict on a board: ledcheck's, or flaky for a board that failed
// and then passed when checked again.
enum class lab_verdict : unsigned char { pass, flaky, fail, error };
const char *lab_verdict_word(lab_verdict verdict);
// false when word is none of them.
bool lab_verdict_of(const char *word, lab_verdict *verdict);

// history.cpp
// The history: one line a board a run, appended at the run's end:
//   TIME<TAB>NAME<TAB>VERDICT<TAB>CHECKS[<TAB>KEY=VALUE]...
// TIME the run's start in UTC (2026-12-25T17:04:05Z), the same for every
// board of the run; VERDICT PASS, FLAKY, FAIL or ERROR; CHECKS a letter a
// check in ledcheck's order (P pass, F fail, E error, S skipped, - not run);
// the board's properties escaped as in a summary.
inline constexpr size_t max_history_line = 8192;
inline constexpr int history_marks = 10;
struct history_line {
	char time[24];
	char name[board_name_size];
	lab_verdict verdict;
	char checks[check_count + 1];
	unsigned long long properties; // a hash of the properties as written
};
// Splits a history line (without its newline); false for one that is not.
bool parse_history_line(const char *line, history_line *parsed);
// Appends one line for the board to the history at path; 0, or -1 with errno.
void write_history_line(FILE *to, const char *time, const char *name, lab_verdict verdict,
                        const board_summary *summary, const char *const *properties, int property_count);
// The current time as TIME.
void history_time_now(char *to, size_t size);

// What the index shows of a board beside its summary.
struct board_record {
	char name[board_name_size];
	lab_verdict verdict; // its last line's
	int marks;           // verdicts in mark, oldest first
	lab_verdict mark[history_marks];
	bool flaky;             // its verdict changed across runs with its last properties
	unsigned long long key; // its last properties' hash
	bool seen;              // a line of the history names it
};
// Fills each record from the history at path (records[i].name given);
// false when it cannot be read.
bool read_history(const char *path, board_record *records, int count);

// index.cpp
// Writes DIR/index.html and DIR/lab.xml for the boards named in records,
// read from their DIR/NAME.summary and DIR/NAME.xml and the history; false,
// said on standard error, when one cannot be written.
bool write_lab_files(const char *dir, board_record *records, int count, const char *title);

#endif
