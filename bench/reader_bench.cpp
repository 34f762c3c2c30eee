// reader_bench: what collector-read costs on many output files, beside the
// floors measured in the same run on the same files.
//
//   reader_bench [--files 1000,10000] [--repeat N] [--dir DIR] [--keep]
//
// For each count it writes that many realistic output files (180 cycles,
// 20 to 40 tasks, completion groups with reading lists of 10 to 150 items,
// a task or two completed from the previous work unit, restarts in one file
// of five), then measures:
//   check: `collector-read check DIR` (one core), MB/s, beside `wc -l` of the
//          same files (the read floor), files in the page cache for both;
//   load:  `collector-read load DB DIR` into a new database, rows/s, beside
//          the sqlite3 shell's `.import` of CSV files holding the same rows
//          (collector-read export of that database), one file per table,
//          into tables of the same columns (no index), in one new database
//          with the same journal settings (the SQLite insertion floor);
//   peak memory of check and load (VmHWM of the process, sampled).
// Each measure is repeated N times (default 3 for 1,000 files, 1 for more);
// the line shows the median and the spread.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The measures of one child process. Status stays -1 when the spawn fails; otherwise it holds the
// exit code, or 128 plus the signal number.
struct Run {
  double wall = 0, cpu = 0;
  long peak_kib = 0;
  int status = -1;
};

// Seconds on the steady clock. Only differences between two calls are used, so the clock's epoch
// does not matter.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads the line "VmHWM:   N kB" from /proc. atol skips the blanks and stops before "kB", which
// gives KiB. Returns 0 once the process has been reaped or when the line is absent.
long vm_hwm_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return atol(line.c_str() + 6);
  }
  return 0;
}

// Runs `argv` (through /bin/sh -c when `shell`), its output to /dev/null;
// wall and CPU time, peak memory sampled every 10 ms.
Run run(const std::vector<std::string>& args, bool shell = false) {
  // With `shell`, args[0] is the whole command line for sh and the other elements are ignored. The
  // peak memory is then that of sh itself, not of the pipeline it starts.
  std::vector<std::string> all = shell ? std::vector<std::string>{"/bin/sh", "-c", args[0]} : args;
  std::vector<char*> argv;
  // posix_spawn wants mutable char* pointers. They point into `all`, which outlives the spawn.
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdout goes to /dev/null, so a child's messages on stderr still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Run r;
  pid_t pid;
  const double start = now();
  // posix_spawnp looks up argv[0] in PATH, which is how "sqlite3" and "/bin/sh" are found.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage;
  for (;;) {
    // The sample is taken before wait4 while the child may still be alive. After it is reaped,
    // vm_hwm_kib gives 0, which max ignores.
    r.peak_kib = std::max(r.peak_kib, vm_hwm_kib(pid));
    // WNOHANG keeps the loop sampling. `usage` and `status` are filled on the call that reaps the
    // child, which is the one that ends the loop.
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Wall time includes the spawn and up to 10 ms of polling delay.
  r.wall = now() - start;
  r.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
          usage.ru_stime.tv_usec / 1e6;
  // For example, a child killed by signal 9 reports 137, as a shell would.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The whole stdout of a shell command. It is empty when popen fails, and the exit status is not
// checked.
std::string capture(const std::string& command) {
  std::string text;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  pclose(p);
  return text;
}

// --- The generator ------------------------------------------------------------

const char kModel[] = "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz [Family 6 Model 79 Stepping 1]";

// Time of day from a seconds count by plain modulo, with no time zone: 3661 gives "01:01:01".
std::string hms(int64_t t) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%02d:%02d:%02d", static_cast<int>(t / 3600 % 24),
           static_cast<int>(t / 60 % 60), static_cast<int>(t % 60));
  return buf;
}

struct GenTask {
  std::string result, wu, project, app, name, plan, resources;
  // `end` is the cycle whose output records the task's completion. Tasks from the previous work
  // unit have arrive 0 and end 1.
  int arrive, end, readings;  // cycles; end > 180: still running
  bool earlier;               // first seen by the previous work unit
};

// One output file of host `host`, work unit `index`.
std::string output_file(int index, std::mt19937& random) {
  // Uniform in [lo, hi] inclusive. Every call draws from the one shared generator, so each file
  // depends on the files generated before it.
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(random() % static_cast<unsigned>(hi - lo + 1)); };
  // Host ids repeat every 700 files.
  const int host = 1000 + index % 700;
  // Each file starts 10800 s after the previous one, the same length as the Longueur_wu line
  // written below.
  const int64_t t0 = 1700000000 + static_cast<int64_t>(index) * 10800;
  const char* projects[] = {"SETI@home", "Einstein@Home", "Rosetta@home"};
  const char* apps[][2] = {{"setiathome_v8", "SETI@home v8"}, {"einstein_O3AS", "Gravitational Wave search O3 All-Sky"},
                           {"rosetta", "Rosetta"}};
  std::vector<GenTask> tasks;
  const int count = pick(20, 40);
  for (int j = 0; j < count; j++) {
    GenTask t;
    const int p = pick(0, 2);
    t.project = projects[p];
    t.app = apps[p][0];
    t.name = apps[p][1];
    t.wu = std::string(t.app) + "_" + std::to_string(index) + "_" + std::to_string(j);
    t.result = t.wu + "_" + std::to_string(pick(0, 2));
    t.plan = p == 1 ? "avx" : "";
    t.resources = p == 1 ? "0.5 CPUs + 1 NVIDIA GPU" : "1 CPUs";
    // The first two tasks come from the previous work unit. They have no arrival lines because
    // cycles start at 1, they complete at cycle 1, and they get no run line.
    t.earlier = j < 2;
    t.arrive = t.earlier ? 0 : pick(1, 170);
    t.end = t.earlier ? 1 : t.arrive + pick(5, 200);
    t.readings = pick(10, 150);
    tasks.push_back(t);
  }
  // Only files whose index is a multiple of 5 restart, once or twice. A repeated cycle counts as
  // one restart because find only tests membership.
  const int restarts = index % 5 == 0 ? pick(1, 2) : 0;
  std::vector<int> restart_at;
  for (int k = 0; k < restarts; k++) restart_at.push_back(pick(20, 170));
  std::string out;
  out.reserve(1 << 17);
  // The process id grows by one at each restart, so each process in the file has its own id.
  int pid = 4000 + index % 30000;
  // Three header lines open each process. A restart's header is stamped 20 s before its cycle.
  auto opening = [&](int64_t t) {
    out += hms(t) + " (" + std::to_string(pid) + "): method 3;2400\nLongueur_wu;10800\nCredit_cycle;7.000000;180\n";
  };
  opening(t0);
  bool announced[3] = {false, false, false};
  std::string desc, items;
  for (int cycle = 1; cycle <= 180; cycle++) {
    // 180 cycles 60 s apart, so the last one is at t0 + 10740.
    const int64_t t = t0 + 60 * (cycle - 1);
    const std::string ts = std::to_string(t);
    bool first_of_process = cycle == 1;
    if (std::find(restart_at.begin(), restart_at.end(), cycle) != restart_at.end()) {
      pid++;
      opening(t - 20);
      first_of_process = true;
    }
    out += hms(t) + " (" + std::to_string(pid) + "): cycle" + std::to_string(cycle) + "\n";
    // Host and GPU lines appear once per process, not once per cycle.
    if (first_of_process) {
      out += "hostid;" + std::to_string(host) + "\np_model;" + kModel + ";8;8\n";
      out += "GPU;NVIDIA;0;NVIDIA GeForce GTX 1080;8589934592;535.104.05;nvidia;PCI\\VEN_10DE&DEV_1B80&SUBSYS_119E10DE&REV_A1;0000:01:00.0\n";
    }
    for (const GenTask& k : tasks) {
      desc = std::string(kModel) + ";" + k.project + ";" + k.app + "|" + k.name + ";x86_64-pc-linux-gnu;" + k.plan;
      if (k.arrive == cycle) {
        out += ts + ";delai;" + k.project + ";" + k.app + "|" + k.name + ";;" + std::to_string(t - 300) + ";" +
               std::to_string(t + 604800) + "\n";
        out += ts + ";resources;" + k.result + ";" + desc + ";" + k.resources + "\n";
        // Recovers the project's index by comparing the string with the projects[] entries.
        // announced[] lets each project's active_project and projet lines appear once per file.
        const int p = k.project == projects[0] ? 0 : k.project == projects[1] ? 1 : 2;
        if (!announced[p]) {
          announced[p] = true;
          out += ts + ";active_project;" + k.project + ";" + kModel + ";8;2400;" + std::to_string(host * 3) + "\n";
          out += std::string("projet;https://") + k.app + ".example.org/;" + k.project + "\n";
        }
      } else if (first_of_process && cycle > 1 && k.arrive < cycle && k.end > cycle) {
        out += ts + ";resources;" + k.result + ";" + desc + ";" + k.resources + "\n";
      }
    }
    for (const GenTask& k : tasks) {
      // A task with end beyond 180 never completes here; the trailer lists it instead.
      if (k.end != cycle) continue;
      desc = std::string(kModel) + ";" + k.project + ";" + k.app + "|" + k.name + ";x86_64-pc-linux-gnu;" + k.plan;
      // The CPU time is derived from the reading count: 100 readings give 3700, written as
      // "3700.250000".
      const int cpu = k.readings * 37;
      out += ts + ";upload;" + desc + ";" + std::to_string(pick(1000, 9000000)) + ".000000;" + std::to_string(cpu) + ".250000\n";
      out += ts + ";download;" + k.project + ";" + k.app + "|" + k.name + ";" + std::to_string(pick(1000, 50000000)) +
             ".000000;" + k.plan + ";" + std::to_string(cpu) + ".250000\n";
      items.clear();
      // Reading r of conso is 150000000 + r*1013, so r=1 gives 150001013.
      for (int r = 1; r <= k.readings; r++) items += ";" + std::to_string(150000000 + r * 1013);
      out += ts + ";conso|" + k.wu + ";" + desc + items + "\n";
      items.clear();
      // Pairs of r*37 and r*37 minus r%30: r=1 gives "37|36", r=30 gives "1110|1110".
      for (int r = 1; r <= k.readings; r++) items += ";" + std::to_string(r * 37) + "|" + std::to_string(r * 37 - r % 30);
      out += ts + ";check|" + k.wu + ";" + desc + items + "\n";
      items.clear();
      for (int r = 1; r <= k.readings; r++) {
        char kib[32];
        // %g keeps six significant digits: r=1 gives "20483.3", r=150 gives "20975".
        snprintf(kib, sizeof(kib), ";%g", 20480.0 + r * 3.3);
        items += kib;
      }
      out += ts + ";occupation;" + desc + items + "\n";
      out += ts + ";duree|" + k.wu + ";" + desc + ";" + std::to_string(cpu) + ".250000;" + std::to_string(cpu + 90) + ".500000;\n";
      // Tasks from the previous work unit complete without a run line.
      if (!k.earlier) {
        out += ts + ";run;" + k.result + ";" + desc + ";" + std::to_string(k.end - k.arrive) + ";" + k.resources + ";\n";
      }
    }
  }
  // The trailer is stamped at the last cycle. New_wu comes 40 s after it, then one Dl_app line per
  // project.
  const std::string ts = std::to_string(t0 + 60 * 179);
  out += std::to_string(t0 + 60 * 179 + 40) + ";New_wu;" + projects[0] + ";" + apps[0][0] + "|" + apps[0][1] + ";" +
         std::to_string(pick(1, 20)) + "\n";
  for (int p = 0; p < 3; p++) {
    out += ts + ";Dl_app;" + projects[p] + ";" + apps[p][0] + "|" + apps[p][1] + ";" + std::to_string(pick(100000, 90000000)) + ".000000;\n";
  }
  // Each task still running gets a run line with its cycles so far (180 - arrive) and an
  // Activetask line.
  for (const GenTask& k : tasks) {
    if (k.end <= 180) continue;
    desc = std::string(kModel) + ";" + k.project + ";" + k.app + "|" + k.name + ";x86_64-pc-linux-gnu;" + k.plan;
    out += ts + ";run;" + k.result + ";" + desc + ";" + std::to_string(180 - k.arrive) + ";" + k.resources + "\n";
  }
  for (const GenTask& k : tasks) {
    if (k.end <= 180) continue;
    out += "Activetask\t" + std::string(kModel) + ";" + k.project + ";" + k.app + "|" + k.name + ";x86_64-pc-linux-gnu;" +
           k.plan + ";" + k.resources + "\n";
  }
  return out;
}

// The fixed seed makes every run write the same files for the same count. Returns the total bytes
// written.
int64_t generate(const std::string& dir, int files) {
  std::filesystem::create_directories(dir);
  std::mt19937 random(12345);
  int64_t bytes = 0;
  for (int i = 0; i < files; i++) {
    const std::string text = output_file(i, random);
    char name[64];
    // For i = 12345 the name is "/012/result_012345_0": 1000 files per subdirectory.
    snprintf(name, sizeof(name), "/%03d/result_%06d_0", i / 1000, i);
    // The first four characters, such as "/012", name the subdirectory.
    std::filesystem::create_directories(dir + std::string(name, 4));
    std::ofstream(dir + name, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    bytes += static_cast<int64_t>(text.size());
  }
  return bytes;
}

// Median and spread of a list of figures.
std::string figures(std::vector<double> v, const char* unit, int decimals = 0) {
  std::sort(v.begin(), v.end());
  char buf[128];
  if (v.size() == 1) {
    snprintf(buf, sizeof(buf), "%.*f %s", decimals, v[0], unit);
  } else {
    snprintf(buf, sizeof(buf), "%.*f %s (%.*f to %.*f)", decimals, v[v.size() / 2], unit, decimals, v.front(),
             decimals, v.back());
  }
  return buf;
}

// Each name serves as a table of the loaded database, the file csv/NAME.csv that the import reads,
// and the name of the floor database's table.
const char* const kTables[] = {"files", "problems", "processes", "cycles", "hosts", "display_adapters",
                               "gpus", "gpu_lines", "tasks", "readings", "resources_changes",
                               "active_projects", "new_wu", "dl_app", "activetasks"};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {1000, 10000};
  // 0 means the count chooses: 3 runs for up to 1,000 files, 1 for more.
  int repeat = 0;
  std::string base = (std::filesystem::temp_directory_path() / "reader_bench").string();
  bool keep = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) {
      counts.clear();
      std::stringstream in(argv[++i]);
      std::string n;
      while (std::getline(in, n, ',')) counts.push_back(atoi(n.c_str()));
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = atoi(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else {
      fprintf(stderr, "usage: reader_bench [--files 1000,10000] [--repeat N] [--dir DIR] [--keep]\n");
      return 2;
    }
  }
  // The reader's path is fixed at build time by the COLLECTOR_READ_BIN macro.
  const std::string reader = COLLECTOR_READ_BIN;
  printf("reader_bench: %u processors, collector-read %s, %s\n", std::thread::hardware_concurrency(),
         reader.c_str(), capture("sqlite3 --version | cut -d' ' -f1").c_str());
  // Everything already under the base directory, including one given with --dir, is deleted first.
  std::filesystem::remove_all(base);
  for (int files : counts) {
    const int n = repeat > 0 ? repeat : (files <= 1000 ? 3 : 1);
    const std::string dir = base + "/files" + std::to_string(files);
    const double g0 = now();
    const int64_t bytes = generate(dir, files);
    printf("\n%d files, %.1f MB (%.0f KB each), generated in %.1f s; %d run(s) of each measure\n", files, bytes / 1e6,
           bytes / 1e3 / files, now() - g0, n);
    fflush(stdout);
    // The page cache holds the files for every reader below.
    run({"find " + dir + " -type f -print0 | xargs -0 cat > /dev/null"}, true);

    // One entry per repetition, summarised by figures().
    std::vector<double> check_rate, wc_rate, check_cpu_rate, load_rate, import_rate, ratio, load_mb;
    std::vector<double> check_peak, load_peak;
    // The printed row count is that of the last repetition.
    int64_t rows = 0;
    for (int k = 0; k < n; k++) {
      // wc -l runs on the same cached files just before check, so both read from the page cache.
      Run wc = run({"find " + dir + " -type f -print0 | xargs -0 wc -l"}, true);
      Run check = run({reader, "check", dir});
      if (check.status != 0) fprintf(stderr, "check: status %d\n", check.status);
      wc_rate.push_back(bytes / 1e6 / wc.wall);
      check_rate.push_back(bytes / 1e6 / check.wall);
      // MB per CPU-second of the check process.
      check_cpu_rate.push_back(bytes / 1e6 / check.cpu);
      check_peak.push_back(check.peak_kib / 1024.0);

      // Each repetition starts from new databases. The WAL and shared-memory files are removed
      // too, so no earlier state carries over.
      const std::string db = base + "/load.db", floor_db = base + "/import.db", csv = base + "/csv";
      for (const std::string& f : {db, db + "-wal", db + "-shm", floor_db, floor_db + "-wal", floor_db + "-shm"}) {
        std::filesystem::remove(f);
      }
      std::filesystem::remove_all(csv);
      const double l0 = now();
      Run load = run({reader, "load", db, dir});
      (void)l0;
      if (load.status != 0) fprintf(stderr, "load: status %d\n", load.status);
      // The rows the load wrote: the tables' counts.
      rows = 0;
      // The rows are counted by separate sqlite3 runs after the load has finished, so counting is
      // not part of the load's time.
      for (const char* t : kTables) {
        rows += atoll(capture("sqlite3 " + db + " 'SELECT count(*) FROM " + t + "'").c_str());
      }
      load_rate.push_back(rows / load.wall);
      load_mb.push_back(bytes / 1e6 / load.wall);
      load_peak.push_back(load.peak_kib / 1024.0);

      // The floor: the same rows as CSV, imported by the sqlite3 shell into
      // tables of the same columns.
      run({reader, "export", db, csv});
      // Gives the floor database the same journal settings as the loaded one.
      std::string script = "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\n";
      std::string imports;
      for (const char* t : kTables) {
        std::string columns = capture("sqlite3 " + db + " \"SELECT group_concat(name || ' ' || type, ', ') FROM pragma_table_info('" +
                                      t + "')\"");
        while (!columns.empty() && (columns.back() == '\n')) columns.pop_back();
        script += std::string("CREATE TABLE ") + t + " (" + columns + ");\n";
        // --skip 1 drops each CSV file's header row.
        imports += std::string(".import --csv --skip 1 ") + csv + "/" + t + ".csv " + t + "\n";
      }
      // Table creation runs in its own sqlite3 process, so only the imports are timed.
      const std::string setup = base + "/import_setup.sql", body = base + "/import.sql";
      std::ofstream(setup) << script;
      std::ofstream(body) << imports;
      run({"sqlite3 " + floor_db + " < " + setup}, true);
      Run import = run({"sqlite3 " + floor_db + " < " + body}, true);
      import_rate.push_back(rows / import.wall);
      // The ratio equals import time over load time: a load of 2 s against an import of 4 s gives
      // 2.00, and above 1 means the load is faster.
      ratio.push_back((rows / load.wall) / (rows / import.wall));
    }
    // The last figure is the median of check over the median of wc -l, taken from sorted copies.
    printf("  check: %s on one core (CPU: %s); wc -l: %s; check / wc -l: %.2f\n",
           figures(check_rate, "MB/s").c_str(), figures(check_cpu_rate, "MB/s").c_str(),
           figures(wc_rate, "MB/s").c_str(),
           [&] { auto a = check_rate, b = wc_rate; std::sort(a.begin(), a.end()); std::sort(b.begin(), b.end());
                 return a[a.size() / 2] / b[b.size() / 2]; }());
    printf("  load: %lld rows, %s (%s); sqlite3 .import of the same rows: %s; load / .import: %s\n",
           static_cast<long long>(rows), figures(load_rate, "rows/s").c_str(), figures(load_mb, "MB/s", 1).c_str(),
           figures(import_rate, "rows/s").c_str(), figures(ratio, "", 2).c_str());
    printf("  peak memory: check %s, load %s\n", figures(check_peak, "MB", 1).c_str(),
           figures(load_peak, "MB", 1).c_str());
    // The targets are printed for comparison only; no figure is checked against them.
    printf("  targets: check >= 300 MB/s on one core; load >= 0.5 x .import; memory <= 50 MB\n");
    fflush(stdout);
    // With --keep, the files and the base directory with its databases stay for inspection.
    if (!keep) std::filesystem::remove_all(dir);
  }
  if (!keep) std::filesystem::remove_all(base);
  return 0;
}
