/*
 * Turns the command line into a check_options. parse_check_options sets the defaults, walks argv
 * once and offers what is not a plain flag to take_valued, which checks the value with the parsers
 * above it; what is left is an unknown option or a path. The first bad argument ends the walk,
 * with its message in *error. The paths are kept as pointers into argv, so argv must outlive the
 * options.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ledcheck.h"
#include "protocol.h"

static bool parse_int(const char *text, int low, int high, int *value)
{
	char *end = nullptr;
	const long v = strtol(text, &end, 10);
	// end == text catches text with no number, *end a tail such as the s in "10s". A number too
	// big for long comes back as the nearest long, which the callers' ranges refuse.
	if (end == text || *end != '\0' || v < low || v > high)
		return false;
	*value = static_cast<int>(v);
	return true;
}

// A number with decimals, from low to high; no exponent, no inf or nan.
static bool parse_decimal(const char *text, double low, double high, double *value)
{
	// This scan admits only digits and one point, so strtod below needs no end pointer; a sign or
	// the e of "1e3" is refused here.
	const char *p = text;
	bool digits = false, point = false;
	for (; *p != '\0'; p++) {
		if (*p >= '0' && *p <= '9')
			digits = true;
		else if (*p == '.' && !point)
			point = true;
		else
			return false;
	}
	// Refuses "" and ".", which pass the scan.
	if (!digits)
		return false;
	const double v = strtod(text, nullptr);
	if (v < low || v > high)
		return false;
	*value = v;
	return true;
}

// "1,2,3,4": each a blink command, at least one.
static bool parse_periods(const char *text, bool periods[blink_period_count])
{
	// The list replaces the default of all periods, so it starts from none.
	for (int i = 0; i < blink_period_count; i++)
		periods[i] = false;
	bool any = false;
	for (const char *p = text; *p != '\0'; p++) {
		if (*p == ',')
			continue;
		// A command must be followed by a comma or the end: "1,2" passes, "12" does not. Empty
		// items, as in "1,,2", are skipped.
		if (blink_period_of(*p) == 0 || (p[1] != ',' && p[1] != '\0'))
			return false;
		periods[*p - cmd_blink_first] = true;
		any = true;
	}
	return any;
}

// The report kind whose option arg is, or -1.
static int report_kind_of(const char *arg)
{
	for (int kind = 0; kind < report_kind_count; kind++)
		if (strcmp(arg, report_kinds[kind].option) == 0)
			return kind;
	return -1;
}

void list_blink_commands(char *to, size_t size, int count)
{
	size_t used = 0;
	to[0] = '\0';
	// Each step needs up to three bytes: comma, command and terminator. With size 5, used goes 0,
	// 1, 3 and the loop stops at "1,2". size must be at least 1.
	for (int i = 0; i < count && used + 3 <= size; i++)
		used += static_cast<size_t>(
		        snprintf(to + used, size - used, "%s%c", i > 0 ? "," : "", blink_command(i)));
}

// What an option that takes a value made of it: not such an option, taken,
// or wrong (then *error says why).
enum class valued { none, taken, wrong };

// The options that take a value, value (nullptr when none followed).
static valued take_valued(const char *arg, const char *value, check_options *options, const char **error)
{
	const auto wrong = [error](const char *why) {
		*error = why;
		return valued::wrong;
	};
	if (strcmp(arg, "--tolerance") == 0) {
		if (value == nullptr || !parse_decimal(value, 0.1, 100, &options->tolerance_pct))
			return wrong("--tolerance takes a percentage from 0.1 to 100, such as 5 or 2.5");
	} else if (strcmp(arg, "--periods") == 0) {
		if (value == nullptr || !parse_periods(value, options->periods)) {
			// Static, since *error still points to it after the return.
			static char text[96];
			char example[2 * blink_period_count + 1];
			list_blink_commands(example, sizeof example,
			                    blink_period_count > 1 ? blink_period_count - 1 : 1);
			snprintf(text, sizeof text, "--periods takes a list of %c to %c, such as %s",
			         cmd_blink_first, cmd_blink_last, example);
			return wrong(text);
		}
	} else if (strcmp(arg, "--wait") == 0) {
		if (value == nullptr || !parse_int(value, 0, 3600, &options->wait_s))
			return wrong("--wait takes a number of seconds");
	} else if (strcmp(arg, "--speed") == 0) {
		int baud = 0;
		if (value == nullptr || !parse_int(value, 1, 10000000, &baud))
			return wrong("--speed takes a speed in baud, such as 115200 or 9600");
		options->speed = baud;
	} else if (strcmp(arg, "--name") == 0) {
		if (value == nullptr || value[0] == '\0')
			return wrong("--name takes a name that is not empty");
		options->name = value;
	} else if (strcmp(arg, "--property") == 0) {
		// A missing value is searched as "", which has no '='. "=x" is refused for its empty key,
		// while "KEY=" passes.
		const char *equals = strchr(value != nullptr ? value : "", '=');
		if (equals == nullptr || equals == value)
			return wrong("--property takes KEY=VALUE, with a key that is not empty");
		// Tested before the store, so property_count stays a valid index below.
		if (options->property_count == max_properties) {
			static char text[64];
			snprintf(text, sizeof text, "at most %d --property options", max_properties);
			return wrong(text);
		}
		options->properties[options->property_count++] = value;
	} else if (const int kind = report_kind_of(arg); kind >= 0) {
		if (value == nullptr || value[0] == '\0') {
			static char text[64];
			snprintf(text, sizeof text, "%s takes a file name", arg);
			return wrong(text);
		}
		options->report_paths[kind] = value;
	} else {
		// Not an error yet: the caller goes on to try arg as a path.
		return valued::none;
	}
	return valued::taken;
}

options_result parse_check_options(int argc, char *const argv[], check_options *options, const char **error)
{
	*options = {};
	options->reply_path = default_reply_path;
	options->command_path = default_command_path;
	options->tolerance_pct = 5;
	options->wait_s = 10;
	options->name = "ledcheck";
	for (bool &timed : options->periods)
		timed = true;
	int positional = 0;
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		// Acts at once, so later arguments are not checked, but an earlier mistake still wins.
		if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)
			return options_result::help;
		if (strcmp(arg, "--version") == 0)
			return options_result::version;
		if (strcmp(arg, "--farewell") == 0) {
			options->farewell = true;
		} else if (strcmp(arg, "--greet") == 0) {
			options->greet_only = true;
		} else if (strcmp(arg, "--replies-last") == 0) {
			options->replies_last = true;
		} else if (const valued v =
		                   take_valued(arg, i + 1 < argc ? argv[i + 1] : nullptr, options, error);
		           v != valued::none) {
			if (v == valued::wrong)
				return options_result::usage_error;
			// Steps over the value, even one that starts with -: "--name --greet" sets the name to
			// "--greet".
			i++;
		} else if (arg[0] == '-' && arg[1] != '\0') {
			// The %.100s keeps a long argument from pushing the hint out of the buffer. A lone "-"
			// does not come here but counts as a path.
			static char unknown[192];
			snprintf(unknown, sizeof unknown,
			         "unknown option %.100s (a path that starts with - can be given as ./-name)",
			         arg);
			*error = unknown;
			return options_result::usage_error;
		} else if (positional == 0) {
			options->reply_path = arg;
			positional++;
		} else if (positional == 1) {
			options->command_path = arg;
			positional++;
		} else {
			*error = "at most two paths: reply path, then command path";
			return options_result::usage_error;
		}
	}
	return options_result::run;
}
