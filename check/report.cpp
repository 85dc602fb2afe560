// The two files a firmware author's tools read: a JUnit XML report for CI,
// and the session as a Value Change Dump for a waveform viewer.
#include <climits>
#include <cstdio>
#include <ctime>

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
	fprintf(to, "      <property name=\"%s\" value=\"", name);
	write_markup_text(to, value);
	fputs("\"/>\n", to);
}

void write_junit(FILE *to, const session_report *report)
{
	const check_row *rows = report->rows;
	int tests = 0, failures = 0, errors = 0, skipped = 0;
	double seconds = 0;
	if (rows != nullptr) {
		for (int i = 0; i < check_count; i++) {
			tests++;
			if (rows[i].skipped != nullptr)
				skipped++;
			else if (rows[i].error != nullptr)
				errors++;
			else if (!rows[i].pass)
				failures++;
			seconds += rows[i].seconds;
		}
	} else {
		tests = 1;
		errors = 1;
		seconds = report->connect_seconds;
	}
	fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n", to);
	// The suite and its cases are named for the board, so that the reports
	// of several boards merge into one page without clashing.
	const char *name = report->options->name;
	fputs("  <testsuite name=\"", to);
	write_markup_text(to, name);
	fprintf(to, "\" tests=\"%d\" failures=\"%d\" errors=\"%d\" skipped=\"%d\" time=\"%.3f\">\n", tests,
	        failures, errors, skipped, seconds);
	fputs("    <properties>\n", to);
	write_property(to, "reply_path", report->options->reply_path);
	write_property(to, "command_path", report->options->command_path);
	write_property(to, "version", LEDLINK_VERSION);
	fputs("    </properties>\n", to);
	if (rows == nullptr) {
		fputs("    <testcase classname=\"", to);
		write_markup_text(to, name);
		fprintf(to, "\" name=\"connect\" time=\"%.3f\">\n      <error message=\"",
		        report->connect_seconds);
		write_markup_text(to, report->reason);
		fputs("\"/>\n    </testcase>\n", to);
	}
	for (int i = 0; rows != nullptr && i < check_count; i++) {
		const check_row &row = rows[i];
		fputs("    <testcase classname=\"", to);
		write_markup_text(to, name);
		fprintf(to, "\" name=\"%s\" time=\"%.3f\">\n", check_name(i), row.seconds);
		if (row.skipped != nullptr) {
			fputs("      <skipped message=\"", to);
			write_markup_text(to, row.skipped);
			fputs("\"/>\n    </testcase>\n", to);
			continue;
		}
		if (row.error != nullptr) {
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
		// What was measured, for a passed check too, where CI pages show it;
		// nothing of a check the link failed in counts.
		if (row.error == nullptr) {
			fputs("      <system-out>measured: ", to);
			write_markup_text(to, row.measured);
			fputs("\nexpected: ", to);
			write_markup_text(to, row.expected);
			fputs("</system-out>\n", to);
		}
		fputs("    </testcase>\n", to);
	}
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
// A strobe is high for as long as a byte takes at 115200 baud, or half the
// time to the next byte of its kind when that is sooner.
constexpr long strobe_us = 87;

// Which strobe a logged byte raises: 0 command, 1 any other byte of the
// board's, -1 none (an event, drawn on the LED).
int strobe_of(const wire_byte &w)
{
	return w.kind == wire_kind::command ? 0 : w.kind == wire_kind::event ? -1 : 1;
}

struct vcd_writer {
	FILE *to;
	long now = 0;                    // the $dumpvars stand at time 0
	long pending_down[2] = {-1, -1}; // when each strobe falls, or -1
	void at(long us)
	{
		if (us > now) {
			fprintf(to, "#%ld\n", us);
			now = us;
		}
	}
	// Lets the strobes that fall before us fall first.
	void fall_before(long us)
	{
		for (;;) {
			int first = -1;
			for (int s = 0; s < 2; s++)
				if (pending_down[s] >= 0 && pending_down[s] < us &&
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
	fputs("$timescale 1 us $end\n$scope module ledcheck $end\n", to);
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

	vcd_writer vcd{to};
	long last_event = -1;
	for (size_t i = 0; i < link->logged; i++) {
		const wire_byte &w = link->wire[i];
		const long t = w.us > vcd.now ? w.us : vcd.now;
		vcd.fall_before(t + 1);
		vcd.at(t);
		const int strobe = strobe_of(w);
		if (strobe < 0) {
			fprintf(to, "%c%c\n", w.byte == event_led_on ? '1' : '0', id_led);
			if (last_event >= 0)
				write_gap(to, id_gap, t - last_event);
			last_event = t;
			continue;
		}
		write_byte_value(to, byte_id[strobe], static_cast<unsigned char>(w.byte));
		fprintf(to, "1%c\n", strobe_id[strobe]);
		long down = t + strobe_us;
		for (size_t j = i + 1; j < link->logged; j++)
			if (strobe_of(link->wire[j]) == strobe) {
				const long next = link->wire[j].us;
				if (next - t < 2 * strobe_us)
					down = t + (next - t) / 2;
				break;
			}
		vcd.pending_down[strobe] = down > t ? down : t + 1;
	}
	vcd.fall_before(LONG_MAX);
}

const report_kind report_kinds[report_kind_count] = {
        {"--junit", "also write a JUnit XML report, for CI", write_junit},
        {"--vcd", "also write the session as a Value Change Dump, for a waveform viewer", write_vcd},
        {"--html", "also write the session as a web page with its timing diagram", write_html},
        {"--summary", "also write the verdicts in a few lines of text, for ledlab", write_summary},
};
