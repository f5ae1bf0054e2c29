/* The two marks bench/instructions.py puts around the loop it measures.
 *
 * Run under `valgrind --tool=callgrind --instr-atstart=no`, nothing is counted until
 * trov_bench_start() switches instrumentation on, and nothing after
 * trov_bench_stop() switches it off again, on every thread of the process. Outside
 * valgrind both are a handful of no-op instructions.
 *
 * Built by bench/instructions.py with the system's C compiler:
 *   cc -O2 -shared -fPIC -o build/bench/callgrind_marks.so bench/callgrind_marks.c
 */
#include <valgrind/callgrind.h>

void trov_bench_start(void) { CALLGRIND_START_INSTRUMENTATION; }

void trov_bench_stop(void) { CALLGRIND_STOP_INSTRUMENTATION; }

int trov_bench_on_valgrind(void) { return RUNNING_ON_VALGRIND; }
