// LD_PRELOAD shim for the tests: faults in the calls the programs make at
// start-up, chosen by the environment.
//   LEDLINK_FAIL_THREAD=N   the Nth pthread_create fails with EAGAIN
//   LEDLINK_DELAY_THREAD=N  the Nth created thread starts 300 ms late
//   LEDLINK_FAIL_SETFL=1    every fcntl F_SETFL fails with EINVAL
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>

namespace {

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using fcntl_fn = int (*)(int, int, ...);

struct delayed_start {
	void *(*start)(void *);
	void *arg;
};

delayed_start delayed;

void *start_late(void *)
{
	timespec late{0, 300000000L};
	nanosleep(&late, nullptr);
	return delayed.start(delayed.arg);
}

int number_of(const char *name)
{
	const char *value = getenv(name);
	return value != nullptr ? atoi(value) : 0;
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
	if (calls == number_of("LEDLINK_DELAY_THREAD")) {
		delayed = {start, arg};
		return real(thread, attr, start_late, nullptr);
	}
	return real(thread, attr, start, arg);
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
