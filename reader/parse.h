// Reading one output file of the collector: its lines split into records
// (parse_line), and the records put together into the rows of the database
// (parse_output_file). Nothing here touches a file or the database: the text
// is given, the rows point into it.
//
// A text value is a view into the file's bytes, never copied; a view whose
// data() is null stands for "not given" (NULL in the database), an empty
// view into the file for an empty field.
#ifndef COLLECTOR_READER_PARSE_H_
#define COLLECTOR_READER_PARSE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Text = std::string_view;
inline bool is_null(Text t) { return t.data() == nullptr; }

// Record kinds, in the order the format reference lists them.
enum class Kind {
  kMethod,         // "HH:MM:SS (PID): method 3;MHZ"
  kLongueur,       // "Longueur_wu;SECONDS"
  kCredit,         // "Credit_cycle;CREDIT;CYCLES"
  kCycle,          // "HH:MM:SS (PID): cycleN"
  kHostid,         // "hostid;ID"
  kPModel,         // "p_model;MODEL;CPUS;LOGICAL"
  kEdd,            // "edd;DEVICE_ID;DESCRIPTION"
  kGpu,            // "GPU;..." (the client's, or a copied gpu_detect line)
  kDelai,          // "T;delai;..."
  kResources,      // "T;resources;..."
  kActiveProject,  // "T;active_project;..."
  kProjet,         // "projet;URL;NAME"
  kUpload,         // "T;upload;..."
  kDownload,       // "T;download;..."
  kConso,          // "T;conso|WU;..."
  kCheck,          // "T;check|WU;..."
  kOccupation,     // "T;occupation;..."
  kDuree,          // "T;duree|WU;...;"
  kRun,            // "T;run;...;" at a completion (ends with ";")
  kFinalRun,       // "T;run;..." at the finish (no ";" at the end)
  kNewWu,          // "T;New_wu;..."
  kDlApp,          // "T;Dl_app;...;"
  kActivetask,     // "Activetask<TAB>..."
  kOther,          // none of the above (a copied line, or garbage)
  kCount
};

// The record kind's name as the format reference and `check` show it.
const char* kind_name(Kind kind);

// One line split: its kind, the cycle-start time of timestamped records,
// and its fields after the tag (views into the line). For kConso, kCheck
// and kDuree `key` is the work-unit name after the "|"; for the prefixed
// lines (method, cycle) `key` is the time of day and `number` the PID.
struct Line {
  Kind kind = Kind::kOther;
  std::optional<int64_t> time;  // leading time stamp
  Text key;
  std::optional<int64_t> number;  // the PID of a prefixed line
  std::vector<Text> fields;       // after the tag, split at every ";"
  Text rest;                      // everything after the tag and its ";"
};

// Splits `line` (without its line end). Never fails: a line that is no
// record is kOther. Without `split_lists`, the reading lists (conso, check,
// occupation) are left whole in `rest`, their `fields` empty.
void parse_line(Text line, Line* out, bool split_lists = true);

// Number conversions of the record fields: the whole text must be the
// number (no blank, no trailing text). Integers are decimal with an optional
// "-"; reals are what printf's %f and %g write (also "2.048e+006").
std::optional<int64_t> to_int(Text text);
std::optional<double> to_real(Text text);

// --- The rows of one file ----------------------------------------------------

struct Problem {
  int64_t line_no;  // 0: the file as a whole
  std::string reason;
  Text text;        // the line (its first 1,000 bytes)
  int64_t length;
};

struct Process {
  int seq;
  int64_t line_no;
  std::optional<int64_t> pid;
  Text started;
  std::optional<int64_t> start_time;
  std::optional<int64_t> mhz, planned_seconds, planned_cycles;
  std::optional<double> credit;
};

struct Cycle {
  int process_seq;
  int64_t cycle;
  int64_t line_no;
  Text started;
  std::optional<int64_t> start_time;
};

struct Host {
  int process_seq;
  int64_t line_no;
  std::optional<int64_t> host_id;
  Text processor;
  std::optional<int64_t> client_cpus, logical_cpus;
};

struct DisplayAdapter {
  int process_seq;
  int64_t line_no;
  Text device_id, description;
};

struct Gpu {
  int process_seq;
  int64_t line_no;
  const char* source;  // "client" or "gpu_detect"
  Text vendor, name, driver_version, driver, pci_id, pci_address;
  std::optional<int64_t> number, target, compute_units, clock_mhz, memory_bytes;
};

struct GpuLine {
  int process_seq;
  int64_t line_no;
  Text text;
};

// The five fields of a result description.
struct Description {
  Text whole;  // as written
  Text processor, project, app, app_name, platform, plan_class;
};

struct Task {
  Text result, workunit;
  Description description;
  std::optional<int64_t> received, deadline, first_seen, first_line;
  Text resources;
  std::optional<int64_t> completed, completed_line;
  std::optional<double> input_bytes, output_bytes, final_cpu, final_elapsed;
  std::optional<int64_t> run_cycles;
  bool running_at_end = false;
  int64_t readings = 0;
};

struct Reading {
  size_t task;  // index into ParsedFile::tasks
  int64_t seq;
  std::optional<int64_t> working_set, cpu, checkpoint_cpu;
  std::optional<double> slot_kib;
};

struct ResourcesChange {
  int64_t line_no;
  std::optional<int64_t> time;
  Text result, description, resources;
};

struct ActiveProject {
  int64_t line_no;
  std::optional<int64_t> time;
  Text project, processor, project_host_id, url;
  std::optional<int64_t> client_cpus, mhz;
};

struct NewWu {
  int64_t line_no;
  std::optional<int64_t> counted_at, count;
  Text project, app, app_name;
};

struct DlApp {
  int64_t line_no;
  std::optional<int64_t> time;
  Text project, app, app_name;
  std::optional<double> bytes;
};

struct Activetask {
  int64_t line_no;
  Description description;
  Text resources;
};

// Everything one file holds, as rows. The views point into the text given
// to parse_output_file, which must outlive them.
struct ParsedFile {
  int64_t lines = 0;
  int64_t problem_count = 0;  // problems found (only the first 1,000 are listed)
  int64_t records[static_cast<int>(Kind::kCount)] = {};
  std::optional<int64_t> host_id;  // the first "hostid" record
  std::vector<Problem> problems;
  std::vector<Process> processes;
  std::vector<Cycle> cycles;
  std::vector<Host> hosts;
  std::vector<DisplayAdapter> display_adapters;
  std::vector<Gpu> gpus;
  std::vector<GpuLine> gpu_lines;
  std::vector<Task> tasks;
  std::vector<Reading> readings;
  std::vector<ResourcesChange> resources_changes;
  std::vector<ActiveProject> active_projects;
  std::vector<NewWu> new_wu;
  std::vector<DlApp> dl_app;
  std::vector<Activetask> activetasks;

  // Empties every list, keeping the memory for the next file.
  void clear();
  // Rows that a load inserts (the files row included).
  int64_t rows() const;
};

// Readings kept of one file at most. A real work unit writes some
// thousands; a file of the largest size uploaded (128 MiB) holds at most
// about 4 million realistic ones, while a crafted one of two-byte items would
// hold 64 million, some 5 GB in memory.
const size_t kMaxReadings = 8000000;

// Puts the records of `text` (a whole output file) into *out (cleared
// first). Never fails: whatever cannot be read is a problem. Readings past
// `max_readings` are left out, with a problem.
void parse_output_file(Text text, ParsedFile* out, size_t max_readings = kMaxReadings);

// The work-unit name of a result: its name up to its last "_".
Text work_unit_name(Text result);

#endif  // COLLECTOR_READER_PARSE_H_
