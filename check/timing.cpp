// The session's timing rules: how many intervals each period is timed over,
// how long that takes, when a mean is within tolerance, and the periods'
// text, at a precision at which the verdict follows from the figures.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "checks.h"
#include "ledcheck.h"
#include "protocol.h"

int intervals_for(int period)
{
	return std::max(3, 2000 / period);
}

int period_seconds(int period)
{
	return (period * (intervals_for(period) + 1) + 999) / 1000;
}

bool period_within(double mean_ms, int nominal_ms, double tolerance_pct)
{
	// Judged on the mean to a tenth of a microsecond, the finest the text
	// prints, so that the figures always show the verdict.
	const double mean = std::round(mean_ms * 10000) / 10000;
	return std::fabs(mean - nominal_ms) <= nominal_ms * tolerance_pct / 100.0;
}

int timed_phases_ms(const check_options *options)
{
	int ms = blink_periods[blink_period_count - 1]; // idle: one slowest period with no event
	for (int i = 0; i < blink_period_count; i++)
		if (options->periods[i])
			ms += blink_periods[i] * (intervals_for(blink_periods[i]) + 1);
	// The change: the first event and one more at the fastest, one new
	// period; then one period at the new rate after each stop.
	return ms + 2 * blink_periods[0] + 3 * blink_periods[change_to];
}

int periods_seconds(const check_options *options)
{
	int seconds = 0;
	for (int i = 0; i < blink_period_count; i++)
		if (options->periods[i])
			seconds += period_seconds(blink_periods[i]);
	return seconds;
}

namespace {
// The decimals a mean and its limits are printed with: as few as let the
// printed figures show the verdict, at most four.
int decimals_for(double mean, double low, double high, bool within)
{
	for (int d = 1; d < 4; d++) {
		const double scale = std::pow(10.0, d);
		const double m = std::round(mean * scale), l = std::round(low * scale),
		             h = std::round(high * scale);
		if ((m >= l && m <= h) == within && m != l && m != h)
			return d;
	}
	return 4;
}
} // namespace

void describe_periods(char *to, size_t size, const timed_period *periods, int count, double tolerance_pct)
{
	size_t used = 0;
	to[0] = '\0';
	for (int i = 0; i < count; i++) {
		const timed_period &p = periods[i];
		const double low = p.nominal_ms * (100.0 - tolerance_pct) / 100.0;
		const double high = p.nominal_ms * (100.0 + tolerance_pct) / 100.0;
		// Each says what it saw: no answer, no events, too few, or the times.
		char seen[160];
		if (!p.answered) {
			char got[8];
			describe_reply(got, sizeof got, p.reply);
			snprintf(seen, sizeof seen, "'%c' answered %s, not 'a'", p.command, got);
		} else if (p.gaps == 0) {
			snprintf(seen, sizeof seen, "'%c' no events", p.command);
		} else {
			const int d = decimals_for(p.mean_ms, low, high, p.gaps < p.wanted || p.within);
			char events[40] = "";
			if (p.gaps < p.wanted)
				snprintf(events, sizeof events, " %d of %d gaps,", p.gaps, p.wanted);
			snprintf(seen, sizeof seen,
			         "'%c'%s mean %.*f ms (limits %.*f-%.*f), gaps min %.0f max %.0f ms",
			         p.command, events, d, p.mean_ms, d, low, d, high, p.min_ms, p.max_ms);
		}
		used += static_cast<size_t>(snprintf(to + used, size - used, "%s%s%s", used > 0 ? ", " : "",
		                                     seen, p.within ? "" : " FAIL"));
		used = std::min(used, size - 1);
	}
}
