#include "link_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool lock_path_of(const char *link_path, char *buf, size_t size)
{
	const int n = snprintf(buf, size, "%s.lock", link_path);
	return n > 0 && static_cast<size_t>(n) < size;
}

static struct flock whole_file(short type)
{
	struct flock lock {};
	lock.l_type = type;
	lock.l_whence = SEEK_SET;
	lock.l_start = 0;
	lock.l_len = 0;
	return lock;
}

// The lock file, opened without waiting (a FIFO put there must not stop us)
// and refused unless it is a regular file: -1 with errno ENOENT when there
// is none, EINVAL when it is something else.
static int open_lock_file(const char *lock_path, int flags)
{
	const int fd = open(lock_path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
	if (fd < 0)
		return -1;
	struct stat st {};
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		errno = EINVAL;
		return -1;
	}
	return fd;
}

// The terminal a lock file names, "PATH DEV:INO", as its two numbers.
static bool recorded_line(int fd, unsigned long long *dev, unsigned long long *ino)
{
	char text[512];
	const ssize_t n = pread(fd, text, sizeof text - 1, 0);
	if (n <= 0)
		return false;
	text[n] = '\0';
	const char *numbers = strrchr(text, ' ');
	return numbers != nullptr && sscanf(numbers, " %llu:%llu", dev, ino) == 2;
}

link_owner probe_link(const char *link_path)
{
	char lock_path[4096];
	if (!lock_path_of(link_path, lock_path, sizeof lock_path))
		return link_owner::foreign;
	const int fd = open_lock_file(lock_path, O_RDONLY);
	if (fd < 0)
		return errno == ENOENT ? link_owner::none : link_owner::foreign;
	struct flock lock = whole_file(F_WRLCK);
	link_owner owner = link_owner::foreign;
	unsigned long long dev = 0, ino = 0;
	struct stat st {};
	if (fcntl(fd, F_GETLK, &lock) != 0)
		owner = link_owner::foreign;
	else if (lock.l_type == F_UNLCK)
		owner = link_owner::stale;
	else if (recorded_line(fd, &dev, &ino) && stat(link_path, &st) == 0 &&
	         static_cast<unsigned long long>(st.st_dev) == dev &&
	         static_cast<unsigned long long>(st.st_ino) == ino)
		owner = link_owner::live;
	else
		owner = link_owner::elsewhere;
	close(fd);
	return owner;
}

static void pause_ms(int ms)
{
	timespec t{0, static_cast<long>(ms) * 1000000L};
	nanosleep(&t, nullptr);
}

lock_result take_link_lock(const char *link_path, int retry_ms, int *fd, int *error)
{
	*fd = -1;
	*error = 0;
	char lock_path[4096];
	if (!lock_path_of(link_path, lock_path, sizeof lock_path)) {
		*error = ENAMETOOLONG;
		return lock_result::failed;
	}
	constexpr int step_ms = 5;
	for (int waited = 0;; waited += step_ms) {
		const int lock_fd = open_lock_file(lock_path, O_RDWR | O_CREAT);
		if (lock_fd < 0) {
			*error = errno;
			return errno == EINVAL ? lock_result::not_regular : lock_result::failed;
		}
		struct flock lock = whole_file(F_WRLCK);
		if (fcntl(lock_fd, F_SETLK, &lock) == 0) {
			// The file we locked must still be the one at the path: an
			// owner that was ending may have removed it meanwhile.
			struct stat ours {
			}, there{};
			if (fstat(lock_fd, &ours) == 0 && stat(lock_path, &there) == 0 &&
			    ours.st_dev == there.st_dev && ours.st_ino == there.st_ino) {
				*fd = lock_fd;
				return lock_result::taken;
			}
			close(lock_fd);
			if (waited >= retry_ms)
				return lock_result::held;
			continue;
		}
		close(lock_fd);
		if (waited >= retry_ms)
			return lock_result::held;
		pause_ms(step_ms);
	}
}

bool record_link_line(int fd, const char *line_path)
{
	struct stat st {};
	if (stat(line_path, &st) != 0)
		return false;
	char text[512];
	const int n = snprintf(text, sizeof text, "%s %llu:%llu\n", line_path,
	                       static_cast<unsigned long long>(st.st_dev),
	                       static_cast<unsigned long long>(st.st_ino));
	if (n <= 0 || static_cast<size_t>(n) >= sizeof text) {
		errno = ENAMETOOLONG;
		return false;
	}
	return ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(n), 0) == n;
}
