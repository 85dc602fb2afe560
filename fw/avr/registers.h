// The ATmega328P's and ATmega2560's registers that the firmware uses, by
// their data space addresses (the I/O address + 0x20 for the low ones), the
// same in both parts: USART0, Timer/Counter1, port B, the sleep mode and the
// status register (ATmega328P datasheet 36, "Register Summary"; ATmega2560
// datasheet 33).
#ifndef LEDLINK_FW_AVR_REGISTERS_H
#define LEDLINK_FW_AVR_REGISTERS_H

#include <cstdint>

using reg8 = volatile std::uint8_t;

inline reg8 &avr_register(std::uint16_t address)
{
	return *reinterpret_cast<reg8 *>(address);
}

// The ports: PINx, DDRx, PORTx, three registers a port from port A's, 0x20
// (the 2560's ports A to G; the 328P has no port A, and its B is at 0x23 alike).
constexpr std::uint16_t PINA = 0x20;
constexpr std::uint16_t port_block_size = 3;
constexpr std::uint16_t DDR_offset = 1;
constexpr std::uint16_t PORT_offset = 2;

// Timer/Counter1 (328P 15.11, 2560 17.11).
constexpr std::uint16_t TIFR1 = 0x36;
constexpr std::uint16_t TIMSK1 = 0x6F;
constexpr std::uint16_t TCCR1A = 0x80;
constexpr std::uint16_t TCCR1B = 0x81;
constexpr std::uint16_t TCNT1L = 0x84;
constexpr std::uint16_t TCNT1H = 0x85;
constexpr std::uint16_t OCR1AL = 0x88;
constexpr std::uint16_t OCR1AH = 0x89;
constexpr std::uint8_t OCF1A = 1U << 1;  // TIFR1: compare match A, cleared by writing 1
constexpr std::uint8_t OCIE1A = 1U << 1; // TIMSK1: its interrupt
constexpr std::uint8_t CS12 = 1U << 2;   // TCCR1B: CS12:0 = 100, clk/256; WGM13:2 = 00, normal

// USART0 (328P 20.11, 2560 22.10).
constexpr std::uint16_t UCSR0A = 0xC0;
constexpr std::uint16_t UCSR0B = 0xC1;
constexpr std::uint16_t UCSR0C = 0xC2;
constexpr std::uint16_t UBRR0L = 0xC4;
constexpr std::uint16_t UBRR0H = 0xC5;
constexpr std::uint16_t UDR0 = 0xC6;
constexpr std::uint8_t RXC0 = 1U << 7;   // UCSR0A: a byte unread
constexpr std::uint8_t UDRE0 = 1U << 5;  // UCSR0A: UDR0 free for the next byte
constexpr std::uint8_t FE0 = 1U << 4;    // UCSR0A: framing error
constexpr std::uint8_t DOR0 = 1U << 3;   // UCSR0A: data overrun
constexpr std::uint8_t UPE0 = 1U << 2;   // UCSR0A: parity error
constexpr std::uint8_t U2X0 = 1U << 1;   // UCSR0A: double speed
constexpr std::uint8_t RXCIE0 = 1U << 7; // UCSR0B: receive complete interrupt
constexpr std::uint8_t RXEN0 = 1U << 4;
constexpr std::uint8_t TXEN0 = 1U << 3;
constexpr std::uint8_t UCSZ01 = 1U << 2; // UCSR0C: UCSZ01:0 = 11, 8 data bits
constexpr std::uint8_t UCSZ00 = 1U << 1;

// Sleep mode control: SE with SM2:0 = 000, idle (328P 9.11.1, 2560 11.10.1).
constexpr std::uint16_t SMCR = 0x53;
constexpr std::uint8_t SE = 1U << 0;

#endif
