// A fresh PostgreSQL database per test on the server that scripts/test starts
// (TROV_TEST_PG_URL), dropped afterwards, and a plain connection to inspect or
// tamper with it behind the journal's back, as a user's database tool would.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

namespace trov_journal::testing {

// The server's URL without a database name, or none when no server was started.
inline std::optional<std::string> server_url() {
  const char* url = std::getenv("TROV_TEST_PG_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

#define TROV_NEED_PG_SERVER()                                                            \
  do {                                                                                  \
    if (!::trov_journal::testing::server_url()) {                                       \
      GTEST_SKIP() << "TROV_TEST_PG_URL is not set: no PostgreSQL server to test with " \
                      "(scripts/test starts one)";                                      \
    }                                                                                   \
  } while (0)

class RawPg {
 public:
  explicit RawPg(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << "raw connection: " << PQerrorMessage(conn_);
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }
  ~RawPg() { PQfinish(conn_); }
  RawPg(const RawPg&) = delete;
  RawPg& operator=(const RawPg&) = delete;

  bool try_exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    ExecStatusType s = PQresultStatus(r);
    PQclear(r);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  }

  void exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    ExecStatusType s = PQresultStatus(r);
    EXPECT_TRUE(s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) << sql << ": " << PQresultErrorMessage(r);
    PQclear(r);
  }

  // The first column of the first row as text ("" when there is no row, "NULL" for
  // NULL).
  std::string scalar(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    std::string out;
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      out = std::string("query failed: ") + PQresultErrorMessage(r);
    } else if (PQntuples(r) > 0) {
      out = PQgetisnull(r, 0, 0) ? "NULL" : PQgetvalue(r, 0, 0);
    }
    PQclear(r);
    return out;
  }

 private:
  PGconn* conn_;
};

// A database of its own for one test: created empty, dropped at the end even while
// connections to it remain.
class TestDatabase {
 public:
  TestDatabase() {
    static std::atomic<int> counter{0};
    name_ = "trov_t_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    RawPg admin(*server_url() + "/postgres");
    admin.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    admin.exec("CREATE DATABASE " + name_);
  }
  ~TestDatabase() {
    RawPg admin(*server_url() + "/postgres");
    admin.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  std::string url() const { return *server_url() + "/" + name_; }

 private:
  std::string name_;
};

}  // namespace trov_journal::testing
