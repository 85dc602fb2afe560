#include "network.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clock.h"

bool is_network_path(const char *path)
{
	return strncmp(path, "tcp:", 4) == 0 || strncmp(path, "rfc2217://", 10) == 0;
}

address_error parse_network_path(const char *path, network_address *address)
{
	*address = {};
	address->telnet = strncmp(path, "rfc2217://", 10) == 0;
	const char *rest = path + (address->telnet ? 10 : 4);
	const char *host_end = nullptr;
	const char *colon = nullptr;
	if (rest[0] == '[') {
		host_end = strchr(rest, ']');
		if (host_end == nullptr)
			return address_error::no_host;
		rest++;
		colon = host_end[1] == ':' ? host_end + 1 : nullptr;
		if (colon == nullptr)
			return address_error::no_port;
	} else {
		colon = strrchr(rest, ':');
		if (colon == nullptr)
			return address_error::no_port;
		host_end = colon;
		// An IPv6 address needs its brackets, or its last group is a port.
		if (memchr(rest, ':', static_cast<size_t>(colon - rest)) != nullptr)
			return address_error::no_host;
	}
	const auto host_size = static_cast<size_t>(host_end - rest);
	if (host_size == 0 || host_size >= sizeof address->host)
		return address_error::no_host;
	memcpy(address->host, rest, host_size);
	const char *port = colon + 1;
	if (*port == '\0')
		return address_error::no_port;
	long value = 0;
	for (const char *p = port; *p != '\0'; p++) {
		if (*p < '0' || *p > '9' || p - port >= 5)
			return address_error::bad_port;
		value = value * 10 + (*p - '0');
	}
	if (value < 1 || value > 65535)
		return address_error::bad_port;
	snprintf(address->port, sizeof address->port, "%ld", value);
	return address_error::none;
}

int set_network_options(int fd)
{
	const int on = 1;
	if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
	    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
		return -1;
		// The probes' timing has no portable name; where it has one, it is ours.
#ifdef TCP_KEEPIDLE
	const int idle = network_keepalive_idle_s;
	if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0)
		return -1;
#elif defined(TCP_KEEPALIVE)
	const int idle = network_keepalive_idle_s;
	if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle) != 0)
		return -1;
#endif
#ifdef TCP_KEEPINTVL
	const int interval = network_keepalive_interval_s;
	if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
		return -1;
#endif
#ifdef TCP_KEEPCNT
	const int count = network_keepalive_count;
	if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0)
		return -1;
#endif
#ifdef TCP_USER_TIMEOUT
	// Keep-alive waits for an idle line; a peer that dies while our bytes
	// wait for its acknowledgement is noticed by this one (Linux).
	const unsigned int user_timeout = network_user_timeout_ms;
	if (setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) != 0)
		return -1;
#endif
	return 0;
}

// One connection to one address, without blocking, within timeout_ms.
static int connect_one(const addrinfo *to, int timeout_ms, int *error)
{
	const int fd = socket(to->ai_family, to->ai_socktype, to->ai_protocol);
	if (fd < 0) {
		*error = errno;
		return -1;
	}
	fcntl(fd, F_SETFD, FD_CLOEXEC);
	const int flags = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	int result = connect(fd, to->ai_addr, to->ai_addrlen);
	if (result != 0 && errno == EINPROGRESS) {
		pollfd p{fd, POLLOUT, 0};
		const long deadline = monotonic_us() + timeout_ms * 1000L;
		int ready = 0;
		do
			ready = poll(&p, 1, static_cast<int>((deadline - monotonic_us() + 999) / 1000));
		while (ready < 0 && errno == EINTR && monotonic_us() < deadline);
		int so_error = ETIMEDOUT;
		socklen_t size = sizeof so_error;
		if (ready > 0)
			getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &size);
		errno = so_error;
		result = so_error == 0 ? 0 : -1;
	}
	if (result != 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || set_network_options(fd) != 0) {
		*error = errno;
		close(fd);
		return -1;
	}
	return fd;
}

int connect_network(const network_address *address, int timeout_ms, connect_error *failure, int *error)
{
	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_NUMERICSERV;
	addrinfo *found = nullptr;
	if (getaddrinfo(address->host, address->port, &hints, &found) != 0 || found == nullptr) {
		*failure = connect_error::no_host;
		return -1;
	}
	int fd = -1;
	*error = ECONNREFUSED;
	for (const addrinfo *to = found; to != nullptr && fd < 0; to = to->ai_next)
		fd = connect_one(to, timeout_ms, error);
	freeaddrinfo(found);
	*failure = fd < 0 ? connect_error::refused : connect_error::none;
	return fd;
}
