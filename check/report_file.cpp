// Where a report goes. A regular file, or a path that does not exist yet, is
// written whole to a temporary file in its folder (the folder of the file a
// symbolic link names, as it points at the time of the write) and then
// renamed over the path, so that an interrupted or failed run leaves the last report as it
// was. Anything else that exists (a device such as /dev/stdout, a FIFO) is
// written in place and never replaced: a rename there would put a plain file
// where the device was.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ledcheck.h"

// Splits path into its folder (".", "/" or what comes before the last
// slash) and its last part.
static void split_path(const char *path, char *folder, size_t folder_size, const char **base)
{
	const char *slash = strrchr(path, '/');
	*base = slash == nullptr ? path : slash + 1;
	if (slash == nullptr)
		snprintf(folder, folder_size, ".");
	else if (slash == path)
		snprintf(folder, folder_size, "/");
	else
		snprintf(folder, folder_size, "%.*s", static_cast<int>(slash - path), path);
}

// Follows path's symbolic links, a dangling one included, to the name the
// report takes: into to. Returns 0, or -1 with errno.
static int follow_links(const char *path, char *to, size_t size)
{
	if (snprintf(to, size, "%s", path) >= static_cast<int>(size)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	for (int hops = 0; hops < 40; hops++) {
		struct stat st {};
		if (lstat(to, &st) != 0 || !S_ISLNK(st.st_mode))
			return 0;
		char target[PATH_MAX];
		const ssize_t n = readlink(to, target, sizeof target - 1);
		if (n < 0)
			return -1;
		target[n] = '\0';
		char joined[PATH_MAX];
		const char *slash = strrchr(to, '/');
		const int length = target[0] == '/' || slash == nullptr
		                           ? snprintf(joined, sizeof joined, "%s", target)
		                           : snprintf(joined, sizeof joined, "%.*s/%s",
		                                      static_cast<int>(slash - to), to, target);
		if (length >= static_cast<int>(sizeof joined) || length >= static_cast<int>(size)) {
			errno = ENAMETOOLONG;
			return -1;
		}
		snprintf(to, size, "%s", joined);
	}
	errno = ELOOP;
	return -1;
}

// Whether a file can be made in folder, tried as the write will make it (a
// temporary file, removed at once): access() alone passes root on /proc or
// a read-only mount. Returns 0, or -1 with errno.
static int folder_takes_files(const char *folder)
{
	char probe[PATH_MAX + 16];
	if (snprintf(probe, sizeof probe, "%s/.ledcheck.XXXXXX", folder) >= static_cast<int>(sizeof probe)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	const int fd = mkstemp(probe);
	if (fd < 0)
		return -1;
	close(fd);
	unlink(probe);
	return 0;
}

int prepare_report(report_target *target, const char *path)
{
	*target = {};
	target->path = path;
	if (path == nullptr)
		return 0;
	struct stat st {};
	if (stat(path, &st) == 0) {
		target->exists = true;
		target->dev = st.st_dev;
		target->ino = st.st_ino;
		if (S_ISDIR(st.st_mode)) {
			errno = EISDIR;
			return -1;
		}
		if (!S_ISREG(st.st_mode)) {
			target->in_place = true;
			return access(path, W_OK);
		}
		// Symbolic links resolved: the file they name is the one replaced.
		if (realpath(path, target->resolved) == nullptr)
			return -1;
		target->mode = st.st_mode & 07777;
		const char *base = nullptr;
		split_path(target->resolved, target->folder, sizeof target->folder, &base);
		if (folder_takes_files(target->folder) == 0)
			return 0;
		// A folder we may not write: the file itself, in place, as before.
		target->in_place = true;
		return access(path, W_OK);
	}
	if (errno != ENOENT)
		return -1;
	// A new file, or one a dangling link names: made where the link points.
	char named[PATH_MAX];
	if (follow_links(path, named, sizeof named) != 0)
		return -1;
	const char *base = nullptr;
	char folder[PATH_MAX];
	split_path(named, folder, sizeof folder, &base);
	if (realpath(folder, target->folder) == nullptr)
		return -1;
	if (folder_takes_files(target->folder) != 0)
		return -1;
	if (snprintf(target->resolved, sizeof target->resolved, "%s/%s", target->folder, base) >=
	    static_cast<int>(sizeof target->resolved)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	const mode_t mask = umask(0);
	umask(mask);
	target->mode = 0666 & ~mask;
	return 0;
}

bool same_report_file(const report_target *a, const report_target *b)
{
	if (a->path == nullptr || b->path == nullptr)
		return false;
	if (a->exists && b->exists)
		return a->dev == b->dev && a->ino == b->ino;
	return a->resolved[0] != '\0' && strcmp(a->resolved, b->resolved) == 0;
}

// Writes with write(to, context), then flushes and closes; -1 with errno on
// any failure, the stream closed in every case.
static int write_stream(FILE *to, void (*write)(FILE *, const session_report *), const session_report *report,
                        bool sync)
{
	write(to, report);
	int result = fflush(to) == 0 && ferror(to) == 0 ? 0 : -1;
	int saved = errno;
	if (result == 0 && sync && fsync(fileno(to)) != 0) {
		result = -1;
		saved = errno;
	}
	if (fclose(to) != 0 && result == 0) {
		result = -1;
		saved = errno;
	}
	errno = saved;
	return result;
}

static int write_replacing(const report_target *target, void (*write)(FILE *, const session_report *),
                           const session_report *report)
{
	// A short name of its own, so that a name as long as the folder allows
	// is still one the temporary file can be renamed to.
	char temporary[PATH_MAX + 16];
	if (snprintf(temporary, sizeof temporary, "%s/.ledcheck.XXXXXX", target->folder) >=
	    static_cast<int>(sizeof temporary)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	const int fd = mkstemp(temporary);
	if (fd < 0)
		return -1;
	FILE *to = fchmod(fd, target->mode) == 0 ? fdopen(fd, "w") : nullptr;
	int result = -1;
	if (to == nullptr)
		close(fd);
	else
		result = write_stream(to, write, report, true);
	if (result == 0)
		result = rename(temporary, target->resolved);
	if (result != 0) {
		const int saved = errno;
		unlink(temporary);
		errno = saved;
	}
	return result;
}

// A device or a FIFO, written where it is. The open does not wait: a FIFO
// that nobody reads fails at once (ENXIO), so that the other reports are
// still written; once open, the writes wait for a slow reader as on any
// pipe, with the ending signals as they are. Nothing is left behind.
static int write_in_place(const char *path, void (*write)(FILE *, const session_report *),
                          const session_report *report)
{
	const int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	const int flags = fcntl(fd, F_GETFL);
	FILE *to = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, "w") : nullptr;
	if (to == nullptr) {
		const int saved = errno;
		close(fd);
		errno = saved;
		return -1;
	}
	return write_stream(to, write, report, false);
}

int write_report(const char *path, void (*write)(FILE *, const session_report *),
                 const session_report *report)
{
	if (path == nullptr)
		return 0;
	// Looked at afresh: a link retargeted since the start is followed to
	// where it points now.
	static report_target target;
	if (prepare_report(&target, path) != 0)
		return -1;
	if (target.in_place)
		return write_in_place(path, write, report);
	// The signals that end us wait until the file is whole or gone, so that
	// no temporary file is left behind.
	sigset_t ending, before;
	sigemptyset(&ending);
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaddset(&ending, sig);
	pthread_sigmask(SIG_BLOCK, &ending, &before);
	const int result = write_replacing(&target, write, report);
	const int saved = errno;
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	errno = saved;
	return result;
}
