// The lab's page and its JUnit file, written from what the runs left in the
// folder: each board's summary and JUnit file, and the history.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "ledlab.h"

namespace {

constexpr const char *style = R"(body{font:14px/1.4 sans-serif;margin:12px;color:#222}
h1{font-size:20px;margin:0 0 4px}p{margin:4px 0}
.verdict{display:inline-block;padding:1px 8px;border-radius:4px;color:#fff;font-weight:bold;white-space:nowrap}
.PASS{background:#2a7d2a}.FAIL{background:#c0392b}.ERROR{background:#8e44ad}.SKIP{background:#888}
.FLAKY{background:#d4830f}.none{background:#ccc}
td.check{color:#fff;font-size:12px;text-align:center;white-space:nowrap}
.mark{display:inline-block;width:9px;height:9px;margin:0 1px;border-radius:2px}
.flaky{color:#d4830f;font-weight:bold}
table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 5px;text-align:left;vertical-align:top}
th{background:#f3f3f3;font-size:12px}td{overflow-wrap:anywhere}td.failure,td.properties{min-width:12em}
@media (max-width:700px){thead{display:none}table,tbody,tr,td{display:block}
tr{border:1px solid #ccc;margin:0 0 8px;padding:4px}td{border:0;padding:1px 3px}td.check{display:inline-block;margin:1px}
td.failure,td.properties{min-width:0}td.label::before{content:attr(data-label) ": ";color:#666}}
)";

// Writes path's bytes as a URL's path part: what is not plainly safe as %XX.
void write_url_path(FILE *to, const char *text)
{
	for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++) {
		const bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
		                   (*p >= '0' && *p <= '9') || *p == '-' || *p == '_' || *p == '.' ||
		                   *p == '~';
		if (plain)
			fputc(*p, to);
		else
			fprintf(to, "%%%02X", *p);
	}
}

bool path_in(char *to, size_t size, const char *dir, const char *name, const char *suffix)
{
	return snprintf(to, size, "%s/%s%s", dir, name, suffix) < static_cast<int>(size);
}

// The first check that failed or erred, as "CHECK: TEXT", or the reason.
void first_failure(const board_summary *s, char *to, size_t size)
{
	to[0] = '\0';
	for (int i = 0; i < s->checks_read; i++)
		if (s->checks[i].verdict == summary_verdict::fail ||
		    s->checks[i].verdict == summary_verdict::error) {
			snprintf(to, size, "%s: %s", s->checks[i].name, s->checks[i].text);
			return;
		}
	if (s->verdict == summary_verdict::error)
		snprintf(to, size, "%s", s->reason);
}

// The order of the rows: boards that erred, failed, were flaky, then passed; by name within each.
int rank(const board_record &r)
{
	switch (r.verdict) {
	case lab_verdict::error:
		return 0;
	case lab_verdict::fail:
		return 1;
	case lab_verdict::flaky:
		return 2;
	case lab_verdict::pass:
		break;
	}
	return 3;
}

void write_row(FILE *to, const char *dir, const board_record &r)
{
	static board_summary s;
	char path[PATH_MAX];
	if (!path_in(path, sizeof path, dir, r.name, ".summary") || !read_summary(path, &s))
		s = {};
	// Its page, or its log when ledcheck wrote none (a time-out, a signal).
	const bool paged = path_in(path, sizeof path, dir, r.name, ".html") && access(path, F_OK) == 0;
	fputs("<tr class=\"board\"><td class=\"name\"><a href=\"", to);
	write_url_path(to, r.name);
	fputs(paged ? ".html\">" : ".log\">", to);
	write_markup_text(to, r.name);
	fprintf(to, "</a></td><td><span class=\"verdict %s\">%s</span>", lab_verdict_word(r.verdict),
	        lab_verdict_word(r.verdict));
	if (r.flaky && r.verdict != lab_verdict::flaky)
		fputs(" <span class=\"flaky\">flaky</span>", to);
	fputs("</td><td class=\"marks label\" data-label=\"last runs\">", to);
	for (int i = 0; i < r.marks; i++)
		fprintf(to, "<span class=\"mark %s\" title=\"%s\"></span>", lab_verdict_word(r.mark[i]),
		        lab_verdict_word(r.mark[i]));
	fputs("</td>", to);
	for (int i = 0; i < check_count; i++) {
		const summary_verdict v = i < s.checks_read ? s.checks[i].verdict : summary_verdict::none;
		const char *word = summary_verdict_word(v);
		fprintf(to, "<td class=\"check %s\" title=\"%s\">%s</td>",
		        v == summary_verdict::none ? "none" : word, check_name(i), word);
	}
	char failure[summary_text_size + 64];
	first_failure(&s, failure, sizeof failure);
	if (r.verdict == lab_verdict::flaky) {
		// What failed the first time, before the check that passed.
		static board_summary first;
		if (path_in(path, sizeof path, dir, r.name, ".try1.summary") && read_summary(path, &first)) {
			char text[summary_text_size + 32];
			first_failure(&first, text, sizeof text);
			snprintf(failure, sizeof failure, "failed first: %s", text);
		}
	}
	if (s.verdict == summary_verdict::none && failure[0] == '\0')
		snprintf(failure, sizeof failure, "no summary of this board in the folder");
	fputs("<td class=\"failure\">", to);
	write_markup_text(to, failure);
	fputs("</td><td class=\"properties\">", to);
	for (int i = 0; i < s.property_count; i++) {
		fputs(i > 0 ? " " : "", to);
		fputs("<span class=\"property\">", to);
		write_markup_text(to, s.properties[i]);
		fputs("</span>", to);
	}
	fputs("</td></tr>\n", to);
}

void write_index(FILE *to, const char *dir, const board_record *records, const int *order, int count,
                 const char *title)
{
	int counts[4] = {};
	for (int i = 0; i < count; i++)
		counts[static_cast<int>(records[i].verdict)]++;
	fputs("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
	      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>",
	      to);
	write_markup_text(to, title);
	fprintf(to, "</title>\n<style>%s</style></head><body>\n<h1>", style);
	write_markup_text(to, title);
	fprintf(to,
	        "</h1>\n<p id=\"counts\">%d boards: %d passed, %d flaky, %d failed, %d not judged</p>\n"
	        "<p>ledlab %s. Each board's name leads to its page; the marks are its last %d verdicts, "
	        "oldest first.</p>\n",
	        count, counts[0], counts[1], counts[2], counts[3], LEDLINK_VERSION, history_marks);
	fputs("<table id=\"boards\"><thead><tr><th>board</th><th>verdict</th><th>last runs</th>", to);
	for (int i = 0; i < check_count; i++)
		fprintf(to, "<th>%s</th>", check_name(i));
	fputs("<th>first failure</th><th>properties</th></tr></thead>\n<tbody>\n", to);
	for (int i = 0; i < count; i++)
		write_row(to, dir, records[order[i]]);
	fputs("</tbody></table>\n</body></html>\n", to);
}

// Copies the testsuites of the board's JUnit file, or writes one that says
// why there is none.
void write_suites(FILE *to, const char *dir, const board_record &r)
{
	char path[PATH_MAX];
	FILE *from = path_in(path, sizeof path, dir, r.name, ".xml") ? fopen(path, "r") : nullptr;
	if (from != nullptr) {
		static char chunk[4096];
		bool line_start = true;
		while (fgets(chunk, sizeof chunk, from) != nullptr) {
			const bool whole_line = line_start && chunk[strlen(chunk) - 1] == '\n';
			line_start = chunk[strlen(chunk) - 1] == '\n';
			if (whole_line &&
			    (strncmp(chunk, "<?xml", 5) == 0 || strcmp(chunk, "<testsuites>\n") == 0 ||
			     strcmp(chunk, "</testsuites>\n") == 0))
				continue;
			fputs(chunk, to);
		}
		fclose(from);
		return;
	}
	static board_summary s;
	if (!path_in(path, sizeof path, dir, r.name, ".summary") || !read_summary(path, &s))
		snprintf(s.reason, sizeof s.reason, "no report of this board in the folder");
	fputs("  <testsuite name=\"", to);
	write_markup_text(to, r.name);
	fputs("\" tests=\"1\" failures=\"0\" errors=\"1\" skipped=\"0\" time=\"0\">\n    <testcase "
	      "classname=\"",
	      to);
	write_markup_text(to, r.name);
	fputs("\" name=\"connect\" time=\"0\">\n      <error message=\"", to);
	write_markup_text(to, s.reason);
	fputs("\"/>\n    </testcase>\n  </testsuite>\n", to);
}

void write_junit_file(FILE *to, const char *dir, const board_record *records, const int *order, int count)
{
	fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n", to);
	for (int i = 0; i < count; i++)
		write_suites(to, dir, records[order[i]]);
	fputs("</testsuites>\n", to);
}

// Writes DIR/NAME whole with write, through a temporary file renamed over it.
template <typename F> bool write_whole(const char *dir, const char *name, F write)
{
	char path[PATH_MAX], temporary[PATH_MAX];
	if (!path_in(path, sizeof path, dir, "", name) ||
	    !path_in(temporary, sizeof temporary, dir, ".", name)) {
		fprintf(stderr, "ledlab: the folder's name %s is too long\n", dir);
		return false;
	}
	FILE *to = fopen(temporary, "w");
	bool ok = to != nullptr;
	if (ok) {
		write(to);
		ok = fflush(to) == 0 && ferror(to) == 0;
		ok = fclose(to) == 0 && ok;
	}
	ok = ok && rename(temporary, path) == 0;
	if (!ok) {
		fprintf(stderr, "ledlab: cannot write %s: %s\n", path,
		        strerror(errno)); // NOLINT(concurrency-mt-unsafe)
		unlink(temporary);
	}
	return ok;
}

} // namespace

bool write_lab_files(const char *dir, board_record *records, int count, const char *title)
{
	char path[PATH_MAX];
	if (!path_in(path, sizeof path, dir, "history", ""))
		return false;
	read_history(path, records, count);
	for (int i = 0; i < count; i++)
		if (!records[i].seen)
			records[i].verdict = lab_verdict::error; // nothing says how it went
	static int order[max_boards];
	for (int i = 0; i < count; i++)
		order[i] = i;
	std::sort(order, order + count, [&](int a, int b) {
		const int ra = rank(records[a]), rb = rank(records[b]);
		return ra != rb ? ra < rb : strcmp(records[a].name, records[b].name) < 0;
	});
	return write_whole(dir, "index.html",
	                   [&](FILE *to) { write_index(to, dir, records, order, count, title); }) &&
	       write_whole(dir, "lab.xml",
	                   [&](FILE *to) { write_junit_file(to, dir, records, order, count); });
}
