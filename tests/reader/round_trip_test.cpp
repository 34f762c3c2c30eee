// Output files written by the collector's own code (start-up, cycles, the
// in-process client) read back by the reader: no problem, and the values the
// scenario made. Two work units of the collector on one host: a task first
// seen by the first and completed during the second, before the second
// counted it (its completion records name no result).
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/collection_cycle.h"
#include "driver/startup.h"
#include "reader/database.h"
#include "reader/parse.h"
#include "tests/fakes/client_state_xml.h"
#include "tests/fakes/test_support.h"

namespace {

const char kUrl[] = "http://host/proj/";
const char kPlatform[] = "x86_64-pc-linux-gnu";

class RoundTripTest : public CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    project_dir = dir->path() + "/projects/host_proj";
    make_dirs(project_dir);
    for (int slot = 0; slot <= 5; slot++) make_dirs(dir->path() + "/slots/" + std::to_string(slot));
    platform.cwd = dir->path() + "/slots/0";
    write_file(project_dir + "/in_a", std::string(1000, 'a'));
    write_file(project_dir + "/in_b", std::string(2000, 'b'));
    write_file(project_dir + "/in_c", std::string(400, 'c'));
    write_file(project_dir + "/A_1.00", std::string(5000, 'x'));
  }

  // The client's state file in cycle `cycle` of work unit `unit`.
  void write_state(int unit, int cycle) {
    ClientStateXml doc;
    doc.project(kUrl, "P", 12).app("A", "Appli A").app("own", "Collector")
        .app_version("A", 100, kPlatform, {"A_1.00"}).app_version("own", 100, kPlatform, {"A_1.00"})
        .workunit("wu_1", "A", {"in_a", "in_b"}).workunit("wu_6", "A", {"in_c"})
        .workunit("wu_7", "A", {"in_c"}).workunit("own1", "own").workunit("own2", "own");
    if (unit == 2 || cycle >= 4) doc.result("wu_1_0", "wu_1", 5, "150.000000", "170.000000");
    if (unit == 2) doc.result("wu_6_0", "wu_6", 5, "400.000000", "420.000000");
    doc.write("client_state.xml");
  }

  // A worker executing in slot 3 or 4, its k-th reading's values known:
  // working set 1000 k, CPU time 10 k, checkpoint 10 k - 5, slot size k KiB.
  RESULT executing(const std::string& name, const std::string& wu, int slot, int k) {
    RESULT r = make_executing(name, wu, kUrl, slot);
    r.received_time = 1500.7;
    r.report_deadline = 1600000.2;
    r.working_set_size_smoothed = 1000.0 * k;
    r.current_cpu_time = 10.0 * k;
    r.checkpoint_cpu_time = 10.0 * k - 5;
    write_file(dir->path() + "/slots/" + std::to_string(slot) + "/f", std::string(1024 * k, 's'));
    return r;
  }

  RESULT own(const std::string& name) {
    RESULT r = make_executing(name, name.substr(0, name.size() - 2), kUrl, 0);
    strcpy(r.plan_class, "nci");
    strcpy(r.resources, "0.01 CPUs");
    r.received_time = 900;
    return r;
  }

  void run_work_unit(int unit) {
    client.before_call = [this, unit](const std::string& call) {
      if (call != "get_results(active)") return;
      const int cycle = c().cycle_counter;
      write_state(unit, cycle);
      client.active = {own(unit == 1 ? "own1_0" : "own2_0")};
      if (unit == 1 && cycle <= 3) client.active.push_back(executing("wu_1_0", "wu_1", 3, cycle));
      if (unit == 1) client.active.push_back(executing("wu_6_0", "wu_6", 4, cycle));
      // A second task in the second work unit, so that it ends on time.
      if (unit == 2) client.active.push_back(executing("wu_7_0", "wu_7", 5, cycle));
      if (unit == 1 && cycle == 2) write_file(project_dir + "/wu_1_0_0", std::string(4096, 'o'));
      client.all = client.active;
    };
    c().settings.cycle_count = 6;
    ASSERT_EQ(0, open_and_restore(c()));
    write_state(unit, 0);
    run_collection(c());
    EXPECT_EQ("", log());
  }

  std::string project_dir;
};

// The readings of tasks `task`, as "working set/cpu/checkpoint/KiB" texts.
std::vector<std::string> readings_of(const ParsedFile& p, size_t task) {
  std::vector<std::string> found;
  for (const Reading& r : p.readings) {
    if (r.task != task) continue;
    found.push_back(std::to_string(r.working_set.value_or(-1)) + "/" + std::to_string(r.cpu.value_or(-1)) +
                    "/" + std::to_string(r.checkpoint_cpu.value_or(-1)) + "/" +
                    std::to_string(r.slot_kib.value_or(-1)));
  }
  return found;
}

std::vector<std::string> expected_readings(int n) {
  std::vector<std::string> v;
  for (int k = 1; k <= n; k++) {
    v.push_back(std::to_string(1000 * k) + "/" + std::to_string(10 * k) + "/" + std::to_string(10 * k - 5) +
                "/" + std::to_string(static_cast<double>(k)));
  }
  return v;
}

TEST_F(RoundTripTest, TwoWorkUnitsOfTheCollectorReadBackWithTheScenariosValues) {
  const int64_t start = clock.now();
  run_work_unit(1);
  ASSERT_EQ(0, rename("out", "out1"));
  ASSERT_EQ(0, remove("checkpoint"));
  new_collector();
  run_work_unit(2);
  ASSERT_EQ(0, rename("out", "out2"));

  const std::string text1 = read_file("out1"), text2 = read_file("out2");
  ParsedFile p1, p2;
  parse_output_file(text1, &p1);
  parse_output_file(text2, &p2);
  for (const Problem& p : p1.problems) ADD_FAILURE() << "out1:" << p.line_no << ": " << p.reason;
  for (const Problem& p : p2.problems) ADD_FAILURE() << "out2:" << p.line_no << ": " << p.reason;

  // The first work unit: wu_1_0 completed in cycle 4, wu_6_0 and the
  // collector still running at its end.
  ASSERT_EQ(3u, p1.tasks.size());
  EXPECT_EQ(6u, p1.cycles.size());
  EXPECT_EQ(1, p1.host_id.value_or(0));
  const Task& w1 = p1.tasks[1];
  EXPECT_EQ("wu_1_0", w1.result);
  EXPECT_EQ("P", w1.description.project);
  EXPECT_EQ("Appli A", w1.description.app_name);
  EXPECT_EQ(1500, w1.received.value_or(0));
  EXPECT_EQ(1600000, w1.deadline.value_or(0));
  EXPECT_EQ(start, w1.first_seen.value_or(0));
  EXPECT_EQ(start + 3 * 60, w1.completed.value_or(0));
  EXPECT_EQ(3000.0, w1.input_bytes.value_or(0));
  EXPECT_EQ(4096.0, w1.output_bytes.value_or(0));
  EXPECT_EQ(150.0, w1.final_cpu.value_or(0));
  EXPECT_EQ(170.0, w1.final_elapsed.value_or(0));
  EXPECT_EQ(3, w1.run_cycles.value_or(0));
  EXPECT_FALSE(w1.running_at_end);
  EXPECT_EQ(expected_readings(3), readings_of(p1, 1));
  const Task& w6 = p1.tasks[2];
  EXPECT_EQ("wu_6_0", w6.result);
  EXPECT_TRUE(w6.running_at_end);
  EXPECT_EQ(6, w6.run_cycles.value_or(0));
  EXPECT_FALSE(w6.completed);
  EXPECT_EQ("own1_0", p1.tasks[0].result);
  EXPECT_TRUE(p1.tasks[0].running_at_end);

  // The second: wu_6_0's completion records, with the readings of the first
  // work unit, and no run record.
  const Task* orphan = nullptr;
  for (const Task& t : p2.tasks) {
    if (t.workunit == "wu_6") orphan = &t;
  }
  ASSERT_NE(nullptr, orphan);
  EXPECT_TRUE(is_null(orphan->result));
  EXPECT_EQ(400.0, orphan->final_cpu.value_or(0));
  EXPECT_EQ(420.0, orphan->final_elapsed.value_or(0));
  EXPECT_EQ(400.0, orphan->input_bytes.value_or(0));
  EXPECT_EQ(expected_readings(6), readings_of(p2, static_cast<size_t>(orphan - p2.tasks.data())));

  // Loaded together, the view tells wu_6_0's whole life in one row.
  Database db;
  std::string error;
  ASSERT_EQ(kDbOk, db.open("db", 1000, &error)) << error;
  int64_t id = 0, existing = 0;
  ASSERT_EQ(kDbOk, db.store({"out1", static_cast<int64_t>(text1.size()), sha256_hex(text1.data(), text1.size())},
                            p1, 1, 1, &id, &existing, &error)) << error;
  ASSERT_EQ(kDbOk, db.store({"out2", static_cast<int64_t>(text2.size()), sha256_hex(text2.data(), text2.size())},
                            p2, 1, 1, &id, &existing, &error)) << error;
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.handle(),
                                          "SELECT first_seen, completed, final_cpu, run_cycles, readings, files, "
                                          "running_at_end FROM task_lives WHERE result = 'wu_6_0'",
                                          -1, &s, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(s));
  EXPECT_EQ(start, sqlite3_column_int64(s, 0));
  EXPECT_EQ(p2.cycles[0].start_time.value_or(0), sqlite3_column_int64(s, 1));
  EXPECT_EQ(400.0, sqlite3_column_double(s, 2));
  EXPECT_EQ(6, sqlite3_column_int(s, 3));
  EXPECT_EQ(6, sqlite3_column_int(s, 4));
  EXPECT_EQ(2, sqlite3_column_int(s, 5));
  EXPECT_EQ(0, sqlite3_column_int(s, 6));
  EXPECT_NE(SQLITE_ROW, sqlite3_step(s));
  sqlite3_finalize(s);
}

}  // namespace
