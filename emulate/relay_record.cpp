// The relay's decisions over its record (emulate.h): what of a host's bytes
// the board may take, and whose an answer is.
#include <cctype>
#include <cstring>

#include "emulate.h"
#include "protocol.h"

int relay_room(const relay_record *r)
{
	return r->present && r->in_flight < relay_bound ? relay_bound - r->in_flight : 0;
}

void relay_handed(relay_record *r, int n, long now_us)
{
	if (n <= 0)
		return;
	if (r->in_flight == 0)
		r->since_us = now_us;
	r->in_flight += n;
}

bool relay_from_board(relay_record *r, char c, long now_us)
{
	if (is_led_event(c) || r->in_flight == 0)
		return r->present;
	// The answers come in the order of the bytes: the orphans' first.
	r->in_flight--;
	r->since_us = now_us;
	if (r->orphans > 0) {
		r->orphans--;
		return false;
	}
	return r->present;
}

void relay_host_left(relay_record *r)
{
	r->present = false;
	r->orphans = r->in_flight;
}

int relay_drop_left(const left_line *line, char *held)
{
	for (;;) {
		const int n = line->read(line->context, held, relay_bound);
		if (n <= 0)
			return 0;
		if (!line->hung_up(line->context))
			return n;
	}
}

int relay_expire(relay_record *r, bool reading_board, long now_us)
{
	if (r->in_flight == 0)
		return -1;
	// While the answers wait for a host to read them, none is late.
	if (!reading_board) {
		r->since_us = now_us;
		return -1;
	}
	const long left_us = r->since_us + relay_lost_us - now_us;
	if (left_us > 0)
		return static_cast<int>((left_us + 999) / 1000);
	r->in_flight = 0;
	r->orphans = 0;
	return -1;
}

bool is_emulator_folder(const char *path)
{
	const char *slash = strrchr(path, '/');
	if (path[0] != '/' || slash == path)
		return false;
	const char *name = slash + 1;
	const size_t prefix = strlen(emulator_folder_prefix);
	if (strncmp(name, emulator_folder_prefix, prefix) != 0 || strlen(name) != prefix + 6)
		return false;
	for (const char *c = name + prefix; *c != '\0'; c++)
		if (isalnum(static_cast<unsigned char>(*c)) == 0)
			return false;
	return true;
}
