// Processor clock, host records, GPU inventory and correction factor.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "host/cpu_clock.h"
#include "host/host_block.h"
#include "tests/fakes/test_support.h"

namespace {

class HostTest : public CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    open_output();
  }
  // The fixed name, target, SIMD count and clock reappear as the last fields of the ATI record, as
  // in GPU;ATI/AMD;0;X;8;10;850.
  void set_ati(int count) {
    COPROC_ATI& ati = client.host_info.coprocs.ati;
    ati.count = count;
    strcpy(ati.name, "X");
    ati.attribs.target = static_cast<CALtarget>(8);
    ati.attribs.numberOfSIMD = 10;
    ati.attribs.engineClock = 850;
  }
  void set_nvidia(int count, int clock_rate) {
    COPROC_NVIDIA& nvidia = client.host_info.coprocs.nvidia;
    nvidia.count = count;
    strcpy(nvidia.prop.name, "GeForce GTX 1080");
    nvidia.prop.multiProcessorCount = 30;
    // The record carries this value divided by 1000 and truncated: 1733500 gives 1733 and 999
    // gives 0.
    nvidia.prop.clockRate = clock_rate;
  }
};

TEST_F(HostTest, ClockIsCyclesOverCounterTicks) {
  // 4 MHz counter, 150 cycles per tick: 600 MHz.
  EXPECT_EQ(600, measure_cpu_mhz(c()));
  // A 10 MHz counter at 260 cycles per tick gives 2600 MHz.
  platform.frequency = 10000000;
  platform.cycles_per_tick = 260;
  EXPECT_EQ(2600, measure_cpu_mhz(c()));
  platform.has_counter = false;
  EXPECT_EQ(0, measure_cpu_mhz(c()));
}

TEST_F(HostTest, ClockFallsBackToTheReportedClockWhenCyclesCannotBeCounted) {
  // The order: the cycles against the counter; the clock the system reports
  // when the cycles cannot be counted or do not advance; 0 when neither; 0
  // without a high-resolution counter whatever the rest.
  struct Case {
    bool has_counter, refused, stall;
    double reported;
    int mhz;
  } cases[] = {
      {true, false, false, 1800.9, 600},  // counted: the report is not asked
      {true, true, false, 1800.9, 1800},  // refused (no perf events, paranoid)
      {true, true, false, -1.0, 0},       // refused and nothing reported
      {true, false, true, 1500.0, 1500},  // opened but never advanced
      {true, false, true, -1.0, 0},
      {false, false, false, 1800.0, 0},  // no high-resolution counter
  };
  // All four fields are set on every case, so nothing carries over from the previous one.
  for (const Case& k : cases) {
    platform.has_counter = k.has_counter;
    platform.cycle_counter_refused = k.refused;
    platform.cycles_stall = k.stall;
    platform.reported_mhz = k.reported;
    EXPECT_EQ(k.mhz, measure_cpu_mhz(c())) << k.has_counter << k.refused << k.stall << k.reported;
    // Checked on every path, including refused and stalled counters.
    EXPECT_EQ(0, platform.cycle_counters_open) << "every opened counter is closed";
  }
}

TEST_F(HostTest, HostRecordsOncePerProcessWithAdapters) {
  // The adapter with an empty id yields no edd record.
  platform.adapters = {{"PCI\\VEN_10DE&DEV_1B80&SUBSYS_119E10DE&REV_A1", "GP104"},
                       {"", "no id"},
                       {"PCI\\VEN_8086&DEV_3E92&SUBSYS_00000000&REV_00", "UHD 630"}};
  ASSERT_TRUE(run_host_block(c()));
  ASSERT_TRUE(run_host_block(c()));  // the second time writes nothing
  EXPECT_EQ(
      "hostid;1\n"
      "p_model;cpu;5;4\n"
      "edd;PCI\\VEN_10DE&DEV_1B80&SUBSYS_119E10DE&REV_A1;GP104\n"
      "edd;PCI\\VEN_8086&DEV_3E92&SUBSYS_00000000&REV_00;UHD 630\n",
      output());
  // The second call writes nothing and does not ask the client again.
  EXPECT_EQ(1, client.count("get_host_info"));
}

// With test mode off, host id and model come from init_data. A zero host id or an empty model
// returns false with no output and no client call.
TEST_F(HostTest, InitDataWithoutHostIdOrModelKeepsTheBlockPending) {
  c().settings.test_mode = false;
  platform.processors = 8;
  strcpy(c().init_data.host_info.p_model, "Ryzen");
  c().init_data.host_info.p_ncpus = 16;
  EXPECT_FALSE(run_host_block(c()));  // host id 0
  c().init_data.hostid = 42;
  c().init_data.host_info.p_model[0] = '\0';
  EXPECT_FALSE(run_host_block(c()));  // empty model
  EXPECT_EQ("", output());
  EXPECT_EQ(0, client.count("get_host_info"));
  strcpy(c().init_data.host_info.p_model, "Ryzen");
  EXPECT_TRUE(run_host_block(c()));
  // The model line holds init_data's model, its p_ncpus and the platform's processor count:
  // Ryzen;16;8.
  EXPECT_EQ("hostid;42\np_model;Ryzen;16;8\n", output());
}

// One inventory case: the client's major version, the ATI and NVIDIA counts, the NVIDIA clock, and
// the expected records and log.
struct GpuCase {
  const char* what;
  int major;
  int ati, nvidia, clock_rate;
  const char* records;
  const char* log;
};

// At version 6 a vendor with exactly one GPU gets a record and any other count is logged. With two
// NVIDIA and no ATI, both counts are logged and no record is written.
TEST_F(HostTest, GpuRecordsFromAVersion6Client) {
  const GpuCase cases[] = {
      {"one ATI", 6, 1, 0, 0, "GPU;ATI/AMD;0;X;8;10;850\n",
       "P: Nombre de GPU NVIDIA non conforme: 0\n"},
      {"one NVIDIA", 6, 0, 1, 1733500, "GPU;NVIDIA;0;GeForce GTX 1080;-1;30;1733\n",
       "P: Nombre de GPU ATI/AMD non conforme: 0\n"},
      {"clock below 1 MHz", 6, 0, 1, 999, "GPU;NVIDIA;0;GeForce GTX 1080;-1;30;0\n",
       "P: Nombre de GPU ATI/AMD non conforme: 0\n"},
      {"two NVIDIA", 6, 0, 2, 1000, "",
       "P: Nombre de GPU ATI/AMD non conforme: 0\nP: Nombre de GPU NVIDIA non conforme: 2\n"},
      // Below 6, and -1 for a client that did not answer: nothing.
      {"version 5", 5, 1, 1, 1000, "", ""},
      {"version 0", 0, 1, 1, 1000, "", ""},
      {"no answer", -1, 1, 1, 1000, "", ""},
  };
  for (const GpuCase& k : cases) {
    // Collector, output, client and log are all reset, so each case starts from nothing.
    new_collector();
    open_output();
    client = FakeClientCalls();
    log_.clear();
    client.major_version = k.major;
    client.host_info.coprocs.n_rsc = 2;
    set_ati(k.ati);
    set_nvidia(k.nvidia, k.clock_rate);
    gpu_inventory(c());
    EXPECT_EQ(k.records, output()) << k.what;
    EXPECT_EQ(k.log, log()) << k.what;
    EXPECT_EQ(2, client.count("exchange_versions")) << k.what;  // asked twice
    EXPECT_TRUE(platform.programs_run.empty()) << k.what;
  }
}

TEST_F(HostTest, Version7AndLaterRunGpuDetectAndCopyItsFileUnchanged) {
  const std::string text = "GPU;NVIDIA;0;A;1\n\tline two; as is\nlast line without end";
  for (int major : {7, 8, 9}) {
    new_collector();
    open_output();
    client = FakeClientCalls();
    platform.programs_run.clear();
    client.major_version = major;
    client.host_info.coprocs.n_rsc = 2;
    // The fake program writes coproc.txt, whose text must reach the output unchanged, including
    // tabs, semicolons and the missing final newline.
    platform.on_run_program = [&](const char*) {
      write_file("coproc.txt", text);
      return 0;
    };
    gpu_inventory(c());
    EXPECT_EQ(std::vector<std::string>({"./gpu_detect"}), platform.programs_run) << major;
    EXPECT_EQ(text, output()) << major;
    EXPECT_EQ(1, client.count("exchange_versions")) << major;  // asked once
  }
}

TEST_F(HostTest, Version7WithoutCoprocFileWritesNothing) {
  // No on_run_program is set, so gpu_detect runs but leaves no coproc.txt.
  client.host_info.coprocs.n_rsc = 3;
  gpu_inventory(c());
  EXPECT_EQ(1u, platform.programs_run.size());
  EXPECT_EQ("", output());
  EXPECT_EQ("", log());
}

TEST_F(HostTest, OnlyTheProcessorAsResourceMeansNoGpuWork) {
  // exchange_versions is listed as unexpected for the fake client, and the request time is never
  // stamped.
  client.unexpected = {"exchange_versions"};
  gpu_inventory(c());
  EXPECT_TRUE(platform.programs_run.empty());
  EXPECT_EQ(0, c().last_request_time);
}

TEST_F(HostTest, FailedHostInfoIsLoggedAndStamped) {
  // Even when the connection fails, last_request_time is set to the current time.
  client.reachable = false;
  gpu_inventory(c());
  EXPECT_EQ("P: can't connect to localhostP: Erreur reception host_info\n", log());
  EXPECT_EQ(clock.now(), c().last_request_time);
}

TEST_F(HostTest, CorrectionFactor) {
  // The expected factors fit n over the sum truncated to a whole number and capped at 2147483647:
  // 10.7 gives 8/10 = 0.8 and 8.9 gives 8/8 = 1. A zero sum or zero processors gives 1.
  struct Case { int n; double sum; double factor; const char* log; };
  const Case cases[] = {
      {8, 10.7, 0.8, "P: facteur correction: 0.800000 (8/10.700000)\n"},
      {8, 8.9, 1.0, ""},
      {8, 0.0, 1.0, ""},
      {0, 50.0, 1.0, ""},
      {4, 1e300, 4.0 / 2147483647.0, nullptr},
  };
  for (const Case& k : cases) {
    log_.clear();
    c().host.logical_processor_count = k.n;
    c().executing_cpu_sum = k.sum;
    EXPECT_DOUBLE_EQ(k.factor, correction_factor(c())) << k.sum;
    // The case with the huge sum leaves the log unchecked.
    if (k.log) {
      EXPECT_EQ(k.log, log()) << k.sum;
    }
  }
}

}  // namespace
