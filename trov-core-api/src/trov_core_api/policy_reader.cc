/*
 * Reads a parsed JSON document into the Policy records. It rejects unknown keys, wrong types and
 * out-of-range values with a PolicyReadError that names the path of the offending value. Walker
 * descends section by section: `section` checks that a value is an object and hands each present
 * key to a per-section switch by the key's index in its table. Enter pushes a path segment for
 * each nested read and pops it afterwards, so fail() records the path being read at that moment.
 * Every reader returns false at the first failure, which ends the walk. Two warning functions then
 * inspect an already-read Policy for breaker knobs that do nothing and for target keys that an LLM
 * host mapping overrides.
 */
#include "trov_core_api/policy_reader.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "trov_core_api/detail/resolve.h"
#include "trov_core_api/detail/serde_text.h"

namespace trov_core_api {

namespace {

// Section key lists, in table order: the order the unknown-field message lists
// them in, and the order required keys are checked in.
const std::vector<std::string_view> kPolicyKeys = {"defaults", "target", "flows", "journal",
                                                   "telemetry"};
const std::vector<std::string_view> kDefaultsKeys = {"outbound", "llm"};
// The section readers switch on the index into these tables, with the last key taken by `default`.
// Reordering a table therefore changes which field a key fills.
const std::vector<std::string_view> kTargetKeys = {"timeout", "retry",       "breaker",
                                                   "rate",    "cache",       "idempotency",
                                                   "poll",    "fallback",    "budget"};
const std::vector<std::string_view> kRetryKeys = {"attempts", "schedule", "on"};
const std::vector<std::string_view> kBreakerKeys = {"failures", "cooldown", "window",
                                                    "failure_rate", "min_calls"};
const std::vector<std::string_view> kCacheKeys = {"ttl", "scope", "mode", "key"};
const std::vector<std::string_view> kIdempotencyKeys = {"header"};
const std::vector<std::string_view> kPollKeys = {"interval", "deadline", "until"};
const std::vector<std::string_view> kPollUntilKeys = {"field", "terminal"};
const std::vector<std::string_view> kFlowsKeys = {"entrypoints", "on_nondeterminism", "on_busy",
                                                  "durability", "match"};
const std::vector<std::string_view> kMatchRuleKeys = {"argv"};
const std::vector<std::string_view> kTelemetryKeys = {"otlp_endpoint", "console"};

// Used by breaker() when the present keys make up neither a complete count mode nor a complete
// rate mode.
constexpr std::string_view kBreakerModeMessage =
    "breaker rate mode requires both `window` and `failure_rate` (count mode sets `failures` "
    "instead)";

// Pairs a spelling with its enum value. enumerated() compares the spelling byte for byte, so
// "Memory" is not "memory".
template <class E>
struct Variant {
  std::string_view name;
  E value;
};

// The order of each table is the order in which an unknown-variant message lists the accepted
// names.
constexpr std::array<Variant<CacheScope>, 2> kScopes = {{{"memory", CacheScope::Memory},
                                                         {"persistent", CacheScope::Persistent}}};
constexpr std::array<Variant<CacheMode>, 3> kModes = {
    {{"always", CacheMode::Always}, {"dev", CacheMode::Dev}, {"off", CacheMode::Off}}};
constexpr std::array<Variant<CacheKeySource>, 2> kKeySources = {
    {{"args", CacheKeySource::Args}, {"url", CacheKeySource::Url}}};
constexpr std::array<Variant<NondeterminismResponse>, 3> kNondeterminism = {
    {{"fail", NondeterminismResponse::Fail},
     {"warn", NondeterminismResponse::Warn},
     {"branch", NondeterminismResponse::Branch}}};
constexpr std::array<Variant<OnBusy>, 2> kOnBusy = {{{"skip", OnBusy::Skip},
                                                     {"wait", OnBusy::Wait}}};
constexpr std::array<Variant<FlowDurability>, 2> kFlowDurability = {{{"process", FlowDurability::Process},
                                                                     {"power", FlowDurability::Power}}};

// Which keys of a section were present (with any value, null included).
class Seen {
 public:
  // Keeps one bit per table index. The largest table, kTargetKeys, has nine keys, well within 32
  // bits.
  void mark(size_t i) { bits_ |= uint32_t{1} << i; }
  bool has(size_t i) const { return bits_ & (uint32_t{1} << i); }

 private:
  uint32_t bits_ = 0;
};

// Holds the path currently being read and the error of the failing call. Every false return in the
// walk comes from fail(), so `error` is set whenever policy() returns false.
class Walker {
 public:
  std::optional<PolicyReadError> error;

  // No Policy key is required, so {} reads as the default policy. "defaults" and "target" are not
  // wrapped in optional(), so a null there fails the object check. The `default` case is index 4,
  // telemetry.
  bool policy(const Json& v, Policy& out) {
    Seen seen;
    return section(v, "Policy", kPolicyKeys, seen, [&](size_t i, const Json& m) {
      switch (i) {
        case 0: return defaults(m, out.defaults);
        case 1: return target_map(m, out.target);
        case 2: return optional(m, out.flows, &Walker::flows);
        case 3: return optional(m, out.journal, &Walker::journal);
        default: return optional(m, out.telemetry, &Walker::telemetry);
      }
    });
  }

 private:
  // A segment is either an object key or an array index, chosen by is_index. `key` views the
  // document's own key string, which outlives the segment.
  struct Segment {
    std::string_view key;
    size_t index = 0;
    bool is_index = false;
  };
  std::vector<Segment> path_;

  // Keeps one segment on the path for the duration of a nested read.
  class Enter {
   public:
    Enter(Walker& w, Segment s) : w_(w) { w_.path_.push_back(s); }
    ~Enter() { w_.path_.pop_back(); }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Walker& w_;
  };

  // Example: the segments target, "api", retry, on and [1] give "target.api.retry.on[1]". A dot
  // goes before every key except the first, and no dot goes before a bracket. An empty path reads
  // ".".
  std::string path_text() const {
    if (path_.empty()) return ".";
    std::string out;
    for (size_t i = 0; i < path_.size(); ++i) {
      if (path_[i].is_index) {
        out += '[' + std::to_string(path_[i].index) + ']';
      } else {
        if (i) out += '.';
        out.append(path_[i].key);
      }
    }
    return out;
  }

  // Always returns false, so callers can write `return fail(...)`. The path is captured at call
  // time. A failure inside a key reports that key, and require() reports the section itself
  // because each key's Enter has already been popped by then.
  bool fail(std::string message) {
    error = PolicyReadError{path_text(), std::move(message)};
    return false;
  }

  // A closed section: `v` must be an object whose every key is one of `keys`;
  // `member` reads each present key (by its index in `keys`) with the key on the
  // path. Members are visited in the object's (byte-wise) key order.
  template <class F>
  bool section(const Json& v, std::string_view struct_name,
               const std::vector<std::string_view>& keys, Seen& seen, F&& member) {
    // The struct name appears in the type message, e.g. "struct RetryPolicy".
    if (!v.is_object()) return fail(invalid_type(v, "struct " + std::string(struct_name)));
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      Enter at(*this, {key});
      // The key is entered on the path before the lookup, so an unknown-field error points at the
      // offending key itself.
      size_t i = 0;
      while (i < keys.size() && keys[i] != key) ++i;
      if (i == keys.size()) return fail(unknown_field(key, keys));
      seen.mark(i);
      // The first failing member stops the loop. Later keys stay unread and `out` may be left
      // partly filled.
      if (!member(i, it.value())) return false;
    }
    return true;
  }

  // Fails with "missing field" (at the section's own path) for the first key of
  // `required` (indices in table order) that was absent.
  bool require(const Seen& seen, const std::vector<std::string_view>& keys,
               std::initializer_list<size_t> required) {
    // Keys are checked in the order given, so the error names the first absent key of that list.
    for (size_t i : required) {
      if (!seen.has(i)) return fail(missing_field(keys[i]));
    }
    return true;
  }

  // An optional key: null reads as "not set".
  template <class T, class R>
  bool optional(const Json& v, std::optional<T>& out, R reader) {
    // A null key reads the same as an absent one: the layer is left unset.
    if (v.is_null()) {
      out.reset();
      return true;
    }
    // The value is built apart from `out`, so `out` is assigned only after a successful read.
    T value{};
    if (!(this->*reader)(v, value)) return false;
    out = std::move(value);
    return true;
  }

  // --- scalar kinds --------------------------------------------------------

  bool string(const Json& v, std::string& out) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    out = v.get<std::string>();
    return true;
  }

  bool boolean(const Json& v, bool& out) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return true;
  }

  template <class U>
  bool nonzero(const Json& v, U& out, std::string_view expectation) {
    // Only JSON integers are accepted, so 3.0 is a type error. Examples for u32: 0 and 4294967296
    // fail as invalid values, and 7 reads as 7.
    if (v.is_number_integer()) {  // signed or unsigned
      // A signed integer is checked for sign before the unsigned read, so -1 fails here instead of
      // being reinterpreted as a large unsigned value.
      if (!v.is_number_unsigned() && v.get<int64_t>() < 0) {
        return fail(invalid_value(v, expectation));
      }
      const uint64_t x = v.get<uint64_t>();
      if (x == 0 || x > std::numeric_limits<U>::max()) return fail(invalid_value(v, expectation));
      out = static_cast<U>(x);
      return true;
    }
    return fail(invalid_type(v, expectation));
  }
  bool nonzero_u32(const Json& v, uint32_t& out) { return nonzero(v, out, "a nonzero u32"); }
  bool nonzero_u64(const Json& v, uint64_t& out) { return nonzero(v, out, "a nonzero u64"); }

  bool string_list(const Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    // The given array replaces whatever `out` held, and each element is read with its index on the
    // path.
    out.clear();
    for (size_t i = 0; i < v.size(); ++i) {
      Enter at(*this, {{}, i, true});
      std::string s;
      if (!string(v[i], s)) return false;
      out.push_back(std::move(s));
    }
    return true;
  }

  // A value of a string grammar; the grammar's parse error is the field's message.
  template <class T, class Parse>
  bool literal(const Json& v, T& out, Parse parse) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    // The grammar's own parse message becomes the field's message, at the path of the current
    // field.
    auto parsed = parse(v.get_ref<const std::string&>());
    if (!parsed) return fail(parsed.error().display());
    out = std::move(parsed.value());
    return true;
  }
  bool duration(const Json& v, DurationMs& out) { return literal(v, out, parse_duration); }
  bool rate(const Json& v, Rate& out) { return literal(v, out, parse_rate); }
  bool schedule(const Json& v, Schedule& out) { return literal(v, out, parse_schedule); }
  bool journal(const Json& v, JournalLocation& out) {
    return literal(v, out, parse_journal_location);
  }

  bool conditions(const Json& v, std::vector<Condition>& out) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    // Clearing means a given `on` list replaces the default conditions instead of adding to them.
    // An empty array leaves no conditions, so is_retryable returns false for every failure.
    out.clear();
    for (size_t i = 0; i < v.size(); ++i) {
      Enter at(*this, {{}, i, true});
      Condition c;
      if (!literal(v[i], c, parse_condition)) return false;
      out.push_back(c);
    }
    return true;
  }

  // An enumerated value: its name as a string, or an object with that name as its
  // only key and null as the value.
  template <class E, size_t N>
  bool enumerated(const Json& v, E& out, const std::array<Variant<E>, N>& variants) {
    // Example: "dev" and {"dev": null} both read CacheMode::Dev. {"dev": 1} fails as a
    // unit-variant type error. {"a": null, "b": null} fails on size. The name is matched before
    // its value is checked, so {"nope": 1} reports an unknown variant. The path stays at the
    // enum's field; no segment is pushed for the inner key.
    const std::string* name = nullptr;
    if (v.is_string()) {
      name = &v.get_ref<const std::string&>();
    } else if (v.is_object()) {
      if (v.size() != 1) return fail(invalid_value(v, "map with a single key"));
      name = &v.begin().key();
    } else {
      return fail(invalid_type(v, "string or map"));
    }
    for (const auto& variant : variants) {
      if (variant.name != *name) continue;
      if (v.is_object() && !v.begin().value().is_null()) {
        return fail(invalid_type(v.begin().value(), "unit variant"));
      }
      out = variant.value;
      return true;
    }
    std::vector<std::string_view> names;
    for (const auto& variant : variants) names.push_back(variant.name);
    return fail(unknown_variant(*name, names));
  }

  // --- sections --------------------------------------------------------------

  bool defaults(const Json& v, Defaults& out) {
    Seen seen;
    return section(v, "Defaults", kDefaultsKeys, seen, [&](size_t i, const Json& m) {
      // Index 0 is outbound and index 1 is llm. A null leaves that layer unset.
      return optional(m, i == 0 ? out.outbound : out.llm, &Walker::target_policy);
    });
  }

  // The shape of a target key is not checked here; any string key is kept. The entries are visited
  // and stored in byte-wise key order.
  bool target_map(const Json& v, std::map<std::string, TargetPolicy>& out) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    for (auto it = v.begin(); it != v.end(); ++it) {
      Enter at(*this, {it.key()});
      TargetPolicy policy;
      if (!target_policy(it.value(), policy)) return false;
      out.emplace(it.key(), std::move(policy));
    }
    return true;
  }

  bool target_policy(const Json& v, TargetPolicy& out) {
    Seen seen;
    return section(v, "TargetPolicy", kTargetKeys, seen, [&](size_t i, const Json& m) {
      switch (i) {
        case 0: return optional(m, out.timeout, &Walker::duration);
        case 1: return optional(m, out.retry, &Walker::retry);
        case 2: return optional(m, out.breaker, &Walker::breaker);
        case 3: return optional(m, out.rate, &Walker::rate);
        case 4: return optional(m, out.cache, &Walker::cache);
        case 5: return optional(m, out.idempotency, &Walker::idempotency);
        case 6: return optional(m, out.poll, &Walker::poll);
        case 7: return optional(m, out.fallback, &Walker::string_list);
        default: return optional(m, out.budget, &Walker::string);
      }
    });
  }

  // Absent keys keep the default retry policy's values, so {} is the default.
  bool retry(const Json& v, RetryPolicy& out) {
    // Starting from the default policy lets each key override on its own. For example,
    // {"attempts": 5} keeps the default schedule and `on` list.
    out = RetryPolicy::default_policy();
    Seen seen;
    return section(v, "RetryPolicy", kRetryKeys, seen, [&](size_t i, const Json& m) {
      switch (i) {
        case 0: return nonzero_u32(m, out.attempts);
        case 1: return schedule(m, out.schedule);
        default: return conditions(m, out.on);
      }
    });
  }

  bool failure_rate(const Json& v, double& out) {
    // Any JSON number is accepted, integers included, so 1 reads as 1.0. The negated comparison
    // also rejects a NaN.
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    const double x = v.get<double>();
    if (!(x > 0.0 && x <= 1.0)) {
      return fail("breaker.failure_rate must be greater than 0 and at most 1 (got " +
                  format_plain_decimal(x) + ")");
    }
    out = x;
    return true;
  }

  bool breaker(const Json& v, BreakerPolicy& out) {
    // Reset so that a missing cooldown is 15000 ms. Cooldown is not passed through optional(), so
    // a null cooldown is a type error, not "unset".
    out = BreakerPolicy{};
    Seen seen;
    const bool read = section(v, "BreakerPolicyDe", kBreakerKeys, seen, [&](size_t i, const Json& m) {
      switch (i) {
        case 0: return optional(m, out.failures, &Walker::nonzero_u64);
        case 1: return duration(m, out.cooldown);
        case 2: return optional(m, out.window, &Walker::duration);
        case 3: return optional(m, out.failure_rate, &Walker::failure_rate);
        default: return optional(m, out.min_calls, &Walker::nonzero_u32);
      }
    });
    if (!read) return false;
    // Count mode (failures) or a complete rate mode (window and failure_rate); a
    // lone min_calls selects rate mode without what rate mode needs.
    const bool count = out.failures.has_value();
    bool valid;
    // Traces: {failures, window} is valid as count mode and is warned about later. {window} alone
    // lacks failure_rate and fails. {min_calls} alone fails. {failures, min_calls} is valid. {} is
    // valid with neither mode selected.
    if (out.window || out.failure_rate) {
      valid = count || (out.window && out.failure_rate);
    } else {
      valid = !(out.min_calls && !count);
    }
    return valid || fail(std::string(kBreakerModeMessage));
  }

  bool cache(const Json& v, CachePolicy& out) {
    // Every key is optional. A null ttl is unset, but a null scope, mode or key fails because
    // enumerated() accepts only a string or an object.
    out = CachePolicy{};
    Seen seen;
    return section(v, "CachePolicy", kCacheKeys, seen, [&](size_t i, const Json& m) {
      switch (i) {
        case 0: return optional(m, out.ttl, &Walker::duration);
        case 1: return enumerated(m, out.scope, kScopes);
        case 2: return enumerated(m, out.mode, kModes);
        default: return enumerated(m, out.key, kKeySources);
      }
    });
  }

  bool idempotency(const Json& v, IdempotencyPolicy& out) {
    Seen seen;
    // The && runs require() only after a clean read, and a missing header is reported at the
    // idempotency section's own path. An empty header string is accepted.
    return section(v, "IdempotencyPolicy", kIdempotencyKeys, seen,
                   [&](size_t, const Json& m) { return string(m, out.header); }) &&
           require(seen, kIdempotencyKeys, {0});
  }

  bool poll(const Json& v, PollPolicy& out) {
    Seen seen;
    const bool read = section(v, "PollPolicyRaw", kPollKeys, seen, [&](size_t i, const Json& m) {
      switch (i) {
        case 0: return duration(m, out.interval);
        case 1: return duration(m, out.deadline);
        default: return poll_until(m, out.until);
      }
    });
    // All three keys are required. The zero check comes after the required check, so a missing
    // interval reports a missing field and not a zero value. A zero deadline is accepted.
    if (!read || !require(seen, kPollKeys, {0, 1, 2})) return false;
    if (out.interval == 0) {
      // Reuses the grammar's error format for a duration that parsed but is zero, reported at the
      // poll section's path.
      return fail(ParseError{"0", "poll.interval", "must be a nonzero duration"}.display());
    }
    return true;
  }

  bool poll_until(const Json& v, PollUntil& out) {
    Seen seen;
    const bool read =
        section(v, "PollUntilRaw", kPollUntilKeys, seen, [&](size_t i, const Json& m) {
          return i == 0 ? string(m, out.field) : string_list(m, out.terminal);
        });
    if (!read || !require(seen, kPollUntilKeys, {0, 1})) return false;
    // Only the emptiness of `field` and of the `terminal` list is checked. An empty string inside
    // `terminal` is still accepted.
    if (out.field.empty()) {
      return fail(ParseError{"(empty)", "poll until.field", std::nullopt}.display());
    }
    if (out.terminal.empty()) {
      return fail(ParseError{"(empty array)", "poll until.terminal", std::nullopt}.display());
    }
    return true;
  }

  // No key is required, and an empty entrypoints list is accepted. A null entrypoints, or a null
  // enum value, fails as a type error; only `match` may be null.
  bool flows(const Json& v, FlowsPolicy& out) {
    Seen seen;
    return section(v, "FlowsPolicy", kFlowsKeys, seen, [&](size_t i, const Json& m) {
      switch (i) {
        case 0: return string_list(m, out.entrypoints);
        case 1: return enumerated(m, out.on_nondeterminism, kNondeterminism);
        case 2: return enumerated(m, out.on_busy, kOnBusy);
        case 3: return enumerated(m, out.durability, kFlowDurability);
        default: return optional(m, out.match, &Walker::match_map);
      }
    });
  }

  // Each rule must be an object with an `argv` key, which may be an empty list. Rules are stored
  // in byte-wise key order.
  bool match_map(const Json& v, std::map<std::string, FlowMatchRule>& out) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    for (auto it = v.begin(); it != v.end(); ++it) {
      Enter at(*this, {it.key()});
      FlowMatchRule rule;
      Seen seen;
      const bool read = section(it.value(), "FlowMatchRule", kMatchRuleKeys, seen,
                                [&](size_t, const Json& m) { return string_list(m, rule.argv); });
      if (!read || !require(seen, kMatchRuleKeys, {0})) return false;
      out.emplace(it.key(), std::move(rule));
    }
    return true;
  }

  // A null otlp_endpoint is unset, but a null console fails because boolean() accepts only true or
  // false.
  bool telemetry(const Json& v, TelemetryPolicy& out) {
    Seen seen;
    return section(v, "TelemetryPolicy", kTelemetryKeys, seen, [&](size_t i, const Json& m) {
      return i == 0 ? optional(m, out.otlp_endpoint, &Walker::string) : boolean(m, out.console);
    });
  }
};

}  // namespace

// Example format: "policy invalid at target.api.retry: <message>".
std::string PolicyReadError::display() const {
  return "policy invalid at " + path + ": " + message;
}

Result<Policy, PolicyReadError> read_policy(const Json& doc) {
  Walker walker;
  Policy policy;
  // `error` is always set on a false return, since every false return in the walk originates in
  // fail().
  if (!walker.policy(doc, policy)) return unexpected(std::move(*walker.error));
  return policy;
}

std::vector<std::string> inert_breaker_knob_warnings(const Policy& policy) {
  std::vector<std::string> warnings;
  // breaker() accepts count mode with rate knobs present, because `failures` alone makes the
  // section valid. This check reports that combination.
  auto check = [&](const std::string& path, const TargetPolicy& section) {
    const auto& b = section.breaker;
    if (b && b->failures && (b->window || b->failure_rate || b->min_calls)) {
      warnings.push_back("policy " + path +
                         ".breaker sets `failures` (count mode) alongside rate-mode knobs "
                         "(window/failure_rate/min_calls), which are inert in count mode. "
                         "Remove `failures` to select rate mode.");
    }
  };
  if (policy.defaults.outbound) check("defaults.outbound", *policy.defaults.outbound);
  if (policy.defaults.llm) check("defaults.llm", *policy.defaults.llm);
  // The key is quoted in the reported path, e.g. target."api.example.com".breaker, because a key
  // may itself contain dots.
  for (const auto& [key, section] : policy.target) check("target.\"" + key + "\"", section);
  return warnings;
}

std::vector<std::string> shadowed_llm_host_warnings(const Policy& policy) {
  std::vector<std::string> warnings;
  for (const auto& [key, section] : policy.target) {
    // Keys with a reserved prefix are skipped.
    if (has_reserved_prefix(key)) continue;
    std::string host = key;
    if (!is_bare_host_key(key)) {
      auto pattern = parse_outbound_key(key);
      // Keys that do not parse and patterns with a wildcard host are skipped, since no single host
      // can be named for them.
      if (!pattern || pattern->host.find('*') != std::string::npos) continue;
      host = pattern->host;
    }
    // If the host maps to an LLM target, the entry is reported as never applying, and the warning
    // names the key to use instead.
    if (auto llm = llm_target_of_host(host)) {
      warnings.push_back("policy target.\"" + key + "\" never applies: requests to " + host +
                         " always resolve to the target \"" + *llm + "\". Key the entry \"" + *llm +
                         "\" (or use defaults.llm) instead.");
    }
  }
  return warnings;
}

}  // namespace trov_core_api
