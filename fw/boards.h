// The two boards the firmware is built for, each one constexpr record: which
// USART carries the host's line, on which pins, the LED's pin, the clocks and
// the memory sizes. Everything else in the firmware is shared. The divider
// and reload functions are plain constexpr arithmetic, tested on the host.
#ifndef LEDLINK_FW_BOARDS_H
#define LEDLINK_FW_BOARDS_H

#include <cstdint>

enum class bus : std::uint8_t { apb1, apb2 };

struct board_description {
	const char *name;
	std::uint32_t usart_base;  // USARTx register block
	bus usart_bus;             // where its clock enable bit lives
	std::uint32_t usart_clock; // RCC APB1ENR or APB2ENR bit
	unsigned usart_irq;        // position in the vector table after the 16 system entries
	unsigned tx_pin;           // on port A
	unsigned rx_pin;           // on port A
	unsigned alternate;        // AF number of the USART on those pins
	unsigned led_pin;          // on port A
	std::uint32_t core_hz;     // what SysTick counts
	std::uint32_t usart_hz;    // the USART's bus clock
	std::uint32_t baud;
	std::uint32_t flash_kib;
	std::uint32_t ram_kib;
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
        "Nucleo-F401RE", 0x40004400U, bus::apb1, 1U << 17, 38, 2, 3, 7, 5,
        16000000U,       16000000U,   115200U,   512,      96,
};

// QEMU's netduinoplus2 (STM32F405): its first serial port is USART1 on
// PA9/PA10, AF7; SysTick counts the 168 MHz system clock the emulator sets.
// QEMU models no GPIO here: the LED is PA5, as on the Nucleo, seen in the
// emulator's trace of memory writes.
inline constexpr board_description netduinoplus2 = {
        "netduinoplus2 (emulated)",
        0x40011000U,
        bus::apb2,
        1U << 4,
        37,
        9,
        10,
        7,
        5,
        168000000U,
        84000000U,
        115200U,
        1024,
        128,
};

static_assert(systick_reload(nucleo_f401re.core_hz, 10) < (1U << 24));
static_assert(systick_reload(netduinoplus2.core_hz, 10) < (1U << 24));

#endif
