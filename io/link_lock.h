// The lock of an emulator's link. An emulator's supervisor makes PATH a
// symbolic link to the terminal it serves and owns it for its whole life
// through a write lock (fcntl F_SETLK, the whole file) on PATH.lock, a
// regular file beside it, which says what the supervisor made: from its
// start, its private folder on a line of its own; once the board has
// answered, the terminal it serves, its path and its device and inode
// numbers, "PATH DEV:INO", on the last line. A host may open PATH only while
// that lock is held and PATH leads to that terminal: a lock nobody holds was
// left by a supervisor that was killed, and a link that leads elsewhere is no
// longer the emulator's. A probe never takes the lock (it asks with
// F_GETLK), so a supervisor starting meanwhile is never refused because of
// one. Nothing here waits or follows a link: the lock file is looked at with
// lstat and opened non-blocking with O_NOFOLLOW, and anything but a regular
// file is refused before it is read or written.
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

enum class lock_result : unsigned char { taken, held, symbolic_link, not_regular, failed };

// The supervisor's lock on PATH.lock, made when missing: the descriptor in
// *fd. A lock file that its owner removed between our open and our lock is
// opened again; a lock that is held is tried again for up to retry_ms, so
// that an owner that is ending has the time to let go. failed comes with
// *error the errno of the open.
lock_result take_link_lock(const char *link_path, int retry_ms, int *fd, int *error);

// What a lock file says: the fields "" (and the numbers 0) when it does not say them.
struct link_record {
	char folder[4096]; // the supervisor's private folder
	char line[256];    // the terminal it serves
	unsigned long long dev, ino;
};

// The record in the text of a lock file; false when it says nothing.
bool parse_link_record(const char *text, link_record *record);
// The text of a record into buf: its length, or -1 when it does not fit.
int format_link_record(const link_record *record, char *buf, size_t size);
// The record in the lock file open at fd; false when it says nothing.
bool read_link_record(int fd, link_record *record);

// Writes into the held lock file the supervisor's private folder, in place
// of all it said. Returns false with errno set when it cannot.
bool record_link_folder(int fd, const char *folder);
// Writes into the held lock file which terminal the link serves, after the
// folder it names. Returns false with errno set when the terminal cannot be
// looked at or written down.
bool record_link_line(int fd, const char *line_path);

// What is at PATH, for a supervisor that has just taken the lock: nothing; a
// link that a killed supervisor made (a symbolic link that leads where its
// stale lock's record says), which the new one replaces; or something else,
// which nobody but its owner removes.
enum class link_place : unsigned char { free, stale_link, foreign };

// exists and is_symlink from lstat(PATH), target from readlink; dead is the
// record in the lock file as the lock was taken.
link_place judge_link_place(bool exists, bool is_symlink, const char *target, const link_record *dead);

#endif
