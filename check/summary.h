// A board's session in a few lines of text, for programs that gather many
// boards' results (ledlab): the verdict, each check's verdict with its text,
// the board's name, paths and properties. ledcheck writes it (--summary);
// read_summary reads it back; nothing else parses it.
//
//   ledcheck summary 1
//   name NAME
//   reply PATH
//   command PATH
//   property KEY=VALUE        (one a property, in the order given)
//   verdict PASS|FAIL|ERROR
//   reason TEXT               (for ERROR without checks: why the board was not reached)
//   check VERDICT NAME<TAB>TEXT  (one a check: PASS, FAIL, ERROR or SKIP; the
//                                 measured text, the link's fault, or why it was skipped)
//
// Every value is one line: a backslash, a newline, a tab or another control
// byte is written as \\, \n, \t or \xHH.
#ifndef LEDCHECK_SUMMARY_H
#define LEDCHECK_SUMMARY_H

#include <cstddef>
#include <cstdio>

#include "ledcheck.h"

enum class summary_verdict : unsigned char { none, pass, fail, error, skip };
// "PASS", "FAIL", "ERROR", "SKIP", or "-" for none.
const char *summary_verdict_word(summary_verdict verdict);
summary_verdict summary_verdict_of(const char *word);

inline constexpr size_t summary_name_size = 128;
inline constexpr size_t summary_path_size = 256;
inline constexpr size_t summary_property_size = 256;
inline constexpr size_t summary_text_size = 512;
struct summary_check {
	char name[32];
	summary_verdict verdict;
	char text[summary_text_size];
};
struct board_summary {
	char name[summary_name_size];
	char reply[summary_path_size];
	char command[summary_path_size];
	int property_count;
	char properties[max_properties][summary_property_size];
	summary_verdict verdict;
	char reason[summary_text_size];
	int checks_read;
	summary_check checks[::check_count];
};

// Writes text as one line's value, escaped as above.
void write_summary_text(FILE *to, const char *text);
// Reads the summary at path into *summary; false when it cannot be read or
// is not one (a line too long or unknown), with *summary cleared.
bool read_summary(const char *path, board_summary *summary);

#endif
