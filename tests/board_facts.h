// What the manuals say of the boards the firmware is built for, written here
// apart from the records of fw/boards.h so that the tests can hold each
// record to them: the parts' reference manuals for the USARTs, the boards'
// user manuals for which USART, LED and clock each board uses.
#ifndef LEDLINK_TESTS_BOARD_FACTS_H
#define LEDLINK_TESTS_BOARD_FACTS_H

#include <cstdint>
#include <string>

#include "boards.h"

namespace facts {

constexpr family_name f1 = family_name::stm32f1, f4 = family_name::stm32f4, avr = family_name::avr;
constexpr pin pa2{gpio_port::a, 2}, pa3{gpio_port::a, 3}, pa5{gpio_port::a, 5}, pa9{gpio_port::a, 9},
        pa10{gpio_port::a, 10}, pc9{gpio_port::c, 9}, pc13{gpio_port::c, 13}, pb5{gpio_port::b, 5},
        pb7{gpio_port::b, 7};

} // namespace facts

// A USART of the parts: its block, its clock enable bit, its interrupt's
// position, its default pins and their alternate function (RM0008 and
// RM0041 for the F1, RM0368, RM0383, RM0390 and RM0090 for the F4: the same
// in each family's parts).
struct usart_fact {
	family_name family;
	unsigned number; // USART1, USART2
	std::uint32_t base;
	bus on;
	std::uint32_t enable_bit;
	unsigned irq;
	pin tx, rx;
	unsigned alternate; // 0: the F1 has no AF number
};
inline constexpr usart_fact usart_facts[] = {
        {facts::f4, 1, 0x40011000U, bus::apb2, 1U << 4, 37, facts::pa9, facts::pa10, 7},
        {facts::f4, 2, 0x40004400U, bus::apb1, 1U << 17, 38, facts::pa2, facts::pa3, 7},
        {facts::f1, 1, 0x40013800U, bus::apb2, 1U << 14, 37, facts::pa9, facts::pa10, 0},
        {facts::f1, 2, 0x40004400U, bus::apb1, 1U << 17, 38, facts::pa2, facts::pa3, 0},
};

// A board: the USART wired to the host's line, the LED's pin and the level
// that lights it, the clocks after reset (or the emulator's), and the
// interrupts of its part's vector table, after the 16 system entries (the
// vector tables of RM0368 for the F401, RM0090 the F405, RM0383 the F411,
// RM0390 the F446, RM0008 the medium-density F103s, RM0041 table 50 the
// medium-density F100).
struct board_fact {
	const char *record;
	family_name family;
	unsigned usart;
	pin led;
	level lit;
	std::uint32_t core_hz, usart_hz;
	unsigned interrupts;
};
inline constexpr board_fact board_facts[] = {
        {"nucleo_f401re", facts::f4, 2, facts::pa5, level::high, 16000000U, 16000000U, 85},       // UM1724
        {"qemu_netduinoplus2", facts::f4, 1, facts::pa5, level::high, 168000000U, 84000000U, 82}, // QEMU
        {"nucleo_f411re", facts::f4, 2, facts::pa5, level::high, 16000000U, 16000000U, 86},       // UM1724
        {"nucleo_f446re", facts::f4, 2, facts::pa5, level::high, 16000000U, 16000000U, 97},       // UM1724
        {"nucleo_f103rb", facts::f1, 2, facts::pa5, level::high, 8000000U, 8000000U, 43},         // UM1724
        {"qemu_stm32vldiscovery", facts::f1, 1, facts::pc9, level::high, 24000000U, 24000000U,
         56},                                                                                // UM0919, QEMU
        {"stm32vldiscovery", facts::f1, 1, facts::pc9, level::high, 8000000U, 8000000U, 56}, // UM0919
        {"blue_pill", facts::f1, 1, facts::pc13, level::low, 8000000U, 8000000U, 43},        // its schematic
        // The Arduinos: USART0, the LED "L" (pin 13), the 16 MHz crystal, and
        // the part's vectors, reset the first (the boards' schematics).
        {"arduino_uno", facts::avr, 0, facts::pb5, level::high, 16000000U, 16000000U, 26},
        {"qemu_arduino_uno", facts::avr, 0, facts::pb5, level::high, 16000000U, 16000000U, 26},
        {"arduino_nano", facts::avr, 0, facts::pb5, level::high, 16000000U, 16000000U, 26},
        {"arduino_mega2560", facts::avr, 0, facts::pb7, level::high, 16000000U, 16000000U, 57},
        {"qemu_arduino_mega_2560_v3", facts::avr, 0, facts::pb7, level::high, 16000000U, 16000000U, 57},
};

// A Cortex-M board's part's flash and SRAM in KiB, which its line of
// fw/boards.txt gives the linker (the parts' reference manuals, section 2.3,
// RM0008's 3.3, and datasheets). An ATmega board's line gives none: its
// part's script (fw/avr/PART.ld) holds them, less the bootloader's flash.
struct memory_fact {
	const char *record;
	unsigned flash_kib, ram_kib;
};
inline constexpr memory_fact memory_facts[] = {
        {"nucleo_f401re", 512, 96},        // STM32F401RE, RM0368
        {"qemu_netduinoplus2", 1024, 128}, // STM32F405RG, RM0090: 112 + 16 KiB, contiguous
        {"nucleo_f411re", 512, 128},       // STM32F411RE, RM0383
        {"nucleo_f446re", 512, 128},       // STM32F446RE, RM0390: 112 + 16 KiB, contiguous
        {"nucleo_f103rb", 128, 20},        // STM32F103RB, RM0008
        {"qemu_stm32vldiscovery", 128, 8}, // the board's own part, the STM32F100RB, RM0041
        {"stm32vldiscovery", 128, 8},      // STM32F100RB, RM0041
        {"blue_pill", 64, 20},             // STM32F103C8, RM0008
};

// An ATmega's vectors, by their number from reset's 0, and USART0's pins:
// the ATmega328P datasheet's table 12-6 and 1-1, the ATmega2560's 14-1 and
// 1-1.
struct atmega_fact {
	unsigned vectors;
	unsigned timer1_compa, usart0_rx;
	pin txd0, rxd0;
};
inline constexpr atmega_fact atmega_facts[] = {
        {26, 11, 18, {gpio_port::d, 1}, {gpio_port::d, 0}}, // ATmega328P
        {57, 17, 25, {gpio_port::e, 1}, {gpio_port::e, 0}}, // ATmega2560
};

// The facts of a record, or nullptr.
inline const board_fact *facts_of(const std::string &record)
{
	for (const board_fact &f : board_facts)
		if (record == f.record)
			return &f;
	return nullptr;
}

inline const memory_fact *memory_of(const std::string &record)
{
	for (const memory_fact &m : memory_facts)
		if (record == m.record)
			return &m;
	return nullptr;
}

inline const usart_fact *usart_of(const board_fact &board)
{
	for (const usart_fact &u : usart_facts)
		if (u.family == board.family && u.number == board.usart)
			return &u;
	return nullptr;
}

#endif
