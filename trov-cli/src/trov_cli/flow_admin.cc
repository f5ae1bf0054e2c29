// trov flows --incomplete, trov revive and trov cancel: the unfinished flows of a
// journal and why each is unfinished, and the two commands that change a journal.
#include <chrono>
#include <filesystem>

#include "trov_cli/command_base.h"
#include "trov_cli/commands.h"
#include "trov_cli/journal_open.h"
#include "trov_cli/journal_view.h"
#include "trov_core_api/redact.h"
#include "trov_journal/postgres_journal.h"
#include "trov_journal/sqlite_journal.h"
#include "trovrun_core/flow/flow.h"

namespace trov_cli {

namespace {

// Printed on stdout for --help, and after the problem on stderr for a misuse.
constexpr std::string_view kReviveUsage =
    "usage: trov revive FLOW_ID [--journal LOCATION]\n"
    "\n"
    "Brings a dead flow back to running with its attempt count reset, so that its\n"
    "program (or a recovery worker) can resume it. Changes the journal.\n";

constexpr std::string_view kCancelUsage =
    "usage: trov cancel FLOW_ID [--journal LOCATION]\n"
    "\n"
    "Gives an unfinished flow up: marks it dead, so that entering it is refused and\n"
    "recovery skips it. Refused while another process holds the flow's lease.\n"
    "Changes the journal.\n";

// Wall-clock milliseconds since the Unix epoch, the same scale as the lease expiry times compared
// in unfinished_reason.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Opens the journal at `location` to change it: an SQLite file that must exist,
// or a PostgreSQL database.
trov_core_api::Result<trov_journal::SharedJournal, std::string> open_for_writing(const std::string& location) {
  // Messages use `shown`, which for PostgreSQL locations is the form returned by
  // redact::connection_string rather than the location as given.
  const bool postgres = location_kind(location) == LocationKind::Postgres;
  const std::string shown = postgres ? trov_core_api::redact::connection_string(location) : location;
  if (postgres) {
    auto journal = trov_journal::PostgresJournal::open(location);
    if (!journal) {
      return trov_core_api::unexpected("cannot open the journal " + shown + ": " + journal.error().display() + ".");
    }
    return trov_journal::SharedJournal(std::move(*journal));
  }
  // A "file:" prefix is stripped, so "file:j.db" opens "j.db". The file must already exist as a
  // regular file before SqliteJournal::open is called; otherwise this reports "no journal file".
  std::string path = location.rfind("file:", 0) == 0 ? location.substr(5) : location;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return trov_core_api::unexpected("no journal file " + shown + " (pass --journal LOCATION).");
  }
  auto journal = trov_journal::SqliteJournal::open(path);
  if (!journal) {
    return trov_core_api::unexpected("cannot open the journal " + shown + ": " + journal.error().display() + ".");
  }
  return trov_journal::SharedJournal(std::move(*journal));
}

// The shared body of revive and cancel: parse, require one flow id, open the journal for writing,
// apply `action`, and report. The action receives the journal and the flow id and returns a result
// whose error has display().
template <class Action>
int change_flow(std::span<const std::string> words, std::string_view usage, std::string_view done, Action action) {
  // Built once on the first call and reused by both commands; the specs are the same for each.
  static const auto specs = with_common_options({{"journal", 'j', true}});
  Invocation inv;
  // --help and misuse end the command here with the exit status parse_invocation chose.
  if (auto finished = parse_invocation(words, specs, usage, inv)) return *finished;
  if (inv.args.positional.size() != 1) return usage_error("it takes one FLOW_ID.", usage);
  const trov_journal::FlowId flow_id(inv.args.positional[0]);
  // Without --journal, the default location kDefaultJournal is opened.
  auto journal = open_for_writing(inv.args.value("journal").value_or(std::string(kDefaultJournal)));
  if (!journal) {
    print_error(journal.error());
    return kExitFailed;
  }
  // The first dereference unwraps the open result, and the second reaches the journal the handle
  // holds.
  auto changed = action(**journal, flow_id);
  if (!changed) {
    std::string message = changed.error().display();
    // A full stop is added unless the message already ends with one; an empty message becomes ".".
    if (message.empty() || message.back() != '.') message += '.';
    print_error(message);
    return kExitFailed;
  }
  // The confirmation goes to stdout through Output, for example "revived F." for flow F, and is
  // flushed before the exit status is returned.
  inv.out.line(std::string(done) + " " + flow_id.str() + ".");
  inv.out.flush();
  return kExitOk;
}

}  // namespace

// Finished statuses are named directly; a running flow is classed by its lease. A live lease shows
// the time left: an expiry 90000 ms after now gives format_duration(90000). Next comes a holder
// that holder_is_gone reports gone, and otherwise "lease lapsed", which also covers a running flow
// with no holder.
std::string unfinished_reason(const trov_journal::FlowDescriptor& f, int64_t now) {
  switch (f.status) {
    case trov_journal::FlowStatus::Dead: return "dead";
    case trov_journal::FlowStatus::Failed: return "failed";
    case trov_journal::FlowStatus::Completed: return "completed";
    case trov_journal::FlowStatus::Running: break;
  }
  // An expiry equal to now still counts as live, with 0 left. The test guarantees the difference
  // is non-negative before the cast to unsigned.
  if (f.lease_holder && f.lease_expires && *f.lease_expires >= now) {
    return "running, lease live (" + format_duration(static_cast<uint64_t>(*f.lease_expires - now)) + " left)";
  }
  if (f.lease_holder && trovrun_core::flow::holder_is_gone(*f.lease_holder)) return "running, its holder is gone";
  return "running, lease lapsed";
}

int64_t wall_now_ms() { return now_ms(); }

int run_revive(std::span<const std::string> words) {
  // Revive and cancel differ only in their usage text, the word in the confirmation line and the
  // journal action.
  return change_flow(words, kReviveUsage, "revived", trovrun_core::flow::revive_flow);
}

int run_cancel(std::span<const std::string> words) {
  return change_flow(words, kCancelUsage, "cancelled", trovrun_core::flow::cancel_flow);
}

}  // namespace trov_cli
