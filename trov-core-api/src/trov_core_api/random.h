// A cheap per-thread pseudo-random generator (wyrand): back-off jitter and the
// random part of an event feed's run id.
//
// Each thread owns its generator, seeded once from the operating system's entropy,
// so drawing takes no lock and concurrent calls never contend. Not for anything
// that needs unpredictability against an adversary.
#pragma once

#include <cstdint>

namespace trov_core_api {

// One step of wyrand over `state`.
inline uint64_t wyrand_next(uint64_t& state) {
  state += 0xa0761d6478bd642fULL;
  unsigned __int128 t = static_cast<unsigned __int128>(state) * (state ^ 0xe7037ed1a0b428dbULL);
  return static_cast<uint64_t>(t >> 64) ^ static_cast<uint64_t>(t);
}

// The next value of this thread's generator.
uint64_t thread_random();

}  // namespace trov_core_api
