/*
 * Entry point of the trov command. It takes the first argument as the command name, passes the
 * remaining arguments to that command's run function, and returns its result as the exit code.
 * Help and version are answered here. A missing or unknown command prints the usage to stderr and
 * returns kExitUsage. An exception escaping a command is reported as an internal error and returns
 * kExitFailed.
 */
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string_view>

#include "trov_cli/commands.h"
#include "trov_cli/output.h"

namespace trov_cli {

namespace {

constexpr std::string_view kUsage =
    "usage: trov COMMAND [ARGS]\n"
    "\n"
    "Reads what trov_core writes: the live event feed (.trov/events) and the journal.\n"
    "\n"
    "  tail [RUN] [--follow]        the events of the newest run (or RUN) as lines\n"
    "  trace REF                    every event of one call; REF is what an error\n"
    "                               message shows (RUN#SEQ) or a trace id (t-000042)\n"
    "  stats [--run RUN]            per target: calls, results, attempts, latency\n"
    "  flows [ENTRYPOINT]           the durable flows of an entry point, or the\n"
    "                               newest flows of every one\n"
    "  steps FLOW_ID                the journaled steps of one flow\n"
    "  revive FLOW_ID               bring a dead flow back to running\n"
    "  cancel FLOW_ID               give an unfinished flow up (mark it dead)\n"
    "\n"
    "tail, trace and stats read the newest run, or with --program NAME the newest\n"
    "run of that program (its main script's name). flows and steps read\n"
    "--journal LOCATION (default .trov/journal.db) without changing it; revive and\n"
    "cancel are the only commands that change a journal.\n"
    "Every command takes --json (one JSON value per line) and --help;\n"
    "trov --version prints the version.\n";

}  // namespace

int run_main(int argc, char** argv) {
  // A closed pipe shows up as a failed write, which ends the command quietly.
  signal(SIGPIPE, SIG_IGN);
  // No command name: usage goes to stderr with the usage exit code, unlike an explicit help
  // request.
  if (argc < 2) {
    std::fputs(kUsage.data(), stderr);
    return kExitUsage;
  }
  std::string_view cmd = argv[1];
  // Neither the program name nor the command name is passed on; each run_* function parses its own
  // options.
  std::vector<std::string> rest(argv + 2, argv + argc);
  try {
    if (cmd == "tail") return run_tail(rest);
    if (cmd == "trace") return run_trace(rest);
    if (cmd == "stats") return run_stats(rest);
    if (cmd == "flows") return run_flows(rest);
    if (cmd == "steps") return run_steps(rest);
    if (cmd == "revive") return run_revive(rest);
    if (cmd == "cancel") return run_cancel(rest);
    // Version and help are asked for, so they print to stdout and succeed.
    if (cmd == "--version" || cmd == "-V" || cmd == "version") {
      std::fputs("trov " TROV_VERSION "\n", stdout);
      return kExitOk;
    }
    if (cmd == "help" || cmd == "--help" || cmd == "-h") {
      std::fputs(kUsage.data(), stdout);
      return kExitOk;
    }
  } catch (const std::exception& e) {
    // Nothing below is expected to throw; if something does, say so plainly.
    print_error(std::string("internal error: ") + e.what());
    return kExitFailed;
  }
  // Reached only for an unmatched name, since every matched branch returns.
  print_error("unknown command " + std::string(cmd) + ".");
  std::fputs(kUsage.data(), stderr);
  return kExitUsage;
}

}  // namespace trov_cli
