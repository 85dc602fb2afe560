// LD_PRELOAD shim for the tests: faults in the calls the programs make at
// start-up, chosen by the environment.
//   LEDLINK_FAIL_THREAD=N   the Nth pthread_create fails with EAGAIN
//   LEDLINK_DELAY_THREAD=N  the Nth created thread starts 300 ms late
//   LEDLINK_DELAY_THREADS=N,M,...  each of these starts 1.5 s late, so that
//                           every other thread has ended before they look
//   LEDLINK_FAIL_SETFL=1    every fcntl F_SETFL fails with EINVAL
//   LEDLINK_FAKE_ROOM=1     the first poll that waits for room on a full
//                           descriptor is told at once that there is room
//   LEDLINK_NO_HOST=1       every name lookup fails, as for a name that does
//                           not exist, without asking any name server
//   LEDLINK_LOOKUP_AGAIN_MS=N  every lookup of a name (not of a numeric
//                           address) takes N ms, then fails for now
//                           (EAI_AGAIN), as with a name server that is down
//   LEDLINK_FAKE_INPUT=N    the first N polls that wait for input on a
//                           descriptor with nothing to read are told at once
//                           that it may be read
//   LEDLINK_SLOW_BYTES_MS=N each write of one byte to a descriptor other
//                           than the standard three waits N ms first, as a
//                           program descheduled between its commands
//   LEDLINK_CONNECT_RESET=1 every connect of a network socket fails with
//                           ECONNRESET, as when a server takes the connection
//                           and resets it before the connect is seen through
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>

#include <cstring>

#include <dlfcn.h>
#include <netdb.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using fcntl_fn = int (*)(int, int, ...);
using poll_fn = int (*)(pollfd *, nfds_t, int);

struct delayed_start {
	void *(*start)(void *);
	void *arg;
	timespec late;
};

// One slot per created thread that a test may delay.
delayed_start delayed[16];

void *start_late(void *slot)
{
	auto *row = static_cast<delayed_start *>(slot);
	nanosleep(&row->late, nullptr);
	return row->start(row->arg);
}

int number_of(const char *name)
{
	const char *value = getenv(name);
	return value != nullptr ? atoi(value) : 0;
}

// Whether n is in the comma-separated list of numbers in the variable name.
bool listed(const char *name, int n)
{
	const char *value = getenv(name);
	while (value != nullptr && *value != '\0') {
		if (atoi(value) == n)
			return true;
		value = strchr(value, ',');
		if (value != nullptr)
			value++;
	}
	return false;
}

int forward_fcntl(const char *name, int fd, int cmd, void *arg)
{
	auto real = reinterpret_cast<fcntl_fn>(dlsym(RTLD_NEXT, name));
	if (cmd == F_SETFL && number_of("LEDLINK_FAIL_SETFL") != 0) {
		errno = EINVAL;
		return -1;
	}
	return real(fd, cmd, arg);
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg)
{
	static int calls = 0;
	calls++;
	if (calls == number_of("LEDLINK_FAIL_THREAD"))
		return EAGAIN;
	static auto real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
	const bool short_delay = calls == number_of("LEDLINK_DELAY_THREAD");
	if ((short_delay || listed("LEDLINK_DELAY_THREADS", calls)) && calls < 16) {
		delayed_start &row = delayed[calls];
		row = {start, arg, short_delay ? timespec{0, 300000000L} : timespec{1, 500000000L}};
		return real(thread, attr, start_late, &row);
	}
	return real(thread, attr, start, arg);
}

extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **found)
{
	using lookup_fn = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
	static auto real = reinterpret_cast<lookup_fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
	if (number_of("LEDLINK_NO_HOST") != 0)
		return EAI_NONAME;
	const char *again_ms = getenv("LEDLINK_LOOKUP_AGAIN_MS");
	if (again_ms != nullptr && (hints == nullptr || (hints->ai_flags & AI_NUMERICHOST) == 0)) {
		const long ms = atol(again_ms);
		timespec pause{ms / 1000, (ms % 1000) * 1000000L};
		while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
		}
		return EAI_AGAIN;
	}
	return real(node, service, hints, found);
}

// The first of fds that waits for event and has not got it, told at once
// that it has. Returns 1, or 0 where every one has it or waits for another.
int fake_ready(poll_fn real, pollfd *fds, nfds_t count, short event)
{
	for (nfds_t i = 0; i < count; i++) {
		if (fds[i].fd < 0 || (fds[i].events & event) == 0)
			continue;
		pollfd look{fds[i].fd, event, 0};
		if (real(&look, 1, 0) != 0)
			continue;
		for (nfds_t j = 0; j < count; j++)
			fds[j].revents = j == i ? event : 0;
		return 1;
	}
	return 0;
}

extern "C" int connect(int fd, const sockaddr *address, socklen_t size)
{
	using connect_fn = int (*)(int, const sockaddr *, socklen_t);
	static auto real = reinterpret_cast<connect_fn>(dlsym(RTLD_NEXT, "connect"));
	if (number_of("LEDLINK_CONNECT_RESET") != 0 && address != nullptr &&
	    (address->sa_family == AF_INET || address->sa_family == AF_INET6)) {
		errno = ECONNRESET;
		return -1;
	}
	return real(fd, address, size);
}

extern "C" int poll(pollfd *fds, nfds_t count, int timeout)
{
	static auto real = reinterpret_cast<poll_fn>(dlsym(RTLD_NEXT, "poll"));
	// Input reported where there is none: the race in which another reader
	// takes the byte between a reader's poll and its read, or in which a
	// writer hangs up (which select() calls readable) and comes back.
	static int inputs_faked = 0;
	if (inputs_faked < number_of("LEDLINK_FAKE_INPUT") && fake_ready(real, fds, count, POLLIN) != 0) {
		inputs_faked++;
		return 1;
	}
	// Room reported once where there is none: the race in which another
	// writer fills a pipe between a writer's poll and its write.
	static bool room_faked = false;
	if (!room_faked && number_of("LEDLINK_FAKE_ROOM") != 0 &&
	    fake_ready(real, fds, count, POLLOUT) != 0) {
		room_faked = true;
		return 1;
	}
	return real(fds, count, timeout);
}

// fcntl's third argument is an int or a pointer; either fits in a pointer.
extern "C" int fcntl(int fd, int cmd, ...)
{
	va_list args;
	va_start(args, cmd);
	void *arg = va_arg(args, void *);
	va_end(args);
	return forward_fcntl("fcntl", fd, cmd, arg);
}

extern "C" int fcntl64(int fd, int cmd, ...)
{
	va_list args;
	va_start(args, cmd);
	void *arg = va_arg(args, void *);
	va_end(args);
	return forward_fcntl("fcntl64", fd, cmd, arg);
}

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
	using write_fn = ssize_t (*)(int, const void *, size_t);
	static auto real = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
	static const long slow_ms = number_of("LEDLINK_SLOW_BYTES_MS");
	if (slow_ms > 0 && n == 1 && fd > 2) {
		timespec pause{slow_ms / 1000, (slow_ms % 1000) * 1000000L};
		while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
		}
	}
	return real(fd, buf, n);
}
