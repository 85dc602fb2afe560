#include "greeting.h"

#include "link.h"
#include "protocol.h"

bool greet_board(const greeting_link *link, const greeting_plan *plan)
{
	bool said = false;
	for (int sent = 1; sent <= plan->tries && (link->closed == nullptr || !link->closed(link->context));
	     sent++) {
		link->send(link->context, cmd_hello);
		char reply = 0;
		if (link->reply(link->context, plan->reply_ms, &reply) == 1 && reply == reply_hello) {
			if (sent > 1 || plan->drain_after_first)
				link->drain(link->context, plan->drain_ms);
			return true;
		}
		// Counted in the greetings' time, not the clock's: each waited reply_ms.
		if (link->waiting != nullptr &&
		    wait_word_due(static_cast<long>(sent) * plan->reply_ms, said)) {
			link->waiting(link->context);
			said = true;
		}
	}
	return false;
}
