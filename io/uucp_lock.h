// The lab's lock convention for terminal lines, as minicom, socat and
// ser2net keep it: a program that has a serial line open holds the file
// LCK..NAME in the system's lock folder (/var/lock), which holds its pid in
// ten characters and a newline. A lock whose pid is alive means the line is
// in use; one whose pid is dead was left by a program that was killed, and
// is replaced. A host takes the locks before it opens the line, holds them
// as long as it runs, and removes them on every way out: at its normal end
// (release_uucp_locks, and at exit), and from the handler of an ending
// signal (release_uucp_locks is async-signal-safe). Where the folder cannot
// be written, that is said once and the line goes on with its flock alone.
//
// NAME is the line's path without /dev/, its other slashes turned to _
// (/dev/ttyACM0 LCK..ttyACM0, /dev/pts/3 LCK..pts_3), any other path with
// all its slashes turned to _ (/tmp/lab/board LCK.._tmp_lab_board). A
// symbolic link is locked under its own name and under the device it leads
// to, so that a program that opened either is seen.
//
// Besides, on Linux, a look through /proc for another process that has a
// line open, lock or no lock.
#ifndef LEDLINK_UUCP_LOCK_H
#define LEDLINK_UUCP_LOCK_H

#include <cstddef>

#include <sys/types.h>

inline constexpr const char *uucp_lock_folder = "/var/lock";

// The lock file's name for the line at path, "LCK..NAME", into name. False
// when it does not fit, or path is empty.
bool uucp_lock_name(const char *path, char *name, size_t size);

// Who holds a line's lock: a live pid and the lock file.
struct uucp_owner {
	pid_t pid;
	char file[256];
};

enum class uucp_result : unsigned char {
	taken,  // every lock of the line is ours (or the folder cannot be written: said once)
	in_use, // a live process holds one: *owner says which
};

// Takes the locks of the line at path: its own name's and, when path is a
// symbolic link, the device's it leads to. A lock we hold already is kept.
// On in_use, the locks this call took are given back.
uucp_result take_uucp_locks(const char *path, uucp_owner *owner);

// Removes every lock file we took, each only while it still holds our pid.
// Async-signal-safe; safe to call more than once.
void release_uucp_locks();

// Another process that has the line at path open, on Linux: the first one
// found in /proc/*/fd that is not us, its pid and its name (/proc/PID/comm).
struct other_opener {
	pid_t pid;
	char name[17];
};

// Whether a process other than this one has the line (the device path leads
// to) open; *who says which. False where there is none, or no /proc.
bool find_other_opener(const char *path, other_opener *who);

#endif
