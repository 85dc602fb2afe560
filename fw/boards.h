// The boards the firmware is built for, each one constexpr record that states
// where the board differs from its family's defaults (in what avr-g++ 5
// takes, C++14, for the ATmegas'): its family, which USART carries the host's
// line and its interrupt, on which pins, the LED's pin and the level that
// lights it, and the clocks; the memory sizes are its line's of boards.txt
// (an ATmega's, its part's linker script's). Everything else in the firmware
// is its family's (family.h) or shared. The divider and reload functions are
// plain constexpr arithmetic, tested on the host.
#ifndef LEDLINK_FW_BOARDS_H
#define LEDLINK_FW_BOARDS_H

#include <cstdint>

enum class family_name : std::uint8_t { stm32f4, stm32f1, avr };
enum class bus : std::uint8_t { apb1, apb2 };
enum class level : std::uint8_t { low, high };
enum class gpio_port : std::uint8_t { a, b, c, d, e, f, g, h };

struct pin {
	gpio_port port;
	std::uint8_t number;
};

struct board_description {
	const char *name;
	family_name family;        // its folder of fw/ and its core (boards.txt)
	std::uint32_t usart_base;  // USARTx register block
	bus usart_bus;             // where its clock enable bit lives
	std::uint32_t usart_clock; // RCC APB1ENR or APB2ENR bit
	unsigned usart_irq;        // position in the vector table after the 16 system entries
	unsigned interrupts;       // the part's entries after those 16, as its reference manual's table
	pin tx;
	pin rx;
	unsigned alternate = 0; // AF number of the USART on those pins (F4; the F1 has none)
	pin led;
	level led_lit;          // the pin's level that lights the LED
	std::uint32_t core_hz;  // what SysTick counts
	std::uint32_t usart_hz; // the USART's bus clock
	std::uint32_t baud;
	// The ATmegas' own: the vector of Timer1's compare match A, which the
	// tick takes (usart_irq and interrupts are then the USART's receive
	// vector and the part's vectors, reset the first), and whether the
	// board sleeps while it waits (QEMU 7.2's AVR sleep never wakes).
	unsigned timer_irq = 0;
	bool sleeps = true;
};

// USARTDIV = f_ck / (16 * baud) with OVER8 = 0 (RM0090 30.3.4, RM0368 19.3.4;
// the F1's USART has no OVER8 and divides by 16 alike, RM0008 27.3.4):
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

// UBRR = f / (8 * baud) - 1 with U2X0 (ATmega328P datasheet 20.3.1), rounded to the nearest:
// at 16 MHz, 115200 baud is 16, 117,647 baud, 2.1 % fast, as the Arduino
// bootloader and core use and the USB-serial chips take.
constexpr std::uint16_t ubrr_double_speed(std::uint32_t hz, std::uint32_t baud)
{
	return static_cast<std::uint16_t>((hz + 4U * baud) / (8U * baud) - 1U);
}

// An ATmega's Timer1 counts at clk/256 (ATmega328P datasheet 15.11.2): 625
// counts a tick at 16 MHz for 10 ms, each compare match this many counts past
// the last one's.
constexpr std::uint16_t timer1_tick_counts(std::uint32_t hz, std::uint32_t tick_ms)
{
	return static_cast<std::uint16_t>(hz / 256U * tick_ms / 1000U);
}

// The vector table's length in words: 16 system entries (the stack pointer
// and 15 handlers), then every interrupt of the part (ARMv7-M ARM B1.5.3),
// so that none an image enables vectors past the table's end.
constexpr unsigned vector_entries(const board_description &b)
{
	return 16 + b.interrupts;
}

// A record states where it differs from its family's defaults. Debian's
// avr-g++ (GCC 5) takes no designated initialisers that leave fields out,
// nor lambdas in constant expressions, so an ATmega's defaults are a
// function and a board's record its name. An ATmega328P (datasheet 12.1): 26
// vectors, Timer1's compare match A the 12th (11 from reset's 0), USART0's
// receive complete the 19th, on PD0/PD1; at 16 MHz from the board's crystal;
// the Arduino's LED "L" (pin 13) on PB5, lit high.
constexpr board_description atmega328p_board(const char *name)
{
	board_description b{};
	b.name = name;
	b.family = family_name::avr;
	b.usart_irq = 18;
	b.interrupts = 26;
	b.tx = {gpio_port::d, 1};
	b.rx = {gpio_port::d, 0};
	b.led = {gpio_port::b, 5};
	b.led_lit = level::high;
	b.core_hz = 16000000U;
	b.usart_hz = 16000000U;
	b.baud = 115200U;
	b.timer_irq = 11;
	return b;
}

// An ATmega2560 (datasheet 14.1): 57 vectors, Timer1's compare match A at
// 17, USART0's receive complete at 25; USART0 on PE0/PE1, 16 MHz; pin 13's
// LED on PB7.
constexpr board_description atmega2560_board(const char *name)
{
	board_description b = atmega328p_board(name);
	b.usart_irq = 25;
	b.interrupts = 57;
	b.tx = {gpio_port::e, 1};
	b.rx = {gpio_port::e, 0};
	b.led = {gpio_port::b, 7};
	b.timer_irq = 17;
	return b;
}

constexpr board_description without_sleep(board_description b)
{
	b.sleeps = false;
	return b;
}

// Arduino Uno R3: USART0 to the board's ATmega16U2, its USB-serial chip,
// whose DTR resets the part when the port opens.
constexpr board_description arduino_uno = atmega328p_board("Arduino Uno");

// Arduino Nano: the Uno's part, pins and LED, with a CH340 or FT232RL as its
// USB-serial chip, DTR to reset alike.
constexpr board_description arduino_nano = atmega328p_board("Arduino Nano");

// Arduino Mega 2560 R3: USART0 to its ATmega16U2.
constexpr board_description arduino_mega2560 = atmega2560_board("Arduino Mega 2560");

// QEMU's arduino-uno and arduino-mega-2560-v3: the same parts and pins, the
// LED seen in the emulator's trace of writes to PORTB; they do not sleep,
// as QEMU 7.2's AVR sleep never wakes; the emulator ignores the baud rate.
constexpr board_description qemu_arduino_uno = without_sleep(atmega328p_board("Arduino Uno (emulated)"));
constexpr board_description qemu_arduino_mega_2560_v3 =
        without_sleep(atmega2560_board("Arduino Mega 2560 (emulated)"));

#if !defined(__AVR__)
// A record made from another, changed where change says: the Arm tree's
// and the host's C++20.
template <typename Change> constexpr board_description differing(board_description b, Change change)
{
	change(b);
	return b;
}

// The STM32F4's defaults, a Nucleo-64's (UM1724): USART2 on PA2/PA3, AF7, to
// the ST-LINK's virtual COM port; LD2 on PA5, lit high; after reset the core
// and APB1 run from the 16 MHz HSI. A board names itself and its part's
// interrupts, none here, so that the check below fails a record without them.
inline constexpr board_description stm32f4_defaults = {
        .name = nullptr,
        .family = family_name::stm32f4,
        .usart_base = 0x40004400U,
        .usart_bus = bus::apb1,
        .usart_clock = 1U << 17, // USART2EN
        .usart_irq = 38,
        .interrupts = 0,
        .tx = {gpio_port::a, 2},
        .rx = {gpio_port::a, 3},
        .alternate = 7,
        .led = {gpio_port::a, 5},
        .led_lit = level::high,
        .core_hz = 16000000U,
        .usart_hz = 16000000U,
        .baud = 115200U,
};

// The STM32F1's alike (RM0008): USART2 on PA2/PA3, which has no AF number;
// LD2 on PA5; the 8 MHz HSI after reset, APB1 and APB2 undivided.
inline constexpr board_description stm32f1_defaults = differing(stm32f4_defaults, [](board_description &b) {
	b.family = family_name::stm32f1;
	b.alternate = 0;
	b.core_hz = 8000000U;
	b.usart_hz = 8000000U;
});

// USART1 on PA9/PA10: on the F4 (RM0090, RM0368) AF7 on APB2, on the F1
// (RM0008, RM0041) at another block and enable bit.
constexpr void on_usart1(board_description &b)
{
	const bool f1 = b.family == family_name::stm32f1;
	b.usart_base = f1 ? 0x40013800U : 0x40011000U;
	b.usart_bus = bus::apb2;
	b.usart_clock = f1 ? 1U << 14 : 1U << 4; // USART1EN
	b.usart_irq = 37;
	b.tx = {gpio_port::a, 9};
	b.rx = {gpio_port::a, 10};
}

// Nucleo-F401RE (UM1724, RM0368).
inline constexpr board_description nucleo_f401re = differing(stm32f4_defaults, [](board_description &b) {
	b.name = "Nucleo-F401RE";
	b.interrupts = 85; // RM0368's vector table: up to SPI4, 84
});

// QEMU's netduinoplus2 (STM32F405): its first serial port is USART1 on
// PA9/PA10, AF7; SysTick counts the 168 MHz system clock the emulator sets,
// where a real F405 comes out of reset at 16 MHz: this image is the
// emulator's alone. QEMU models no GPIO here: the LED is PA5, as on the
// Nucleo, seen in the emulator's trace of memory writes. (A real Netduino
// Plus 2 has its LED on PA10 and USB VBUS sensing on PA9: no record here.)
inline constexpr board_description qemu_netduinoplus2 = differing(stm32f4_defaults, [](board_description &b) {
	b.name = "netduinoplus2 (emulated)";
	on_usart1(b);
	b.interrupts = 82; // RM0090's vector table: up to FPU, 81
	b.core_hz = 168000000U;
	b.usart_hz = 84000000U;
});

// Nucleo-F411RE (UM1724, RM0383) and Nucleo-F446RE (UM1724, RM0390).
inline constexpr board_description nucleo_f411re = differing(stm32f4_defaults, [](board_description &b) {
	b.name = "Nucleo-F411RE";
	b.interrupts = 86; // RM0383's vector table: up to SPI5, 85
});

inline constexpr board_description nucleo_f446re = differing(stm32f4_defaults, [](board_description &b) {
	b.name = "Nucleo-F446RE";
	b.interrupts = 97; // RM0390's vector table: up to FMPI2C1 error, 96
});

// Nucleo-F103RB (UM1724, RM0008).
inline constexpr board_description nucleo_f103rb = differing(stm32f1_defaults, [](board_description &b) {
	b.name = "Nucleo-F103RB";
	b.interrupts = 43; // RM0008's vector table, medium density: up to USBWakeup, 42
});

// STM32VLDISCOVERY (STM32F100RB, RM0041; UM0919): its ST-LINK/V1 has no
// virtual COM port, so the host's line is USART1 on PA9/PA10 through a
// 3.3 V USB-serial adapter; LD3, the green LED, on PC9, lit high.
inline constexpr board_description stm32vldiscovery = differing(stm32f1_defaults, [](board_description &b) {
	b.name = "STM32VLDISCOVERY";
	on_usart1(b);
	b.interrupts = 56; // RM0041 table 50, medium density: up to TIM7, 55
	b.led = {gpio_port::c, 9};
});

// QEMU's stm32vldiscovery: its first serial port is USART1, as the board's.
// SysTick counts the 24 MHz system clock the emulator sets, where a real
// F100 comes out of reset at 8 MHz: this image is the emulator's alone. The
// emulator's RCC reads 0, so nothing waits on a clock's ready bit, and it
// ignores the baud rate. QEMU models no GPIO here: the LED is seen in its
// trace of writes.
inline constexpr board_description qemu_stm32vldiscovery =
        differing(stm32vldiscovery, [](board_description &b) {
	        b.name = "STM32VLDISCOVERY (emulated)";
	        b.core_hz = 24000000U;
	        b.usart_hz = 24000000U;
        });

// Blue Pill (STM32F103C8, RM0008): USART1 on PA9/PA10 through a USB-serial
// adapter; the LED on PC13, between the pin and 3.3 V, lit when the pin is
// low.
inline constexpr board_description blue_pill = differing(stm32f1_defaults, [](board_description &b) {
	b.name = "Blue Pill (STM32F103C8)";
	on_usart1(b);
	b.interrupts = 43; // RM0008's vector table, medium density: up to USBWakeup, 42
	b.led = {gpio_port::c, 13};
	b.led_lit = level::low;
});

#endif

// Every record with its name in boards.txt, for the checks below and the
// host's tests.
struct listed_board {
	const char *record;
	const board_description *description;
};
#define LEDLINK_LISTED(record)                                                                               \
	listed_board                                                                                         \
	{                                                                                                    \
#record, &record                                                                             \
	}
constexpr listed_board all_boards[] = {
#if !defined(__AVR__)
        LEDLINK_LISTED(nucleo_f401re),
        LEDLINK_LISTED(qemu_netduinoplus2),
        LEDLINK_LISTED(nucleo_f411re),
        LEDLINK_LISTED(nucleo_f446re),
        LEDLINK_LISTED(nucleo_f103rb),
        LEDLINK_LISTED(qemu_stm32vldiscovery),
        LEDLINK_LISTED(stm32vldiscovery),
        LEDLINK_LISTED(blue_pill),
#endif
        LEDLINK_LISTED(arduino_uno),
        LEDLINK_LISTED(qemu_arduino_uno),
        LEDLINK_LISTED(arduino_nano),
        LEDLINK_LISTED(arduino_mega2560),
        LEDLINK_LISTED(qemu_arduino_mega_2560_v3),
};
#undef LEDLINK_LISTED

constexpr bool reloads_fit()
{
	for (const listed_board &b : all_boards)
		if (b.description->family != family_name::avr &&
		    systick_reload(b.description->core_hz, 10) >= (std::uint32_t{1} << 24))
			return false;
	return true;
}
static_assert(reloads_fit(), "a 10 ms SysTick reload must fit in 24 bits");

constexpr bool usart_entries_fit()
{
	for (const listed_board &b : all_boards)
		if (b.description->usart_irq >= b.description->interrupts)
			return false;
	return true;
}
static_assert(usart_entries_fit(), "the USART's interrupt is past the part's vector table");

// The board this image is for: the build names its record in LEDLINK_BOARD
// (fw/boards.txt); the host's tests include this header without one.
#if defined(LEDLINK_BOARD)
static constexpr const board_description &board = LEDLINK_BOARD;
#elif !defined(LEDLINK_HOST_TEST)
#error "no board chosen: build with -DLEDLINK_BOARD=record, a record of this header"
#endif

#endif
