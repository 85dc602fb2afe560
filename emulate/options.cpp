#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulate.h"

static void print_usage(FILE *to)
{
	fputs("usage: ledlink-emulate --image FILE --machine MACHINE [--serial N] [--link PATH]\n"
	      "                       [--trace FILE] [--detach]\n"
	      "       ledlink-emulate --probe LINK\n"
	      "\n"
	      "Starts QEMU with the board's firmware (qemu-system-avr for an arduino-*\n"
	      "machine, qemu-system-arm for every other), waits until it answers 'h',\n"
	      "makes PATH (default $TMPDIR/ledlink-board) a symbolic link to its serial line\n"
	      "and serves it until INT, TERM, HUP or QUIT. --serial: which of the machine's\n"
	      "serial ports is the board's (default 0). --detach: return once the board has\n"
	      "answered, leaving it running. --probe: status 0 when LINK is the link of a\n"
	      "live emulator, 1 when not, with the reason.\n",
	      to);
}

static int usage_error(const char *what, const char *arg)
{
	fprintf(stderr, "ledlink-emulate: %s%s%s (see ledlink-emulate --help)\n", what,
	        arg != nullptr ? " " : "", arg != nullptr ? arg : "");
	return 2;
}

int read_emulate_options(int argc, char **argv, emulate_options *options)
{
	static char default_link[4096];
	const char *tmp = getenv("TMPDIR");
	snprintf(default_link, sizeof default_link, "%s/ledlink-board",
	         tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
	*options = {nullptr, nullptr, 0, default_link, nullptr, nullptr, nullptr, nullptr, false, nullptr};
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		const bool has_value = i + 1 < argc;
		if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
			print_usage(stdout);
			return 0;
		}
		if (strcmp(arg, "--version") == 0) {
			printf("ledlink-emulate %s\n", LEDLINK_VERSION);
			return 0;
		}
		if (strcmp(arg, "--detach") == 0) {
			options->detach = true;
			continue;
		}
		const char **value = strcmp(arg, "--image") == 0     ? &options->image
		                     : strcmp(arg, "--machine") == 0 ? &options->machine
		                     : strcmp(arg, "--link") == 0    ? &options->link
		                     : strcmp(arg, "--trace") == 0   ? &options->trace
		                     : strcmp(arg, "--probe") == 0   ? &options->probe
		                     : strcmp(arg, "--serial") == 0  ? &arg
		                                                     : nullptr;
		if (value == nullptr)
			return usage_error("unknown argument", arg);
		if (!has_value)
			return usage_error(arg, "needs a value");
		if (value == &arg) {
			char *end = nullptr;
			const long n = strtol(argv[i + 1], &end, 10);
			if (*argv[i + 1] == '\0' || *end != '\0' || n < 0 || n > 3)
				return usage_error("--serial takes a port number from 0 to 3, not",
				                   argv[i + 1]);
			options->serial = static_cast<int>(n);
		} else {
			*value = argv[i + 1];
		}
		i++;
	}
	if (options->probe != nullptr)
		return -1;
	if (options->image == nullptr)
		return usage_error("--image FILE is needed", nullptr);
	if (options->machine == nullptr)
		return usage_error("--machine MACHINE is needed", nullptr);
	const qemu_program &q = qemu_of_machine(options->machine);
	options->qemu = q.program;
	options->load = q.load;
	options->package = q.package;
	return -1;
}
