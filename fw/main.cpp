// ledlink firmware: the board's side of the protocol on a real STM32F4. The
// USART's receive interrupt puts each command byte into a small ring; every
// 10 ms SysTick tick the main loop takes at most one byte, answers it at
// once, then ticks the blink counter and sends the event, exactly as ledsim's
// cycle does, with the same two decision functions. The core sleeps between
// ticks. A board does not end: 'b' is answered, blinking stops with the LED
// off, and the board goes on serving.
#include <cstdint>

#include "board.h" // the decisions, shared with ledsim
#include "boards.h"
#include "protocol.h"
#include "registers.h"

#if defined(LEDLINK_BOARD_NUCLEO_F401RE)
inline constexpr const board_description &board = nucleo_f401re;
#elif defined(LEDLINK_BOARD_NETDUINOPLUS2)
inline constexpr const board_description &board = netduinoplus2;
#else
#error "no board chosen"
#endif

namespace {

rcc_registers &rcc()
{
	return *reinterpret_cast<rcc_registers *>(rcc_base);
}
gpio_registers &gpioa()
{
	return *reinterpret_cast<gpio_registers *>(gpioa_base);
}
usart_registers &usart()
{
	return *reinterpret_cast<usart_registers *>(board.usart_base);
}
systick_registers &systick()
{
	return *reinterpret_cast<systick_registers *>(systick_base);
}

// Filled by the receive interrupt, emptied by the main loop: one writer
// each for head and tail, so no lock is needed.
struct receive_ring {
	volatile std::uint8_t bytes[64];
	volatile std::uint32_t head;
	volatile std::uint32_t tail;
};
receive_ring ring;
volatile std::uint32_t ticks;

void gpio_set_mode(unsigned pin, std::uint32_t mode)
{
	gpioa().MODER = (gpioa().MODER & ~(3U << (pin * 2))) | (mode << (pin * 2));
}

void gpio_set_alternate(unsigned pin, unsigned function)
{
	reg &afr = gpioa().AFR[pin / 8];
	afr = (afr & ~(15U << ((pin % 8) * 4))) | (function << ((pin % 8) * 4));
	gpio_set_mode(pin, GPIO_MODE_ALTERNATE);
}

// GPIO reads are not to be trusted in the emulator, so the pin is only ever
// written, through BSRR: the low half sets, the high half resets.
void led_write(bool on)
{
	gpioa().BSRR = on ? 1U << board.led_pin : 1U << (board.led_pin + 16);
}

void uart_init()
{
	if (board.usart_bus == bus::apb1)
		rcc().APB1ENR = rcc().APB1ENR | board.usart_clock;
	else
		rcc().APB2ENR = rcc().APB2ENR | board.usart_clock;
	gpio_set_alternate(board.tx_pin, board.alternate);
	gpio_set_alternate(board.rx_pin, board.alternate);
	usart().BRR = usart_brr(board.usart_hz, board.baud);
	usart().CR1 = USART_CR1_UE | USART_CR1_TE | USART_CR1_RE | USART_CR1_RXNEIE;
	reg *iser = reinterpret_cast<reg *>(nvic_iser_base);
	iser[board.usart_irq / 32] = 1U << (board.usart_irq % 32);
}

// Transmission polls TXE: one byte at a time, and a byte takes 87 us at
// 115200 baud, far less than a tick.
void uart_write_byte(char c)
{
	while ((usart().SR & USART_SR_TXE) == 0) {
	}
	usart().DR = static_cast<std::uint8_t>(c);
}

int ring_take()
{
	if (ring.tail == ring.head)
		return -1;
	const int byte = ring.bytes[ring.tail];
	ring.tail = (ring.tail + 1) % sizeof ring.bytes;
	return byte;
}

void systick_init()
{
	systick().LOAD = systick_reload(board.core_hz, cycle_ms);
	systick().VAL = 0;
	systick().CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
}

// Sleeps until a tick has come that the loop has not handled yet. Interrupts
// are masked around the test so that a tick between the test and wfi cannot
// be slept through; wfi wakes on a pending interrupt all the same.
void wait_for_tick(std::uint32_t *handled)
{
	for (;;) {
		asm volatile("cpsid i" ::: "memory");
		if (ticks != *handled)
			break;
		asm volatile("wfi");
		asm volatile("cpsie i" ::: "memory");
	}
	asm volatile("cpsie i" ::: "memory");
	*handled += 1;
}

} // namespace

extern "C" void systick_handler()
{
	ticks = ticks + 1;
}

extern "C" void usart_handler()
{
	const std::uint32_t status = usart().SR;
	if ((status & (USART_SR_RXNE | USART_SR_ORE)) == 0)
		return;
	// Reading DR clears RXNE, and ORE after the SR read.
	const auto byte = static_cast<std::uint8_t>(usart().DR);
	const std::uint32_t next = (ring.head + 1) % sizeof ring.bytes;
	if (next != ring.tail) {
		ring.bytes[ring.head] = byte;
		ring.head = next;
	}
}

int main()
{
	rcc().AHB1ENR = rcc().AHB1ENR | RCC_AHB1ENR_GPIOAEN;
	gpio_set_mode(board.led_pin, GPIO_MODE_OUTPUT);
	led_write(false);
	uart_init();
	systick_init();

	sim_data sim = sim_data_initial;
	int elapsed = 0;
	std::uint32_t handled = 0;
	for (;;) {
		wait_for_tick(&handled);

		// Command: at most one byte, answered at once.
		const int byte = ring_take();
		if (byte >= 0) {
			sim_command(&sim, static_cast<unsigned char>(byte));
			uart_write_byte(sim.reply);
			if (byte == cmd_stop_on)
				led_write(true);
			else if (byte == cmd_stop_off)
				led_write(false);
			else if (byte == cmd_bye) {
				sim.quit = false;
				sim.blinking = false;
				led_write(false);
			}
		}

		// Tick: the blink counter, and the LED with its event.
		const char event = blink_tick(&sim, &elapsed);
		if (event != 0) {
			led_write(event == event_led_on);
			uart_write_byte(event);
		}
	}
}
