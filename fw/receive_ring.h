// The receive path: what the USART's receive interrupt does with a byte and
// its status, and the ring that takes command bytes on their way to the main
// loop. The interrupt alone moves head and counts the line's errors, the
// loop alone moves tail, so no lock is needed: each side reads the other's
// index and writes only its own. The indices run free and wrap, at 2^32 on a
// 32-bit core and at 256 on an 8-bit one, which reads and writes a wider
// index in more than one instruction that the interrupt can come between;
// their difference, taken at that width, is the number of bytes held, so all
// 64 places are used.
// Freestanding, and tested on the host.
#ifndef LEDLINK_FW_RECEIVE_RING_H
#define LEDLINK_FW_RECEIVE_RING_H

#include <cstdint>

#include "stm32_usart_status.h"

#if defined(__AVR__)
using ring_index = std::uint8_t;
#else
using ring_index = std::uint32_t;
#endif
constexpr ring_index ring_capacity = 64; // a power of two, at most 128

struct receive_ring {
	volatile std::uint8_t bytes[ring_capacity];
	volatile ring_index head; // bytes put since reset
	volatile ring_index tail; // bytes taken since reset
};

// What the USART said of the line since reset, for a debugger to read
// (README: x/4wx &line_errors); the protocol does not carry it.
struct line_error_counts {
	volatile std::uint32_t overrun; // ORE: a byte lost, come while the last was unread
	volatile std::uint32_t framing; // FE: a byte without its stop bit, dropped
	volatile std::uint32_t noise;   // NE: a byte with noise on its bits, dropped
	volatile std::uint32_t parity;  // PE: a byte of the wrong parity, dropped
};

// The number of bytes waiting.
inline ring_index ring_count(const receive_ring *ring)
{
	return static_cast<ring_index>(ring->head - ring->tail);
}

inline bool ring_full(const receive_ring *ring)
{
	return ring_count(ring) == ring_capacity;
}

// Puts byte at the head. Returns false, changing nothing, when the ring is
// full: the caller then leaves the byte where it is.
inline bool ring_put(receive_ring *ring, std::uint8_t byte)
{
	if (ring_full(ring))
		return false;
	ring->bytes[ring->head % ring_capacity] = byte;
	ring->head = static_cast<ring_index>(ring->head + 1);
	return true;
}

// Takes the oldest byte: 0 to 255, or -1 when the ring is empty.
inline int ring_take(receive_ring *ring)
{
	if (ring_count(ring) == 0)
		return -1;
	const int byte = ring->bytes[ring->tail % ring_capacity];
	ring->tail = static_cast<ring_index>(ring->tail + 1);
	return byte;
}

// One received byte with the status register read before it (SR, then DR,
// which clears the flags): a byte that came with a framing, noise or parity
// error is counted and dropped, not answered, since it is not the byte the
// host sent, and a line left floating makes nothing else; an overrun is
// counted, and the byte, the one before the lost one, kept. Returns whether
// the byte went into the ring, which the caller has seen is not full.
inline bool receive_byte(receive_ring *ring, line_error_counts *errors, std::uint32_t status,
                         std::uint8_t byte)
{
	if ((status & USART_SR_ORE) != 0)
		errors->overrun = errors->overrun + 1;
	if ((status & USART_SR_FE) != 0)
		errors->framing = errors->framing + 1;
	if ((status & USART_SR_NE) != 0)
		errors->noise = errors->noise + 1;
	if ((status & USART_SR_PE) != 0)
		errors->parity = errors->parity + 1;
	if ((status & (USART_SR_FE | USART_SR_NE | USART_SR_PE)) != 0)
		return false;
	return ring_put(ring, byte);
}

#endif
