// The processor's cycle counter on x86: the time-stamp counter, read behind
// CPUID. It runs whenever the processor does, so there is nothing to open.
#include <cpuid.h>
#include <x86intrin.h>

#include "platform/platform.h"

namespace platform {

int cycle_counter_open() { return 0; }

uint64_t cycle_counter() {
  unsigned int a, b, c, d;
  __cpuid(0, a, b, c, d);  // serialise: earlier instructions complete first
  (void)a; (void)b; (void)c; (void)d;
  return __rdtsc();
}

void cycle_counter_close() {}

}  // namespace platform
