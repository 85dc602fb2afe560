// How a thread identifier is printed: a number where pthread_t is an
// integer type (Linux), a pointer where it is one (FreeBSD, macOS).
#ifndef LEDCTL_THREAD_ID_H
#define LEDCTL_THREAD_ID_H

#include <cstdio>
#include <type_traits>

template <typename Id> int format_thread_exit(char *buf, size_t size, const char *name, Id id)
{
	if constexpr (std::is_pointer_v<Id>)
		return snprintf(buf, size, "Exit %s thread %p\n", name, static_cast<const void *>(id));
	else
		return snprintf(buf, size, "Exit %s thread %ld\n", name, static_cast<long>(id));
}

#endif
