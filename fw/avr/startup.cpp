// Reset and the vector table of an ATmega: a jmp a vector, two words each
// (328P datasheet 12.1, 2560 datasheet 14.1), at the start of flash. Reset
// clears r1, the register the compiler takes to hold 0, and SREG, sets the
// stack pointer to the top of RAM, copies .data (with the constants: on
// this core a constant the code reads with ld is in RAM) from its copy in
// flash, clears .bss and runs main.
#include <cstdint>

#include "boards.h"

extern "C" {
extern std::uint8_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[];
extern char _estack[];
void timer_handler();
void usart_handler();
[[noreturn]] void reset_continue();
}
int main();

// Every vector the firmware does not use: an interrupt nothing enabled. The
// board stops here, answering nothing, in a loop a debugger sees.
extern "C" [[noreturn, gnu::used]] void default_handler()
{
	for (;;) {
	}
}

extern "C" [[gnu::naked, gnu::used, gnu::section(".vectors")]] void vectors()
{
	asm volatile("jmp reset_handler\n\t"
	             ".set ledlink_vector, 1\n\t"
	             ".rept %0 - 1\n\t"
	             ".if ledlink_vector == %1\n\t"
	             "jmp timer_handler\n\t"
	             ".elseif ledlink_vector == %2\n\t"
	             "jmp usart_handler\n\t"
	             ".else\n\t"
	             "jmp default_handler\n\t"
	             ".endif\n\t"
	             ".set ledlink_vector, ledlink_vector + 1\n\t"
	             ".endr" ::"n"(board.interrupts),
	             "n"(board.timer_irq), "n"(board.usart_irq));
}

extern "C" [[gnu::naked, gnu::used]] void reset_handler()
{
	// SREG is at I/O 0x3F, SPH at 0x3E, SPL at 0x3D.
	asm volatile("clr r1\n\t"
	             "out 0x3f, r1\n\t"
	             "ldi r28, lo8(_estack)\n\t"
	             "ldi r29, hi8(_estack)\n\t"
	             "out 0x3e, r29\n\t"
	             "out 0x3d, r28\n\t"
	             "jmp reset_continue");
}

namespace {

// A byte of flash, by lpm through Z: the images stay in flash's first 64 KiB.
std::uint8_t flash_byte(const std::uint8_t *address)
{
	std::uint8_t byte;
	asm volatile("lpm %0, Z" : "=r"(byte) : "z"(address));
	return byte;
}

} // namespace

extern "C" [[noreturn]] void reset_continue()
{
	const std::uint8_t *from = _sidata;
	for (std::uint8_t *to = _sdata; to < _edata;)
		*to++ = flash_byte(from++);
	for (std::uint8_t *to = _sbss; to < _ebss;)
		*to++ = 0;
	main();
	for (;;) {
	}
}
