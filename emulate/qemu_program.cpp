// The QEMU program of each machine: the one place that knows it, read by
// the supervisor and by the benchmark, which starts QEMU beside it.
#include <cstring>

#include "emulate.h"

const qemu_program &qemu_of_machine(const char *machine)
{
	static constexpr qemu_program avr[] = {
	        {"arduino-uno", "qemu-system-avr", "-bios", "qemu-system-misc"},
	        {"arduino-mega-2560-v3", "qemu-system-avr", "-bios", "qemu-system-misc"},
	        {"arduino-mega", "qemu-system-avr", "-bios", "qemu-system-misc"},
	        {"arduino-duemilanove", "qemu-system-avr", "-bios", "qemu-system-misc"},
	};
	static constexpr qemu_program arm = {nullptr, "qemu-system-arm", "-kernel", "qemu-system-arm"};
	for (const qemu_program &q : avr)
		if (strcmp(q.machine, machine) == 0)
			return q;
	return arm;
}
