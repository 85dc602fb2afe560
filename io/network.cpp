#include "network.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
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
			return address_error::open_bracket;
		rest++;
		if (host_end[1] == '\0')
			return address_error::no_port;
		if (host_end[1] != ':')
			return address_error::after_bracket;
		colon = host_end + 1;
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
	if (host_size == 0)
		return address_error::no_host;
	if (host_size > static_cast<size_t>(network_host_max))
		return address_error::long_host;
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
	if (result != 0 || set_network_options(fd) != 0) {
		*error = errno;
		close(fd);
		return -1;
	}
	return fd;
}

namespace {

// A name's lookup, in a thread of its own. A caller that stops waiting
// leaves the slot as it is; the next caller for the same name waits for the
// same lookup, or takes what it found. The caller that takes the result
// frees it.
struct lookup_slot {
	bool running; // a thread looks the name up
	bool done;    // its result waits in code and found
	char host[network_host_max + 1];
	char port[6];
	int code;
	addrinfo *found;
};

constexpr int lookup_slot_count = 4;
lookup_slot lookup_slots[lookup_slot_count];
pthread_mutex_t lookup_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t lookup_ended;
pthread_once_t lookup_once = PTHREAD_ONCE_INIT;

// The condition's waits run on the monotonic clock: by its clock where the
// system can set one, else (macOS) by its relative wait.
void init_lookup_condition()
{
	pthread_condattr_t attributes;
	pthread_condattr_init(&attributes);
#ifndef __APPLE__
	pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
#endif
	pthread_cond_init(&lookup_ended, &attributes);
	pthread_condattr_destroy(&attributes);
}

// Waits for a lookup to end, up to deadline_us; called with the mutex held.
void wait_for_lookup(long deadline_us)
{
	const long left_us = deadline_us - monotonic_us();
	if (left_us <= 0)
		return;
#ifdef __APPLE__
	const timespec left{left_us / 1000000, (left_us % 1000000) * 1000};
	pthread_cond_timedwait_relative_np(&lookup_ended, &lookup_mutex, &left);
#else
	timespec until{};
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += left_us / 1000000;
	until.tv_nsec += (left_us % 1000000) * 1000;
	if (until.tv_nsec >= 1000000000L) {
		until.tv_sec++;
		until.tv_nsec -= 1000000000L;
	}
	pthread_cond_timedwait(&lookup_ended, &lookup_mutex, &until);
#endif
}

addrinfo lookup_hints(int flags)
{
	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_NUMERICSERV | flags;
	return hints;
}

void *look_up(void *arg)
{
	auto *slot = static_cast<lookup_slot *>(arg);
	// The name and port do not change while the slot runs.
	const addrinfo hints = lookup_hints(0);
	addrinfo *found = nullptr;
	const int code = getaddrinfo(slot->host, slot->port, &hints, &found);
	pthread_mutex_lock(&lookup_mutex);
	slot->code = code;
	slot->found = found;
	slot->running = false;
	slot->done = true;
	pthread_cond_broadcast(&lookup_ended);
	pthread_mutex_unlock(&lookup_mutex);
	return nullptr;
}

// The slot for host and port: the one that looks them up already, or a new
// lookup in a free slot (a result nobody took is dropped for it). nullptr
// when every slot still runs. Called with the mutex held.
lookup_slot *lookup_for(const network_address *address)
{
	for (lookup_slot &slot : lookup_slots)
		if ((slot.running || slot.done) && strcmp(slot.host, address->host) == 0 &&
		    strcmp(slot.port, address->port) == 0)
			return &slot;
	for (lookup_slot &slot : lookup_slots) {
		if (slot.running)
			continue;
		if (slot.done && slot.found != nullptr)
			freeaddrinfo(slot.found);
		slot = {};
		snprintf(slot.host, sizeof slot.host, "%s", address->host);
		snprintf(slot.port, sizeof slot.port, "%s", address->port);
		pthread_attr_t attributes;
		pthread_attr_init(&attributes);
		pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
		pthread_t thread;
		slot.running = pthread_create(&thread, &attributes, look_up, &slot) == 0;
		pthread_attr_destroy(&attributes);
		if (!slot.running) {
			slot.done = true;
			slot.code = EAI_AGAIN;
		}
		return &slot;
	}
	return nullptr;
}

// Looks address up within timeout_ms: 0 with *found, an EAI_ code, or
// lookup_timed_out. A numeric address needs no name server and no thread.
int resolve_within(const network_address *address, int timeout_ms, addrinfo **found)
{
	*found = nullptr;
	const addrinfo numeric = lookup_hints(AI_NUMERICHOST);
	if (getaddrinfo(address->host, address->port, &numeric, found) == 0)
		return 0;
	*found = nullptr;
	pthread_once(&lookup_once, init_lookup_condition);
	const long deadline_us = monotonic_us() + timeout_ms * 1000L;
	pthread_mutex_lock(&lookup_mutex);
	lookup_slot *slot = lookup_for(address);
	while (slot != nullptr && !slot->done && monotonic_us() < deadline_us)
		wait_for_lookup(deadline_us);
	int code = lookup_timed_out;
	if (slot != nullptr && slot->done) {
		code = slot->code;
		*found = slot->found;
		*slot = {};
	}
	pthread_mutex_unlock(&lookup_mutex);
	return code;
}

} // namespace

const char *lookup_failure_text(int code)
{
	return code == lookup_timed_out ? "the name lookup did not end in time" : gai_strerror(code);
}

int connect_network(const network_address *address, int timeout_ms, connect_error *failure, int *error)
{
	const long start = monotonic_us();
	addrinfo *found = nullptr;
	const int code = resolve_within(address, timeout_ms, &found);
	if (code != 0 || found == nullptr) {
		// A name that is not there, and a lookup that may do better next time.
		const bool for_now = code == lookup_timed_out || code == EAI_AGAIN || code == EAI_SYSTEM ||
		                     code == EAI_MEMORY || code == 0;
		*failure = for_now ? connect_error::lookup : connect_error::no_host;
		*error = code == 0 ? EAI_AGAIN : code;
		if (found != nullptr)
			freeaddrinfo(found);
		return -1;
	}
	const int left_ms = static_cast<int>(std::max(1L, timeout_ms - (monotonic_us() - start) / 1000));
	int fd = -1;
	*error = ECONNREFUSED;
	for (const addrinfo *to = found; to != nullptr && fd < 0; to = to->ai_next)
		fd = connect_one(to, left_ms, error);
	freeaddrinfo(found);
	*failure = fd < 0 ? connect_error::refused : connect_error::none;
	return fd;
}
