/*
 * Turns one parsed feed event into the text shown by tail and trace. describe picks a phrase by
 * event name and reads that event's own fields, color_of picks a colour by the same names, and
 * tail_line lays out time, call, event, target and details in columns sized to the Output's width.
 * The small helpers put "?" where an expected field is missing, so a partial event still yields a
 * line.
 */
#include "trov_cli/describe.h"

namespace trov_cli {

namespace {

// FeedEvent::number also gives nothing for a negative or non-integer value, so those show as "?".
std::string num(const FeedEvent& ev, std::string_view key) {
  auto n = ev.number(key);
  return n ? std::to_string(*n) : "?";
}

std::string wait(const FeedEvent& ev, std::string_view key) {
  auto n = ev.number(key);
  return n ? format_duration(*n) : "?";
}

// For example, 1 gives "1 attempt", while 0 and 2 give "0 attempts" and "2 attempts".
std::string plural(uint64_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// Fields of an unknown event, without the ones every line has.
std::string other_fields(const FeedEvent& ev) {
  // The copy is trimmed so the caller's event is untouched. An unknown event carrying only these
  // common keys describes as an empty string.
  Json rest = ev.fields;
  for (const char* k : {"v", "seq", "ms", "event", "call", "target"}) rest.erase(k);
  return rest.empty() ? std::string() : rest.dump();
}

constexpr size_t kTimeWidth = 10;   // "12345.678s"
constexpr size_t kCallWidth = 8;    // "t-000001"
constexpr size_t kEventWidth = 17;  // "breaker_half_open"
constexpr size_t kMinTarget = 12;

}  // namespace

std::string describe(const FeedEvent& ev) {
  const std::string& e = ev.event;
  if (e == "run_start") {
    std::string s = "run " + ev.text("run").value_or("?");
    if (auto label = ev.text("label")) s += " of " + *label;
    if (auto pid = ev.number("pid")) s += ", pid " + std::to_string(*pid);
    if (auto wall = ev.number("wall_ms")) s += ", started " + format_wall(static_cast<int64_t>(*wall));
    return s;
  }
  if (e == "call_start") return ev.text("op").value_or("");
  if (e == "cache_hit") return "served from the " + ev.text("scope").value_or("?") + " cache";
  if (e == "cache_miss") return "not in the " + ev.text("scope").value_or("?") + " cache";
  if (e == "throttle") return "waits " + wait(ev, "wait_ms") + " (rate limit)";
  if (e == "breaker_reject") return "rejected: breaker open";
  if (e == "breaker_half_open") return "breaker half-open: probe let through";
  if (e == "breaker_open") return "breaker opened, cooldown " + wait(ev, "cooldown_ms");
  if (e == "breaker_close") return "breaker closed";
  if (e == "attempt_start") return "attempt " + num(ev, "attempt");
  if (e == "attempt_error") {
    std::string s = "attempt " + num(ev, "attempt") + " failed: " + ev.text("class").value_or("?");
    if (auto status = ev.number("http_status")) s += " " + std::to_string(*status);
    if (auto message = ev.text("message"); message && !message->empty()) s += ": " + *message;
    return s;
  }
  if (e == "backoff") {
    auto n = ev.number("attempt");
    // The backoff line names the attempt that follows: an event with attempt 2 reads "waits ...
    // before attempt 3".
    return "waits " + wait(ev, "wait_ms") + " before attempt " + (n ? std::to_string(*n + 1) : "?");
  }
  if (e == "call_end") {
    std::string s = ev.text("result").value_or("?");
    if (auto code = ev.text("code")) s += " " + *code;
    if (auto n = ev.number("attempts")) s += " after " + plural(*n, "attempt");
    return s;
  }
  return other_fields(ev);
}

Color color_of(const FeedEvent& ev) {
  const std::string& e = ev.event;
  if (e == "call_end") {
    const auto result = ev.text("result");
    // A missing result compares unequal to both strings, so it shows red.
    return result == "ok" ? Color::Green : result == "abandoned" ? Color::Yellow : Color::Red;
  }
  if (e == "attempt_error" || e == "breaker_reject") return Color::Red;
  if (e == "throttle" || e == "backoff") return Color::Yellow;
  // breaker_reject is matched above, so it stays red; the other breaker_ events are magenta.
  if (e.starts_with("breaker_")) return Color::Magenta;
  if (e == "cache_hit") return Color::Cyan;
  if (e == "call_start" || e == "run_start") return Color::Bold;
  return Color::None;
}

std::string tail_line(const FeedEvent& ev, const Output& out) {
  std::string time = pad(format_offset(ev.ms), kTimeWidth, true);
  if (ev.event == "run_start") {
    // No call and no target: the run's own line gets the whole width.
    std::string head = "run " + ev.text("run").value_or("?");
    if (auto label = ev.text("label")) head += " of " + *label;
    std::string rest;
    if (auto wall = ev.number("wall_ms")) rest += " started " + format_wall(static_cast<int64_t>(*wall));
    if (auto pid = ev.number("pid")) rest += " by pid " + std::to_string(*pid);
    // Widths of 11 or less leave no room, and the text is fitted to zero width.
    size_t room = out.width() > kTimeWidth + 1 ? out.width() - kTimeWidth - 1 : 0;
    return out.paint(time, Color::Dim) + " " + out.paint(fit(head + rest, room), Color::Bold);
  }
  std::string call = pad(ev.call, kCallWidth);
  std::string name = pad(ev.event, kEventWidth);
  std::string details = describe(ev);

  // time, call, event and two spaces between columns, then target and details.
  const size_t fixed = display_width(time) + 1 + display_width(call) + 2 + display_width(name) + 1;
  const size_t room = out.width() > fixed ? out.width() - fixed : 0;
  std::string target = ev.target;
  size_t target_w = display_width(target);
  size_t details_w = display_width(details);
  size_t sep = (!target.empty() && !details.empty()) ? 2 : 0;
  if (target_w + sep + details_w > room) {
    // Shorten the target first, down to a readable stub, then the details.
    size_t keep_target = room > details_w + sep ? room - details_w - sep : 0;
    // The min keeps a target shorter than 12 cells at its own width.
    keep_target = std::max(keep_target, std::min(target_w, kMinTarget));
    target = fit(target, keep_target);
    target_w = display_width(target);
    details = fit(details, room > target_w + sep ? room - target_w - sep : 0);
  }

  std::string line = out.paint(time, Color::Dim) + " " + call + "  " + out.paint(name, color_of(ev)) + " ";
  line += target;
  if (!target.empty() && !details.empty()) line += "  ";
  line += details;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace trov_cli
