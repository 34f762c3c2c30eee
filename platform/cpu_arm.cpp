// The processor's cycle counter on ARM. Its cycle counter register is not
// readable by programs (the kernel keeps it to itself), and the generic timer
// that is readable ticks at a fixed rate of its own; the cycles come from the
// kernel's performance events instead, counted for the measuring thread and
// scaled over the time it was off the processor (cycle_events.h).
#include "platform/cycle_events.h"
#include "platform/platform.h"

namespace platform {
namespace {
CycleEvent event;  // the measurement under way, one at a time
}  // namespace

int cycle_counter_open() { return event.open(); }

// The read is a system call: every earlier instruction has completed.
uint64_t cycle_counter() { return event.read(); }

void cycle_counter_close() { event.close(); }

}  // namespace platform
