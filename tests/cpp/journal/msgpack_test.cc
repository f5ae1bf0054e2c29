/*
 * Checks the MessagePack codec both ways against exact byte strings written as spaced hex. The
 * encoder must pick the shortest form at every size boundary, sort map keys by bytes, and refuse
 * binary values. The decoder must accept longer forms other tools write, refuse what is not a JSON
 * value with errors that give offsets, and stop at 1024 levels of nesting. `hex`, `to_hex` and
 * `encoded` let each case be written as text and compared as text.
 */
#include "trov_journal/detail/msgpack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

namespace trov_journal {
namespace {

using trov_core_api::Json;

// Turns "cd 01 00" into bytes: spaces are skipped and each pair of hex digits becomes one byte. An
// empty string gives no bytes, which the decode tests use as empty input.
Bytes hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size() + 1;) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size()) break;
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Writes the inverse of `hex`, with one space between bytes and none at the ends, so the result
// compares directly with the case strings. `buf` holds a space, two digits and the terminator.
std::string to_hex(const Bytes& b) {
  std::string out;
  char buf[4];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", x);
    out += buf;
  }
  return out;
}

// A failed encode records a test failure and returns no bytes, so the comparison that follows
// fails instead of dereferencing an error.
Bytes encoded(const Json& v) {
  auto r = msgpack::encode(v);
  EXPECT_TRUE(r.ok()) << v.dump();
  return r.ok() ? *r : Bytes{};
}

// The shortest form at each boundary: a value one past it takes the next form.
TEST(JournalMsgpackEncodeTest, ScalarsUseTheShortestForm) {
  struct Case {
    Json value;
    const char* bytes;
  };
  // Some cases differ only in C++ type: uint64_t{5} still takes the one-byte positive form. 1.0
  // and -0.0 stay 9-byte doubles, with -0.0 keeping its sign bit. A string's length counts bytes,
  // so the four-character "caf\xc3\xa9" takes header a5.
  const Case cases[] = {
      {nullptr, "c0"},
      {false, "c2"},
      {true, "c3"},
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {int64_t{4294967295}, "ce ff ff ff ff"},
      {int64_t{4294967296}, "cf 00 00 00 01 00 00 00 00"},
      {std::numeric_limits<int64_t>::max(), "cf 7f ff ff ff ff ff ff ff"},
      {std::numeric_limits<uint64_t>::max(), "cf ff ff ff ff ff ff ff ff"},
      {uint64_t{5}, "05"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {-129, "d1 ff 7f"},
      {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},
      {int64_t{std::numeric_limits<int32_t>::min()}, "d2 80 00 00 00"},
      {int64_t{std::numeric_limits<int32_t>::min()} - 1, "d3 ff ff ff ff 7f ff ff ff"},
      {std::numeric_limits<int64_t>::min(), "d3 80 00 00 00 00 00 00 00"},
      {1.5, "cb 3f f8 00 00 00 00 00 00"},
      {1.0, "cb 3f f0 00 00 00 00 00 00"},
      {-0.0, "cb 80 00 00 00 00 00 00 00"},
      {"", "a0"},
      {"a", "a1 61"},
      {"caf\xc3\xa9", "a5 63 61 66 c3 a9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(encoded(c.value)), c.bytes) << c.value.dump();
  }
}

TEST(JournalMsgpackEncodeTest, LengthHeadersSwitchAtTheirLimits) {
  struct Case {
    size_t n;
    const char* str_header;
    const char* array_header;
  };
  // Strings have a 5-bit form up to 31 bytes and then 8, 16 and 32-bit lengths. Arrays have a
  // 4-bit form up to 15 and no 8-bit form, so 16 already takes dc with two length bytes.
  const Case cases[] = {
      {15, "af", "9f"},          {16, "b0", "dc 00 10"},
      {31, "bf", "dc 00 1f"},    {32, "d9 20", "dc 00 20"},
      {255, "d9 ff", "dc 00 ff"}, {256, "da 01 00", "dc 01 00"},
      {65535, "da ff ff", "dc ff ff"}, {65536, "db 00 01 00 00", "dd 00 01 00 00"},
  };
  for (const auto& c : cases) {
    // Each 'x' is one byte and each 0 in the array is a one-byte fixint, so the whole encoding is
    // exactly header plus n. This lets the header be cut off and compared alone.
    Bytes s = encoded(Json(std::string(c.n, 'x')));
    Bytes sh = hex(c.str_header);
    ASSERT_EQ(s.size(), sh.size() + c.n) << c.n;
    EXPECT_EQ(Bytes(s.begin(), s.begin() + static_cast<long>(sh.size())), sh) << c.n;

    Bytes a = encoded(Json(Json::array_t(c.n, Json(0))));
    Bytes ah = hex(c.array_header);
    ASSERT_EQ(a.size(), ah.size() + c.n) << c.n;
    EXPECT_EQ(Bytes(a.begin(), a.begin() + static_cast<long>(ah.size())), ah) << c.n;
  }
  // Maps switch form like arrays: 15 entries fit fixmap 0x8f, and the 16th forces de with a
  // two-byte count of 0x0010.
  Json map = Json::object();
  for (int i = 0; i < 15; ++i) map["k" + std::to_string(i)] = i;
  EXPECT_EQ(encoded(map)[0], 0x8f);
  map["k15"] = 15;
  Bytes m16 = encoded(map);
  EXPECT_EQ(to_hex(Bytes(m16.begin(), m16.begin() + 3)), "de 00 10");
}

TEST(JournalMsgpackEncodeTest, ContainersAndKeyOrder) {
  EXPECT_EQ(to_hex(encoded(Json::array())), "90");
  EXPECT_EQ(to_hex(encoded(Json::object())), "80");
  // Traced: 93 (array of 3), 01, 92 (array of 2), 02, a1 78 ("x"), 80 (empty map).
  EXPECT_EQ(to_hex(encoded(Json::parse(R"([1,[2,"x"],{}])"))), "93 01 92 02 a1 78 80");
  // Keys in ascending byte order, whatever order they were given in: upper case
  // before lower case, a prefix before its extensions, UTF-8 after ASCII.
  Json obj = Json::parse(R"({"z":1,"\u00e9":2,"aa":3,"a":4,"Z":5})");
  // Sorted order here is Z (5a), a (61), aa (61 61), z (7a), then c3 a9; each key is followed by
  // its value.
  EXPECT_EQ(to_hex(encoded(obj)), "85 a1 5a 05 a1 61 04 a2 61 61 03 a1 7a 01 a2 c3 a9 02");
  // Keys are sorted inside nested maps too, so c comes out before d.
  EXPECT_EQ(to_hex(encoded(Json::parse(R"({"b":{"d":null,"c":true}})"))),
            "81 a1 62 82 a1 63 c3 a1 64 c0");
}

TEST(JournalMsgpackEncodeTest, BinaryValuesAreRefused) {
  EXPECT_FALSE(msgpack::encode(Json::binary({1, 2})).ok());
  // A binary value nested in an array still fails the whole encode.
  EXPECT_FALSE(msgpack::encode(Json::array({1, Json::binary({1})})).ok());
}

TEST(JournalMsgpackDecodeTest, ReadsEveryAcceptedForm) {
  struct Case {
    const char* bytes;
    Json value;
  };
  // Each case gives the same JSON value the shortest form would give. A float32 (ca) is read into
  // a double.
  const Case cases[] = {
      // Non-shortest forms written by other tools.
      {"cc 05", 5},
      {"cd 00 01", 1},
      {"cf 00 00 00 00 00 00 00 2a", 42},
      {"d0 05", 5},
      {"d0 ff", -1},
      {"d1 ff 7f", -129},
      {"d3 ff ff ff ff ff ff ff ff", -1},
      {"ca 3f c0 00 00", 1.5},
      {"d9 01 61", "a"},
      {"da 00 00", ""},
      {"dc 00 01 c0", Json::array({nullptr})},
      {"de 00 01 a1 61 c2", Json{{"a", false}}},
      {"df 00 00 00 00", Json::object()},
      // Trailing bytes are ignored.
      {"01 02", 1},
      {"c3 c1 c4", true},
      // A repeated key keeps its last value.
      {"82 a1 61 01 a1 61 02", Json{{"a", 2}}},
  };
  for (const auto& c : cases) {
    auto r = msgpack::decode(hex(c.bytes));
    ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.error();
    EXPECT_EQ(*r, c.value) << c.bytes;
  }
  // Integers stay signed while they fit, unsigned beyond.
  auto big = msgpack::decode(hex("cf ff ff ff ff ff ff ff ff"));
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(big->is_number_unsigned());
  EXPECT_EQ(big->get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  auto fits = msgpack::decode(hex("cf 7f ff ff ff ff ff ff ff"));
  ASSERT_TRUE(fits.ok());
  EXPECT_FALSE(fits->is_number_unsigned());
  EXPECT_EQ(fits->get<int64_t>(), std::numeric_limits<int64_t>::max());
}

TEST(JournalMsgpackDecodeTest, RoundTripsWhatItWrites) {
  // The integers span every signed and unsigned width in both directions, and the 70000-byte
  // string needs a 32-bit length. Together with uint64 max and int64 min, the round trip passes
  // through every integer and string form the encoder writes.
  Json v = Json::parse(R"({"a":[1,-1,300,-300,70000,-70000,5000000000,-5000000000,0.25],
                           "b":{"":null,"x":"y"},"c":true,"\u00fc":"\u2713"})");
  v["big"] = std::numeric_limits<uint64_t>::max();
  v["min"] = std::numeric_limits<int64_t>::min();
  v["long"] = std::string(70000, 'q');
  auto back = msgpack::decode(encoded(v));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, v);
}

TEST(JournalMsgpackDecodeTest, RefusesWhatIsNotAJsonValue) {
  struct Case {
    const char* bytes;
    const char* error;
  };
  // Refusals give the offset where the offending value starts. Truncations give the offset where
  // input ran out, which is the input length. For example, "cb 00 00" needs 8 payload bytes, finds
  // 2, and reports 3.
  const Case cases[] = {
      {"", "unexpected end of input at offset 0"},
      {"c1", "byte 0xc1 at offset 0 does not begin a MessagePack value"},
      {"c4 01 00", "bin value at offset 0 is not accepted"},
      {"c5 00 01 00", "bin value at offset 0 is not accepted"},
      {"c6 00 00 00 01 00", "bin value at offset 0 is not accepted"},
      {"c7 01 05 00", "ext value at offset 0 is not accepted"},
      {"d4 05 00", "ext value at offset 0 is not accepted"},
      {"d8 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "ext value at offset 0 is not accepted"},
      {"92 01 c4 00", "bin value at offset 2 is not accepted"},
      {"81 01 02", "map key at offset 1 is not a string"},
      {"81 c0 c0", "map key at offset 1 is not a string"},
      {"81 a1 61 d6 01 00 00 00 00", "ext value at offset 3 is not accepted"},
      {"a1 ff", "string at offset 0 is not valid UTF-8"},
      {"a3 ed a0 80", "string at offset 0 is not valid UTF-8"},  // a surrogate
      {"a2 c0 80", "string at offset 0 is not valid UTF-8"},     // overlong NUL
      {"a2 61", "unexpected end of input at offset 2"},
      {"92 01", "unexpected end of input at offset 2"},
      {"cd 01", "unexpected end of input at offset 2"},
      {"cb 00 00", "unexpected end of input at offset 3"},
      {"d9", "unexpected end of input at offset 1"},
      // Counts the input cannot hold fail before anything is allocated for them.
      {"dd ff ff ff ff 01", "unexpected end of input at offset 6"},
      {"df ff ff ff ff", "unexpected end of input at offset 5"},
      {"db ff ff ff ff", "unexpected end of input at offset 5"},
  };
  for (const auto& c : cases) {
    auto r = msgpack::decode(hex(c.bytes));
    ASSERT_FALSE(r.ok()) << c.bytes << " decoded as " << r->dump();
    EXPECT_EQ(r.error(), c.error) << c.bytes;
  }
}

// Builds `levels` containers: levels-1 one-element arrays (0x91) around an empty one (0x90).
// `levels` must be at least 1.
Bytes nested_arrays(size_t levels) {
  Bytes b(levels - 1, 0x91);
  b.push_back(0x90);
  return b;
}

TEST(JournalMsgpackDecodeTest, NestingIsLimitedTo1024Levels) {
  auto ok = msgpack::decode(nested_arrays(1024));
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The 1025th container header sits at byte 1024, which is the offset the error names.
  auto too_deep = msgpack::decode(nested_arrays(1025));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "containers nested more than 1024 levels deep at offset 1024");

  // Maps count the same way; scalars inside the deepest container do not.
  Bytes maps;
  // Each level is a one-entry map with key "k" whose value is the next map. The innermost value
  // 0x01 is a scalar, so this input holds exactly 1024 containers.
  for (int i = 0; i < 1024; ++i) {
    maps.push_back(0x81);
    maps.push_back(0xa1);
    maps.push_back('k');
  }
  maps.push_back(0x01);
  EXPECT_TRUE(msgpack::decode(maps).ok());
  maps.pop_back();
  // Swapping that final scalar for an empty map 0x80 makes a 1025th level, so the decode must
  // fail.
  maps.push_back(0x80);
  EXPECT_FALSE(msgpack::decode(maps).ok());

  // What is written is not limited: the limit is the reader's.
  Json deep = Json::array();
  // 1101 nested arrays (the starting one plus 1100 wrappers) encode without complaint, but the
  // decoder refuses to read them back.
  for (int i = 0; i < 1100; ++i) deep = Json::array({std::move(deep)});
  auto written = msgpack::encode(deep);
  ASSERT_TRUE(written.ok());
  EXPECT_FALSE(msgpack::decode(*written).ok());
}

}  // namespace
}  // namespace trov_journal
