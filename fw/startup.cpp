// Reset and the vector table: the initial stack pointer, then the handlers,
// as one array in its own section at the start of flash (ARMv7-M ARM B1.5.3).
#include <cstdint>

#include "boards.h"

extern "C" {
extern std::uint32_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[];
extern char _estack[];
void systick_handler();
void usart_handler();
}
int main();

extern "C" [[noreturn]] void reset_handler()
{
	// .data from its copy in flash, .bss to zero; no constructors to run.
	for (std::uint32_t *from = _sidata, *to = _sdata; to < _edata;)
		*to++ = *from++;
	for (std::uint32_t *to = _sbss; to < _ebss;)
		*to++ = 0;
	main();
	for (;;) {
	}
}

// Every entry the firmware does not use: a fault, or an interrupt nothing
// enabled. The board stops here, answering nothing, in a loop a debugger
// sees: the PC in default_handler, and the exception's number in IPSR, the
// low 9 bits of xPSR (ARMv7-M ARM B1.4.2).
extern "C" [[noreturn]] void default_handler()
{
	for (;;) {
	}
}

namespace {

using handler = void (*)();

struct vector_table {
	void *initial_sp;
	handler entries[vector_entries(board) - 1];
};

constexpr vector_table make_vectors()
{
	vector_table table{_estack, {}};
	for (handler &entry : table.entries)
		entry = default_handler;
	table.entries[0] = reset_handler;
	table.entries[14] = systick_handler;
	table.entries[15 + board.usart_irq] = usart_handler;
	return table;
}

} // namespace

[[gnu::section(".vectors"), gnu::used]] const vector_table vectors = make_vectors();
