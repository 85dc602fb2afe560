// The receive ring: command bytes on their way from the USART's receive
// interrupt to the main loop. The interrupt alone moves head and counts
// overruns, the loop alone moves tail, so no lock is needed: each side reads
// the other's index and writes only its own. The indices run free and wrap
// at 2^32; their difference is the number of bytes held, so all 64 places
// are used. Freestanding, and tested on the host.
#ifndef LEDLINK_FW_RECEIVE_RING_H
#define LEDLINK_FW_RECEIVE_RING_H

#include <cstdint>

inline constexpr std::uint32_t ring_capacity = 64; // a power of two

struct receive_ring {
	volatile std::uint8_t bytes[ring_capacity];
	volatile std::uint32_t head;     // bytes put since reset
	volatile std::uint32_t tail;     // bytes taken since reset
	volatile std::uint32_t overruns; // bytes the USART lost before they were read
};

// The number of bytes waiting.
inline std::uint32_t ring_count(const receive_ring *ring)
{
	return ring->head - ring->tail;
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
	ring->head = ring->head + 1;
	return true;
}

// Takes the oldest byte: 0 to 255, or -1 when the ring is empty.
inline int ring_take(receive_ring *ring)
{
	if (ring_count(ring) == 0)
		return -1;
	const int byte = ring->bytes[ring->tail % ring_capacity];
	ring->tail = ring->tail + 1;
	return byte;
}

// Counts one byte lost by the USART (ORE): a byte came while the last one
// was still in its data register.
inline void ring_note_overrun(receive_ring *ring)
{
	ring->overruns = ring->overruns + 1;
}

#endif
