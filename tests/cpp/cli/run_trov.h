// Runs the built `trov` executable as a user would, and captures what it prints.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace trov_cli::testing {

struct RunResult {
  int exit_code = -1;  // -1 when it did not exit normally (a crash)
  std::string out;
  std::string err;

  std::vector<std::string> out_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `trov ARGS...` in `cwd` with NO_COLOR unset and COLUMNS unset, so the
// output is what a pipe gets: plain and 80 columns wide.
inline RunResult run_trov(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  std::string cmd = "cd " + shell_quote(cwd.string()) + " && env -u COLUMNS -u NO_COLOR " +
                    shell_quote(TROV_CLI_PATH);
  for (const std::string& a : args) cmd += " " + shell_quote(a);
  const auto out = cwd / ".trov-cli-out", err = cwd / ".trov-cli-err";
  cmd += " >" + shell_quote(out.string()) + " 2>" + shell_quote(err.string()) + " </dev/null";
  int status = std::system(cmd.c_str());
  RunResult r;
  if (status != -1 && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.out = slurp(out);
  r.err = slurp(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

}  // namespace trov_cli::testing
