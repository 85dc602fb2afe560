#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ledcheck.h"
#include "protocol.h"

static bool parse_int(const char *text, int low, int high, int *value)
{
	char *end = nullptr;
	const long v = strtol(text, &end, 10);
	if (end == text || *end != '\0' || v < low || v > high)
		return false;
	*value = static_cast<int>(v);
	return true;
}

// A number with decimals, from low to high; no exponent, no inf or nan.
static bool parse_decimal(const char *text, double low, double high, double *value)
{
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
	for (int i = 0; i < blink_period_count; i++)
		periods[i] = false;
	bool any = false;
	for (const char *p = text; *p != '\0'; p++) {
		if (*p == ',')
			continue;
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
	for (int i = 0; i < count && used + 3 <= size; i++)
		used += static_cast<size_t>(
		        snprintf(to + used, size - used, "%s%c", i > 0 ? "," : "", blink_command(i)));
}

options_result parse_check_options(int argc, char *const argv[], check_options *options, const char **error)
{
	*options = {default_reply_path, default_command_path, 5, {}, false, 10, 0, {}, "ledcheck", {}, 0};
	for (bool &timed : options->periods)
		timed = true;
	int positional = 0;
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		const bool has_value = i + 1 < argc;
		if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)
			return options_result::help;
		if (strcmp(arg, "--version") == 0)
			return options_result::version;
		if (strcmp(arg, "--farewell") == 0) {
			options->farewell = true;
		} else if (strcmp(arg, "--tolerance") == 0) {
			if (!has_value || !parse_decimal(argv[++i], 0.1, 100, &options->tolerance_pct)) {
				*error = "--tolerance takes a percentage from 0.1 to 100, such as 5 or 2.5";
				return options_result::usage_error;
			}
		} else if (strcmp(arg, "--periods") == 0) {
			if (!has_value || !parse_periods(argv[++i], options->periods)) {
				static char wrong[96];
				char example[2 * blink_period_count + 1];
				list_blink_commands(example, sizeof example,
				                    blink_period_count > 1 ? blink_period_count - 1 : 1);
				snprintf(wrong, sizeof wrong,
				         "--periods takes a list of %c to %c, such as %s", cmd_blink_first,
				         cmd_blink_last, example);
				*error = wrong;
				return options_result::usage_error;
			}
		} else if (strcmp(arg, "--wait") == 0) {
			if (!has_value || !parse_int(argv[++i], 0, 3600, &options->wait_s)) {
				*error = "--wait takes a number of seconds";
				return options_result::usage_error;
			}
		} else if (strcmp(arg, "--speed") == 0) {
			int baud = 0;
			if (!has_value || !parse_int(argv[++i], 1, 10000000, &baud)) {
				*error = "--speed takes a speed in baud, such as 115200 or 9600";
				return options_result::usage_error;
			}
			options->speed = baud;
		} else if (strcmp(arg, "--name") == 0) {
			if (!has_value || argv[i + 1][0] == '\0') {
				*error = "--name takes a name that is not empty";
				return options_result::usage_error;
			}
			options->name = argv[++i];
		} else if (strcmp(arg, "--property") == 0) {
			const char *value = has_value ? argv[i + 1] : "";
			const char *equals = strchr(value, '=');
			if (equals == nullptr || equals == value) {
				*error = "--property takes KEY=VALUE, with a key that is not empty";
				return options_result::usage_error;
			}
			if (options->property_count == max_properties) {
				static char many[64];
				snprintf(many, sizeof many, "at most %d --property options", max_properties);
				*error = many;
				return options_result::usage_error;
			}
			options->properties[options->property_count++] = argv[++i];
		} else if (const int kind = report_kind_of(arg); kind >= 0) {
			if (!has_value || argv[i + 1][0] == '\0') {
				static char lacking[64];
				snprintf(lacking, sizeof lacking, "%s takes a file name", arg);
				*error = lacking;
				return options_result::usage_error;
			}
			options->report_paths[kind] = argv[++i];
		} else if (arg[0] == '-' && arg[1] != '\0') {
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
