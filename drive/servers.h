// The network peers of the tests, on 127.0.0.1 or ::1 only: real ser2net serving
// lines of the test's own, its ports read from /proc as the kernel chose
// them, and a scripted server for what ser2net would never do.
#ifndef LEDLINK_SERVERS_H
#define LEDLINK_SERVERS_H

#include <string>
#include <vector>

#include "processes.h"

// One port of a ser2net configuration: the line it serves, and how.
struct served_line {
	std::string device;
	bool telnet;                    // telnet(rfc2217), else raw tcp
	int port = 0;                   // 0: the kernel's choice
	std::string host = "127.0.0.1"; // or "::1"
};

// ser2net, started in a folder of its own and ended by its pid.
struct ser2net_server {
	fifo_dir folder; // for its configuration and pid file
	process program;
	std::vector<int> ports; // in the order of the configuration
	std::vector<std::string> hosts;
	// ser2net's UUCP locks (/var/lock/LCK..NAME while a client has a
	// line); off unless asked for, so that only the tests of the locks,
	// each in a lock folder of its own, make them.
	bool uucp_locks = false;
	// Starts it on lines and waits until it listens on all of them.
	bool start(const std::vector<served_line> &lines);
	void stop();
	// "tcp:HOST:PORT" or "rfc2217://HOST:PORT" for line i, "[::1]" for ::1.
	std::string link(int i, bool telnet) const;
};

// The TCP ports pid listens on, in the order of its descriptors: the sockets
// of /proc/PID/fd looked up in /proc/net/tcp and tcp6.
std::vector<int> listening_ports(pid_t pid);

// Why this machine cannot listen on ::1, or "" when it can.
std::string ipv6_loopback_missing();

// A free port on 127.0.0.1, as the kernel chose it for a socket now closed.
int free_port();

// A socket bound to 127.0.0.1, port chosen by the kernel (fd -1 when none
// could be had), held while it lives.
struct bound_port {
	int fd = -1;
	int port = 0;
	bound_port();
	~bound_port();
	bound_port(const bound_port &) = delete;
	bound_port &operator=(const bound_port &) = delete;
};

// A port that refuses every connection: bound, never listening. Held while
// it lives, so that no server beside the test (another test's) takes the
// port meanwhile, as one may take a free_port().
using refusing_port = bound_port;

// A listening socket on 127.0.0.1, port chosen by the kernel.
struct listener : bound_port {
	listener();
	// The next connection within ms, or -1.
	int accept_within(int ms);
};

#endif
