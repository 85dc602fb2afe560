#include "telnet.h"

namespace {

bool has(const unsigned char set[32], unsigned char option)
{
	return (set[option / 8] & (1U << (option % 8))) != 0;
}

void put(unsigned char set[32], unsigned char option, bool on)
{
	const auto bit = static_cast<unsigned char>(1U << (option % 8));
	set[option / 8] = static_cast<unsigned char>(on ? set[option / 8] | bit : set[option / 8] & ~bit);
}

bool wanted_ours(unsigned char option)
{
	return option == option_binary || option == option_sga || option == option_com_port;
}

bool wanted_his(unsigned char option)
{
	return option == option_binary || option == option_sga;
}

void add(telnet_step *step, unsigned char byte)
{
	if (step->answer_size < telnet_answer_size)
		step->answer[step->answer_size++] = byte;
}

void add_verb(telnet_step *step, unsigned char verb, unsigned char option)
{
	add(step, telnet_iac);
	add(step, verb);
	add(step, option);
}

// IAC SB COM-PORT-OPTION command value... IAC SE, 0xFF in the value doubled.
void add_com_port(telnet_step *step, unsigned char command, const unsigned char *value, int size)
{
	add(step, telnet_iac);
	add(step, telnet_sb);
	add(step, option_com_port);
	add(step, command);
	for (int i = 0; i < size; i++) {
		add(step, value[i]);
		if (value[i] == telnet_iac)
			add(step, telnet_iac);
	}
	add(step, telnet_iac);
	add(step, telnet_se);
}

void add_settings(telnet_state *state, telnet_step *step)
{
	const auto speed = static_cast<unsigned long>(state->speed);
	const unsigned char baud[4] = {
	        static_cast<unsigned char>(speed >> 24), static_cast<unsigned char>(speed >> 16),
	        static_cast<unsigned char>(speed >> 8), static_cast<unsigned char>(speed)};
	const unsigned char eight = 8, no_parity = 1, one_stop_bit = 1;
	add_com_port(step, com_port_set_baudrate, baud, 4);
	add_com_port(step, com_port_set_datasize, &eight, 1);
	add_com_port(step, com_port_set_parity, &no_parity, 1);
	add_com_port(step, com_port_set_stopsize, &one_stop_bit, 1);
	state->settings_sent = true;
}

// The server asks (DO, DONT) about our side, or tells (WILL, WONT) about
// its own. A position once said is not said again unless it changes.
void negotiate(telnet_state *state, unsigned char verb, unsigned char option, telnet_step *step)
{
	const bool about_ours = verb == telnet_do || verb == telnet_dont;
	const bool asked_on = verb == telnet_do || verb == telnet_will;
	unsigned char *enabled = about_ours ? state->ours : state->his;
	unsigned char *said = about_ours ? state->said_ours : state->said_his;
	const bool on = asked_on && (about_ours ? wanted_ours(option) : wanted_his(option));
	if (!has(said, option) || has(enabled, option) != on) {
		put(enabled, option, on);
		put(said, option, true);
		add_verb(step, about_ours ? (on ? telnet_will : telnet_wont) : (on ? telnet_do : telnet_dont),
		         option);
	}
	if (about_ours && on && option == option_com_port && !state->settings_sent)
		add_settings(state, step);
}

} // namespace

size_t telnet_start(telnet_state *state, long speed, unsigned char *out)
{
	*state = {};
	state->speed = speed;
	telnet_step step{};
	constexpr unsigned char opening[][2] = {{telnet_will, option_binary}, {telnet_do, option_binary},
	                                        {telnet_will, option_sga},    {telnet_do, option_sga},
	                                        {telnet_dont, option_echo},   {telnet_will, option_com_port}};
	for (const auto &said : opening) {
		const bool about_ours = said[0] == telnet_will || said[0] == telnet_wont;
		put(about_ours ? state->ours : state->his, said[1],
		    said[0] == telnet_will || said[0] == telnet_do);
		put(about_ours ? state->said_ours : state->said_his, said[1], true);
		add_verb(&step, said[0], said[1]);
	}
	for (size_t i = 0; i < step.answer_size; i++)
		out[i] = step.answer[i];
	return step.answer_size;
}

telnet_step telnet_receive(telnet_state *state, unsigned char byte)
{
	telnet_step step{};
	step.data = -1;
	switch (state->phase) {
	case telnet_phase::data:
		if (byte == telnet_iac)
			state->phase = telnet_phase::command;
		else
			step.data = byte;
		break;
	case telnet_phase::sub_command:
		// IAC IAC inside a subnegotiation is a data byte of it; any other
		// command ends the subnegotiation and is taken as it stands.
		if (byte == telnet_iac) {
			state->phase = telnet_phase::sub;
			break;
		}
		[[fallthrough]];
	case telnet_phase::command:
		state->phase = telnet_phase::data;
		if (byte == telnet_iac) {
			step.data = telnet_iac;
		} else if (byte >= telnet_will) {
			state->verb = byte;
			state->phase = telnet_phase::option;
		} else if (byte == telnet_sb) {
			state->phase = telnet_phase::sub;
		}
		// SE, NOP, DM, BRK, IP, AO, AYT, EC, EL, GA and the rest: consumed.
		break;
	case telnet_phase::option:
		state->phase = telnet_phase::data;
		negotiate(state, state->verb, byte, &step);
		break;
	case telnet_phase::sub:
		// The server's COM-PORT-OPTION answers and notifications: consumed.
		if (byte == telnet_iac)
			state->phase = telnet_phase::sub_command;
		break;
	}
	return step;
}

size_t telnet_escape(unsigned char byte, unsigned char out[2])
{
	out[0] = byte;
	if (byte != telnet_iac)
		return 1;
	out[1] = telnet_iac;
	return 2;
}
