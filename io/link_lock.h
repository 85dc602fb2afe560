// The lock of an emulator's link. An emulator's supervisor makes PATH a
// symbolic link to the terminal it serves and owns it for its whole life
// through a write lock (fcntl F_SETLK, the whole file) on PATH.lock, a
// regular file beside it, which names the terminal it serves: its path and
// its device and inode numbers, "PATH DEV:INO" on one line. A host may open
// PATH only while that lock is held and PATH leads to that terminal: a lock
// nobody holds was left by a supervisor that was killed, and a link that
// leads elsewhere is no longer the emulator's. A probe never takes the lock
// (it asks with F_GETLK), so a supervisor starting meanwhile is never refused
// because of one. Nothing here waits: the lock file is opened non-blocking,
// and anything but a regular file is refused before it is read.
#ifndef LEDLINK_LINK_LOCK_H
#define LEDLINK_LINK_LOCK_H

#include <cstddef>

enum class link_owner : unsigned char {
	none,      // no PATH.lock: a plain device, no emulator's link
	live,      // held, and PATH leads to the terminal it names
	stale,     // nobody holds it: its supervisor was killed
	elsewhere, // held, but PATH does not lead to the terminal it names
	foreign,   // PATH.lock is no regular file, or cannot be read
};

// PATH.lock of link_path into buf; false when it does not fit.
bool lock_path_of(const char *link_path, char *buf, size_t size);

// Who owns the link at link_path, looking only.
link_owner probe_link(const char *link_path);

enum class lock_result : unsigned char { taken, held, not_regular, failed };

// The supervisor's lock on PATH.lock, made when missing: the descriptor in
// *fd. A lock file that its owner removed between our open and our lock is
// opened again; a lock that is held is tried again for up to retry_ms, so
// that an owner that is ending has the time to let go. failed comes with
// *error the errno of the open.
lock_result take_link_lock(const char *link_path, int retry_ms, int *fd, int *error);

// Writes into the held lock file which terminal the link serves. Returns
// false with errno set when the terminal cannot be looked at or written down.
bool record_link_line(int fd, const char *line_path);

#endif
