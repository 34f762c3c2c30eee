// The collector: a BOINC application that watches the BOINC client which runs
// it, for the length of one work unit, and records what it sees.
#include <cstdlib>

#include "boinc_api.h"
#include "version.h"
#include "driver/collection_cycle.h"
#include "base/collector.h"
#include "driver/startup.h"

// BOINC's update_versions takes an app version's API version from the text
// "API_VERSION_..." in its main program. The runtime is BOINC's shared
// library, shipped beside the program, so the program carries the text of
// the runtime it is built against.
extern const char kBoincApiVersion[];
const char kBoincApiVersion[] = "API_VERSION_" BOINC_VERSION_STRING;

int main(int argc, char** argv) {
  static Collector c;
  int status = start_up(c, argc, argv);
  if (status != 0) exit(status);
  if (c.settings.show_version) return 0;
  run_collection(c);
  boinc_finish(0);
  return 0;
}
