// What the tests look at besides the programs' output: PATH, files, firmware
// images, /proc, and the bytes and texts the programs exchange and print.
#ifndef LEDLINK_PROBES_H
#define LEDLINK_PROBES_H

#include <string>
#include <vector>

#include <sys/types.h>
#include <termios.h>

// Whether program is an executable in one of PATH's folders.
bool on_path(const char *program);
// The whole of a file.
std::vector<char> file_bytes(const std::string &path);
// The bytes a firmware image takes in flash (its allocated sections in the
// flash's addresses, and .data's copy) and in RAM (those in the RAM's): an
// Arm image's RAM from 0x20000000 up, an AVR image's in its data space
// (0x800000 to 0x80FFFF; its EEPROM, fuses and lock bits, above, are counted
// in neither). False when the file is no 32-bit Arm or AVR ELF.
bool elf_sizes(const std::string &path, unsigned *flash, unsigned *ram);
// An image's row in the build's list of boards (fw/boards.txt): its
// record's name (nucleo_f401re for ledlink-nucleo-f401re) and its family
// (stm32f4, avr...); both "" for an image the list does not hold.
struct listed_image {
	std::string record;
	std::string family;
};
listed_image image_in_list(const std::string &image);
// The folder that make firmware builds an image of the list in, with its
// echo image: build-fw-avr/ for the avr family's, build-fw/ for every other's.
std::string firmware_folder(const std::string &image);
// The words of text, split at spaces: the build's lists of firmware images.
std::vector<std::string> words_of(const std::string &text);

// The value of a field of /proc/PID/status ("State", "voluntary_ctxt_switches"),
// or of one of its threads' (tid), or "".
std::string status_field(pid_t pid, const char *field, pid_t tid = 0);
// A memory figure of /proc/PID/status ("VmRSS", "VmHWM") in KiB, or -1.
long status_kib(const char *field, pid_t pid);
// Where a process waits in the kernel (Linux's /proc/PID/wchan): "0" while
// it runs, or where the kernel does not say.
std::string wchan_of(pid_t pid);
// The threads of a process (Linux's /proc/PID/task), the process's own id among them.
std::vector<pid_t> threads_of(pid_t pid);
// Whether a thread of a process (tid, or pid for the process's first) is
// blocked in poll over count descriptors (its wchan and syscall in /proc).
bool waits_in_poll(pid_t pid, pid_t tid, int count);
// How many read calls a thread of a process has made (its io's syscr), or -1.
long reads_of(pid_t pid, pid_t tid);

// The bytes without the LED events 'o' and 'x': the replies.
std::string without_events(const std::string &bytes);
// Counts the occurrences of needle in text.
int count_of(const std::string &text, const std::string &needle);
// What a program prints when it cannot open path: the message, then the reason.
std::string open_failure(const std::string &path, int error);
// Whether the termios records match in everything a user would notice.
bool same_termios(const termios &a, const termios &b);
// The text with every "%XY" (two hex digits) turned into the byte XY: the
// values of the lines the pages' renderings print.
std::string percent_decoded(const std::string &text);

#endif
