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

// The lock file, looked at first and never through a link: -1 with errno
// ENOENT when there is none, ELOOP when it is a symbolic link and EINVAL when
// it is anything else but a regular file. Opened without waiting (a FIFO put
// there meanwhile must not stop us) and with O_NOFOLLOW, so that a link put
// there between the look and the open is refused all the same.
static int open_lock_file(const char *lock_path, int flags)
{
	struct stat st {};
	if (lstat(lock_path, &st) == 0) {
		if (S_ISLNK(st.st_mode)) {
			errno = ELOOP;
			return -1;
		}
		if (!S_ISREG(st.st_mode)) {
			errno = EINVAL;
			return -1;
		}
	} else if (errno != ENOENT || (flags & O_CREAT) == 0) {
		return -1;
	}
	const int fd = open(lock_path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
	if (fd < 0)
		return -1;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		errno = EINVAL;
		return -1;
	}
	return fd;
}

// The terminal's line, "PATH DEV:INO": false when line is not one.
static bool parse_terminal_line(const char *line, size_t length, link_record *record)
{
	char text[sizeof record->line + 64];
	if (length == 0 || length >= sizeof text || line[0] != '/')
		return false;
	memcpy(text, line, length);
	text[length] = '\0';
	char *numbers = strrchr(text, ' ');
	unsigned long long dev = 0, ino = 0;
	int end = 0;
	if (numbers == nullptr || static_cast<size_t>(numbers - text) >= sizeof record->line ||
	    sscanf(numbers, " %llu:%llu%n", &dev, &ino, &end) != 2 || numbers[end] != '\0')
		return false;
	*numbers = '\0';
	strcpy(record->line, text);
	record->dev = dev;
	record->ino = ino;
	return true;
}

bool parse_link_record(const char *text, link_record *record)
{
	*record = {};
	for (const char *at = text; *at != '\0';) {
		const char *end = strchr(at, '\n');
		const size_t length = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
		if (!parse_terminal_line(at, length, record) && length > 0 &&
		    length < sizeof record->folder && record->folder[0] == '\0') {
			memcpy(record->folder, at, length);
			record->folder[length] = '\0';
		}
		at += length + (end != nullptr ? 1 : 0);
	}
	return record->folder[0] != '\0' || record->line[0] != '\0';
}

int format_link_record(const link_record *record, char *buf, size_t size)
{
	int n = 0;
	if (record->folder[0] != '\0' && record->line[0] != '\0')
		n = snprintf(buf, size, "%s\n%s %llu:%llu\n", record->folder, record->line, record->dev,
		             record->ino);
	else if (record->line[0] != '\0')
		n = snprintf(buf, size, "%s %llu:%llu\n", record->line, record->dev, record->ino);
	else if (record->folder[0] != '\0')
		n = snprintf(buf, size, "%s\n", record->folder);
	else if (size > 0)
		buf[0] = '\0';
	return n >= 0 && static_cast<size_t>(n) < size ? n : -1;
}

bool read_link_record(int fd, link_record *record)
{
	char text[sizeof record->folder + sizeof record->line + 64];
	const ssize_t n = pread(fd, text, sizeof text - 1, 0);
	text[n > 0 ? n : 0] = '\0';
	return parse_link_record(text, record);
}

static bool write_link_record(int fd, const link_record *record)
{
	char text[sizeof record->folder + sizeof record->line + 64];
	const int n = format_link_record(record, text, sizeof text);
	if (n < 0 || strchr(record->folder, '\n') != nullptr) {
		errno = ENAMETOOLONG;
		return false;
	}
	return ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(n), 0) == n;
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
	link_record record{};
	struct stat st {};
	if (fcntl(fd, F_GETLK, &lock) != 0)
		owner = link_owner::foreign;
	else if (lock.l_type == F_UNLCK)
		owner = link_owner::stale;
	else if (read_link_record(fd, &record) && record.line[0] != '\0' && stat(link_path, &st) == 0 &&
	         static_cast<unsigned long long>(st.st_dev) == record.dev &&
	         static_cast<unsigned long long>(st.st_ino) == record.ino)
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
			return errno == ELOOP    ? lock_result::symbolic_link
			       : errno == EINVAL ? lock_result::not_regular
			                         : lock_result::failed;
		}
		struct flock lock = whole_file(F_WRLCK);
		if (fcntl(lock_fd, F_SETLK, &lock) == 0) {
			// The file we locked must still be the one at the path: an
			// owner that was ending may have removed it meanwhile.
			struct stat ours {
			}, there{};
			if (fstat(lock_fd, &ours) == 0 && lstat(lock_path, &there) == 0 &&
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

bool record_link_folder(int fd, const char *folder)
{
	link_record record{};
	if (strlen(folder) >= sizeof record.folder) {
		errno = ENAMETOOLONG;
		return false;
	}
	strcpy(record.folder, folder);
	return write_link_record(fd, &record);
}

bool record_link_line(int fd, const char *line_path)
{
	struct stat st {};
	if (stat(line_path, &st) != 0)
		return false;
	link_record record{};
	read_link_record(fd, &record);
	if (strlen(line_path) >= sizeof record.line) {
		errno = ENAMETOOLONG;
		return false;
	}
	strcpy(record.line, line_path);
	record.dev = static_cast<unsigned long long>(st.st_dev);
	record.ino = static_cast<unsigned long long>(st.st_ino);
	return write_link_record(fd, &record);
}

link_place judge_link_place(bool exists, bool is_symlink, const char *target, const link_record *dead)
{
	if (!exists)
		return link_place::free;
	return is_symlink && dead->line[0] != '\0' && strcmp(target, dead->line) == 0 ? link_place::stale_link
	                                                                              : link_place::foreign;
}
