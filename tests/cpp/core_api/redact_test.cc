// Passwords never reach a message: every connection-string form libpq reads, free
// text that quotes one, and libpq's own complaints about a string.
#include "trov_core_api/redact.h"

#include <gtest/gtest.h>

#include <vector>

#include "trov_core_api/grammar.h"
#include "trov_core_api/log.h"

namespace trov_core_api::redact {
namespace {

struct Case {
  const char* in;
  const char* shown;
  std::vector<const char*> secrets;  // none of these may show
};

TEST(Redact, EveryConnectionStringFormIsShownAsLibpqReadsItWithoutItsPassword) {
  const Case cases[] = {
      // URLs: the password before the host, in the query, or both.
      {"postgres://app:s3cret@db.example:5432/journal", "postgres://app:***@db.example:5432/journal", {"s3cret"}},
      {"postgres://app@db.example/journal?password=s3cret", "postgres://app:***@db.example/journal", {"s3cret"}},
      {"postgres://app:one@db/j?password=s3cret&sslmode=disable", "postgres://app:***@db/j?sslmode=disable",
       {"one", "s3cret"}},
      {"postgresql:///journal?password=s3cret", "postgresql://:***@/journal", {"s3cret"}},
      {"postgresql:///j?host=/var/run/postgresql&password=s3cret", "postgresql://:***@/j?host=%2Fvar%2Frun%2Fpostgresql",
       {"s3cret"}},
      {"postgres://app:s%40cret@db/j", "postgres://app:***@db/j", {"s%40cret", "cret"}},
      // A raw '@' or '/' in the password: libpq reads its tail as the host or the
      // path, so everything up to the last '@' goes.
      {"postgres://app:p@ss@word@db/j", "postgres://***@db/j", {"ss", "word"}},
      {"postgres://app:pa/ss@db/j", "postgres://***@db/j", {"pa/", "ss@"}},
      // No password: shown as it is, rebuilt.
      {"postgres://db.example/journal", "postgres://db.example/journal", {}},
      {"postgres://[::1]:5432/j", "postgres://[::1]:5432/j", {}},
      {"postgres://h1:5432,h2:5433/j?connect_timeout=3", "postgres://h1:5432,h2:5433/j?connect_timeout=3", {}},
      // key=value pairs, in libpq's order of options, quoted values and all.
      {"host=db.example password=s3cret dbname=journal", "password=*** dbname=journal host=db.example", {"s3cret"}},
      {"host = db password = 's3 cret' user=app", "user=app password=*** host=db", {"s3", "cret"}},
      {"host=db sslpassword=s3cret options='-c x=1'", "host=db options='-c x=1' sslpassword=***", {"s3cret"}},
      // libpq cannot read these: never shown, not even in part.
      {"host=db password=s3 cret", "<unparseable connection string>", {"s3", "cret"}},
      {"postgres://db/j?password", "<unparseable connection string>", {"password"}},
      {"postgres://app:s3cret@[::1/j", "<unparseable connection string>", {"s3cret"}},
      {"s3cret", "<unparseable connection string>", {"s3cret"}},
  };
  for (const Case& c : cases) {
    const std::string shown = connection_string(c.in);
    EXPECT_EQ(shown, c.shown) << c.in;
    for (const char* s : c.secrets) EXPECT_EQ(shown.find(s), std::string::npos) << c.in << " shows " << s;
  }
}

TEST(Redact, FreeTextHidesUrlPasswordsAndPasswordPairs) {
  const Case cases[] = {
      {"connecting to postgres://u:s3cret@h/db failed", "connecting to postgres://u:***@h/db failed", {"s3cret"}},
      {"GET https://user:pw@api.example/items?x=1: 503", "GET https://user:***@api.example/items?x=1: 503", {"pw@"}},
      {"postgres://u:p@ss@h/db", "postgres://u:***@h/db", {"ss@"}},
      {"no journal file host=h password=s3cret dbname=d.", "no journal file host=h password=*** dbname=d.",
       {"s3cret"}},
      {"password = 'a b\\' c' user=x", "password = *** user=x", {"a b", " c'"}},
      {"/items?sslpassword=k1&PASSWORD=k2&page=2", "/items?sslpassword=***&PASSWORD=***&page=2", {"k1", "k2"}},
      {"nothing here: https://api.example/x, password: none", "nothing here: https://api.example/x, password: none",
       {}},
  };
  for (const Case& c : cases) {
    const std::string shown = text(c.in);
    EXPECT_EQ(shown, c.shown) << c.in;
    for (const char* s : c.secrets) EXPECT_EQ(shown.find(s), std::string::npos) << c.in << " shows " << s;
  }
}

TEST(Redact, LibpqParseErrorsKeepOptionNamesAndHideFragments) {
  EXPECT_EQ(parse_error(R"(missing "=" after "cret" in connection info string)"),
            R"(missing "=" after "***" in connection info string)");
  EXPECT_EQ(parse_error(R"(invalid URI query parameter: "nosuchoption")"),
            R"(invalid URI query parameter: "nosuchoption")");
  EXPECT_EQ(parse_error(R"(missing key/value separator "=" in URI query parameter: "s3cret")"),
            R"(missing key/value separator "=" in URI query parameter: "***")");
  EXPECT_EQ(parse_error(R"(invalid sslmode value: "password")"), R"(invalid sslmode value: "password")");
  EXPECT_EQ(parse_error(R"(invalid port number: "s3cret)"), R"(invalid port number: "***)");
  EXPECT_EQ(mask("pw and pw and pwpw", "pw"), "*** and *** and ******");
  EXPECT_EQ(mask("nothing", ""), "nothing");
}

TEST(Redact, ThePolicyReaderNeverEchoesAJournalLocationWithItsPassword) {
  auto kv = parse_journal_location("host=db password=s3cret");
  ASSERT_FALSE(kv.ok());
  EXPECT_EQ(kv.error().display(), R"(unparseable journal location literal: "password=*** host=db")");
  auto bad = parse_journal_location("host=db password=s3 cret");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), R"(unparseable journal location literal: "<unparseable connection string>")");
  auto url = parse_journal_location("postgresql://u:s3cret@h/db");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().display(), R"(unparseable journal location literal: "postgresql://u:***@h/db")");
  // Nothing that could hold a password is hidden: a path without "file:" shows.
  EXPECT_EQ(parse_journal_location("/tmp/j.db").error().display(),
            R"(unparseable journal location literal: "/tmp/j.db")");
}

TEST(Redact, LogRecordsReachTheSinkWithPasswordsHidden) {
  struct Recording : log::Sink {
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(log::Level, std::string_view, std::string_view message, const log::Fields& fields) override {
      messages.emplace_back(message);
      records.push_back(fields);
    }
    std::vector<std::string> messages;
    std::vector<log::Fields> records;
  } sink;
  log::set_sink(&sink);
  log::write(log::Level::Warn, log::kFlow, "lost postgres://u:s3cret@db/j",
             {{"error", "host=db password=s3cret"}, {"seq", 3}, {"path", "/tmp/j.db"}});
  { log::Span span(log::Level::Info, log::kEngine, "trov.call", {{"op", "GET /?password=s3cret"}}); }
  log::set_sink(nullptr);
  ASSERT_EQ(sink.messages.size(), 2u);
  EXPECT_EQ(sink.messages[0], "lost postgres://u:***@db/j");
  EXPECT_EQ(sink.records[0], (log::Fields{{"error", "host=db password=***"}, {"seq", 3}, {"path", "/tmp/j.db"}}));
  EXPECT_EQ(sink.records[1][0].second, "GET /?password=***");
}

}  // namespace
}  // namespace trov_core_api::redact
