// Reset and the vector table: the initial stack pointer, then the handlers,
// as one array in its own section at the start of flash (ARMv7-M ARM B1.5.3).
#include <cstdint>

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

extern "C" [[noreturn]] void default_handler()
{
	for (;;) {
	}
}

namespace {

using handler = void (*)();

// 16 system entries, then the interrupts up to USART2's, number 38.
struct vector_table {
	void *initial_sp;
	handler entries[15 + 39];
};

constexpr vector_table make_vectors()
{
	vector_table table{_estack, {}};
	for (handler &entry : table.entries)
		entry = default_handler;
	table.entries[0] = reset_handler;
	table.entries[14] = systick_handler;
	table.entries[15 + 37] = usart_handler; // USART1
	table.entries[15 + 38] = usart_handler; // USART2
	return table;
}

} // namespace

[[gnu::section(".vectors"), gnu::used]] const vector_table vectors = make_vectors();
