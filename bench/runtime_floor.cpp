// runtime_floor: the BOINC runtime alone, as the floor under the collector's
// own cost between cycles. It calls boinc_init as the collector does, then
// does nothing but sleep for the given number of seconds, and finishes.
// collector_bench measures its CPU time from outside.
//
//   runtime_floor SECONDS          the runtime's sleep, as any application's
//   runtime_floor SECONDS quiet    the collector's sleep (the runtime's timer
//                                  signal held back a second at a time)
#include <cstdlib>
#include <cstring>

#include "boinc_api.h"
#include "base/clock.h"
#include "util.h"

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 10;
  if (seconds < 1 || seconds > 600) seconds = 10;
  const bool quiet = argc > 2 && strcmp(argv[2], "quiet") == 0;
  boinc_init();
  Clock clock;
  for (int i = 0; i < seconds; i++) {
    if (quiet) {
      clock.runtime_sleep(1.0);
    } else {
      boinc_sleep(1.0);
    }
  }
  boinc_finish(0);
  return 0;
}
