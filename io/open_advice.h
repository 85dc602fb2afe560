// What the programs say when a path of their line cannot be opened: what the
// path is ("serial line" for a terminal, or for a device or an emulator's
// link that is missing; "named pipe port" for the rest, the FIFOs' text that
// scripts match), why, and on a line of its own what the user can do about
// it. The decisions are plain functions over what was seen of the node
// (node_facts); look_at_node() does the looking.
#ifndef LEDLINK_OPEN_ADVICE_H
#define LEDLINK_OPEN_ADVICE_H

#include <cstddef>

#include "link_lock.h"

// What a path leads to, and where the caller stands to it.
struct node_facts {
	bool exists;           // stat() succeeded: the path, or what its link leads to, is there
	bool character_device; // a terminal or another device
	bool under_dev;        // the path, or its symbolic link's target, is under /dev/
	link_owner emulator;   // the emulator's lock beside it: none when there is no PATH.lock
	unsigned mode;         // the permission bits
	bool ours;             // the caller owns it
	bool in_group;         // the node's group is one of the caller's process
	bool listed_in_group;  // the group database puts the caller in that group all the same
	char owner[64];        // the owner's name, or its number
	char group[64];        // the group's name, or its number
};

// What is said on the line after the reason.
enum class open_hint : unsigned char {
	none,
	no_device,          // a device that is not there
	emulator_ended,     // an emulator's link whose supervisor has ended
	emulator_elsewhere, // an emulator's link that no longer leads to its terminal
	join_group,         // the group may read and write it, and the caller is outside it
	log_in_again,       // the caller joined that group, but this login was before
	not_for_the_group,  // neither the caller nor its group may read and write it
};

// "serial line" or "named pipe port".
const char *line_noun(const node_facts *facts);

// The hint for an open that failed with error.
open_hint choose_open_hint(const node_facts *facts, int error);

// The hint's text, naming path, owner, group and mode as facts say; "" for none.
void write_open_hint(open_hint hint, const node_facts *facts, const char *path, char *text, size_t size);

// Looks at path: stat, lstat, the emulator's lock, the caller's groups.
void look_at_node(const char *path, node_facts *facts);

// Whether path is an emulator's link that may not be opened: its
// supervisor has ended, or it leads elsewhere now. When it is, says "Cannot
// open serial line PATH" and why on standard error, and the same as one line
// in reason. A host asks before it opens the path: a stale link may lead to
// a terminal that another program has now.
bool refuse_gone_emulator_link(const char *path, char *reason, size_t size);

// Prints "Cannot open NOUN PATH", the reason (strerror of error) on a line
// of its own, and the hint on a third line when there is one, to standard
// error. Called before any thread.
void report_open_failure(const char *path, int error);

// The same as one line, for a report: "Cannot open NOUN PATH: REASON; HINT".
void describe_open_failure(const char *path, int error, char *text, size_t size);

#endif
