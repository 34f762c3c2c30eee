/*
 * Numbers tables from one process-wide atomic counter starting at 1, and empties the per-task
 * tables.
 */
#include "persistence/tables.h"

#include <atomic>

uint64_t next_table_number() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

void Tables::clear_per_task_tables() {
  Active_project.clear();
  Dl_app.clear();
  Project.clear();
  App.clear();
  Platform.clear();
  New_wu.clear();
  New_wu_counted.clear();
  Activetask_list.clear();
}
