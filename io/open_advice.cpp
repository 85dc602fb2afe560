#include "open_advice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

const char *line_noun(const node_facts *facts)
{
	const bool line = facts->exists ? facts->character_device
	                                : facts->under_dev || facts->emulator != link_owner::none;
	return line ? "serial line" : "named pipe port";
}

open_hint choose_open_hint(const node_facts *facts, int error)
{
	if (facts->emulator == link_owner::stale)
		return open_hint::emulator_ended;
	if (facts->emulator == link_owner::elsewhere)
		return open_hint::emulator_elsewhere;
	if (error == ENOENT || error == ENXIO || error == ENODEV)
		return !facts->exists && facts->under_dev ? open_hint::no_device : open_hint::none;
	if ((error != EACCES && error != EPERM) || !facts->exists || facts->ours)
		return open_hint::none;
	if ((facts->mode & 060U) != 060U)
		return open_hint::not_for_the_group;
	if (facts->in_group)
		return open_hint::none; // refused by something else: an ACL, a security module
	return facts->listed_in_group ? open_hint::log_in_again : open_hint::join_group;
}

void write_open_hint(open_hint hint, const node_facts *facts, const char *path, char *text, size_t size)
{
	const char *group = facts->group;
	switch (hint) {
	case open_hint::none:
		snprintf(text, size, "%s", "");
		break;
	case open_hint::no_device:
		snprintf(text, size,
		         "no such device: is the board plugged in? Its name is in /dev/serial/by-id/");
		break;
	case open_hint::emulator_ended:
		snprintf(text, size,
		         "%s is the link of an emulator that has ended (start one with ledlink emulate)",
		         path);
		break;
	case open_hint::emulator_elsewhere:
		snprintf(text, size, "%s no longer leads to the terminal its emulator serves", path);
		break;
	case open_hint::join_group:
		snprintf(text, size,
		         "it belongs to group %s, which may read and write it: "
		         "join it with 'sudo usermod -aG %s $USER', then log in again",
		         group, group);
		break;
	case open_hint::log_in_again:
		snprintf(text, size,
		         "you are in group %s, which may read and write it, but this login began before you "
		         "joined it: log in again (or run 'newgrp %s')",
		         group, group);
		break;
	case open_hint::not_for_the_group:
		if (facts->character_device)
			snprintf(text, size,
			         "it belongs to %s:%s with mode %04o, which does not let group %s "
			         "read and write it: a udev rule can give it a group that may "
			         "(GROUP=\"dialout\", MODE=\"0660\"; then join that group), "
			         "or ask its owner, %s",
			         facts->owner, group, facts->mode, group, facts->owner);
		else
			snprintf(text, size, "it belongs to %s:%s with mode %04o: ask its owner, %s",
			         facts->owner, group, facts->mode, facts->owner);
		break;
	}
}

// Whether the database of groups puts the user uid (named name, whose
// first group is primary) in group gid.
static bool listed_in(gid_t gid, const char *name, gid_t primary)
{
	if (primary == gid)
		return true;
	group entry{};
	group *found = nullptr;
	char buf[4096];
	if (getgrgid_r(gid, &entry, buf, sizeof buf, &found) != 0 || found == nullptr)
		return false;
	for (char **member = entry.gr_mem; *member != nullptr; member++)
		if (strcmp(*member, name) == 0)
			return true;
	return false;
}

static bool in_process_groups(gid_t gid)
{
	if (getegid() == gid)
		return true;
	gid_t groups[256];
	const int n = getgroups(static_cast<int>(std::size(groups)), groups);
	for (int i = 0; i < n; i++)
		if (groups[i] == gid)
			return true;
	return false;
}

void look_at_node(const char *path, node_facts *facts)
{
	*facts = {};
	struct stat st {
	}, link_st{};
	facts->exists = stat(path, &st) == 0;
	facts->under_dev = strncmp(path, "/dev/", 5) == 0;
	if (lstat(path, &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
		char target[4096];
		const ssize_t n = readlink(path, target, sizeof target - 1);
		target[n > 0 ? n : 0] = '\0';
		facts->under_dev = facts->under_dev || strncmp(target, "/dev/", 5) == 0;
		facts->emulator = probe_link(path);
	}
	if (!facts->exists)
		return;
	facts->character_device = S_ISCHR(st.st_mode);
	facts->mode = st.st_mode & 07777U;
	facts->ours = st.st_uid == geteuid();
	facts->in_group = in_process_groups(st.st_gid);
	char buf[4096];
	passwd user{}, owner{};
	passwd *found = nullptr;
	if (getpwuid_r(geteuid(), &user, buf, sizeof buf, &found) == 0 && found != nullptr)
		facts->listed_in_group = listed_in(st.st_gid, user.pw_name, user.pw_gid);
	if (getpwuid_r(st.st_uid, &owner, buf, sizeof buf, &found) == 0 && found != nullptr)
		snprintf(facts->owner, sizeof facts->owner, "%s", owner.pw_name);
	else
		snprintf(facts->owner, sizeof facts->owner, "%u", static_cast<unsigned>(st.st_uid));
	group entry{};
	group *group_found = nullptr;
	if (getgrgid_r(st.st_gid, &entry, buf, sizeof buf, &group_found) == 0 && group_found != nullptr)
		snprintf(facts->group, sizeof facts->group, "%s", entry.gr_name);
	else
		snprintf(facts->group, sizeof facts->group, "%u", static_cast<unsigned>(st.st_gid));
}

bool refuse_gone_emulator_link(const char *path, char *reason, size_t size)
{
	node_facts facts{};
	look_at_node(path, &facts);
	if (facts.emulator != link_owner::stale && facts.emulator != link_owner::elsewhere)
		return false;
	char hint[512];
	write_open_hint(choose_open_hint(&facts, 0), &facts, path, hint, sizeof hint);
	fprintf(stderr, "Cannot open serial line %s\n%s\n", path, hint);
	snprintf(reason, size, "Cannot open serial line %s: %s", path, hint);
	return true;
}

// The noun, the reason and the hint of a failed open.
struct open_failure {
	const char *noun;
	const char *reason;
	char hint[512];
};

static open_failure explain(const char *path, int error)
{
	open_failure failure{};
	node_facts facts{};
	look_at_node(path, &facts);
	failure.noun = line_noun(&facts);
	// Called before any thread: strerror's buffer is ours alone.
	failure.reason = strerror(error); // NOLINT(concurrency-mt-unsafe)
	write_open_hint(choose_open_hint(&facts, error), &facts, path, failure.hint, sizeof failure.hint);
	return failure;
}

void report_open_failure(const char *path, int error)
{
	const open_failure failure = explain(path, error);
	// "Cannot open named pipe port PATH" and the reason are fixed on
	// purpose: scripts and the launcher match them.
	fprintf(stderr, "Cannot open %s %s\n%s\n", failure.noun, path, failure.reason);
	if (failure.hint[0] != '\0')
		fprintf(stderr, "%s\n", failure.hint);
}

void describe_open_failure(const char *path, int error, char *text, size_t size)
{
	const open_failure failure = explain(path, error);
	snprintf(text, size, "Cannot open %s %s: %s%s%s", failure.noun, path, failure.reason,
	         failure.hint[0] != '\0' ? "; " : "", failure.hint);
}
