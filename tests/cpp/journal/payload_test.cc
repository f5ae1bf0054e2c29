/*
 * Tests the two payload envelopes built on the MessagePack codec. The step decoder returns an
 * optional and falls back to the whole decoded value when the envelope does not match. The cache
 * decoder returns a result whose error text explains each refusal. The step prefix is built byte
 * by byte so encoded envelopes can be compared exactly. The fuzz tests feed random and mutated
 * bytes to every decoder, requiring each to either refuse or give a value that re-encodes to
 * stable bytes and prints as JSON.
 */
#include "trov_journal/payload.h"

#include <gtest/gtest.h>

#include <random>

#include "trov_journal/detail/msgpack.h"

namespace trov_journal {
namespace {

using trov_core_api::Json;

// Each int is cut to its low byte, so the byte tables can be written as plain hex literals.
Bytes bytes_of(std::initializer_list<int> xs) {
  Bytes out;
  for (int x : xs) out.push_back(static_cast<uint8_t>(x));
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes str_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes msgpack_of(const Json& v) {
  auto r = msgpack::encode(v);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Bytes{};
}

// The step envelope's bytes before its value: 82 (map of 2), a6 "schema", ac (12 bytes)
// "trov.step/v1", a7 "payload". That is 1+7+13+8 = 29 bytes. Because "schema" comes first, this is
// not the sorted order `msgpack::encode` would produce.
const Bytes kStepPrefix = concat(
    concat(concat(concat(concat(bytes_of({0x82, 0xa6}), str_bytes("schema")), bytes_of({0xac})),
                  str_bytes("trov.step/v1")),
           bytes_of({0xa7})),
    str_bytes("payload"));

TEST(JournalStepPayloadTest, EncodesBehindTheFixedPrefix) {
  ASSERT_EQ(kStepPrefix.size(), 29u);
  auto t = encode_payload(true);
  ASSERT_TRUE(t.ok());
  // `true` is the single byte c3, so the whole payload is 30 bytes.
  EXPECT_EQ(*t, concat(kStepPrefix, {0xc3}));
  EXPECT_EQ(t->size(), 30u);

  Json value = Json::parse(R"({"status":200,"body":"ok","headers":{"b":1,"a":[1.5,null]}})");
  auto v = encode_payload(value);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, concat(kStepPrefix, msgpack_of(value)));
  // The value's map keys appear in its encoding in sorted order, yet it still decodes equal to the
  // original.
  EXPECT_EQ(decode_payload(*v), value);
  EXPECT_FALSE(encode_payload(Json::binary({1})).ok());
}

TEST(JournalStepPayloadTest, DecodesEnvelopesAndFallsBackToTheWholeValue) {
  const Json envelope_map_reversed = Json{{"payload", 7}, {"schema", "trov.step/v1"}};
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<Json> expected;
  };
  // A null payload must come back as a JSON null, not as nullopt, so that a stored null differs
  // from an unreadable payload. "keys in the other order" is what the sorting encoder writes,
  // since "payload" sorts before "schema".
  const Case cases[] = {
      {"null payload is a value", *encode_payload(nullptr), Json(nullptr)},
      {"keys in the other order", msgpack_of(envelope_map_reversed), Json(7)},
      {"other keys are skipped",
       msgpack_of(Json{{"a", 1}, {"payload", "p"}, {"schema", "trov.step/v1"}, {"z", {1, 2}}}),
       Json("p")},
      {"two-element array", msgpack_of(Json::array({"trov.step/v1", {1, 2}})), Json({1, 2})},
      // A damaged payload is never read as a value: bytes left over after the
      // envelope or after a bare value (a flipped header byte turns the envelope
      // into a small integer followed by the rest) are refused.
      {"trailing bytes after the envelope", concat(*encode_payload(3), bytes_of({0xc1, 0xc4})), std::nullopt},
      {"a flipped envelope header", concat(bytes_of({0x02}), Bytes(kStepPrefix.begin() + 1, kStepPrefix.end())),
       std::nullopt},
      {"trailing bytes after a bare value", concat(msgpack_of(42), bytes_of({0x01})), std::nullopt},
      {"another tag comes back whole",
       msgpack_of(Json{{"payload", 1}, {"schema", "trov.cache/v1"}}),
       Json{{"payload", 1}, {"schema", "trov.cache/v1"}}},
      {"another tag in array form", msgpack_of(Json::array({"x", 1})), Json::array({"x", 1})},
      {"missing payload", msgpack_of(Json{{"schema", "trov.step/v1"}}),
       Json{{"schema", "trov.step/v1"}}},
      {"schema that is not a string", msgpack_of(Json{{"payload", 2}, {"schema", 1}}),
       Json{{"payload", 2}, {"schema", 1}}},
      {"three-element array", msgpack_of(Json::array({"trov.step/v1", 1, 2})),
       Json::array({"trov.step/v1", 1, 2})},
      {"repeated schema key",
       concat(bytes_of({0x83}),
              concat(msgpack_of("schema"),
                     concat(msgpack_of("trov.step/v1"),
                            concat(msgpack_of("schema"),
                                   concat(msgpack_of("other"),
                                          concat(msgpack_of("payload"), msgpack_of(1))))))),
       Json{{"payload", 1}, {"schema", "other"}}},
      {"bare value", msgpack_of(42), Json(42)},
      {"bare map", msgpack_of(Json{{"k", "v"}}), Json{{"k", "v"}}},
      {"empty", Bytes{}, std::nullopt},
      {"reserved byte", bytes_of({0xc1}), std::nullopt},
      {"bin payload", concat(kStepPrefix, bytes_of({0xc4, 0x01, 0x00})), std::nullopt},
      {"bin in a skipped entry",
       concat(bytes_of({0x83, 0xa1, 'x', 0xc4, 0x00}), Bytes(kStepPrefix.begin() + 1,
                                                            kStepPrefix.end())),
       std::nullopt},
      {"truncated envelope", Bytes(kStepPrefix.begin(), kStepPrefix.end()), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_payload(c.bytes), c.expected) << c.name;
  }
}

TEST(JournalStepPayloadTest, TheEnvelopeCountsTowardsTheNestingLimit) {
  // Builds `levels` nested arrays, counting the innermost empty one.
  auto nested = [](size_t levels) {
    Json v = Json::array();
    for (size_t i = 1; i < levels; ++i) v = Json::array({std::move(v)});
    return v;
  };
  // The envelope map adds one level: 1023 arrays plus the map make 1024, which is still accepted.
  auto ok = encode_payload(nested(1023));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(decode_payload(*ok), nested(1023));
  auto too_deep = encode_payload(nested(1024));
  ASSERT_TRUE(too_deep.ok());
  // 1024 arrays plus the envelope make 1025 levels. The encoder writes them, but the step decoder
  // gives nothing back.
  EXPECT_EQ(decode_payload(*too_deep), std::nullopt);
}

TEST(JournalCachePayloadTest, HasThePublishedLayout) {
  Json value = Json{{"n", 1}};
  auto b = encode_cache_payload(value);
  ASSERT_TRUE(b.ok());
  const Bytes& bytes = *b;
  // The 30-byte prefix is followed by {"n":1}, which encodes as 81 a1 6e 01 (4 bytes).
  ASSERT_EQ(bytes.size(), 30u + 4u);
  EXPECT_EQ(bytes[0], 0x82);
  EXPECT_EQ(Bytes(bytes.begin() + 1, bytes.begin() + 8), concat({0xa6}, str_bytes("schema")));
  // ad is a fixstr of 13 bytes, one more than the step tag, so the cache prefix is 30 bytes
  // against the step prefix's 29.
  EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 22),
            concat({0xad}, str_bytes("trov.cache/v1")));
  EXPECT_EQ(Bytes(bytes.begin() + 22, bytes.begin() + 30), concat({0xa7}, str_bytes("payload")));
  EXPECT_EQ(Bytes(bytes.begin() + 30, bytes.end()), msgpack_of(value));
  auto back = decode_cache_payload(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, value);
}

TEST(JournalCachePayloadTest, ReadsOtherEnvelopeShapesAndExplainsRefusals) {
  // Extra keys are skipped, and the two-element array form is read as [tag, value].
  auto reversed = decode_cache_payload(
      msgpack_of(Json{{"extra", {1}}, {"payload", "v"}, {"schema", "trov.cache/v1"}}));
  ASSERT_TRUE(reversed.ok());
  EXPECT_EQ(*reversed, "v");
  auto array = decode_cache_payload(msgpack_of(Json::array({"trov.cache/v1", 3})));
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, 3);

  struct Case {
    const char* name;
    Bytes bytes;
    const char* reason;
  };
  // Unlike the step decoder, the cache decoder refuses a bare value, a missing key and a repeated
  // "payload" key instead of returning the whole value. A quote inside an unknown tag is escaped
  // in the reason.
  const Case cases[] = {
      {"step tag", *encode_payload(1), "unrecognized cache payload schema \"trov.step/v1\""},
      {"tag with a quote", msgpack_of(Json::array({"a\"b", 1})),
       "unrecognized cache payload schema \"a\\\"b\""},
      {"missing payload", msgpack_of(Json{{"schema", "trov.cache/v1"}}),
       "messagepack decode failed: envelope key \"payload\" is missing"},
      {"missing schema", msgpack_of(Json{{"payload", 1}}),
       "messagepack decode failed: envelope key \"schema\" is missing"},
      {"repeated payload",
       concat(bytes_of({0x83}),
              concat(msgpack_of("payload"),
                     concat(msgpack_of(1), concat(msgpack_of("payload"),
                                                  concat(msgpack_of(2),
                                                         concat(msgpack_of("schema"),
                                                                msgpack_of("trov.cache/v1"))))))),
       "messagepack decode failed: duplicate envelope key \"payload\""},
      {"bare value", msgpack_of(5),
       "messagepack decode failed: expected a map or an array at offset 0, found 0x05"},
      {"one-element array", msgpack_of(Json::array({"trov.cache/v1"})),
       "messagepack decode failed: envelope array has 1 elements, expected 2"},
      {"empty", Bytes{}, "messagepack decode failed: unexpected end of input at offset 0"},
  };
  for (const auto& c : cases) {
    auto r = decode_cache_payload(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.reason) << c.name;
  }
}

// A random JSON value of bounded size, with the awkward corners over-represented.
Json random_value(std::mt19937_64& rng, int depth) {
  // Past depth 3 only scalars (0–6) can be picked, so nesting stays bounded, and each container
  // holds at most 4 members.
  std::uniform_int_distribution<int> pick(0, depth > 3 ? 6 : 8);
  switch (pick(rng)) {
    case 0: return nullptr;
    case 1: return static_cast<bool>(rng() & 1);
    // Shifting a random int64 right by 0 to 63 bits spreads values across every integer width,
    // keeping both signs.
    case 2: return static_cast<int64_t>(rng()) >> (rng() % 64);
    // A raw 64-bit draw, which can exceed int64 max and so takes the unsigned path.
    case 3: return rng();
    case 4: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    // One letter repeated 0 to 39 times, which crosses the 31-byte fixstr limit.
    case 5: return std::string(rng() % 40, static_cast<char>('a' + rng() % 26));
    // A fixed string of non-ASCII bytes, so that multi-byte strings and key ordering past ASCII
    // come up.
    case 6: return "\xc3\xa9\xe2\x9c\x93";
    case 7: {
      Json a = Json::array();
      for (size_t n = rng() % 5; n > 0; --n) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      for (size_t n = rng() % 5; n > 0; --n) {
        // Keys are 1 to 3 copies of one character from 'A' to 0x7C. Repeated keys overwrite, so an
        // object can end up with fewer members than were drawn.
        o[std::string(1 + rng() % 3, static_cast<char>('A' + rng() % 60))] =
            random_value(rng, depth + 1);
      }
      return o;
    }
  }
}

// Whatever a reader accepts must be a well-formed value: it re-encodes, reads
// back to the same bytes, and can be written as JSON text (which throws on
// strings that are not UTF-8).
void check_decoded(const Json& v, const Bytes& input) {
  auto again = msgpack::encode(v);
  ASSERT_TRUE(again.ok());
  auto back = msgpack::decode(*again);
  ASSERT_TRUE(back.ok()) << back.error();
  auto twice = msgpack::encode(*back);
  ASSERT_TRUE(twice.ok());
  // Comparing the second encoding with the first shows that what a decoder accepts settles to one
  // byte form after a single round trip.
  ASSERT_EQ(*twice, *again);
  EXPECT_NO_THROW((void)v.dump()) << input.size();
}

void feed(const Bytes& input) {
  // Every decoder sees the same input, and only accepted values are checked; refusals pass.
  if (auto v = decode_payload(input)) check_decoded(*v, input);
  if (auto v = msgpack::decode(input)) check_decoded(*v, input);
  if (auto v = decode_cache_payload(input)) check_decoded(*v, input);
}

TEST(JournalPayloadFuzzTest, ArbitraryBytesYieldAValueOrNothing) {
  std::mt19937_64 rng(20240611);
  // Random bytes, biased towards type bytes so that headers with large lengths,
  // bin/ext markers and deep nesting all come up often.
  const uint8_t interesting[] = {0x80, 0x81, 0x8f, 0x90, 0x91, 0x9f, 0xa1, 0xbf, 0xc0, 0xc1,
                                 0xc4, 0xc7, 0xca, 0xcb, 0xcf, 0xd3, 0xd4, 0xd9, 0xda, 0xdb,
                                 0xdc, 0xdd, 0xde, 0xdf, 0xff, 0xed, 0xf4, 0xc3};
  for (int i = 0; i < 300000; ++i) {
    // Inputs are 0 to 47 bytes long, with about a third of the bytes drawn from the marker table.
    Bytes input(rng() % 48);
    for (auto& b : input) {
      b = (rng() % 3 == 0) ? interesting[rng() % std::size(interesting)]
                           : static_cast<uint8_t>(rng());
    }
    feed(input);
  }
  // Deep nesting right at the limit, with random tails.
  for (int i = 0; i < 200; ++i) {
    // 1020 to 1029 bytes of one-entry arrays or maps, so some inputs fall below the 1024-level
    // limit and some above it. Four random bytes then follow.
    Bytes input(1020 + rng() % 10, static_cast<uint8_t>(rng() & 1 ? 0x91 : 0x81));
    for (int k = 0; k < 4; ++k) input.push_back(static_cast<uint8_t>(rng()));
    feed(input);
  }
}

TEST(JournalPayloadFuzzTest, MutatedValidPayloadsYieldAValueOrNothing) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    Json value = random_value(rng, 0);
    auto step = encode_payload(value);
    ASSERT_TRUE(step.ok());
    // Unmutated, every value round-trips through both formats.
    auto back = decode_payload(*step);
    ASSERT_TRUE(back.has_value());
    // Results are compared as encodings rather than as JSON values.
    EXPECT_EQ(msgpack::encode(*back).value(), msgpack::encode(value).value());
    auto cache = encode_cache_payload(value);
    ASSERT_TRUE(cache.ok());
    EXPECT_EQ(msgpack::encode(decode_cache_payload(*cache).value()).value(),
              msgpack::encode(value).value());

    for (int m = 0; m < 20; ++m) {
      // Odd rounds mutate the step payload and even rounds the cache payload, 10 of each per
      // value.
      Bytes input = (m & 1) ? *step : *cache;
      // One to three edits per round. A truncation can empty the input, which ends the edits
      // early.
      for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !input.empty(); --edits) {
        size_t at = rng() % input.size();
        // The four edits are: overwrite a byte, flip one bit, truncate at a random point, or
        // insert a random byte.
        switch (rng() % 4) {
          case 0: input[at] = static_cast<uint8_t>(rng()); break;
          case 1: input[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          case 2: input.resize(at); break;
          default: input.insert(input.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
        }
      }
      feed(input);
    }
  }
}

}  // namespace
}  // namespace trov_journal
