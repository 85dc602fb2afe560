// ledsim's own part beside the board's decisions: the spinner.
#include <gtest/gtest.h>

#include "ledsim.h"

namespace {

TEST(spinner, shows_the_four_characters_in_turn_and_flushes)
{
	spinner_pos = 0;
	testing::internal::CaptureStdout();
	for (int i = 0; i < 5; i++)
		spinner_step();
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r|\r/\r-\r\\\r|");
	EXPECT_EQ(spinner_pos, 1);
}

} // namespace
