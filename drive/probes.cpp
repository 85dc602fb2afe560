#include "probes.h"

#include <elf.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

std::string without_events(const std::string &bytes)
{
	std::string replies;
	for (char c : bytes)
		if (c != 'o' && c != 'x')
			replies += c;
	return replies;
}

int count_of(const std::string &text, const std::string &needle)
{
	int n = 0;
	for (size_t at = text.find(needle); at != std::string::npos;
	     at = text.find(needle, at + needle.size()))
		n++;
	return n;
}

std::string open_failure(const std::string &path, int error)
{
	return "Cannot open named pipe port " + path + "\n" + strerror(error) + "\n";
}

bool same_termios(const termios &a, const termios &b)
{
	return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
	       a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

std::string percent_decoded(const std::string &text)
{
	std::string out;
	for (size_t i = 0; i < text.size(); i++) {
		const bool room = i + 2 < text.size();
		const char hex[3] = {room ? text[i + 1] : '\0', room ? text[i + 2] : '\0', '\0'};
		if (text[i] == '%' && isxdigit(static_cast<unsigned char>(hex[0])) &&
		    isxdigit(static_cast<unsigned char>(hex[1]))) {
			out += static_cast<char>(strtol(hex, nullptr, 16));
			i += 2;
		} else {
			out += text[i];
		}
	}
	return out;
}

namespace {

// /proc/PID, or one of its threads' /proc/PID/task/TID, then "/" and name.
std::string proc_file(pid_t pid, pid_t tid, const char *name)
{
	std::string path = "/proc/" + std::to_string(pid);
	if (tid > 0)
		path += "/task/" + std::to_string(tid);
	return path + "/" + name;
}

// The first line of a file of /proc, without its newline; "" when it cannot be read.
std::string proc_line(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "r");
	if (f == nullptr)
		return "";
	char line[512] = "";
	if (fgets(line, sizeof line, f) == nullptr)
		line[0] = '\0';
	fclose(f);
	line[strcspn(line, "\n")] = '\0';
	return line;
}

// The value of a "Field: value" line of a file of /proc (status, io), or "".
std::string proc_field(const std::string &path, const char *field)
{
	FILE *f = fopen(path.c_str(), "r");
	if (f == nullptr)
		return "";
	char line[256];
	std::string value;
	const size_t n = strlen(field);
	while (value.empty() && fgets(line, sizeof line, f) != nullptr)
		if (strncmp(line, field, n) == 0 && line[n] == ':') {
			const char *at = line + n + 1;
			at += strspn(at, " \t");
			value.assign(at, strcspn(at, "\n"));
		}
	fclose(f);
	return value;
}

} // namespace

std::string status_field(pid_t pid, const char *field, pid_t tid)
{
	return proc_field(proc_file(pid, tid, "status"), field);
}

long status_kib(const char *field, pid_t pid)
{
	const std::string value = status_field(pid, field);
	return value.empty() ? -1 : atol(value.c_str());
}

std::string wchan_of(pid_t pid)
{
	return proc_line(proc_file(pid, 0, "wchan"));
}

std::vector<pid_t> threads_of(pid_t pid)
{
	std::vector<pid_t> threads;
	DIR *d = opendir(proc_file(pid, 0, "task").c_str());
	if (d == nullptr)
		return threads;
	while (const dirent *e = readdir(d))
		if (isdigit(static_cast<unsigned char>(e->d_name[0])))
			threads.push_back(static_cast<pid_t>(atoi(e->d_name)));
	closedir(d);
	return threads;
}

bool waits_in_poll(pid_t pid, pid_t tid, int count)
{
	// wchan is "0" while the thread runs, and syscall says "running"; blocked
	// in a call, syscall names it and its arguments (poll's and ppoll's
	// second is the number of descriptors). wchan is read again after, so
	// that both are of the same wait.
	if (proc_line(proc_file(pid, tid, "wchan")).find("poll") == std::string::npos)
		return false;
	std::istringstream call(proc_line(proc_file(pid, tid, "syscall")));
	std::string number, fds, descriptors;
	call >> number >> fds >> descriptors;
	return !descriptors.empty() && strtol(descriptors.c_str(), nullptr, 16) == count &&
	       proc_line(proc_file(pid, tid, "wchan")).find("poll") != std::string::npos;
}

long reads_of(pid_t pid, pid_t tid)
{
	const std::string value = proc_field(proc_file(pid, tid, "io"), "syscr");
	return value.empty() ? -1 : atol(value.c_str());
}

std::vector<char> file_bytes(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "rb");
	std::vector<char> bytes;
	if (f == nullptr)
		return bytes;
	char buf[4096];
	for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
		bytes.insert(bytes.end(), buf, buf + n);
	fclose(f);
	return bytes;
}

namespace {

// Where a machine's flash and RAM are in its ELF images' addresses, [begin, end).
struct memory_map {
	Elf32_Half machine;
	Elf32_Addr flash_begin, flash_end, ram_begin, ram_end;
};

// The Cortex-M's code region below 0x20000000 and SRAM above; an AVR's
// program space at 0, its data space at 0x800000 (avr-libc's offset).
constexpr memory_map memory_maps[] = {
        {EM_ARM, 0x00000000U, 0x20000000U, 0x20000000U, 0xFFFFFFFFU},
        {EM_AVR, 0x00000000U, 0x00800000U, 0x00800000U, 0x00810000U},
};

const memory_map *memory_map_of(Elf32_Half machine)
{
	for (const memory_map &m : memory_maps)
		if (m.machine == machine)
			return &m;
	return nullptr;
}

bool within(Elf32_Addr address, Elf32_Addr begin, Elf32_Addr end)
{
	return address >= begin && address < end;
}

} // namespace

bool elf_sizes(const std::string &path, unsigned *flash, unsigned *ram)
{
	const std::vector<char> elf = file_bytes(path);
	*flash = *ram = 0;
	Elf32_Ehdr header{};
	if (elf.size() < sizeof header)
		return false;
	memcpy(&header, elf.data(), sizeof header);
	if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS32)
		return false;
	const memory_map *map = memory_map_of(header.e_machine);
	if (map == nullptr)
		return false;
	for (unsigned i = 0; i < header.e_shnum; i++) {
		Elf32_Shdr section{};
		const size_t at = header.e_shoff + i * static_cast<size_t>(header.e_shentsize);
		if (at + sizeof section > elf.size())
			return false;
		memcpy(&section, elf.data() + at, sizeof section);
		if ((section.sh_flags & SHF_ALLOC) == 0)
			continue;
		if (within(section.sh_addr, map->ram_begin, map->ram_end)) {
			*ram += section.sh_size;
			if (section.sh_type != SHT_NOBITS)
				*flash += section.sh_size; // its copy in flash
		} else if (within(section.sh_addr, map->flash_begin, map->flash_end)) {
			*flash += section.sh_size;
		}
	}
	return true;
}

listed_image image_in_list(const std::string &image)
{
	const std::vector<std::string> records = words_of(LEDLINK_BOARD_RECORDS),
	                               images = words_of(LEDLINK_BOARD_IMAGES),
	                               families = words_of(LEDLINK_BOARD_FAMILIES);
	for (size_t i = 0; i < records.size() && i < images.size() && i < families.size(); i++)
		if (images[i] == image)
			return {records[i], families[i]};
	return {};
}

std::string firmware_folder(const std::string &image)
{
	const bool avr = image_in_list(image).family == "avr";
	return std::string(LEDLINK_SOURCE_DIR) + (avr ? "/build-fw-avr/" : "/build-fw/");
}

bool on_path(const char *program)
{
	const char *path = getenv("PATH");
	std::string dirs = path != nullptr ? path : "";
	for (size_t at = 0; at <= dirs.size();) {
		const size_t end = dirs.find(':', at) == std::string::npos ? dirs.size() : dirs.find(':', at);
		if (access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0)
			return true;
		at = end + 1;
	}
	return false;
}

std::vector<std::string> words_of(const std::string &text)
{
	std::vector<std::string> words;
	std::istringstream in(text);
	for (std::string word; in >> word;)
		words.push_back(word);
	return words;
}
