// listening-ports PID: the TCP ports PID listens on, one a line in decimal,
// in the order of its descriptors (that of ser2net's configuration), as
// listening_ports finds them in /proc. Status 1 on a bad PID, 0 otherwise,
// with or without a port.
#include <cstdio>
#include <cstdlib>

#include "servers.h"

int main(int argc, char **argv)
{
	char *end = nullptr;
	const long pid = argc == 2 ? strtol(argv[1], &end, 10) : 0;
	if (argc != 2 || end == argv[1] || *end != '\0' || pid <= 0) {
		fprintf(stderr, "usage: listening-ports PID\n");
		return 1;
	}
	for (const int port : listening_ports(static_cast<pid_t>(pid)))
		printf("%d\n", port);
	return 0;
}
