// The processor's cycles as the Linux kernel's performance events count them
// for the calling thread, and the clock that cpufreq reports: how processors
// without a cycle counter that programs may read themselves (ARM) measure
// their clock. Internal to the platform layer; the tests use it too.
#ifndef COLLECTOR_PLATFORM_CYCLE_EVENTS_H_
#define COLLECTOR_PLATFORM_CYCLE_EVENTS_H_

#include <cstdint>
#include <string>

namespace platform {

// The cycles the processor runs over `wall_ns` nanoseconds at the rate it ran
// while the event counted: `counted` cycles in `running_ns`. The event counts
// only while the thread runs (and, when the kernel shares the counters among
// more events than the processor has, only while it holds one), so a thread
// that was off the processor for part of the time is scaled up to the whole
// of it. `counted` when the event ran throughout, 0 when it never ran.
uint64_t extrapolate_cycles(uint64_t counted, uint64_t running_ns, uint64_t wall_ns);

// One counting of the calling thread's user-space processor cycles
// (PERF_COUNT_HW_CPU_CYCLES, kernel excluded: what the default
// perf_event_paranoid lets any process count for itself).
class CycleEvent {
 public:
  CycleEvent() = default;
  ~CycleEvent() { close(); }
  CycleEvent(const CycleEvent&) = delete;
  CycleEvent& operator=(const CycleEvent&) = delete;

  // Starts counting. Returns 0, or -1 (errno set) when the kernel refuses:
  // no performance events (ENOSYS, ENOENT under a hypervisor or an emulator
  // without a performance monitoring unit) or not for this user (EACCES,
  // EPERM under a stricter perf_event_paranoid).
  int open();
  // The cycles since open(), extrapolated over the wall time since then (see
  // extrapolate_cycles). 0 when not open or unreadable.
  uint64_t read() const;
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  int64_t opened_ns_ = 0;  // the monotonic clock just before open()
};

// The current frequency that cpufreq reports for processor `cpu` of the
// system whose sysfs is mounted at `sysfs_root` (scaling_cur_freq, in kHz),
// in MHz. Returns 0 and sets *mhz, or -1 when there is no such file or it
// does not hold a positive number.
int cpufreq_mhz_in(const std::string& sysfs_root, int cpu, double* mhz);

}  // namespace platform

#endif  // COLLECTOR_PLATFORM_CYCLE_EVENTS_H_
