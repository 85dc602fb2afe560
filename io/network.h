// A board's line served over the network: "tcp:HOST:PORT" (raw TCP, as
// ser2net's tcp accepter serves it) or "rfc2217://HOST:PORT" (telnet with the
// COM-PORT-OPTION, as ser2net's telnet accepter and labgrid's exporter serve
// it). HOST is a name, an IPv4 address or an IPv6 address in brackets,
// "[::1]". The name is looked up in a thread of its own that a caller stops
// waiting for at its deadline, so that a slow name server holds nobody; the
// connection is made without blocking and tried again until a deadline, and
// used without blocking; it carries TCP_NODELAY, so that a one-byte command goes out at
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

// The longest host name the name system has (RFC 1035: 253 characters
// written out).
inline constexpr int network_host_max = 253;

struct network_address {
	bool telnet;                     // rfc2217://
	char host[network_host_max + 1]; // without the brackets of an IPv6 address
	char port[6];
};

// What is wrong with a network path: no host, no port, a port out of range,
// a host name too long, a '[' without its ']', something other than ':PORT'
// after the ']'.
enum class address_error : unsigned char {
	none,
	no_host,
	no_port,
	bad_port,
	long_host,
	open_bracket,
	after_bracket
};

// Whether path names a network link: it starts with "tcp:" or "rfc2217://".
bool is_network_path(const char *path);

// Reads a network path into *address. Returns none, or what is wrong.
address_error parse_network_path(const char *path, network_address *address);

enum class connect_error : unsigned char { none, no_host, lookup, refused };

// What a lookup that did not end in time gives as its code.
inline constexpr int lookup_timed_out = 1;

// Connects to address within timeout_ms, once. Returns the socket, not
// blocking, with its options set, or -1 and what failed: no_host when the
// name does not exist; lookup when its lookup failed for now (EAI_AGAIN, a
// name server that did not answer) or did not end within timeout_ms, with
// *error the EAI_ code or lookup_timed_out (a lookup still running is
// waited for again by the next call for the same name); else refused with
// *error the errno of the last try (ECONNREFUSED, ETIMEDOUT, ...).
int connect_network(const network_address *address, int timeout_ms, connect_error *failure, int *error);

// The text for a lookup's failure: the system's for an EAI_ code, "the name
// lookup did not end in time" for lookup_timed_out.
const char *lookup_failure_text(int code);

// TCP_NODELAY, the keep-alive options and the user timeout on fd. Returns 0, or -1 with errno.
int set_network_options(int fd);

#endif
