// The firmware's clock arithmetic, on the host, against the reference
// manuals' formulas and their worked values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "boards.h"
#include "receive_ring.h"

namespace {

// RM0090 30.3.4: USARTDIV = f_ck / (16 * baud); DIV_Mantissa its whole part,
// DIV_Fraction = round(fraction * 16), a carry of 16 going to the mantissa.
std::uint32_t manual_brr(double usart_hz, double baud)
{
	const double usartdiv = usart_hz / (16.0 * baud);
	auto mantissa = static_cast<std::uint32_t>(std::floor(usartdiv));
	auto fraction = static_cast<std::uint32_t>(std::lround((usartdiv - mantissa) * 16.0));
	if (fraction == 16) {
		mantissa += 1;
		fraction = 0;
	}
	return mantissa << 4 | fraction;
}

TEST(firmware_clocks, baud_divider_follows_the_manual)
{
	// Worked values of RM0090 table 136 (16 MHz, 84 MHz at OVER8 = 0).
	EXPECT_EQ(usart_brr(16000000U, 115200U), 0x8BU);  // 8.6875
	EXPECT_EQ(usart_brr(84000000U, 115200U), 0x2D9U); // 45.5625
	for (std::uint32_t hz : {8000000U, 16000000U, 42000000U, 84000000U, 168000000U})
		for (std::uint32_t baud : {1200U, 9600U, 19200U, 57600U, 115200U, 230400U, 921600U})
			EXPECT_EQ(usart_brr(hz, baud), manual_brr(hz, baud))
			        << hz << " Hz, " << baud << " Bd";
	// The boards' own: within 1 % of the asked rate.
	for (const board_description *board : all_boards) {
		const board_description &b = *board;
		const double actual = b.usart_hz / (usart_brr(b.usart_hz, b.baud) / 16.0) / 16.0;
		EXPECT_NEAR(actual, b.baud, b.baud * 0.01) << b.name;
	}
}

TEST(firmware_clocks, systick_reload_gives_ten_milliseconds)
{
	// ARMv7-M B3.3: a tick is RELOAD + 1 cycles of the clock.
	EXPECT_EQ(systick_reload(16000000U, 10), 159999U);
	EXPECT_EQ(systick_reload(168000000U, 10), 1679999U);
	for (const board_description *board : all_boards) {
		const board_description &b = *board;
		const std::uint32_t reload = systick_reload(b.core_hz, 10);
		EXPECT_LT(reload, 1U << 24) << b.name;
		EXPECT_DOUBLE_EQ((reload + 1.0) / b.core_hz, 0.010) << b.name;
	}
}

// Filled past its capacity: the bytes that fit come out in order, the rest
// are refused, and the ring goes on across the wrap of its indices.
TEST(receive_ring, keeps_order_and_refuses_what_does_not_fit)
{
	for (const std::uint32_t start : {0U, 0xFFFFFFF0U}) {
		receive_ring ring{};
		ring.head = start;
		ring.tail = start;
		std::string refused;
		for (int i = 0; i < 100; i++)
			if (!ring_put(&ring, static_cast<std::uint8_t>(i)))
				refused += 'r';
		EXPECT_EQ(ring_count(&ring), ring_capacity);
		EXPECT_TRUE(ring_full(&ring));
		EXPECT_EQ(refused.size(), 100U - ring_capacity);
		for (int i = 0; i < 10; i++)
			EXPECT_EQ(ring_take(&ring), i);
		for (int i = 100; i < 110; i++)
			EXPECT_TRUE(ring_put(&ring, static_cast<std::uint8_t>(i)));
		EXPECT_FALSE(ring_put(&ring, 0));
		std::vector<int> rest;
		for (int byte; (byte = ring_take(&ring)) >= 0;)
			rest.push_back(byte);
		ASSERT_EQ(rest.size(), ring_capacity);
		for (size_t i = 0; i < rest.size(); i++)
			EXPECT_EQ(rest[i], i < 54 ? static_cast<int>(i) + 10 : static_cast<int>(i) + 46) << i;
		EXPECT_EQ(ring_count(&ring), 0U);
		ring_note_overrun(&ring);
		ring_note_overrun(&ring);
		EXPECT_EQ(ring.overruns, 2U);
	}
}

} // namespace
