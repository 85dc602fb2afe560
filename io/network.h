// A board's line served over the network: "tcp:HOST:PORT" (raw TCP, as
// ser2net's tcp accepter serves it) or "rfc2217://HOST:PORT" (telnet with the
// COM-PORT-OPTION, as ser2net's telnet accepter and labgrid's exporter serve
// it). HOST is a name, an IPv4 address or an IPv6 address in brackets,
// "[::1]". The connection is made without blocking and tried again until a
// deadline; it carries TCP_NODELAY, so that a one-byte command goes out at
// once, and keep-alive probes, so that a peer that died is noticed within
// about network_keepalive_s seconds; where the system has TCP_USER_TIMEOUT,
// also while data we sent is still unacknowledged.
#ifndef LEDLINK_NETWORK_H
#define LEDLINK_NETWORK_H

inline constexpr int network_keepalive_idle_s = 4;
inline constexpr int network_keepalive_interval_s = 2;
inline constexpr int network_keepalive_count = 3;
inline constexpr int network_keepalive_s =
        network_keepalive_idle_s + network_keepalive_interval_s * network_keepalive_count;
inline constexpr int network_user_timeout_ms = network_keepalive_s * 1000;

struct network_address {
	bool telnet;    // rfc2217://
	char host[256]; // without the brackets of an IPv6 address
	char port[6];
};

enum class address_error : unsigned char { none, no_host, no_port, bad_port };

// Whether path names a network link: it starts with "tcp:" or "rfc2217://".
bool is_network_path(const char *path);

// Reads a network path into *address. Returns none, or what is wrong.
address_error parse_network_path(const char *path, network_address *address);

enum class connect_error : unsigned char { none, no_host, refused };

// Connects to address within timeout_ms, once. Returns the socket, blocking,
// with its options set, or -1 and what failed: no_host when the name does not
// resolve, else refused with *error the errno of the last try
// (ECONNREFUSED, ETIMEDOUT, ...).
int connect_network(const network_address *address, int timeout_ms, connect_error *failure, int *error);

// TCP_NODELAY, the keep-alive options and the user timeout on fd. Returns 0, or -1 with errno.
int set_network_options(int fd);

#endif
