// The relay's account of the board's answers, and what of a folder is the
// supervisor's own (emulate.h).
#include <cctype>
#include <cstring>

#include "emulate.h"
#include "protocol.h"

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

void relay_handed(relay_account *a, int n)
{
	if (n > 0)
		a->owed += n;
}

void relay_answered(relay_account *a, const char *buf, int n, long now_us)
{
	for (int i = 0; i < n; i++) {
		if (is_led_event(buf[i]))
			continue;
		if (a->owed > 0)
			a->owed--;
		a->quiet_us = now_us;
	}
}

void relay_host_went(relay_account *a, bool untaken, long now_us)
{
	if (a->owed == 0 && !untaken)
		return;
	a->settling = true;
	a->since_us = a->quiet_us = now_us;
}

int relay_settle(relay_account *a, bool untaken, long now_us)
{
	if (!a->settling)
		return -1;
	// Bytes still in the socket are answers to come.
	if (untaken)
		a->quiet_us = now_us;
	const long quiet_end = a->quiet_us + relay_quiet_us;
	const long most_end = a->since_us + relay_settle_most_us;
	if ((a->owed == 0 && !untaken) || now_us >= quiet_end || now_us >= most_end) {
		a->settling = false;
		a->owed = 0;
		return -1;
	}
	const long end = quiet_end < most_end ? quiet_end : most_end;
	const long ms = (end - now_us + 999) / 1000;
	// While the board takes what it was handed, look again soon.
	return untaken && ms > 5 ? 5 : static_cast<int>(ms);
}

bool relay_may_hand(const relay_account *a, bool present, bool replies_waiting)
{
	return present && !a->settling && !replies_waiting;
}
