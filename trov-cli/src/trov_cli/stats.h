// The per-target figures of `trov stats`, gathered from feed events.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trov_cli/feed.h"

namespace trov_cli {

struct TargetStats {
  std::string target;
  uint64_t calls = 0;     // call_start lines
  uint64_t finished = 0;  // call_end lines
  // Finished calls by result: "ok", else the error code ("error" when none).
  std::map<std::string, uint64_t> results;
  uint64_t attempts = 0;  // summed over finished calls
  uint64_t max_attempts = 0;
  uint64_t throttled_calls = 0;  // calls with at least one throttle line
  uint64_t breaker_openings = 0;
  uint64_t cache_hits = 0;
  std::vector<uint64_t> latencies_ms;  // call_end ms - call_start ms, per finished call

  double attempts_per_call() const;  // over finished calls; 0 when none
};

// The nearest-rank percentile `p` (0 < p <= 100) of `values`; none when empty.
std::optional<uint64_t> percentile(std::vector<uint64_t> values, double p);

// Folds events of one or more runs into per-target figures. Calls are told apart
// by run and trace id.
class StatsBuilder {
 public:
  void add(const std::string& run, const FeedEvent& ev);
  // Ordered by target.
  std::vector<TargetStats> targets() const;

 private:
  struct CallState {
    std::string target;
    std::optional<uint64_t> start_ms;
    bool throttled = false;
  };
  TargetStats& target(const std::string& name);

  std::map<std::pair<std::string, std::string>, CallState> calls_;
  std::map<std::string, TargetStats> targets_;
};

// One target's figures as a JSON object (keys in byte order).
Json stats_json(const TargetStats& t);

}  // namespace trov_cli
