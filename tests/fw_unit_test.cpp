// The firmware's records and clock arithmetic, on the host, against the
// reference manuals' formulas and their worked values, and against what the
// boards' and the parts' manuals say.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "board_facts.h"
#include "boards.h"
#include "probes.h"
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
}

TEST(firmware_clocks, systick_reload_gives_ten_milliseconds)
{
	// ARMv7-M B3.3: a tick is RELOAD + 1 cycles of the clock.
	EXPECT_EQ(systick_reload(16000000U, 10), 159999U);
	EXPECT_EQ(systick_reload(168000000U, 10), 1679999U);
}

const char *family_text(family_name f)
{
	return f == family_name::stm32f1 ? "stm32f1" : f == family_name::avr ? "avr" : "stm32f4";
}

bool same_pin(pin a, pin b)
{
	return a.port == b.port && a.number == b.number;
}

// The records are the list's, in its order and of its families.
TEST(board_records, are_those_of_the_list)
{
	const std::vector<std::string> records = words_of(LEDLINK_BOARD_RECORDS);
	const std::vector<std::string> families = words_of(LEDLINK_BOARD_FAMILIES);
	ASSERT_EQ(std::size(all_boards), records.size());
	for (size_t i = 0; i < records.size(); i++) {
		EXPECT_EQ(all_boards[i].record, records[i]);
		EXPECT_EQ(family_text(all_boards[i].description->family), families[i]) << records[i];
	}
}

// A Cortex-M board's line of the list gives the linker its part's flash and
// RAM, as its manuals say; an ATmega board's gives none, its part's script
// holding them.
TEST(board_records, lines_give_the_parts_memory)
{
	const std::vector<std::string> records = words_of(LEDLINK_BOARD_RECORDS),
	                               families = words_of(LEDLINK_BOARD_FAMILIES),
	                               flash = words_of(LEDLINK_BOARD_FLASH),
	                               ram = words_of(LEDLINK_BOARD_RAM);
	ASSERT_EQ(flash.size(), records.size());
	ASSERT_EQ(ram.size(), records.size());
	for (size_t i = 0; i < records.size(); i++) {
		SCOPED_TRACE(records[i]);
		const memory_fact *memory = memory_of(records[i]);
		if (families[i] == "avr") {
			EXPECT_EQ(memory, nullptr);
			EXPECT_EQ(flash[i] + " " + ram[i], "- -");
			continue;
		}
		ASSERT_NE(memory, nullptr) << "no manual's memory sizes for this board (tests/board_facts.h)";
		EXPECT_EQ(flash[i], std::to_string(memory->flash_kib) + "K");
		EXPECT_EQ(ram[i], std::to_string(memory->ram_kib) + "K");
	}
}

// An image built for an emulator's clocks says so in its name, and a real
// board's does not: ledlink-qemu-MACHINE, from the record qemu_MACHINE.
TEST(board_records, emulated_images_carry_qemu_in_their_names)
{
	const std::vector<std::string> images = words_of(LEDLINK_EMULATED_IMAGES),
	                               machines = words_of(LEDLINK_EMULATED_MACHINES);
	ASSERT_EQ(images.size(), machines.size());
	ASSERT_FALSE(images.empty());
	for (size_t i = 0; i < images.size(); i++)
		EXPECT_EQ(images[i], "ledlink-qemu-" + machines[i]);
	for (const std::string &image : words_of(LEDLINK_REAL_IMAGES))
		EXPECT_EQ(image.find("qemu"), std::string::npos) << image;
}

// An ATmega record against its datasheet: its vectors, USART0's pins, the
// LED, the clock; the baud rate that UBRR gives with U2X within 2.5 % (the
// Arduinos' 117,647 baud, +2.1 %, which a UART's receiver takes within about
// 4.5 %), and the 10 ms of Timer1's top. An emulated one does not sleep.
void expect_atmega_facts(const board_description &b, const board_fact &fact)
{
	const atmega_fact *part = nullptr;
	for (const atmega_fact &a : atmega_facts)
		if (a.vectors == fact.interrupts)
			part = &a;
	ASSERT_NE(part, nullptr) << "no datasheet's facts for a part of " << fact.interrupts << " vectors";
	EXPECT_EQ(b.family, fact.family);
	EXPECT_EQ(b.interrupts, part->vectors);
	EXPECT_EQ(b.timer_irq, part->timer1_compa);
	EXPECT_EQ(b.usart_irq, part->usart0_rx);
	EXPECT_TRUE(same_pin(b.tx, part->txd0));
	EXPECT_TRUE(same_pin(b.rx, part->rxd0));
	EXPECT_TRUE(same_pin(b.led, fact.led));
	EXPECT_EQ(b.led_lit, fact.lit);
	EXPECT_EQ(b.core_hz, fact.core_hz);
	const std::uint16_t ubrr = ubrr_double_speed(b.core_hz, b.baud);
	const double baud = b.core_hz / (8.0 * (ubrr + 1));
	EXPECT_NEAR(baud, 115200.0 * 1.021, 115200.0 * 0.001);
	EXPECT_NEAR(baud, 115200.0, 115200.0 * 0.025);
	EXPECT_EQ(timer1_tick_counts(b.core_hz, 10), 625U);
	EXPECT_NEAR(timer1_tick_counts(b.core_hz, 10) * 256.0 / b.core_hz, 0.010, 0.010 * 0.001);
	EXPECT_EQ(b.sleeps, std::string(b.name).find("(emulated)") == std::string::npos);
}

// Every record against its manuals, and its clocks within 1 %: the baud rate
// its divider gives, and the 10 ms of its SysTick reload.
TEST(board_records, follow_the_manuals)
{
	for (const listed_board &listed : all_boards) {
		const board_description &b = *listed.description;
		SCOPED_TRACE(listed.record);
		const board_fact *fact = facts_of(listed.record);
		ASSERT_NE(fact, nullptr) << "no manual's facts for this board (tests/board_facts.h)";
		if (b.family == family_name::avr) {
			expect_atmega_facts(b, *fact);
			continue;
		}
		const usart_fact *usart = usart_of(*fact);
		ASSERT_NE(usart, nullptr);

		EXPECT_EQ(b.family, fact->family);
		EXPECT_EQ(b.usart_base, usart->base);
		EXPECT_EQ(b.usart_bus, usart->on);
		EXPECT_EQ(b.usart_clock, usart->enable_bit);
		EXPECT_EQ(b.usart_irq, usart->irq);
		EXPECT_TRUE(same_pin(b.tx, usart->tx));
		EXPECT_TRUE(same_pin(b.rx, usart->rx));
		EXPECT_EQ(b.alternate, usart->alternate);
		EXPECT_TRUE(same_pin(b.led, fact->led));
		EXPECT_EQ(b.led_lit, fact->lit);
		EXPECT_EQ(b.core_hz, fact->core_hz);
		EXPECT_EQ(b.usart_hz, fact->usart_hz);
		// The vector table is the part's, and holds the USART's entry: 16
		// system words, then the interrupts from position 0.
		EXPECT_EQ(b.interrupts, fact->interrupts);
		EXPECT_EQ(vector_entries(b), 16 + fact->interrupts);
		EXPECT_GT(vector_entries(b), 16 + usart->irq);

		const double baud = b.usart_hz / (usart_brr(b.usart_hz, b.baud) / 16.0) / 16.0;
		EXPECT_NEAR(baud, 115200.0, 115200.0 * 0.01);
		const std::uint32_t reload = systick_reload(b.core_hz, 10);
		EXPECT_LT(reload, 1U << 24);
		EXPECT_NEAR((reload + 1.0) / b.core_hz, 0.010, 0.010 * 0.01);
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
	}
}

// The receive interrupt's decision, given the status register read before
// the byte: a byte that came with a framing, noise or parity error is
// dropped and counted; an overrun is counted and its byte kept; the line's
// errors add up across bytes.
TEST(receive_path, drops_a_byte_received_with_an_error_and_counts_it)
{
	struct receive_case {
		const char *name;
		std::uint32_t status;
		bool kept;
		line_error_counts counts;
	};
	constexpr std::uint32_t rx = USART_SR_RXNE;
	const receive_case cases[] = {
	        {"clean", rx, true, {0, 0, 0, 0}},
	        {"framing error", rx | USART_SR_FE, false, {0, 1, 0, 0}},
	        {"noise", rx | USART_SR_NE, false, {0, 0, 1, 0}},
	        {"parity error", rx | USART_SR_PE, false, {0, 0, 0, 1}},
	        {"overrun", rx | USART_SR_ORE, true, {1, 0, 0, 0}},
	        {"overrun and framing error", rx | USART_SR_ORE | USART_SR_FE, false, {1, 1, 0, 0}},
	        {"every error",
	         rx | USART_SR_ORE | USART_SR_FE | USART_SR_NE | USART_SR_PE,
	         false,
	         {1, 1, 1, 1}},
	};
	for (const receive_case &c : cases) {
		SCOPED_TRACE(c.name);
		receive_ring ring{};
		line_error_counts errors{};
		EXPECT_EQ(receive_byte(&ring, &errors, c.status, '1'), c.kept);
		EXPECT_EQ(ring_take(&ring), c.kept ? '1' : -1);
		EXPECT_EQ(errors.overrun, c.counts.overrun);
		EXPECT_EQ(errors.framing, c.counts.framing);
		EXPECT_EQ(errors.noise, c.counts.noise);
		EXPECT_EQ(errors.parity, c.counts.parity);
	}
	receive_ring ring{};
	line_error_counts errors{};
	for (int i = 0; i < 3; i++) {
		receive_byte(&ring, &errors, USART_SR_RXNE | USART_SR_FE, 'h');
		receive_byte(&ring, &errors, USART_SR_RXNE, 'h');
	}
	EXPECT_EQ(errors.framing, 3U);
	EXPECT_EQ(ring_count(&ring), 3U);
}

} // namespace
