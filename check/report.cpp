// The two files a firmware author's tools read: a JUnit XML report for CI,
// and the session as a Value Change Dump for a waveform viewer.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "ledcheck.h"
#include "protocol.h"

// The length of the well-formed UTF-8 sequence at p that XML 1.0 allows
// (no surrogates, nothing above U+10FFFF, not U+FFFE or U+FFFF), or 0.
static int xml_sequence_length(const unsigned char *p)
{
	if (p[0] < 0x80)
		return 1;
	int length = 0;
	unsigned code = 0;
	if (p[0] >= 0xC2 && p[0] <= 0xDF) {
		length = 2;
		code = p[0] & 0x1FU;
	} else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
		length = 3;
		code = p[0] & 0x0FU;
	} else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
		length = 4;
		code = p[0] & 0x07U;
	} else {
		return 0;
	}
	for (int i = 1; i < length; i++) {
		if ((p[i] & 0xC0U) != 0x80U)
			return 0; // also at the terminating 0
		code = code << 6 | (p[i] & 0x3FU);
	}
	const unsigned least[5] = {0, 0, 0x80, 0x800, 0x10000};
	if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
	    code == 0xFFFF)
		return 0;
	return length;
}

// The five XML special characters are escaped, which HTML takes too. Control
// bytes are forbidden by XML 1.0 even as character references.
void write_markup_text(FILE *to, const char *text)
{
	static constexpr char stand_in[] = "\xEF\xBF\xBD";
	for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p != '\0';) {
		const int length = xml_sequence_length(p);
		if (length == 0 || (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r')) {
			fputs(stand_in, to);
			p++;
			continue;
		}
		switch (*p) {
		case '&':
			fputs("&amp;", to);
			break;
		case '<':
			fputs("&lt;", to);
			break;
		case '>':
			fputs("&gt;", to);
			break;
		case '"':
			fputs("&quot;", to);
			break;
		case '\'':
			fputs("&apos;", to);
			break;
		default:
			fwrite(p, 1, static_cast<size_t>(length), to);
		}
		p += length;
	}
}

static void write_property(FILE *to, const char *name, const char *value)
{
	fputs("      <property name=\"", to);
	write_markup_text(to, name);
	fputs("\" value=\"", to);
	write_markup_text(to, value);
	fputs("\"/>\n", to);
}

const check_row *session_rows(const session_report *report, check_row unreached[check_count])
{
	if (report->rows != nullptr)
		return report->rows;
	for (int i = 0; i < check_count; i++) {
		unreached[i] = check_row{};
		unreached[i].name = check_name(i);
		unreached[i].finding_us = -1;
		if (i == 0) {
			unreached[i].error = report->reason;
			unreached[i].seconds = report->connect_seconds;
		} else {
			unreached[i].skipped = "not run: the board could not be reached";
		}
	}
	return unreached;
}

int describe_start_bytes(const board_link *link, char *to, size_t size)
{
	char quoted[192];
	const int bytes = describe_start(link, quoted, sizeof quoted);
	if (bytes == 0)
		snprintf(to, size, "none");
	else
		snprintf(to, size, "%d byte%s before its first answer, \"%s\"", bytes, bytes == 1 ? "" : "s",
		         quoted);
	return bytes;
}

// Whether report kind is one written beside the JUnit file that a CI page
// can link to.
static bool attached(const check_options *options, int kind)
{
	return options->report_paths[kind] != nullptr && report_kinds[kind].write != write_junit;
}

// Those reports as "[[ATTACHMENT|PATH]]" lines, PATH absolute.
static void write_attachments(FILE *to, const check_options *options)
{
	char folder[PATH_MAX] = "";
	for (int kind = 0; kind < report_kind_count; kind++) {
		const char *path = options->report_paths[kind];
		if (!attached(options, kind))
			continue;
		if (path[0] != '/' && folder[0] == '\0' && getcwd(folder, sizeof folder) == nullptr)
			folder[0] = '\0';
		fputs("[[ATTACHMENT|", to);
		if (path[0] != '/' && folder[0] != '\0') {
			write_markup_text(to, folder);
			fputc('/', to);
		}
		write_markup_text(to, path);
		fputs("]]\n", to);
	}
}

// The session's start as ISO 8601 local time with its offset from UTC:
// 2026-12-25T17:20:05+01:00.
static void iso_time(char *to, size_t size, long started)
{
	to[0] = '\0';
	const time_t when = started;
	tm local{};
	char offset[8];
	if (localtime_r(&when, &local) == nullptr || strftime(to, size, "%Y-%m-%dT%H:%M:%S", &local) == 0 ||
	    strftime(offset, sizeof offset, "%z", &local) != 5)
		return;
	const size_t used = strlen(to);
	snprintf(to + used, size - used, "%.3s:%.2s", offset, offset + 3);
}

// The suite's opening tag, with its counts, and its properties: the paths,
// the version, the speed and each --property.
static void write_junit_suite(FILE *to, const session_report *report, const check_row *rows)
{
	int failures = 0, errors = 0, skipped = 0;
	double seconds = 0;
	for (int i = 0; i < check_count; i++) {
		if (rows[i].skipped != nullptr)
			skipped++;
		else if (rows[i].error != nullptr)
			errors++;
		else if (!rows[i].pass)
			failures++;
		seconds += rows[i].seconds;
	}
	char timestamp[64], host[256] = "";
	iso_time(timestamp, sizeof timestamp, report->started);
	if (gethostname(host, sizeof host - 1) != 0)
		host[0] = '\0';
	// The suite and its cases are named for the board, so that the reports
	// of several boards merge into one page without clashing.
	fputs("  <testsuite name=\"", to);
	write_markup_text(to, report->options->name);
	fprintf(to,
	        "\" tests=\"%d\" failures=\"%d\" errors=\"%d\" skipped=\"%d\" time=\"%.3f\" timestamp=\"%s\" "
	        "hostname=\"",
	        check_count, failures, errors, skipped, seconds, timestamp);
	write_markup_text(to, host);
	fputs("\">\n    <properties>\n", to);
	write_property(to, "reply_path", report->options->reply_path);
	write_property(to, "command_path", report->options->command_path);
	write_property(to, "version", LEDLINK_VERSION);
	if (line_has_speed(&report->link->line)) {
		char speed[24];
		snprintf(speed, sizeof speed, "%ld", report->link->line.speed);
		write_property(to, "speed", speed);
	}
	// --property KEY=VALUE, split at the first '='.
	for (int i = 0; i < report->options->property_count; i++) {
		const char *property = report->options->properties[i];
		const char *equals = strchr(property, '=');
		char key[256];
		snprintf(key, sizeof key, "%.*s", static_cast<int>(equals - property), property);
		write_property(to, key, equals + 1);
	}
	fputs("    </properties>\n", to);
}

// One check's testcase: its verdict, and a system-out with what was
// measured, the board's start (start, for the first check, or nullptr) and
// the other reports' paths (attachments: whether any is written).
static void write_junit_case(FILE *to, const session_report *report, const check_row &row, int i,
                             const char *start, bool attachments)
{
	fputs("    <testcase classname=\"", to);
	write_markup_text(to, report->options->name);
	fprintf(to, "\" name=\"%s\" time=\"%.3f\">\n", check_name(i), row.seconds);
	if (row.skipped != nullptr) {
		fputs("      <skipped message=\"", to);
		write_markup_text(to, row.skipped);
		fputs("\"/>\n", to);
	} else if (row.error != nullptr) {
		// The link failed during the check: no verdict on the board.
		fputs("      <error message=\"", to);
		write_markup_text(to, row.error);
		fputs("\"/>\n", to);
	} else if (!row.pass) {
		fputs("      <failure message=\"", to);
		write_markup_text(to, row.measured);
		fputs("\" type=\"FAIL\">measured: ", to);
		write_markup_text(to, row.measured);
		fputs("\nexpected: ", to);
		write_markup_text(to, row.expected);
		fputs("</failure>\n", to);
	}
	// What was measured, for a passed check too, where CI pages show it
	// (nothing of a check the link failed in or that did not run counts);
	// the board's start with the first check; the other reports' paths.
	const bool ran = row.error == nullptr && row.skipped == nullptr;
	if (ran || start != nullptr || attachments) {
		fputs("      <system-out>", to);
		if (ran) {
			fputs("measured: ", to);
			write_markup_text(to, row.measured);
			fputs("\nexpected: ", to);
			write_markup_text(to, row.expected);
			fputc('\n', to);
		}
		if (start != nullptr) {
			fputs("the board's start: ", to);
			write_markup_text(to, start);
			fputc('\n', to);
		}
		write_attachments(to, report->options);
		fputs("</system-out>\n", to);
	}
	fputs("    </testcase>\n", to);
}

void write_junit(FILE *to, const session_report *report)
{
	check_row unreached[check_count];
	const check_row *rows = session_rows(report, unreached);
	fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n", to);
	write_junit_suite(to, report, rows);
	char start[256];
	const bool started = describe_start_bytes(report->link, start, sizeof start) > 0;
	bool attachments = false;
	for (int kind = 0; kind < report_kind_count; kind++)
		attachments = attachments || attached(report->options, kind);
	for (int i = 0; i < check_count; i++)
		write_junit_case(to, report, rows[i], i, i == 0 && started ? start : nullptr, attachments);
	fputs("  </testsuite>\n</testsuites>\n", to);
}

namespace {

// The VCD's identifier codes, one printable character each: the LED, the
// eight bits of the command byte, its strobe, the eight of the reply, its
// strobe, the event gap.
constexpr char id_led = '!';
constexpr char id_command = '"'; // bit 0; bits 1 to 7 follow it
constexpr char id_command_strobe = '*';
constexpr char id_reply = '+'; // bit 0; bits 1 to 7 follow it
constexpr char id_reply_strobe = '3';
constexpr char id_gap = '4';
// By strobe_of: the byte's first wire and its strobe, command then reply.
constexpr char byte_id[2] = {id_command, id_reply};
constexpr char strobe_id[2] = {id_command_strobe, id_reply_strobe};
// The dump's time step: 100 ns, so that bytes the log has in one
// microsecond still get a pulse each, spaced byte_steps apart in their
// order. A strobe is high for as long as a byte takes at 115200 baud, or
// half the time to the next byte of its kind when that is sooner.
constexpr long steps_per_us = 10;
constexpr long byte_steps = 2;
constexpr long strobe_steps = 87 * steps_per_us;

// Which strobe a logged byte raises: 0 command, 1 any other byte of the
// board's, -1 none (an event, drawn on the LED).
int strobe_of(const wire_byte &w)
{
	return w.kind == wire_kind::command ? 0 : w.kind == wire_kind::event ? -1 : 1;
}

struct vcd_writer {
	FILE *to;
	long now = 0;                    // in steps; the $dumpvars stand at time 0
	long pending_down[2] = {-1, -1}; // when each strobe falls, or -1
	void at(long step)
	{
		if (step > now) {
			fprintf(to, "#%ld\n", step);
			now = step;
		}
	}
	// Lets the strobes that fall before step fall first.
	void fall_before(long step)
	{
		for (;;) {
			int first = -1;
			for (int s = 0; s < 2; s++)
				if (pending_down[s] >= 0 && pending_down[s] < step &&
				    (first < 0 || pending_down[s] < pending_down[first]))
					first = s;
			if (first < 0)
				return;
			at(pending_down[first]);
			fprintf(to, "0%c\n", strobe_id[first]);
			pending_down[first] = -1;
		}
	}
};

// A byte as its eight 1-bit wires. A multi-bit vector value would do in
// one line, but libsigrok 0.5 stops reading a VCD at the first one; eight
// wires named name[7] to name[0] are read by it and by GTKWave alike.
void write_byte_value(FILE *to, char id, unsigned char b)
{
	for (int bit = 0; bit < 8; bit++)
		fprintf(to, "%c%c\n", (b >> bit) & 1 ? '1' : '0', id + bit);
}

void declare_byte(FILE *to, char id, const char *name)
{
	for (int bit = 7; bit >= 0; bit--)
		fprintf(to, "$var wire 1 %c %s[%d] $end\n", id + bit, name, bit);
}

// The gap is a real variable for the same reason: libsigrok 0.5 skips a
// real's values, where an integer's b-values would stop it.
void write_gap(FILE *to, char id, long us)
{
	fprintf(to, "r%ld %c\n", us, id);
}

} // namespace

void write_vcd(FILE *to, const session_report *report)
{
	const board_link *link = report->link;
	char date[64] = "";
	const time_t now = report->started;
	tm local{};
	if (localtime_r(&now, &local) != nullptr)
		strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
	fprintf(to, "$date %s $end\n$version ledcheck %s $end\n", date, LEDLINK_VERSION);
	fputs("$timescale 100 ns $end\n$scope module ledcheck $end\n", to);
	fprintf(to, "$var wire 1 %c led $end\n", id_led);
	declare_byte(to, id_command, "command");
	fprintf(to, "$var wire 1 %c command_strobe $end\n", id_command_strobe);
	declare_byte(to, id_reply, "reply");
	fprintf(to, "$var wire 1 %c reply_strobe $end\n", id_reply_strobe);
	fprintf(to, "$var real 64 %c event_gap_us $end\n", id_gap);
	fputs("$upscope $end\n$enddefinitions $end\n", to);
	fprintf(to, "#0\n$dumpvars\nx%c\n", id_led);
	for (int bit = 0; bit < 8; bit++)
		fprintf(to, "x%c\nx%c\n", id_command + bit, id_reply + bit);
	fprintf(to, "0%c\n0%c\nr0 %c\n$end\n", id_command_strobe, id_reply_strobe, id_gap);

	// Each byte's time in steps: its own, or byte_steps after the one before.
	static long step_of[max_wire];
	for (size_t i = 0; i < link->logged; i++) {
		const long own = link->wire[i].us * steps_per_us;
		step_of[i] = i > 0 && step_of[i - 1] + byte_steps > own ? step_of[i - 1] + byte_steps : own;
	}
	vcd_writer vcd{to};
	long last_event = -1; // in us
	for (size_t i = 0; i < link->logged; i++) {
		const wire_byte &w = link->wire[i];
		const long t = step_of[i];
		vcd.fall_before(t + 1);
		vcd.at(t);
		const int strobe = strobe_of(w);
		if (strobe < 0) {
			fprintf(to, "%c%c\n", w.byte == event_led_on ? '1' : '0', id_led);
			if (last_event >= 0)
				write_gap(to, id_gap, w.us - last_event);
			last_event = w.us;
			continue;
		}
		write_byte_value(to, byte_id[strobe], static_cast<unsigned char>(w.byte));
		fprintf(to, "1%c\n", strobe_id[strobe]);
		// Down before the next byte of its kind rises: at least byte_steps on.
		long down = t + strobe_steps;
		for (size_t j = i + 1; j < link->logged; j++)
			if (strobe_of(link->wire[j]) == strobe) {
				down = std::min(down, t + (step_of[j] - t) / 2);
				break;
			}
		vcd.pending_down[strobe] = down;
	}
	vcd.fall_before(LONG_MAX);
}

const report_kind report_kinds[report_kind_count] = {
        {"--junit", "also write a JUnit XML report, for CI", write_junit},
        {"--vcd", "also write the session as a Value Change Dump, for a waveform viewer", write_vcd},
        {"--html", "also write the session as a web page with its timing diagram", write_html},
        {"--summary", "also write the verdicts in a few lines of text, for ledlab", write_summary},
};
