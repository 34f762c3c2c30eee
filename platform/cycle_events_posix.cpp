// Performance events and cpufreq (Linux).
#include "platform/cycle_events.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/sysfs_display.h"

namespace platform {
namespace {

int64_t monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

uint64_t extrapolate_cycles(uint64_t counted, uint64_t running_ns, uint64_t wall_ns) {
  // An event that never ran gives 0 instead of dividing by zero.
  if (running_ns == 0) return 0;
  // When the event counted throughout, or the wall time came out no longer than the running time,
  // the count needs no scaling.
  if (wall_ns <= running_ns) return counted;
  // For example, 1000000 cycles counted in 250 ms of a 1 s wall time give 4000000; the product is
  // taken in double so that it cannot overflow 64 bits.
  return static_cast<uint64_t>(static_cast<double>(counted) * static_cast<double>(wall_ns) /
                               static_cast<double>(running_ns));
}

int CycleEvent::open() {
  // Reopening drops any earlier descriptor, so one object holds at most one.
  close();
  struct perf_event_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.size = sizeof(attr);
  attr.type = PERF_TYPE_HARDWARE;
  attr.config = PERF_COUNT_HW_CPU_CYCLES;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
  // Taken before the event starts, so that the wall time measured later covers the whole span it
  // could count.
  opened_ns_ = monotonic_ns();
  // This thread, any processor, counting from now on; not inherited by the
  // programs the collector starts.
  long fd = syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
  if (fd < 0) return -1;
  fd_ = static_cast<int>(fd);
  return 0;
}

uint64_t CycleEvent::read() const {
  if (fd_ < 0) return 0;
  uint64_t values[3];  // count, time enabled, time running (ns)
  // The order follows read_format: the count, the time enabled, then the time running. The enabled
  // time goes unused; the monotonic clock gives the wall time instead.
  ssize_t n = ::read(fd_, values, sizeof(values));
  int64_t wall = monotonic_ns() - opened_ns_;
  // A short read or a negative elapsed time gives 0.
  if (n != static_cast<ssize_t>(sizeof(values)) || wall < 0) return 0;
  return extrapolate_cycles(values[0], values[2], static_cast<uint64_t>(wall));
}

void CycleEvent::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int cpufreq_mhz_in(const std::string& sysfs_root, int cpu, double* mhz) {
  if (cpu < 0) return -1;
  std::string text;
  std::string path = sysfs_root + "/devices/system/cpu/cpu" + std::to_string(cpu) +
                     "/cpufreq/scaling_cur_freq";
  if (!sysfs::read_text(path, &text) || text.empty()) return -1;
  errno = 0;
  char* end = nullptr;
  unsigned long long khz = strtoull(text.c_str(), &end, 10);
  // Any character after the digits, zero, overflow, or a leading minus (which strtoull would wrap)
  // is refused; 1800000 kHz gives 1800 MHz.
  if (errno != 0 || *end != '\0' || khz == 0 || text[0] == '-') return -1;
  *mhz = static_cast<double>(khz) / 1000.0;
  return 0;
}

int reported_cpu_mhz(double* mhz) {
  int cpu = sched_getcpu();
  // Processor 0 is read only once: a current processor of 0, or a failed sched_getcpu (-1), goes
  // straight to the fallback.
  if (cpu > 0 && cpufreq_mhz_in("/sys", cpu, mhz) == 0) return 0;
  return cpufreq_mhz_in("/sys", 0, mhz);
}

}  // namespace platform
