// The lab file: a board a line, "NAME LINK [COMMAND-LINK] [KEY=VALUE]...",
// with # comments and blank lines.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ledlab.h"

namespace {

bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

// The next word of *p into to; false at the end of the line. *too_long is
// set when it does not fit.
bool next_word(const char **p, char *to, size_t size, bool *too_long)
{
	while (is_space(**p))
		(*p)++;
	if (**p == '\0' || **p == '#')
		return false;
	size_t used = 0;
	for (; **p != '\0' && !is_space(**p); (*p)++) {
		if (used + 1 < size)
			to[used++] = **p;
		else
			*too_long = true;
	}
	to[used] = '\0';
	return true;
}

} // namespace

bool safe_board_name(const char *name)
{
	const size_t length = strlen(name);
	if (length == 0 || length >= board_name_size || name[0] == '.' || name[0] == '-')
		return false;
	for (const auto *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; p++)
		if (*p <= 0x20 || *p == 0x7f || *p == '/' || *p == '\\')
			return false;
	return true;
}

lab_line_kind parse_lab_line(const char *line, lab_board *board, char *error, size_t size)
{
	*board = {};
	const char *p = line;
	char word[max_lab_line];
	bool too_long = false;
	if (!next_word(&p, word, sizeof word, &too_long))
		return lab_line_kind::blank;
	if (!safe_board_name(word)) {
		snprintf(error, size,
		         "the name \"%.80s\" is not one a board may have: 1 to 64 bytes, no space, / or \\, "
		         "not starting with . or -",
		         word);
		return lab_line_kind::bad;
	}
	memcpy(board->name, word, strlen(word) + 1); // safe_board_name: it fits
	if (!next_word(&p, board->reply, sizeof board->reply, &too_long)) {
		snprintf(error, size, "board %s has no link: NAME LINK [COMMAND-LINK] [KEY=VALUE]...",
		         board->name);
		return lab_line_kind::bad;
	}
	while (next_word(&p, word, sizeof word, &too_long)) {
		const char *equals = strchr(word, '=');
		const size_t length = strlen(word);
		if (equals == nullptr && board->command[0] == '\0' && board->property_count == 0) {
			if (length >= sizeof board->command) {
				too_long = true;
				break;
			}
			memcpy(board->command, word, length + 1);
			continue;
		}
		if (equals == nullptr || equals == word) {
			snprintf(error, size, "\"%.80s\" is not KEY=VALUE, with a key that is not empty",
			         word);
			return lab_line_kind::bad;
		}
		if (board->property_count == max_properties) {
			snprintf(error, size, "board %s has more than %d properties", board->name,
			         max_properties);
			return lab_line_kind::bad;
		}
		if (length >= summary_property_size) {
			too_long = true;
			break;
		}
		memcpy(board->properties[board->property_count++], word, length + 1);
	}
	if (too_long) {
		snprintf(error, size, "board %s: a word longer than %zu bytes", board->name, link_size - 1);
		return lab_line_kind::bad;
	}
	if (board->reply[0] == '-' || board->command[0] == '-') {
		snprintf(error, size, "board %s: a link that starts with - (give it as ./%s)", board->name,
		         board->reply[0] == '-' ? board->reply : board->command);
		return lab_line_kind::bad;
	}
	if (board->command[0] == '\0')
		snprintf(board->command, sizeof board->command, "%s", board->reply);
	return lab_line_kind::board;
}

int read_lab_file(const char *path, lab_board *boards, int capacity, char *error, size_t size)
{
	FILE *from = fopen(path, "r");
	if (from == nullptr) {
		snprintf(error, size, "cannot read the lab file %s: %s", path,
		         strerror(errno)); // NOLINT(concurrency-mt-unsafe): one thread
		return -1;
	}
	int count = 0;
	int number = 0;
	static char line[max_lab_line + 2];
	char why[256];
	while (fgets(line, sizeof line, from) != nullptr) {
		number++;
		size_t length = strlen(line);
		if (length > 0 && line[length - 1] == '\n')
			line[--length] = '\0';
		else if (!feof(from)) {
			snprintf(error, size, "%s:%d: a line longer than %zu bytes", path, number,
			         max_lab_line);
			fclose(from);
			return -1;
		}
		if (strlen(line) != length) {
			snprintf(error, size, "%s:%d: a line with a zero byte", path, number);
			fclose(from);
			return -1;
		}
		static lab_board board;
		const lab_line_kind kind = parse_lab_line(line, &board, why, sizeof why);
		if (kind == lab_line_kind::blank)
			continue;
		if (kind == lab_line_kind::bad) {
			snprintf(error, size, "%s:%d: %s", path, number, why);
			fclose(from);
			return -1;
		}
		for (int i = 0; i < count; i++)
			if (strcmp(boards[i].name, board.name) == 0) {
				snprintf(error, size, "%s:%d: the name %s is given twice", path, number,
				         board.name);
				fclose(from);
				return -1;
			}
		if (count == capacity) {
			snprintf(error, size, "%s:%d: more than %d boards", path, number, capacity);
			fclose(from);
			return -1;
		}
		boards[count++] = board;
	}
	fclose(from);
	return count;
}

const char *lab_verdict_word(lab_verdict verdict)
{
	constexpr const char *words[] = {"PASS", "FLAKY", "FAIL", "ERROR"};
	return words[static_cast<int>(verdict)];
}

bool lab_verdict_of(const char *word, lab_verdict *verdict)
{
	for (int v = 0; v <= static_cast<int>(lab_verdict::error); v++) {
		*verdict = static_cast<lab_verdict>(v);
		if (strcmp(word, lab_verdict_word(*verdict)) == 0)
			return true;
	}
	return false;
}
