// What of a folder is the supervisor's own (emulate.h).
#include <cctype>
#include <cstring>

#include "emulate.h"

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
