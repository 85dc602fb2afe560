#include <cstdio>

#include "ledsim.h"

const std::array<char, 4> spinner_chars = {'|', '/', '-', '\\'};
unsigned char spinner_pos = 0;

void spinner_step()
{
	printf("\r%c", spinner_chars[spinner_pos]);
	spinner_pos = static_cast<unsigned char>(spinner_pos + 1);
	fflush(stdout);
	spinner_pos = static_cast<unsigned char>(spinner_pos % spinner_chars.size());
}
