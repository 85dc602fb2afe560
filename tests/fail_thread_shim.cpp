// LD_PRELOAD shim for the tests: makes the Nth call of pthread_create fail
// with EAGAIN, N taken from LEDLINK_FAIL_THREAD.
#include <cerrno>
#include <cstdlib>

#include <dlfcn.h>
#include <pthread.h>

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg)
{
	static int calls = 0;
	static const char *fail_at = getenv("LEDLINK_FAIL_THREAD");
	if (fail_at != nullptr && ++calls == atoi(fail_at))
		return EAGAIN;
	static auto real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
	return real(thread, attr, start, arg);
}
