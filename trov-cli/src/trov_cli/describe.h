// Events in words: what a reader of `trov tail` and `trov trace` sees for each
// line of the feed.
#pragma once

#include <string>

#include "trov_cli/feed.h"
#include "trov_cli/output.h"

namespace trov_cli {

// The event's own details in a few words, without its call, target and time:
// "attempt 2 failed: http 503", "waits 250ms (rate limit)", "ok after 2 attempts".
// An event name outside the feed's vocabulary shows its fields as JSON.
std::string describe(const FeedEvent& ev);

// The colour an event is shown in: failures red, successes green, waits yellow,
// breaker changes magenta.
Color color_of(const FeedEvent& ev);

// One line of `trov tail`: run time, call, event, target, details; fitted to
// `out.width()` by shortening the target, then the details.
std::string tail_line(const FeedEvent& ev, const Output& out);

}  // namespace trov_cli
