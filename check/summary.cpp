// The summary of a session: see summary.h for its lines.
#include "summary.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr const char *verdict_words[] = {"-", "PASS", "FAIL", "ERROR", "SKIP"};

summary_verdict row_verdict(const check_row &row)
{
	if (row.skipped != nullptr)
		return summary_verdict::skip;
	if (row.error != nullptr)
		return summary_verdict::error;
	return row.pass ? summary_verdict::pass : summary_verdict::fail;
}

const char *row_text(const check_row &row)
{
	if (row.skipped != nullptr)
		return row.skipped;
	if (row.error != nullptr)
		return row.error;
	return row.measured;
}

// Undoes write_summary_text from text into to; false when it does not fit.
bool unescape(const char *text, char *to, size_t size)
{
	size_t used = 0;
	for (const char *p = text; *p != '\0'; p++) {
		char c = *p;
		if (c == '\\') {
			const char next = p[1];
			if (next == 'n') {
				c = '\n';
				p++;
			} else if (next == 't') {
				c = '\t';
				p++;
			} else if (next == '\\') {
				p++;
			} else if (next == 'x' && p[2] != '\0' && p[3] != '\0') {
				const char hex[3] = {p[2], p[3], '\0'};
				char *end = nullptr;
				c = static_cast<char>(strtol(hex, &end, 16));
				if (*end != '\0' || c == '\0')
					return false;
				p += 3;
			} else {
				return false;
			}
		}
		if (used + 1 >= size)
			return false;
		to[used++] = c;
	}
	to[used] = '\0';
	return true;
}

// Splits "WORD REST" at its first space: *rest after it, or "" without one.
// Returns false when the word does not fit in word.
bool first_word(const char *line, char *word, size_t size, const char **rest)
{
	const char *space = strchr(line, ' ');
	const size_t length = space == nullptr ? strlen(line) : static_cast<size_t>(space - line);
	if (length + 1 > size)
		return false;
	memcpy(word, line, length);
	word[length] = '\0';
	*rest = space == nullptr ? line + length : space + 1;
	return true;
}

bool read_line(board_summary *summary, const char *line)
{
	char key[16];
	const char *rest = nullptr;
	if (!first_word(line, key, sizeof key, &rest))
		return false;
	if (strcmp(key, "name") == 0)
		return unescape(rest, summary->name, sizeof summary->name);
	if (strcmp(key, "reply") == 0)
		return unescape(rest, summary->reply, sizeof summary->reply);
	if (strcmp(key, "command") == 0)
		return unescape(rest, summary->command, sizeof summary->command);
	if (strcmp(key, "reason") == 0)
		return unescape(rest, summary->reason, sizeof summary->reason);
	if (strcmp(key, "verdict") == 0) {
		summary->verdict = summary_verdict_of(rest);
		return summary->verdict != summary_verdict::none;
	}
	if (strcmp(key, "property") == 0) {
		if (summary->property_count == max_properties)
			return false;
		return unescape(rest, summary->properties[summary->property_count++], summary_property_size);
	}
	if (strcmp(key, "check") == 0) {
		if (summary->checks_read == check_count)
			return false;
		summary_check &check = summary->checks[summary->checks_read++];
		char word[8];
		const char *name = nullptr;
		if (!first_word(rest, word, sizeof word, &name))
			return false;
		const char *tab = strchr(name, '\t');
		const size_t length = tab == nullptr ? 0 : static_cast<size_t>(tab - name);
		if (tab == nullptr || length + 1 > sizeof check.name)
			return false;
		memcpy(check.name, name, length);
		check.name[length] = '\0';
		check.verdict = summary_verdict_of(word);
		return check.verdict != summary_verdict::none &&
		       unescape(tab + 1, check.text, sizeof check.text);
	}
	return false;
}

} // namespace

const char *summary_verdict_word(summary_verdict verdict)
{
	return verdict_words[static_cast<int>(verdict)];
}

summary_verdict summary_verdict_of(const char *word)
{
	for (int i = 1; i < static_cast<int>(std::size(verdict_words)); i++)
		if (strcmp(word, verdict_words[i]) == 0)
			return static_cast<summary_verdict>(i);
	return summary_verdict::none;
}

void write_summary_text(FILE *to, const char *text)
{
	for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++) {
		if (*p == '\\')
			fputs("\\\\", to);
		else if (*p == '\n')
			fputs("\\n", to);
		else if (*p == '\t')
			fputs("\\t", to);
		else if (*p < 0x20 || *p == 0x7f)
			fprintf(to, "\\x%02x", *p);
		else
			fputc(*p, to);
	}
}

static void write_field(FILE *to, const char *key, const char *value)
{
	fprintf(to, "%s ", key);
	write_summary_text(to, value);
	fputc('\n', to);
}

void write_summary(FILE *to, const session_report *report)
{
	const check_options *options = report->options;
	fputs("ledcheck summary 1\n", to);
	write_field(to, "name", options->name);
	write_field(to, "reply", options->reply_path);
	write_field(to, "command", options->command_path);
	for (int i = 0; i < options->property_count; i++)
		write_field(to, "property", options->properties[i]);
	summary_verdict verdict = summary_verdict::pass;
	if (report->rows == nullptr || (report->link != nullptr && report->link->fault[0] != '\0'))
		verdict = summary_verdict::error;
	for (int i = 0; report->rows != nullptr && i < check_count; i++) {
		const summary_verdict v = row_verdict(report->rows[i]);
		if (v == summary_verdict::error ||
		    (v == summary_verdict::fail && verdict == summary_verdict::pass))
			verdict = v;
	}
	fprintf(to, "verdict %s\n", summary_verdict_word(verdict));
	if (report->rows == nullptr)
		write_field(to, "reason", report->reason != nullptr ? report->reason : "");
	for (int i = 0; report->rows != nullptr && i < check_count; i++) {
		const check_row &row = report->rows[i];
		fprintf(to, "check %s %s\t", summary_verdict_word(row_verdict(row)), check_name(i));
		write_summary_text(to, row_text(row));
		fputc('\n', to);
	}
}

bool read_summary(const char *path, board_summary *summary)
{
	*summary = {};
	FILE *from = fopen(path, "r");
	if (from == nullptr)
		return false;
	char line[4 * summary_text_size];
	bool ok = fgets(line, sizeof line, from) != nullptr && strcmp(line, "ledcheck summary 1\n") == 0;
	while (ok && fgets(line, sizeof line, from) != nullptr) {
		const size_t length = strlen(line);
		if (length == 0 || line[length - 1] != '\n') {
			ok = false; // too long, or cut short
			break;
		}
		line[length - 1] = '\0';
		ok = read_line(summary, line);
	}
	fclose(from);
	if (!ok || summary->verdict == summary_verdict::none)
		*summary = {};
	return ok && summary->verdict != summary_verdict::none;
}
