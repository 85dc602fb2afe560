// Tests that need a tool this machine may lack: skipped with a notice where
// it is missing, failed instead where the environment variable says that it
// must be there (CI sets them, so that a missing install cannot pass).
#ifndef LEDLINK_REQUIRE_H
#define LEDLINK_REQUIRE_H

#include <cstdlib>

#include <gtest/gtest.h>

// why: "" when the test can run, else what is missing.
#define SKIP_OR_FAIL_WITHOUT(why_expression, what, required_by)                                              \
	do {                                                                                                 \
		const std::string why = (why_expression);                                                    \
		if (!why.empty()) {                                                                          \
			if (getenv(required_by) != nullptr)                                                  \
				FAIL() << why;                                                               \
			GTEST_SKIP() << what << " are skipped: " << why;                                     \
		}                                                                                            \
	} while (0)

#endif
