// The subcommands of `trov`. Each takes the words after its name and returns the
// process's exit status: 0 done, 1 failed (missing file, unreadable database,
// corrupt row), 2 misused (unknown option, missing argument).
#pragma once

#include <span>
#include <string>
#include <vector>

namespace trov_cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

int run_tail(std::span<const std::string> args);
int run_trace(std::span<const std::string> args);
int run_stats(std::span<const std::string> args);
int run_flows(std::span<const std::string> args);
int run_steps(std::span<const std::string> args);
// The only commands that change a journal.
int run_revive(std::span<const std::string> args);
int run_cancel(std::span<const std::string> args);

// The whole command line: `argv[1]` names the subcommand.
int run_main(int argc, char** argv);

}  // namespace trov_cli
