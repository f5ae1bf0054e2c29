/*
 * Polls idempotent GET and HEAD calls until a named response field holds a terminal value.
 * run_poll reruns the attempt loop on each round. A failed call is returned as it is, and a
 * response that cannot be judged fails open. When the next sleep would pass the deadline, it
 * returns TROV-E016 instead. poll_verdict judges the payload itself, or, when the payload is
 * shaped like an HTTP response, the JSON object inside its strictly decoded base64 body.
 */
#include "trovrun_core/engine/detail/poll.h"

#include <algorithm>
#include <array>

#include "trov_core_api/log.h"
#include "trovrun_core/engine/detail/attempts.h"
#include "trovrun_core/engine/clock.h"

namespace trovrun_core::engine {

using namespace trov_core_api;

bool poll_applies(const Request& request) {
  const std::string_view op = request.op;
  return request.idempotent && (op.starts_with("GET ") || op.starts_with("HEAD "));
}

std::optional<std::string> decode_base64(std::string_view text) {
  static constexpr auto kValues = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  // Only padded input is accepted, so every valid text is a whole number of 4-character groups.
  // Empty text decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // At most two '=' count as padding. A third one falls among the symbols and is rejected as an
  // invalid character.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const size_t symbols = text.size() - pad;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    const int8_t v = kValues[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;  // includes a '=' before the padding
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // For example, "QQ==" leaves two symbols worth 16 each. After the second one, acc is 1040 and
    // bits is 12, so the byte (1040>>4)&0xFF = 65 is written and 4 bits are left over.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Canonical form: the bits left over after the last whole byte must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  // Continuing the example, 1040 & 15 is 0, so "QQ==" decodes to "A". "QR==" gives acc 1041, whose
  // leftover bits equal 1, so it is rejected.
  return out;
}

PollVerdict poll_verdict(const PollPolicy& poll, const Json& payload) {
  if (!payload.is_object() || payload.empty()) return PollVerdict::NotJudgeable;
  const Json* document = &payload;
  Json body;
  // A payload counts as HTTP-shaped if it has a body_b64 key, or both status and headers. It must
  // then carry a string body_b64, or it cannot be judged.
  if (payload.contains("body_b64") || (payload.contains("status") && payload.contains("headers"))) {
    auto b64 = payload.find("body_b64");
    if (b64 == payload.end() || !b64->is_string()) return PollVerdict::NotJudgeable;
    auto bytes = decode_base64(b64->get_ref<const std::string&>());
    if (!bytes) return PollVerdict::NotJudgeable;
    // The JSON reader is lenient in two ways that a body must not profit from: it
    // takes a NUL byte for the end of the text (ignoring whatever follows) and it
    // skips a leading byte order mark. Neither belongs to a JSON text.
    if (bytes->find('\0') != std::string::npos || bytes->starts_with("\xEF\xBB\xBF")) {
      return PollVerdict::NotJudgeable;
    }
    body = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) return PollVerdict::NotJudgeable;  // parse errors come back discarded
    document = &body;
  }
  auto field = document->find(poll.until.field);
  // A missing field means the response cannot be judged. A field that is present but not a string
  // counts as not terminal, so polling goes on.
  if (field == document->end()) return PollVerdict::NotJudgeable;
  if (!field->is_string()) return PollVerdict::NotTerminal;
  const auto& value = field->get_ref<const std::string&>();
  return std::find(poll.until.terminal.begin(), poll.until.terminal.end(), value) != poll.until.terminal.end()
             ? PollVerdict::Terminal
             : PollVerdict::NotTerminal;
}

Task<CallResult> run_poll(Call& call, const PollPolicy& poll) {
  const uint64_t start = call.ctx.now_ms();
  AttemptLoop attempts;
  while (true) {
    attempts.restart(call);
    CallResult result = co_await run_attempts(call, attempts);
    // A failed call ends the poll at once with its error.
    if (!result.ok()) co_return result;
    switch (poll_verdict(poll, result.value().json())) {
      case PollVerdict::Terminal:
        co_return result;
      case PollVerdict::NotJudgeable:
        if (log::enabled(log::Level::Debug, log::kEngine)) {
          log::write(log::Level::Debug, log::kEngine,
                     "poll fail-open: response not judgeable; returned as-is",
                     {{"target", call.request.target}, {"field", poll.until.field}});
        }
        co_return result;
      case PollVerdict::NotTerminal:
        break;
    }
    const uint64_t now = call.ctx.now_ms();
    // The deadline is checked against the elapsed time plus the coming interval, so polling stops
    // before a sleep that would overrun it. For example, with a deadline of 10000, an interval of
    // 2000 and 8500 ms elapsed, due is 10500, so the call fails without sleeping. A clock reading
    // that falls before start counts as zero elapsed.
    const uint64_t due = saturating_add(now > start ? now - start : 0, poll.interval);
    if (due > poll.deadline) {
      std::string message = call.request.op + " poll deadline exceeded: '" + poll.until.field +
                            "' not terminal after " + std::to_string(poll.deadline) + "ms";
      co_return unexpected(OutcomeError{ErrorCode::E016, ErrorClass::Other, std::nullopt,
                                        with_trace_ref(std::move(message), call.trace), std::nullopt});
    }
    co_await sleep(call.driver, poll.interval);
  }
}

}  // namespace trovrun_core::engine
