// The boards the firmware is built for, each one constexpr record: which
// USART carries the host's line and its interrupt, on which pins, the LED's
// pin and the clocks; the memory sizes are the linker script's. Everything
// else in the firmware is shared. The divider
// and reload functions are plain constexpr arithmetic, tested on the host.
#ifndef LEDLINK_FW_BOARDS_H
#define LEDLINK_FW_BOARDS_H

#include <cstdint>

enum class bus : std::uint8_t { apb1, apb2 };
enum class gpio_port : std::uint8_t { a, b, c, d, e, f, g, h };

struct pin {
	gpio_port port;
	std::uint8_t number;
};

struct board_description {
	const char *name;
	std::uint32_t usart_base;  // USARTx register block
	bus usart_bus;             // where its clock enable bit lives
	std::uint32_t usart_clock; // RCC APB1ENR or APB2ENR bit
	unsigned usart_irq;        // position in the vector table after the 16 system entries
	pin tx;
	pin rx;
	unsigned alternate; // AF number of the USART on those pins
	pin led;
	std::uint32_t core_hz;  // what SysTick counts
	std::uint32_t usart_hz; // the USART's bus clock
	std::uint32_t baud;
};

// USARTDIV = f_ck / (16 * baud) with OVER8 = 0 (RM0090 30.3.4, RM0368 19.3.4):
// BRR holds its mantissa in bits 15:4 and four bits of fraction, rounded to the
// nearest sixteenth, a carry from the fraction going into the mantissa. That is
// f_ck / baud rounded to the nearest whole number.
constexpr std::uint32_t usart_brr(std::uint32_t usart_hz, std::uint32_t baud)
{
	return (usart_hz + baud / 2) / baud;
}

// SysTick counts from RELOAD down to 0 and wraps: RELOAD + 1 cycles a tick
// (ARMv7-M ARM B3.3.1). RELOAD must fit in 24 bits.
constexpr std::uint32_t systick_reload(std::uint32_t core_hz, std::uint32_t tick_ms)
{
	return core_hz / 1000U * tick_ms - 1U;
}

// Nucleo-F401RE (UM1724): the ST-LINK virtual COM port is USART2 on PA2/PA3,
// AF7; LD2 is PA5; after reset the core runs from the 16 MHz HSI, APB1 too.
inline constexpr board_description nucleo_f401re = {
        .name = "Nucleo-F401RE",
        .usart_base = 0x40004400U,
        .usart_bus = bus::apb1,
        .usart_clock = 1U << 17, // USART2EN
        .usart_irq = 38,
        .tx = {gpio_port::a, 2},
        .rx = {gpio_port::a, 3},
        .alternate = 7,
        .led = {gpio_port::a, 5},
        .core_hz = 16000000U,
        .usart_hz = 16000000U,
        .baud = 115200U,
};

// QEMU's netduinoplus2 (STM32F405): its first serial port is USART1 on
// PA9/PA10, AF7; SysTick counts the 168 MHz system clock the emulator sets.
// QEMU models no GPIO here: the LED is PA5, as on the Nucleo, seen in the
// emulator's trace of memory writes.
inline constexpr board_description netduinoplus2 = {
        .name = "netduinoplus2 (emulated)",
        .usart_base = 0x40011000U,
        .usart_bus = bus::apb2,
        .usart_clock = 1U << 4, // USART1EN
        .usart_irq = 37,
        .tx = {gpio_port::a, 9},
        .rx = {gpio_port::a, 10},
        .alternate = 7,
        .led = {gpio_port::a, 5},
        .core_hz = 168000000U,
        .usart_hz = 84000000U,
        .baud = 115200U,
};

// Every record, for the checks below and the host's tests.
inline constexpr const board_description *all_boards[] = {&nucleo_f401re, &netduinoplus2};

constexpr bool reloads_fit()
{
	for (const board_description *b : all_boards)
		if (systick_reload(b->core_hz, 10) >= (1U << 24))
			return false;
	return true;
}
static_assert(reloads_fit(), "a 10 ms SysTick reload must fit in 24 bits");

// The board this image is for: the build names its record in LEDLINK_BOARD
// (fw/boards.txt); the host's tests include this header without one.
#if defined(LEDLINK_BOARD)
inline constexpr const board_description &board = LEDLINK_BOARD;
#elif !defined(LEDLINK_HOST_TEST)
#error "no board chosen: build with -DLEDLINK_BOARD=record, a record of this header"
#endif

#endif
