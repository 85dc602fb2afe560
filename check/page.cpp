// The session as one web page: HTML5 with its SVG and CSS inline and nothing
// fetched, so that it opens offline and as a CI artifact. Every text from
// outside (paths, the board's bytes, option values) goes through
// write_markup_text. The page is bounded whatever the board does: what it
// draws comes from the logs, which are bounded (max_wire bytes, max_events
// event times), dense runs of bytes are drawn as one path, and labels only
// where there is room for them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "ledcheck.h"
#include "protocol.h"

namespace {

// The diagram's geometry, in CSS pixels: a label column, then the time axis.
constexpr double left = 120, plot = 1060, width = left + plot + 20;
// Bytes closer than this on the time axis make a run; a run of at least
// dense_run bytes is drawn as a block, and zoomed below.
constexpr double dense_px = 3;
constexpr size_t dense_run = 8;
constexpr int max_insets = 4;
// Room a byte's label needs, in pixels.
constexpr double label_px = 30;

// Plots scale to the window's width (their viewBox keeps the drawing);
// texts wrap between words; the header's facts anywhere, since a path or
// the board's start may have no space to wrap at and a grid's column is as
// wide as its widest word; and a table wider than a phone's screen scrolls
// in its own box.
constexpr const char *style = R"(body{font:14px/1.4 sans-serif;margin:16px;color:#222;max-width:1240px}
h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:20px 0 6px}h3{font-size:14px;margin:12px 0 4px}
.verdict{display:inline-block;padding:2px 12px;border-radius:4px;color:#fff;font-weight:bold}
.PASS{background:#2a7d2a}.FAIL{background:#c0392b}.ERROR{background:#8e44ad}.SKIP{background:#888}
dl{display:grid;grid-template-columns:max-content 1fr;gap:2px 12px;margin:8px 0}dt{color:#666}dd{margin:0}
dd,td,li{white-space:pre-wrap;overflow-wrap:break-word}dd{overflow-wrap:anywhere}
#failures{margin:6px 0;padding-left:20px;color:#c0392b}#failures b{color:#222}
.table{overflow-x:auto}table{border-collapse:collapse;width:100%}
td,th{border:1px solid #ccc;padding:3px 6px;text-align:left;vertical-align:top}
th{background:#f3f3f3}svg{display:block;background:#fff;width:100%;height:auto}svg text{font:11px sans-serif;fill:#333}
@media (max-width:600px){body{margin:8px}td,th{padding:2px 3px}.verdict{padding:1px 5px}}
.reason{color:#8e44ad;font-weight:bold}.verdict,.time{white-space:nowrap;overflow-wrap:normal}.yes{color:#2a7d2a}.no{color:#c0392b;font-weight:bold}
)";

struct time_axis {
	double from_us, to_us; // what the plot's width shows
	double x(double us) const
	{
		return left + (us - from_us) / (to_us - from_us) * plot;
	}
};

// A byte as the report's texts show it: 'a', or 0x00.
void byte_label(char *to, size_t size, unsigned char b)
{
	if (b >= 0x20 && b < 0x7f)
		snprintf(to, size, "%c", b);
	else
		snprintf(to, size, "0x%02x", b);
}

void write_text_at(FILE *to, double x, double y, const char *anchor, const char *text)
{
	fprintf(to, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\">", x, y, anchor);
	write_markup_text(to, text);
	fputs("</text>\n", to);
}

// Which of a row's bytes the wire log holds: commands (sent) or the
// board's bytes that are not LED events.
bool in_row(const wire_byte &w, bool sent)
{
	return sent ? w.kind == wire_kind::command
	            : w.kind != wire_kind::command && w.kind != wire_kind::event;
}

// Marks the bytes of one row inside the axis's window as ticks at y, one
// path for them all; dense runs become a block with their count, sparse
// bytes get a label. Returns the number of blocks; the first max_insets are
// put in blocks_from and blocks_to (times in us).
int write_byte_row(FILE *to, const board_link *link, const time_axis &axis, bool sent, double y,
                   double blocks_from[max_insets], double blocks_to[max_insets])
{
	// The row's bytes in the window, as indices into the log.
	static size_t row[max_wire];
	size_t n = 0;
	for (size_t k = 0; k < link->logged; k++) {
		const wire_byte &w = link->wire[k];
		if (in_row(w, sent) && static_cast<double>(w.us) >= axis.from_us &&
		    static_cast<double>(w.us) <= axis.to_us)
			row[n++] = k;
	}
	const auto x_of = [&](size_t i) { return axis.x(static_cast<double>(link->wire[row[i]].us)); };
	const char *colour = sent ? "#1f5fa8" : "#b3591b";
	fprintf(to, "<path class=\"%s\" stroke=\"%s\" d=\"", sent ? "commands" : "replies", colour);
	for (size_t i = 0; i < n; i++)
		fprintf(to, "M%.1f %.0fv12", x_of(i), y);
	fputs("\"/>\n", to);
	int blocks = 0;
	double previous_x = -1e9; // of the last byte or block drawn
	for (size_t i = 0; i < n;) {
		size_t end = i; // the run that starts here
		while (end + 1 < n && x_of(end + 1) - x_of(end) < dense_px)
			end++;
		const double x0 = x_of(i), x1 = x_of(end);
		if (end - i + 1 >= dense_run) {
			if (blocks < max_insets) {
				blocks_from[blocks] = static_cast<double>(link->wire[row[i]].us);
				blocks_to[blocks] = static_cast<double>(link->wire[row[end]].us);
			}
			blocks++;
			fprintf(to,
			        "<path class=\"block\" stroke=\"%s\" stroke-width=\"12\" "
			        "stroke-opacity=\"0.35\" d=\"M%.1f %.0fH%.1f\"/>\n",
			        colour, x0, y + 6, std::max(x0 + 1, x1));
			if (x0 - previous_x >= label_px) {
				char text[32];
				snprintf(text, sizeof text, "%zu %s", end - i + 1,
				         sent ? "commands" : "replies");
				// Kept inside the plot, half its width from either end.
				const double half = 3.3 * static_cast<double>(strlen(text));
				write_text_at(to, std::clamp((x0 + x1) / 2, left + half, left + plot - half),
				              y - 3, "middle", text);
			}
			previous_x = x1 + label_px;
		} else {
			// Each byte of a short run, labelled where it has room on both sides.
			for (size_t k = i; k <= end; k++) {
				const double x = x_of(k);
				const double next_x = k + 1 < n ? x_of(k + 1) : 1e9;
				if (x - previous_x >= label_px && next_x - x >= label_px) {
					char text[8];
					byte_label(text, sizeof text,
					           static_cast<unsigned char>(link->wire[row[k]].byte));
					write_text_at(to, x, y - 3, "middle", text);
				}
				previous_x = x;
			}
		}
		i = end + 1;
	}
	return blocks;
}

// The axis line with its ticks; id, when given, names the line, which then
// carries the times it spans (data-from-us, data-to-us).
void write_time_axis(FILE *to, const time_axis &axis, double y, const char *id = nullptr)
{
	const double span_s = (axis.to_us - axis.from_us) / 1e6;
	// The first step that gives at most 12 ticks.
	static constexpr double steps[] = {1e-6, 2e-6, 5e-6, 1e-5, 2e-5, 5e-5, 1e-4, 2e-4,
	                                   5e-4, 1e-3, 2e-3, 5e-3, 0.01, 0.02, 0.05, 0.1,
	                                   0.2,  0.5,  1.0,  2.0,  5.0,  10.0, 20.0, 60.0};
	const double *fit = std::find_if(std::begin(steps), std::end(steps),
	                                 [&](double candidate) { return span_s / candidate <= 12; });
	const double step = fit == std::end(steps) ? steps[std::size(steps) - 1] : *fit;
	if (id != nullptr)
		fprintf(to, "<path id=\"%s\" data-from-us=\"%.0f\" data-to-us=\"%.0f\" ", id, axis.from_us,
		        axis.to_us);
	else
		fputs("<path ", to);
	fprintf(to, "stroke=\"#999\" d=\"M%.1f %.0fH%.1f\"/>\n", left, y, left + plot);
	const double first = std::ceil(axis.from_us / 1e6 / step) * step;
	for (double t = first; t <= axis.to_us / 1e6 + step * 1e-6; t += step) {
		const double x = axis.x(t * 1e6);
		fprintf(to, "<path stroke=\"#999\" d=\"M%.1f %.0fv5\"/>\n", x, y);
		char text[32];
		if (step >= 1)
			snprintf(text, sizeof text, "%.0f s", t);
		else if (step >= 1e-3)
			snprintf(text, sizeof text, "%.*f s", step >= 0.1 ? 1 : step >= 0.01 ? 2 : 3, t);
		else
			snprintf(text, sizeof text, "%.6f s", t);
		write_text_at(to, x, y + 17, "middle", text);
	}
}

void write_row_label(FILE *to, double y, const char *text)
{
	write_text_at(to, left - 8, y, "end", text);
}

// The LED as a square wave from the events of the wire log, one path: each
// change is one vertical segment, so a reader counts the edges from it.
void write_led(FILE *to, const board_link *link, const time_axis &axis, double top)
{
	const double high = top, low = top + 22;
	fputs("<path id=\"led\" fill=\"none\" stroke=\"#2a7d2a\" stroke-width=\"1.5\" d=\"", to);
	int level = -1;
	for (size_t i = 0; i < link->logged; i++) {
		const wire_byte &w = link->wire[i];
		if (w.kind != wire_kind::event)
			continue;
		const int now = w.byte == event_led_on ? 1 : 0;
		const double x = axis.x(static_cast<double>(w.us));
		if (level < 0)
			fprintf(to, "M%.1f %.0f", x, now != 0 ? high : low);
		else if (now != level)
			fprintf(to, "H%.1fV%.0f", x, now != 0 ? high : low);
		level = now;
	}
	if (level >= 0)
		fprintf(to, "H%.1f", left + plot);
	fputs("\"/>\n", to);
}

bool check_failed(const check_row &row)
{
	return row.skipped == nullptr && row.error == nullptr && !row.pass;
}

// A phase is drawn at least this wide, so that a check of a few
// milliseconds (alternation and latency judge what was already recorded)
// still shows.
constexpr double min_phase_px = 8;

// The checks' phases: the failed ones after the others, so drawn above them.
void write_phases(FILE *to, const check_row *rows, const time_axis &axis, double top)
{
	for (const bool failing : {false, true})
		for (int i = 0; i < check_count; i++) {
			const check_row &row = rows[i];
			if (row.skipped != nullptr || row.end_us < row.start_us ||
			    check_failed(row) != failing)
				continue;
			double x0 = axis.x(static_cast<double>(row.start_us));
			const double x1 = axis.x(static_cast<double>(row.end_us));
			const double w = std::max(min_phase_px, x1 - x0);
			x0 = std::min(x0, left + plot - w);
			const char *verdict = row.error != nullptr ? "ERROR" : row.pass ? "PASS" : "FAIL";
			fprintf(to,
			        "<rect class=\"phase %s\" x=\"%.1f\" y=\"%.0f\" width=\"%.1f\" height=\"18\" "
			        "fill=\"%s\" stroke=\"#fff\"><title>",
			        verdict, x0, top, w,
			        row.error != nullptr ? "#c39bd3"
			        : row.pass           ? "#8fd18f"
			                             : "#e74c3c");
			write_markup_text(to, row.name);
			fprintf(to, ": %s</title></rect>\n", verdict);
			if (x1 - x0 >= 7.0 * static_cast<double>(strlen(row.name)))
				write_text_at(to, (x0 + x1) / 2, top + 13, "middle", row.name);
		}
}

// A failed check's first finding, where it lies within the axis: a red line
// from top to bottom with a triangle on top, its time in data-us.
void write_findings(FILE *to, const check_row *rows, const time_axis &axis, double top, double bottom)
{
	for (int i = 0; i < check_count; i++) {
		const check_row &row = rows[i];
		const auto at = static_cast<double>(row.finding_us);
		if (!check_failed(row) || row.finding_us < 0 || at < axis.from_us || at > axis.to_us)
			continue;
		const double x = axis.x(at);
		fprintf(to,
		        "<path class=\"finding\" data-us=\"%ld\" stroke=\"#c0392b\" stroke-width=\"2\" "
		        "fill=\"#c0392b\" d=\"M%.1f %.0fV%.0fM%.1f %.0fh10l-5 8z\"><title>",
		        row.finding_us, x, top + 8, bottom, x - 5, top);
		write_markup_text(to, row.name);
		fprintf(to, ": first finding at %.6f s</title></path>\n", at / 1e6);
	}
}

// Bytes of the board outside the protocol, as red marks across the row at y.
void write_outside(FILE *to, const board_link *link, const time_axis &axis, double y)
{
	fputs("<path class=\"outside\" stroke=\"#c0392b\" stroke-width=\"2\" d=\"", to);
	double previous_x = -1;
	for (size_t i = 0; i < link->logged; i++) {
		const wire_byte &w = link->wire[i];
		const auto at = static_cast<double>(w.us);
		if (w.kind != wire_kind::outside || at < axis.from_us || at > axis.to_us)
			continue;
		const double x = axis.x(at);
		if (x - previous_x >= 1) // one mark a pixel
			fprintf(to, "M%.1f %.0fv16", x, y - 2);
		previous_x = x;
	}
	fputs("\"/>\n", to);
}

// A time in seconds with as many decimals as a window span_us wide needs
// to tell its ends apart: milliseconds for a second, microseconds below.
int decimals_for(double span_us)
{
	const double span_s = std::max(span_us, 1.0) / 1e6;
	return std::clamp(2 - static_cast<int>(std::floor(std::log10(span_s))), 1, 6);
}

// The check whose phase holds time us, or nullptr.
const char *check_at(const check_row *rows, double us)
{
	for (int i = 0; i < check_count; i++)
		if (rows[i].skipped == nullptr && us >= static_cast<double>(rows[i].start_us) &&
		    us <= static_cast<double>(rows[i].end_us))
			return rows[i].name;
	return nullptr;
}

// The diagram along the session, and the zoomed insets of its dense runs.
void write_timing(FILE *to, const session_report *report)
{
	const board_link *link = report->link;
	const time_axis axis{0, std::max(1.0, static_cast<double>(report->length_us))};
	fprintf(to, "<svg id=\"timing\" viewBox=\"0 0 %.0f 190\">\n", width);
	write_row_label(to, 24, "checks");
	write_phases(to, report->rows, axis, 10);
	write_row_label(to, 62, "LED");
	write_led(to, link, axis, 46);
	write_row_label(to, 108, "commands");
	double from[max_insets], until[max_insets];
	const int blocks = write_byte_row(to, link, axis, true, 98, from, until);
	double unused_from[max_insets], unused_to[max_insets];
	write_row_label(to, 148, "replies");
	write_byte_row(to, link, axis, false, 138, unused_from, unused_to);
	write_outside(to, link, axis, 138);
	write_findings(to, report->rows, axis, 2, 156);
	write_time_axis(to, axis, 162, "timing-axis");
	fputs("</svg>\n", to);
	double window_end = 0;
	for (int b = 0; b < std::min(blocks, max_insets); b++) {
		// The block and the replies to it: up to the next command after it.
		double last = until[b];
		for (size_t i = 0; i < link->logged; i++) {
			const wire_byte &w = link->wire[i];
			if (static_cast<double>(w.us) <= until[b])
				continue;
			if (w.kind == wire_kind::command)
				break;
			if (w.kind != wire_kind::event)
				last = static_cast<double>(w.us);
		}
		// Windows apart, so that no byte is drawn in two insets.
		const double pad = std::max(50.0, (last - from[b]) * 0.02);
		double end = last + pad;
		if (b + 1 < std::min(blocks, max_insets))
			end = std::min(end, from[b + 1] - 1);
		const time_axis zoom{std::max(window_end, from[b] - pad), std::max(end, until[b])};
		window_end = zoom.to_us + 1;
		// What the inset shows, at the precision its span needs.
		const int d = decimals_for(zoom.to_us - zoom.from_us);
		const char *during = check_at(report->rows, from[b]);
		int commands = 0;
		for (size_t i = 0; i < link->logged; i++) {
			const auto at = static_cast<double>(link->wire[i].us);
			commands +=
			        link->wire[i].kind == wire_kind::command && at >= from[b] && at <= until[b]
			                ? 1
			                : 0;
		}
		fprintf(to, "<h3>Zoomed: %d commands", commands);
		if (during != nullptr) {
			fputs(" of the check ", to);
			write_markup_text(to, during);
		}
		fprintf(to, " and what the board sent after them, %.*f s to %.*f s</h3>\n", d,
		        zoom.from_us / 1e6, d, zoom.to_us / 1e6);
		fprintf(to,
		        "<svg class=\"inset\" data-from-us=\"%.0f\" data-to-us=\"%.0f\" viewBox=\"0 0 %.0f "
		        "110\">\n",
		        zoom.from_us, zoom.to_us, width);
		double f[max_insets], t[max_insets];
		write_row_label(to, 28, "commands");
		write_byte_row(to, link, zoom, true, 18, f, t);
		write_row_label(to, 68, "replies");
		write_byte_row(to, link, zoom, false, 58, f, t);
		write_outside(to, link, zoom, 58);
		write_findings(to, report->rows, zoom, 0, 76);
		write_time_axis(to, zoom, 82);
		fputs("</svg>\n", to);
	}
}

// The gaps between events on a log scale, 0.1 ms to 10 s, against each timed
// period's band; the gaps outside the periods check are grey.
constexpr double gaps_top = 10, gaps_height = 250;
double gap_y(double ms)
{
	const double clamped = std::min(1e4, std::max(0.1, ms));
	return gaps_top + (4 - std::log10(clamped)) / 5 * gaps_height;
}

void write_gaps(FILE *to, const session_report *report)
{
	const board_link *link = report->link;
	const time_axis axis{0, std::max(1.0, static_cast<double>(report->length_us))};
	const double tolerance = report->options->tolerance_pct;
	fprintf(to, "<svg id=\"gaps\" viewBox=\"0 0 %.0f %.0f\">\n", width, gaps_height + 50);
	for (const double ms : {0.1, 1.0, 10.0, 100.0, 1000.0, 10000.0}) {
		fprintf(to, "<path stroke=\"#eee\" d=\"M%.1f %.1fH%.1f\"/>\n", left, gap_y(ms), left + plot);
		char text[16];
		snprintf(text, sizeof text, ms < 1 ? "%.1f ms" : "%.0f ms", ms);
		write_text_at(to, left - 8, gap_y(ms) + 4, "end", text);
	}
	for (int i = 0; i < link->periods_timed; i++) {
		const timed_period &p = link->periods[i];
		if (p.gaps == 0)
			continue;
		const double x0 = axis.x(static_cast<double>(p.first_us)),
		             x1 = axis.x(static_cast<double>(p.last_us));
		const double band_top = gap_y(p.nominal_ms * (100.0 + tolerance) / 100.0);
		const double band_bottom = gap_y(p.nominal_ms * (100.0 - tolerance) / 100.0);
		fprintf(to,
		        "<rect class=\"band\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
		        "fill=\"#2a7d2a\" "
		        "fill-opacity=\"0.15\"/>\n",
		        x0, band_top, std::max(1.0, x1 - x0), std::max(1.0, band_bottom - band_top));
		fprintf(to, "<path stroke=\"#2a7d2a\" stroke-dasharray=\"4 3\" d=\"M%.1f %.1fH%.1f\"/>\n", x0,
		        gap_y(p.nominal_ms), x1);
		fprintf(to,
		        "<rect class=\"mean %s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"3\" "
		        "fill=\"%s\"><title>'%c' "
		        "mean %.1f ms</title></rect>\n",
		        p.within ? "within" : "outside", x0, gap_y(p.mean_ms) - 1.5, std::max(1.0, x1 - x0),
		        p.within ? "#2a7d2a" : "#c0392b", p.command, p.mean_ms);
		char text[32];
		snprintf(text, sizeof text, "'%c' %d ms", p.command, p.nominal_ms);
		write_text_at(to, x0 + 2, band_top - 3, "start", text);
	}
	// One dot per gap: dark inside a timed period, grey outside.
	const int logged = std::min(link->events, static_cast<int>(max_events));
	for (const bool timed : {false, true}) {
		fprintf(to,
		        "<path class=\"gap%s\" stroke=\"%s\" stroke-width=\"3\" stroke-linecap=\"round\" "
		        "d=\"",
		        timed ? " timed" : "", timed ? "#1f3f7a" : "#aaa");
		for (int e = 1; e < logged; e++) {
			const long at = link->event_us[e] - link->opened_us;
			bool in_period = false;
			for (int i = 0; i < link->periods_timed; i++)
				in_period = in_period ||
				            (link->periods[i].gaps > 0 && at > link->periods[i].first_us &&
				             at <= link->periods[i].last_us);
			if (in_period != timed)
				continue;
			const double ms =
			        static_cast<double>(link->event_us[e] - link->event_us[e - 1]) / 1000.0;
			fprintf(to, "M%.1f %.1fh0", axis.x(static_cast<double>(at)), gap_y(ms));
		}
		fputs("\"/>\n", to);
	}
	write_time_axis(to, axis, gaps_top + gaps_height + 10);
	fputs("</svg>\n", to);
}

void write_periods_table(FILE *to, const board_link *link, double tolerance)
{
	fputs("<table id=\"periods\"><thead><tr><th>key</th><th>nominal</th><th>mean</th><th>min-max</th>"
	      "<th>gaps</th><th>within tolerance</th></tr></thead><tbody>\n",
	      to);
	for (int i = 0; i < link->periods_timed; i++) {
		const timed_period &p = link->periods[i];
		fprintf(to, "<tr><td>%c</td><td>%d ms</td>", p.command, p.nominal_ms);
		if (p.gaps > 0)
			fprintf(to, "<td>%.1f ms</td><td>%.0f-%.0f ms</td>", p.mean_ms, p.min_ms, p.max_ms);
		else
			fputs("<td>-</td><td>-</td>", to);
		fprintf(to, "<td>%d of %d</td><td class=\"%s\">%s (%g%%)</td></tr>\n", p.gaps, p.wanted,
		        p.within ? "yes" : "no", p.within ? "yes" : "no", tolerance);
	}
	if (link->periods_timed == 0)
		fputs("<tr><td colspan=\"6\">no period was timed</td></tr>\n", to);
	fputs("</tbody></table>\n", to);
}

void write_checks_table(FILE *to, const check_row *rows)
{
	fputs("<table id=\"checks\"><thead><tr><th>#</th><th>check</th><th>verdict</th><th>time</th>"
	      "<th>measured</th><th>expected</th></tr></thead><tbody>\n",
	      to);
	for (int i = 0; i < check_count; i++) {
		const check_row &row = rows[i];
		const char *verdict = row.skipped != nullptr ? "SKIP"
		                      : row.error != nullptr ? "ERROR"
		                      : row.pass             ? "PASS"
		                                             : "FAIL";
		fprintf(to, "<tr><td>%d</td><td class=\"name\">", i + 1);
		write_markup_text(to, row.name);
		fprintf(to,
		        "</td><td><span class=\"verdict %s\">%s</span></td><td class=\"time\">%.2f s</td><td "
		        "class=\"measured\">",
		        verdict, verdict, row.seconds);
		// A check the link failed in shows the link's fault, and nothing it measured.
		write_markup_text(to, row.skipped != nullptr ? row.skipped
		                      : row.error != nullptr ? row.error
		                                             : row.measured);
		fputs("</td><td class=\"expected\">", to);
		write_markup_text(to, row.skipped != nullptr || row.error != nullptr ? "" : row.expected);
		fputs("</td></tr>\n", to);
	}
	fputs("</tbody></table>\n", to);
}

void write_item(FILE *to, const char *term, const char *text, const char *css_class = nullptr)
{
	fprintf(to, "<dt>%s</dt><dd%s%s%s>", term, css_class != nullptr ? " class=\"" : "",
	        css_class != nullptr ? css_class : "", css_class != nullptr ? "\"" : "");
	write_markup_text(to, text);
	fputs("</dd>\n", to);
}

} // namespace

// The checks by their outcome.
struct page_counts {
	int passed, failed, skipped, errors;
};

// The page's head and the top of its header: the title and the verdict, the
// reason when there is no verdict on the board, and what failed.
static void write_page_top(FILE *to, const session_report *report, const check_row *rows,
                           const page_counts &counts)
{
	const check_options *options = report->options;
	const board_link *link = report->link;
	const int failed = counts.failed;
	// ERROR when the link failed: no verdict on the board then.
	const char *verdict = report->rows == nullptr || counts.errors > 0 ? "ERROR"
	                      : failed > 0                                 ? "FAIL"
	                                                                   : "PASS";

	// Named for the board (--name), as its JUnit suite is.
	fputs("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
	      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>",
	      to);
	write_markup_text(to, options->name);
	fputc(' ', to);
	fputs(verdict, to);
	fputs(": ", to);
	write_markup_text(to, options->reply_path);
	fprintf(to, "</title>\n<style>\n%s</style>\n</head>\n<body>\n<header>\n", style);
	fprintf(to, "<h1><span id=\"verdict\" class=\"verdict %s\">%s</span> ", verdict, verdict);
	write_markup_text(to, options->name);
	fputs("</h1>\n", to);
	if (report->rows == nullptr || link->fault[0] != '\0') {
		fputs("<p id=\"reason\" class=\"reason\">", to);
		write_markup_text(to, report->rows == nullptr ? report->reason : link->fault);
		fputs("</p>\n", to);
	}
	// What failed comes first, before the paths and the figures.
	if (failed > 0) {
		fputs("<ul id=\"failures\">\n", to);
		for (int i = 0; i < check_count; i++) {
			if (!check_failed(rows[i]))
				continue;
			fputs("<li><b>", to);
			write_markup_text(to, rows[i].name);
			fputs("</b> FAIL: ", to);
			write_markup_text(to, rows[i].measured);
			fputs("</li>\n", to);
		}
		fputs("</ul>\n", to);
	}
}

// The session's facts: the paths, the version, the speed, the date, the
// length, the counts and the board's start.
static void write_page_facts(FILE *to, const session_report *report, const page_counts &counts)
{
	const check_options *options = report->options;
	const board_link *link = report->link;
	const auto [passed, failed, skipped, errors] = counts;
	fputs("<dl>\n", to);
	write_item(to, "replies from", options->reply_path, "path");
	write_item(to, "commands to", options->command_path, "path");
	write_item(to, "version", "ledcheck " LEDLINK_VERSION);
	char text[512] = "";
	if (line_has_speed(&link->line)) {
		snprintf(text, sizeof text, "%ld baud", link->line.speed);
		write_item(to, "speed", text);
	}
	const time_t started = report->started;
	tm local{};
	if (localtime_r(&started, &local) != nullptr)
		strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
	write_item(to, "date", text);
	snprintf(text, sizeof text, "%.1f s", static_cast<double>(report->length_us) / 1e6);
	write_item(to, "length", text);
	const wire_counts &n = link->counts;
	snprintf(text, sizeof text,
	         "checks %d passed, %d failed, %d skipped, %d in error; %d commands, %d replies, %d LED "
	         "events, %d bytes of the board's start, %d answers to earlier greetings, %d bytes outside "
	         "the protocol%s",
	         passed, failed, skipped, errors, n.commands, n.replies, n.events, n.start, n.late_greetings,
	         n.outside,
	         link->logged >= max_wire ? " (the log of bytes was full: the diagram ends there)" : "");
	write_item(to, "counts", text);
	describe_start_bytes(link, text, sizeof text);
	write_item(to, "board's start", text);
	fputs("</dl>\n</header>\n", to);
}

void write_html(FILE *to, const session_report *report)
{
	const check_options *options = report->options;
	const board_link *link = report->link;
	// Every check has its row, a session that did not reach the board too.
	check_row unreached[check_count];
	const check_row *rows = session_rows(report, unreached);
	page_counts counts{};
	for (int i = 0; i < check_count; i++) {
		if (rows[i].skipped != nullptr)
			counts.skipped++;
		else if (rows[i].error != nullptr)
			counts.errors++;
		else if (rows[i].pass)
			counts.passed++;
		else
			counts.failed++;
	}
	write_page_top(to, report, rows, counts);
	write_page_facts(to, report, counts);
	if (report->rows == nullptr) {
		fputs("<p>No session: the board could not be reached.</p>\n", to);
	} else {
		fputs("<h2>Timing</h2>\n", to);
		write_timing(to, report);
		fputs("<h2>Gaps between LED events</h2>\n", to);
		write_gaps(to, report);
		fputs("<h2>Periods</h2>\n<div class=\"table\">", to);
		write_periods_table(to, link, options->tolerance_pct);
		fputs("</div>\n", to);
	}
	fputs("<h2>Checks</h2>\n<div class=\"table\">", to);
	write_checks_table(to, rows);
	fputs("</div>\n</body>\n</html>\n", to);
}
