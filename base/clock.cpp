#include "base/clock.h"

#include <ctime>

#include "platform/platform.h"
#include "util.h"

namespace {

// The longest sleep taken with the runtime's timer signal held back. The
// runtime raises that signal ten times a second; its handler, on this
// thread, takes the CPU time, ends the process when the client has asked for
// it and holds the thread while the client has it suspended. A sleeping
// thread needs none of that at once: held back during a step, the signal is
// delivered once between two steps. The thread then wakes once a second
// instead of ten times, and the client's requests take effect at most one
// step late.
const uint32_t kQuietStepMs = 1000;

}  // namespace

int64_t Clock::now() { return static_cast<int64_t>(time(nullptr)); }

void Clock::sleep_ms(uint32_t ms) {
  while (ms > 0) {
    const uint32_t step = ms < kQuietStepMs ? ms : kQuietStepMs;
    {
      platform::TimerSignalBlock quiet;
      platform::sleep_ms(step);
    }
    ms -= step;
  }
}

void Clock::runtime_sleep(double seconds) {
  const double step = kQuietStepMs / 1000.0;
  while (seconds > 0) {
    const double part = seconds < step ? seconds : step;
    {
      platform::TimerSignalBlock quiet;
      boinc_sleep(part);
    }
    seconds -= part;
  }
}
