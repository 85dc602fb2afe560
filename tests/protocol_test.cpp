// The protocol's alphabet, on the protocol's room alone.
#include <gtest/gtest.h>

#include <string>

#include "protocol.h"

namespace {

TEST(command_bytes, are_exactly_the_alphabet)
{
	const std::string alphabet = "12345sehb";
	for (int c = 0; c < 256; c++)
		EXPECT_EQ(is_command_byte(c), alphabet.find(static_cast<char>(c)) != std::string::npos) << c;
}

} // namespace
