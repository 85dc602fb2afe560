// The client's half of a telnet connection to a network serial server that
// speaks the COM-PORT-OPTION (RFC 854, 855, 856, 858, 2217), as ser2net's
// telnet accepter and labgrid's exporter serve a board's line.
//
// Every byte that comes from the server goes through telnet_receive(), a
// plain function over the connection's record: it yields the byte for the
// board's stream, or none (a telnet command, consumed whole however it is
// cut across reads), and the answer to send back, if any. Our side asks for
// BINARY and SGA both ways, DONT ECHO and WILL COM-PORT-OPTION, and refuses
// every other option; each option's position is said once, so that a server
// that repeats itself, or floods us, gets no endless answers. Once the server
// agrees to the COM-PORT-OPTION, the line's speed, 8 data bits, no parity and
// one stop bit follow; no SET-CONTROL is ever sent (DTR, RTS and the flow
// control are left as the server has them). Going out, telnet_escape()
// doubles 0xFF, so that every byte value crosses.
#ifndef LEDLINK_TELNET_H
#define LEDLINK_TELNET_H

#include <cstddef>

inline constexpr unsigned char telnet_se = 240;
inline constexpr unsigned char telnet_sb = 250;
inline constexpr unsigned char telnet_will = 251;
inline constexpr unsigned char telnet_wont = 252;
inline constexpr unsigned char telnet_do = 253;
inline constexpr unsigned char telnet_dont = 254;
inline constexpr unsigned char telnet_iac = 255;

inline constexpr unsigned char option_binary = 0;
inline constexpr unsigned char option_echo = 1;
inline constexpr unsigned char option_sga = 3;
inline constexpr unsigned char option_com_port = 44;

// COM-PORT-OPTION commands, client to server.
inline constexpr unsigned char com_port_set_baudrate = 1;
inline constexpr unsigned char com_port_set_datasize = 2;
inline constexpr unsigned char com_port_set_parity = 3;
inline constexpr unsigned char com_port_set_stopsize = 4;

enum class telnet_phase : unsigned char { data, command, option, sub, sub_command };

struct telnet_state {
	telnet_phase phase;
	unsigned char verb;          // WILL, WONT, DO or DONT, waiting for its option
	unsigned char ours[32];      // bit per option: enabled on our side
	unsigned char his[32];       // enabled on the server's side
	unsigned char said_ours[32]; // we have said where we stand on it
	unsigned char said_his[32];
	bool settings_sent; // the line's settings went out
	long speed;         // the line's speed, in baud
};

inline constexpr size_t telnet_answer_size = 48;

struct telnet_step {
	int data; // the byte for the board's stream, 0 to 255, or -1 for none
	size_t answer_size;
	unsigned char answer[telnet_answer_size];
};

// A new connection's record, and in out (at least telnet_answer_size bytes)
// what the client says first. Returns the number of bytes in out.
size_t telnet_start(telnet_state *state, long speed, unsigned char *out);

// One byte from the server.
telnet_step telnet_receive(telnet_state *state, unsigned char byte);

// A byte for the board as it goes on the wire: out gets 0xFF twice, or the
// byte. Returns the number of bytes, 1 or 2.
size_t telnet_escape(unsigned char byte, unsigned char out[2]);

#endif
