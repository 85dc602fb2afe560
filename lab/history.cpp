// The runs' history (ledlab.h says its lines): appended a run at a time,
// read for each board's last verdicts and whether it is flaky.
#include <cstring>
#include <ctime>

#include "ledlab.h"

namespace {

// FNV-1a, over the properties as the history writes them.
unsigned long long hash_text(unsigned long long h, const char *text, size_t length)
{
	for (size_t i = 0; i < length; i++) {
		h ^= static_cast<unsigned char>(text[i]);
		h *= 1099511628211ULL;
	}
	return h;
}

constexpr unsigned long long hash_start = 14695981039346656037ULL;

char check_letter(summary_verdict verdict)
{
	switch (verdict) {
	case summary_verdict::pass:
		return 'P';
	case summary_verdict::fail:
		return 'F';
	case summary_verdict::error:
		return 'E';
	case summary_verdict::skip:
		return 'S';
	case summary_verdict::none:
		break;
	}
	return '-';
}

// The next tab-separated field of *p into to (cut to size); false when
// there is none.
bool next_field(const char **p, char *to, size_t size)
{
	if (*p == nullptr)
		return false;
	const char *tab = strchr(*p, '\t');
	const size_t length = tab == nullptr ? strlen(*p) : static_cast<size_t>(tab - *p);
	if (length + 1 > size)
		return false;
	memcpy(to, *p, length);
	to[length] = '\0';
	*p = tab == nullptr ? nullptr : tab + 1;
	return true;
}

} // namespace

void history_time_now(char *to, size_t size)
{
	const time_t now = time(nullptr);
	tm utc{};
	if (gmtime_r(&now, &utc) == nullptr || strftime(to, size, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
		snprintf(to, size, "1970-01-01T00:00:00Z");
}

void write_history_line(FILE *to, const char *time, const char *name, lab_verdict verdict,
                        const board_summary *summary, const char *const *properties, int property_count)
{
	char checks[check_count + 1];
	for (int i = 0; i < check_count; i++)
		checks[i] = i < summary->checks_read ? check_letter(summary->checks[i].verdict) : '-';
	checks[check_count] = '\0';
	fprintf(to, "%s\t%s\t%s\t%s", time, name, lab_verdict_word(verdict), checks);
	for (int i = 0; i < property_count; i++) {
		fputc('\t', to);
		write_summary_text(to, properties[i]);
	}
	fputc('\n', to);
}

bool parse_history_line(const char *line, history_line *parsed)
{
	*parsed = {};
	const char *p = line;
	char verdict[8];
	if (!next_field(&p, parsed->time, sizeof parsed->time) ||
	    !next_field(&p, parsed->name, sizeof parsed->name) || !next_field(&p, verdict, sizeof verdict) ||
	    !lab_verdict_of(verdict, &parsed->verdict) ||
	    !next_field(&p, parsed->checks, sizeof parsed->checks) || strlen(parsed->checks) != check_count)
		return false;
	parsed->properties = hash_text(hash_start, p == nullptr ? "" : p, p == nullptr ? 0 : strlen(p));
	return true;
}

// Calls each(parsed) for every line of the history; false when it cannot be read.
template <typename F> static bool for_each_line(const char *path, F each)
{
	FILE *from = fopen(path, "r");
	if (from == nullptr)
		return false;
	static char line[max_history_line];
	bool skipping = false; // the rest of a line too long to be one
	while (fgets(line, sizeof line, from) != nullptr) {
		const size_t length = strlen(line);
		const bool whole = length > 0 && line[length - 1] == '\n';
		if (whole)
			line[length - 1] = '\0';
		if (!skipping && whole) {
			history_line parsed;
			if (parse_history_line(line, &parsed))
				each(parsed);
		}
		skipping = !whole;
	}
	fclose(from);
	return true;
}

static board_record *record_of(board_record *records, int count, const char *name)
{
	for (int i = 0; i < count; i++)
		if (strcmp(records[i].name, name) == 0)
			return &records[i];
	return nullptr;
}

bool read_history(const char *path, board_record *records, int count)
{
	for (int i = 0; i < count; i++) {
		records[i].marks = 0;
		records[i].seen = false;
		records[i].flaky = false;
	}
	// First each board's last verdicts and properties, then whether its
	// verdict changed across the runs with those properties.
	const bool read = for_each_line(path, [&](const history_line &line) {
		board_record *r = record_of(records, count, line.name);
		if (r == nullptr)
			return;
		if (r->marks == history_marks) {
			memmove(r->mark, r->mark + 1, sizeof r->mark[0] * (history_marks - 1));
			r->marks--;
		}
		r->mark[r->marks++] = line.verdict;
		r->verdict = line.verdict;
		r->key = line.properties;
		r->seen = true;
	});
	if (!read)
		return false;
	static bool passed[max_boards], failed[max_boards];
	for (int i = 0; i < count && i < max_boards; i++)
		passed[i] = failed[i] = false;
	for_each_line(path, [&](const history_line &line) {
		board_record *r = record_of(records, count, line.name);
		if (r == nullptr || line.properties != r->key)
			return;
		const auto i = r - records;
		if (line.verdict == lab_verdict::pass)
			passed[i] = true;
		else if (line.verdict == lab_verdict::fail)
			failed[i] = true;
		else if (line.verdict == lab_verdict::flaky)
			passed[i] = failed[i] = true;
	});
	for (int i = 0; i < count && i < max_boards; i++)
		records[i].flaky = passed[i] && failed[i];
	return true;
}
