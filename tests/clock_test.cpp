// The real clock's sleeps hold the BOINC runtime's timer signal back: a
// sleeping collector wakes once a second instead of ten times, and the
// signal still comes between two seconds of a long sleep.
#include <chrono>
#include <csignal>
#include <sys/time.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace {

std::vector<double>* deliveries = nullptr;
std::chrono::steady_clock::time_point start;

void on_timer(int) {
  if (deliveries) {
    deliveries->push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
}

// The runtime's timer as boinc_init sets it up: SIGALRM every 0.1 s, handled
// on this thread.
class TimerSignal {
 public:
  TimerSignal() {
    struct sigaction sa = {};
    sa.sa_handler = on_timer;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_action_);
    struct itimerval every = {{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &every, &old_timer_);
  }
  ~TimerSignal() {
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_action_, nullptr);
    setitimer(ITIMER_REAL, &old_timer_, nullptr);
  }

 private:
  struct sigaction old_action_;
  struct itimerval old_timer_;
};

struct SleepCase {
  const char* name;
  bool runtime;   // runtime_sleep, else sleep_ms
  double seconds;
  size_t most;    // deliveries at most: one per second of sleep, begun
};

TEST(ClockTest, SleepsTakeTheTimerSignalOncePerSecond) {
  const SleepCase cases[] = {
      {"runtime sleep of one second", true, 1.0, 1},
      {"millisecond sleep of 2.5 s", false, 2.5, 3},
  };
  Clock clock;
  for (const SleepCase& k : cases) {
    std::vector<double> seen;
    deliveries = &seen;
    start = std::chrono::steady_clock::now();
    {
      TimerSignal timer;
      if (k.runtime) {
        clock.runtime_sleep(k.seconds);
      } else {
        clock.sleep_ms(static_cast<uint32_t>(k.seconds * 1000));
      }
    }
    const double slept =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    deliveries = nullptr;
    EXPECT_GE(slept, k.seconds * 1000 - 20) << k.name;
    // Without the signal held back it would come about ten times a second
    // (and cut a runtime sleep short at once).
    EXPECT_GE(seen.size(), 1u) << k.name;
    EXPECT_LE(seen.size(), k.most) << k.name;
    // The first one comes once the first second is over, not only at the
    // end of a long sleep: a request to end the task waits at most that.
    EXPECT_GE(seen.front(), 990.0) << k.name;
    if (k.seconds > 1.5) {
      EXPECT_LT(seen.front(), k.seconds * 1000 - 300) << k.name;
    }
  }
}

}  // namespace
