#include "uucp_lock.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <dirent.h>
#endif

bool uucp_lock_name(const char *path, char *name, size_t size)
{
	constexpr char prefix[] = "LCK..";
	constexpr char dev[] = "/dev/";
	const char *rest = strncmp(path, dev, sizeof dev - 1) == 0 ? path + sizeof dev - 1 : path;
	const size_t length = strlen(rest);
	if (length == 0 || sizeof prefix + length > size)
		return false;
	memcpy(name, prefix, sizeof prefix - 1);
	for (size_t i = 0; i <= length; i++)
		name[sizeof prefix - 1 + i] = rest[i] == '/' ? '_' : rest[i];
	return true;
}

namespace {

// A lock file we made. The path is written before held is set, so that a
// signal handler that sees held sees the path.
struct held_lock {
	std::atomic<int> held{0};
	char file[sizeof(uucp_owner::file)]{};
};
static_assert(std::atomic<int>::is_always_lock_free);

held_lock locks[4]; // a line's two names, for each of the two paths
bool told_unwritable = false;
bool release_at_exit = false;

// The pid in a lock file's text, as the other programs write it: ten
// characters and a newline (or, from old ones, a binary int). 0 when the
// text holds none. Async-signal-safe.
pid_t parse_lock_pid(const char *text, ssize_t size)
{
	ssize_t i = 0;
	while (i < size && text[i] == ' ')
		i++;
	if (i < size && text[i] >= '0' && text[i] <= '9') {
		long pid = 0;
		for (; i < size && text[i] >= '0' && text[i] <= '9' && pid < INT_MAX / 10; i++)
			pid = pid * 10 + (text[i] - '0');
		return static_cast<pid_t>(pid);
	}
	if (size == static_cast<ssize_t>(sizeof(int))) {
		int binary = 0;
		memcpy(&binary, text, sizeof binary);
		return binary > 0 ? binary : 0;
	}
	return 0;
}

// The pid in the lock file: -1 when there is none, 0 when it holds no pid
// (or is no regular file). Async-signal-safe.
pid_t read_lock_pid(const char *file)
{
	const int fd = open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return errno == ENOENT ? -1 : 0;
	struct stat st {};
	char text[32];
	ssize_t got = -1;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
		got = read(fd, text, sizeof text);
	close(fd);
	return got > 0 ? parse_lock_pid(text, got) : 0;
}

bool alive(pid_t pid)
{
	return kill(pid, 0) == 0 || errno == EPERM;
}

bool is_held(const char *file)
{
	for (const held_lock &lock : locks)
		if (lock.held.load() != 0 && strcmp(lock.file, file) == 0)
			return true;
	return false;
}

void remember(const char *file)
{
	for (held_lock &lock : locks)
		if (lock.held.load() == 0) {
			snprintf(lock.file, sizeof lock.file, "%s", file);
			lock.held.store(1);
			break;
		}
	if (!release_at_exit) {
		release_at_exit = true;
		atexit(release_uucp_locks);
	}
}

enum class take_result : unsigned char { taken, in_use, unwritable };

// Writes our lock at file, replacing a stale one. *error is the errno of a
// folder that cannot be written; *pid the live owner's.
take_result take_lock(const char *file, pid_t *pid, int *error)
{
	for (int tries = 0; tries < 4; tries++) {
		const pid_t owner = read_lock_pid(file);
		if (owner == getpid()) {
			if (!is_held(file))
				remember(file);
			return take_result::taken;
		}
		if (owner > 0 && alive(owner)) {
			*pid = owner;
			return take_result::in_use;
		}
		// A file without a pid may be one that its owner is writing now.
		if (owner == 0 && tries == 0) {
			usleep(50000);
			continue;
		}
		// Stale: its owner has gone.
		if (owner >= 0 && unlink(file) != 0 && errno != ENOENT) {
			*error = errno;
			return take_result::unwritable;
		}
		const int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
		if (fd < 0) {
			if (errno == EEXIST) // another program took it meanwhile
				continue;
			*error = errno;
			return take_result::unwritable;
		}
		char text[16];
		const int size = snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
		const bool written = write(fd, text, static_cast<size_t>(size)) == size;
		*error = errno;
		close(fd);
		if (!written) {
			unlink(file);
			return take_result::unwritable;
		}
		remember(file);
		return take_result::taken;
	}
	*pid = read_lock_pid(file);
	return take_result::in_use;
}

// The lock file of the line at path into file.
bool lock_file_of(const char *path, char *file, size_t size)
{
	char name[sizeof(uucp_owner::file)];
	if (!uucp_lock_name(path, name, sizeof name))
		return false;
	const int n = snprintf(file, size, "%s/%s", uucp_lock_folder, name);
	return n > 0 && static_cast<size_t>(n) < size;
}

} // namespace

uucp_result take_uucp_locks(const char *path, uucp_owner *owner)
{
	*owner = {};
	struct stat folder {};
	if (stat(uucp_lock_folder, &folder) != 0 || !S_ISDIR(folder.st_mode))
		return uucp_result::taken; // no lock folder here: nobody keeps the convention
	// The line's own name, and the device's that a symbolic link leads to.
	char files[2][sizeof(uucp_owner::file)] = {};
	int count = lock_file_of(path, files[0], sizeof files[0]) ? 1 : 0;
	struct stat st {};
	char device[PATH_MAX];
	if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && realpath(path, device) != nullptr &&
	    lock_file_of(device, files[count], sizeof files[count]) &&
	    (count == 0 || strcmp(files[0], files[count]) != 0))
		count++;
	bool took[2] = {false, false};
	for (int i = 0; i < count; i++) {
		const bool had = is_held(files[i]);
		pid_t pid = 0;
		int error = 0;
		switch (take_lock(files[i], &pid, &error)) {
		case take_result::taken:
			took[i] = !had;
			break;
		case take_result::in_use:
			for (int j = 0; j < i; j++)
				if (took[j])
					for (held_lock &lock : locks)
						if (lock.held.load() != 0 &&
						    strcmp(lock.file, files[j]) == 0) {
							unlink(lock.file);
							lock.held.store(0);
						}
			owner->pid = pid;
			snprintf(owner->file, sizeof owner->file, "%s", files[i]);
			return uucp_result::in_use;
		case take_result::unwritable:
			if (!told_unwritable) {
				told_unwritable = true;
				// At start-up, before any thread: strerror's buffer is ours alone.
				fprintf(stderr,
				        "Cannot write a UUCP lock in %s: %s; minicom, socat and ser2net will "
				        "not "
				        "see that %s is in use\n",
				        uucp_lock_folder, strerror(error), // NOLINT(concurrency-mt-unsafe)
				        path);
			}
			break;
		}
	}
	return uucp_result::taken;
}

void release_uucp_locks()
{
	for (held_lock &lock : locks) {
		if (lock.held.exchange(0) == 0)
			continue;
		// Only while it is still ours: a forked child's copy is not.
		if (read_lock_pid(lock.file) == getpid())
			unlink(lock.file);
	}
}

#ifdef __linux__
bool find_other_opener(const char *path, other_opener *who)
{
	*who = {};
	struct stat line {};
	if (stat(path, &line) != 0)
		return false;
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return false;
	bool found = false;
	while (!found) {
		const dirent *process = readdir(proc); // NOLINT(concurrency-mt-unsafe): our own DIR
		if (process == nullptr)
			break;
		char *end = nullptr;
		const long pid = strtol(process->d_name, &end, 10);
		if (pid <= 0 || *end != '\0' || pid == getpid())
			continue;
		char fds[64];
		snprintf(fds, sizeof fds, "/proc/%ld/fd", pid);
		DIR *open_files = opendir(fds);
		if (open_files == nullptr)
			continue; // gone, or not ours to look at
		while (const dirent *entry =
		               readdir(open_files)) { // NOLINT(concurrency-mt-unsafe): our own DIR
			char fd_path[sizeof fds + sizeof entry->d_name + 1];
			snprintf(fd_path, sizeof fd_path, "%s/%s", fds, entry->d_name);
			struct stat st {};
			if (entry->d_name[0] == '.' || stat(fd_path, &st) != 0)
				continue;
			const bool same = S_ISCHR(line.st_mode)
			                          ? S_ISCHR(st.st_mode) && st.st_rdev == line.st_rdev
			                          : st.st_dev == line.st_dev && st.st_ino == line.st_ino;
			if (same) {
				found = true;
				break;
			}
		}
		closedir(open_files);
		if (!found)
			continue;
		who->pid = static_cast<pid_t>(pid);
		char comm[64];
		snprintf(comm, sizeof comm, "/proc/%ld/comm", pid);
		const int fd = open(comm, O_RDONLY | O_CLOEXEC);
		if (fd >= 0) {
			const ssize_t got = read(fd, who->name, sizeof who->name - 1);
			close(fd);
			if (got > 0)
				who->name[got] = '\0';
			who->name[strcspn(who->name, "\n")] = '\0';
		}
	}
	closedir(proc);
	return found;
}
#else
bool find_other_opener(const char * /*path*/, other_opener *who)
{
	*who = {};
	return false;
}
#endif
