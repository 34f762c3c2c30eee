/*
 * Builds a single self-contained HTML report page from the collector database, and implements the
 * report command that writes it to disk. Gatherer runs its queries in a fixed order inside one
 * read transaction: files, processes, hosts, tasks, readings, new work units, problems. Files come
 * first because every later step maps file ids to row positions through file_index_, and drops
 * rows whose file is not shown. The gathered rows become column-oriented JSON, while the readings
 * become four delta-encoded binary sections. Both are compressed with zlib, base64-encoded into
 * inert script elements, and placed beside the page's script and style, which the
 * Content-Security-Policy allows by hash.
 */
#include "reader/report.h"

#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "reader/database.h"
#include "reader/html.h"
#include "reader/parse.h"
#include "reader/report_assets.h"

namespace {

// Lengths at which a text of the database is cut in the page (bytes).
constexpr size_t kNameCap = 300;   // names, results, processor models
// Both caps are passed to display_text, so a longer text reaches the page cut to this many bytes.
constexpr size_t kLineCap = 1000;  // copied lines, problem lines, paths
// The problems listed one by one; the page gives the count of the others.
constexpr int64_t kProblemsShown = 2000;
// Distinct display adapters, GPUs and copied lines kept per host.
constexpr size_t kHostListCap = 200;
// Readings are plotted as doubles: integers beyond this are clamped, so that
// their deltas stay exact in the page's arithmetic.
constexpr int64_t kReadingLimit = int64_t(1) << 50;

using Bytes = std::optional<std::string_view>;

// A prepared statement that finalizes itself.
class Query {
 public:
  // A failed prepare leaves s_ null and ok() false; error_ stays empty, so Gatherer::fail falls
  // back to sqlite3_errmsg for the message.
  Query(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Query() { sqlite3_finalize(s_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  bool ok() const { return s_ != nullptr; }
  // Binds the filter: ?1 the host (or NULL), ?2 the project's bytes (or NULL).
  void bind_filter(const ReportFilter& f) {
    // A parameter left unbound reads as NULL in SQLite, so an absent host or project makes the
    // matching "?n IS NULL" test in the SQL pass every row.
    if (f.host) sqlite3_bind_int64(s_, 1, *f.host);
    if (f.project) {
      // SQLITE_STATIC means the project's bytes are not copied, so the filter's string must
      // outlive every step of this statement.
      sqlite3_bind_blob(s_, 2, f.project->data(), static_cast<int>(f.project->size()),
                        SQLITE_STATIC);
    }
  }
  void bind_int(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  // SQLITE_ROW while there are rows; the statement is reset after its last.
  int step() {
    // Only the first error is kept. The reset that follows lets the same statement be rebound and
    // run again, which Gatherer::readings relies on for each task.
    int rc = sqlite3_step(s_);
    if (rc != SQLITE_ROW) {
      if (rc != SQLITE_DONE && error_.empty()) error_ = sqlite3_errmsg(db_);
      sqlite3_reset(s_);
    }
    return rc;
  }
  const std::string& error() const { return error_; }

  bool null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  Bytes bytes(int i) const {
    if (null(i)) return std::nullopt;
    // A zero-length blob can come back as a null pointer, so it is replaced by an empty literal to
    // give a valid empty view. The blob is fetched before its byte count is asked for.
    const char* p = static_cast<const char*>(sqlite3_column_blob(s_, i));
    return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s_, i)));
  }
  std::optional<int64_t> integer(int i) const {
    if (null(i)) return std::nullopt;
    return sqlite3_column_int64(s_, i);
  }
  std::optional<double> real(int i) const {
    if (null(i)) return std::nullopt;
    return sqlite3_column_double(s_, i);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  std::string error_;
};

// Texts kept once and named by their index in the page.
class Dictionary {
 public:
  // Null gives -1, which put_value writes as JSON null. Keys are the full raw bytes while the
  // stored text is cut to kNameCap, so two values that differ only past the cap get separate
  // indexes with the same shown text.
  int index(Bytes value) {
    if (!value) return -1;
    auto it = index_.find(std::string(*value));
    if (it != index_.end()) return it->second;
    int i = static_cast<int>(texts_.size());
    texts_.push_back(display_text(*value, kNameCap));
    index_.emplace(std::string(*value), i);
    return i;
  }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::unordered_map<std::string, int> index_;
  std::vector<std::string> texts_;
};

// Text already written as JSON (an array or a string).
struct Json {
  std::string text;
};

// A null value is written as JSON null; any other value is cut to cap bytes and written as a JSON
// string.
void put_text(std::string* out, Bytes value, size_t cap) {
  if (!value) {
    out->append("null");
    return;
  }
  append_json_string(out, display_text(*value, cap));
}

// One value as JSON, after its type: an `int` is an index into a list of
// the page (-1: none), an `int64_t` a number that is always there.
void put_value(std::string* out, int index) {
  if (index >= 0) append_json_int(out, index); else out->append("null");
}
void put_value(std::string* out, int64_t v) { append_json_int(out, v); }
// Booleans are written as 1 or 0 rather than true or false, which keeps the JSON shorter.
void put_value(std::string* out, bool v) { out->push_back(v ? '1' : '0'); }
void put_value(std::string* out, const std::optional<int64_t>& v) {
  if (v) append_json_int(out, *v); else out->append("null");
}
void put_value(std::string* out, const std::optional<double>& v) {
  if (v) append_json_real(out, *v); else out->append("null");
}
void put_value(std::string* out, const std::string& v) { append_json_string(out, v); }
void put_value(std::string* out, const std::optional<std::string>& v) {
  if (v) append_json_string(out, *v); else out->append("null");
}
// Json holds text that is already valid JSON, so it is appended verbatim with no quoting.
void put_value(std::string* out, const Json& v) { out->append(v.text); }
template <typename T>
void put_value(std::string* out, const std::vector<T>& values) {
  out->push_back('[');
  for (size_t i = 0; i < values.size(); i++) {
    if (i) out->push_back(',');
    put_value(out, values[i]);
  }
  out->push_back(']');
}

// "name":[the field of each row],
template <typename Row, typename Field>
void put_column(std::string* out, const char* name, const std::vector<Row>& rows, Field Row::*field) {
  // The column ends with a trailing comma; end_object removes the last one before closing the
  // brace.
  out->push_back('"');
  out->append(name);
  out->append("\":[");
  for (size_t i = 0; i < rows.size(); i++) {
    if (i) out->push_back(',');
    put_value(out, rows[i].*field);
  }
  out->append("],");
}

// "name":[values],
template <typename T>
void put_column(std::string* out, const char* name, const std::vector<T>& values) {
  out->push_back('"');
  out->append(name);
  out->append("\":");
  put_value(out, values);
  out->push_back(',');
}

void end_object(std::string* out) {
  // Every put_column leaves a comma after its value, so only the final one has to be dropped here.
  if (!out->empty() && out->back() == ',') out->pop_back();
  out->push_back('}');
}

struct FileRow {
  int64_t id = 0;
  std::string path;
  std::optional<int64_t> host_id;
  int host = -1;
  int64_t bytes = 0, lines = 0, problems = 0, loaded_at = 0;
  int64_t cycles = 0;
  std::optional<int64_t> first_cycle, last_cycle;
  // One entry per process row of the file, in the order of its seq; a null start time stays null
  // in the JSON.
  std::vector<std::optional<int64_t>> starts;  // process start times
};

struct HostRow {
  std::optional<int64_t> id;
  std::optional<std::string> processor;
  std::optional<int64_t> cpus, logical;
  int64_t files = 0;
  // Each entry is a JSON array of two texts, the device id and the description.
  std::vector<Json> adapters;   // arrays, distinct
  std::vector<Json> gpus;       // arrays, distinct
  std::vector<Json> gpu_lines;  // strings, distinct
  // Keys are the list's kind letter followed by the entry's JSON text, so identical text in two
  // different lists is tracked separately.
  std::unordered_map<std::string, bool> seen;
  // Entries are counted here only once each, because they are still recorded in seen after their
  // list is full.
  int64_t more = 0;  // distinct entries left out past kHostListCap
};

struct TaskRow {
  int host = -1;
  std::optional<std::string> result, workunit;
  int app = -1, platform = -1, plan = -1, resources = -1;
  std::optional<int64_t> received, deadline, first_seen, completed, run_cycles;
  std::optional<double> input, output, cpu, elapsed;
  bool running = false;
  int64_t files = 0;
  // Indexes into the files list, taken as the smallest and largest report position among the
  // task's file ids; -1 when none of them is shown.
  int first_file = -1, last_file = -1;
  std::optional<int64_t> readings_task;
  // Number of readings of readings_task; this tells the page how many items each of the task's
  // four series holds.
  int64_t nread = 0;
};

struct NewWuRow {
  int file = -1, app = -1;
  std::optional<int64_t> at, count;
};

struct ProblemRow {
  int file = -1;
  int64_t line = 0;
  std::string reason, text;
  std::optional<int64_t> length;  // the line's length in the file
  // Byte length of the stored text before display_text cuts it, so the page can tell how much of
  // the line it is missing.
  int64_t stored = 0;             // the bytes of it the database keeps
};

void put_varint(std::string* out, uint64_t v) {
  // LEB128-style: seven bits per byte, low bits first, with the high bit set on every byte but the
  // last. For example, 300 gives 0xAC then 0x02.
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// One series of integers: each item the zigzag of its difference from the
// last non-null item, plus one; 0 for a null.
void put_int_series(std::string* out, const std::vector<std::optional<int64_t>>& values) {
  // The running base skips nulls. For example, [5, null, 3] gives d=5, zigzag 10, byte 11; then 0
  // for the null; then d=-2, zigzag 3, byte 4. The +1 keeps 0 free to mean null.
  int64_t last = 0;
  for (const auto& v : values) {
    if (!v) {
      out->push_back(0);
      continue;
    }
    int64_t x = *v;
    if (x > kReadingLimit) x = kReadingLimit;
    if (x < -kReadingLimit) x = -kReadingLimit;
    const int64_t d = x - last;
    last = x;
    // Zigzag maps 0, -1, 1, -2, ... to 0, 1, 2, 3, ..., so small differences of either sign fit in
    // one varint byte.
    const uint64_t zigzag = (static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63);
    put_varint(out, zigzag + 1);
  }
}

// A series of reals: a byte k, then the values times 10^k as an integer
// series, for the smallest k up to 9 at which every value is an integer
// that divided by 10^k gives the value again (the slot sizes have at most
// six significant digits, so some k always serves them); else the byte 255
// and the values as little-endian doubles (NaN for a null).
void put_real_series(std::string* out, const std::vector<std::optional<double>>& values) {
  std::vector<std::optional<int64_t>> scaled(values.size());
  double power = 1;
  // 10^k is exact in a double for every k up to 9. For example, [1.5, 2.25] fails at k=0 (1.5
  // rounds to 2) and at k=1 (22.5 rounds to 23), then passes at k=2 as 150 and 225. An empty
  // series passes at k=0 and writes only the byte 0.
  for (int k = 0; k <= 9; k++, power *= 10) {
    bool exact = true;
    // The inner loop stops at the first value that fails. Entries left over from a failed k do no
    // harm, because the k that passes rewrites every non-null entry and resets every null one.
    for (size_t i = 0; i < values.size() && exact; i++) {
      if (!values[i]) {
        scaled[i].reset();
        continue;
      }
      const double x = *values[i] * power;
      // The bound keeps the scaled value inside the range that put_int_series accepts without
      // clamping, and the round trip through division proves that no precision is lost.
      exact = std::fabs(x) <= static_cast<double>(kReadingLimit) &&
              static_cast<double>(std::llround(x)) / power == *values[i];
      if (exact) scaled[i] = std::llround(x);
    }
    if (exact) {
      out->push_back(static_cast<char>(k));
      put_int_series(out, scaled);
      return;
    }
  }
  out->push_back(static_cast<char>(255));
  for (const auto& v : values) {
    double x = v ? *v : std::numeric_limits<double>::quiet_NaN();
    unsigned char b[8];
    memcpy(b, &x, 8);  // little-endian hosts only: the page reads it so
    out->append(reinterpret_cast<const char*>(b), 8);
  }
}

bool deflate_text(const std::string& in, std::string* out) {
  // compressBound gives the largest size compress2 can produce, so the buffer never needs to grow.
  // Level 9 favors size over speed, and the output is in zlib format with its header.
  uLongf size = compressBound(in.size());
  out->resize(size);
  if (compress2(reinterpret_cast<Bytef*>(&(*out)[0]), &size,
                reinterpret_cast<const Bytef*>(in.data()), in.size(), 9) != Z_OK) {
    return false;
  }
  out->resize(size);
  return true;
}

std::string hex_to_base64(const std::string& hex) {
  std::string raw;
  // Each pair of hex digits becomes one byte; a trailing odd digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return base64(raw.data(), raw.size());
}

// The page's data, gathered from the database.
class Gatherer {
 public:
  Gatherer(sqlite3* db, const ReportFilter& filter) : db_(db), filter_(filter) {}

  // The && chain stops at the first step that fails, whose message is left in *error. Files must
  // come first, since every later step looks rows up through file_index_.
  bool run(std::string* error) {
    return files(error) && processes(error) && hosts(error) && tasks(error) &&
           readings(error) && new_wu(error) && problems(error);
  }

  std::string json(const std::string& title, int64_t generated_at) const;
  // The readings block: the four sections one after the other.
  std::string readings_block() const {
    // Section sizes are listed in the JSON under readings_sections, so the page can split this
    // concatenation back into its four parts.
    return sections_[0] + sections_[1] + sections_[2] + sections_[3];
  }
  const std::vector<FileRow>& file_rows() const { return files_; }
  const std::vector<HostRow>& host_rows() const { return hosts_; }
  const std::vector<TaskRow>& task_rows() const { return tasks_; }
  int64_t problem_count() const { return problem_total_; }
  int64_t reading_count() const { return reading_total_; }

 private:
  bool fail(const Query& q, std::string* error) {
    *error = q.error().empty() ? sqlite3_errmsg(db_) : q.error();
    return false;
  }
  int host_index(std::optional<int64_t> id) {
    // A null host id is keyed as the smallest int64, so every row with no host shares one HostRow.
    auto key = id ? *id : std::numeric_limits<int64_t>::min();
    auto it = host_index_.find(key);
    if (it != host_index_.end()) return it->second;
    int i = static_cast<int>(hosts_.size());
    hosts_.emplace_back();
    hosts_.back().id = id;
    host_index_.emplace(key, i);
    return i;
  }
  int file_index(int64_t file_id) const {
    auto it = file_index_.find(file_id);
    return it == file_index_.end() ? -1 : it->second;
  }
  // Length prefixes keep pairs from colliding. For example, ("ab","c") gives "2:ab1:c" while
  // ("a","bc") gives "1:a2:bc"; a missing part gives "-:".
  int app_index(Bytes project, Bytes app, Bytes app_name) {
    // Each part as its length (or "-" for none) and its bytes.
    std::string key;
    for (Bytes part : {project, app}) {
      key += part ? std::to_string(part->size()) + ":" : std::string("-:");
      if (part) key.append(*part);
    }
    auto it = app_index_.find(key);
    if (it != app_index_.end()) {
      // The first sighting of an app may have had no display name, so a later row with one fills
      // it in; a name already set is never replaced.
      if (app_names_[it->second] < 0) app_names_[it->second] = strings_.index(app_name);
      return it->second;
    }
    int i = static_cast<int>(app_projects_.size());
    app_projects_.push_back(projects_.index(project));
    app_apps_.push_back(strings_.index(app));
    app_names_.push_back(strings_.index(app_name));
    app_index_.emplace(key, i);
    return i;
  }
  // Adds a distinct entry to one of a host's lists.
  void host_list(HostRow& h, char kind, std::string entry, std::vector<Json>* list) {
    std::string key = kind + entry;
    if (h.seen.count(key)) return;
    h.seen.emplace(key, true);
    if (list->size() >= kHostListCap) {
      h.more++;
      return;
    }
    list->push_back(Json{std::move(entry)});
  }

  bool files(std::string* error);
  bool processes(std::string* error);
  bool hosts(std::string* error);
  bool tasks(std::string* error);
  bool readings(std::string* error);
  bool new_wu(std::string* error);
  bool problems(std::string* error);

  sqlite3* db_;
  // A reference, so the ReportFilter passed in must outlive the Gatherer, and its project bytes
  // must outlive every bound statement.
  const ReportFilter& filter_;
  std::vector<FileRow> files_;
  std::unordered_map<int64_t, int> file_index_;
  std::vector<HostRow> hosts_;
  std::unordered_map<int64_t, int> host_index_;
  std::vector<TaskRow> tasks_;
  std::vector<NewWuRow> new_wu_;
  std::vector<ProblemRow> problems_;
  int64_t problem_total_ = 0, process_total_ = 0, reading_total_ = 0;
  Dictionary projects_, strings_;
  std::vector<int> app_projects_, app_apps_, app_names_;
  std::unordered_map<std::string, int> app_index_;
  // Each section holds one series per task with readings, in task order, encoded by put_int_series
  // or put_real_series.
  std::string sections_[4];  // CPU, checkpoint CPU, working set, slot size
};

// The files shown: those of the host asked for, and of them those that
// speak of the project asked for.
const char kFilesSql[] =
    "SELECT f.file_id, f.path, f.host_id, f.bytes, f.lines, f.problems, f.loaded_at, "
    "       c.n, c.first, c.last "
    "  FROM files f "
    "  LEFT JOIN (SELECT file_id, count(*) AS n, min(start_time) AS first, "
    "                    max(start_time) AS last FROM cycles GROUP BY file_id) c "
    "         ON c.file_id = f.file_id "
    " WHERE (?1 IS NULL OR f.host_id = ?1) "
    "   AND (?2 IS NULL OR f.file_id IN "
    "        (SELECT file_id FROM tasks WHERE CAST(project AS BLOB) = ?2)) "
    " ORDER BY f.host_id, c.first, f.file_id";

// The row order of this query defines the file positions (by host, then first cycle start, then
// file id) that the tasks' first_file and last_file are measured against.
bool Gatherer::files(std::string* error) {
  Query q(db_, kFilesSql);
  if (!q.ok()) return fail(q, error);
  q.bind_filter(filter_);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    FileRow f;
    f.id = *q.integer(0);
    f.path = display_text(q.bytes(1).value_or(""), kLineCap);
    f.host_id = q.integer(2);
    // host_index may grow hosts_, so the host's row is looked up by index afterwards rather than
    // held by reference across the call.
    f.host = host_index(f.host_id);
    f.bytes = q.integer(3).value_or(0);
    f.lines = q.integer(4).value_or(0);
    f.problems = q.integer(5).value_or(0);
    f.loaded_at = q.integer(6).value_or(0);
    f.cycles = q.integer(7).value_or(0);
    f.first_cycle = q.integer(8);
    f.last_cycle = q.integer(9);
    hosts_[f.host].files++;
    // Position in files_, and so in the page's file columns, is what every later table stores to
    // name a file.
    file_index_.emplace(f.id, static_cast<int>(files_.size()));
    files_.push_back(std::move(f));
  }
  return rc == SQLITE_DONE || fail(q, error);
}

bool Gatherer::processes(std::string* error) {
  // No filter in SQL: rows of files that are not shown are dropped through file_index, and
  // process_total_ counts only the rows that are kept.
  Query q(db_, "SELECT file_id, start_time FROM processes ORDER BY file_id, seq");
  if (!q.ok()) return fail(q, error);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    int f = file_index(*q.integer(0));
    if (f < 0) continue;
    files_[f].starts.push_back(q.integer(1));
    process_total_++;
  }
  return rc == SQLITE_DONE || fail(q, error);
}

bool Gatherer::hosts(std::string* error) {
  {
    // The last host block of the host's last file tells its processor.
    Query q(db_,
            "SELECT file_id, processor, client_cpus, logical_cpus FROM hosts "
            "ORDER BY file_id, process_seq");
    if (!q.ok()) return fail(q, error);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      int f = file_index(*q.integer(0));
      if (f < 0) continue;
      // Rows arrive by file id and then process sequence, and each non-null field overwrites the
      // previous one. Each field therefore keeps the last non-null value seen for the host, even
      // if different rows supplied them.
      HostRow& h = hosts_[files_[f].host];
      if (auto p = q.bytes(1)) h.processor = display_text(*p, kNameCap);
      if (auto n = q.integer(2)) h.cpus = n;
      if (auto n = q.integer(3)) h.logical = n;
    }
    if (rc != SQLITE_DONE) return fail(q, error);
  }
  {
    Query q(db_,
            "SELECT file_id, device_id, description FROM display_adapters "
            "ORDER BY file_id, line_no");
    if (!q.ok()) return fail(q, error);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      int f = file_index(*q.integer(0));
      if (f < 0) continue;
      HostRow& h = hosts_[files_[f].host];
      // Each adapter is written as a JSON array here, and its text is also what host_list compares
      // to drop duplicates.
      std::string entry = "[";
      put_text(&entry, q.bytes(1), kNameCap);
      entry.push_back(',');
      put_text(&entry, q.bytes(2), kNameCap);
      entry.push_back(']');
      host_list(h, 'a', std::move(entry), &h.adapters);
    }
    if (rc != SQLITE_DONE) return fail(q, error);
  }
  {
    Query q(db_,
            "SELECT file_id, source, vendor, number, name, target, compute_units, clock_mhz, "
            "memory_bytes, driver_version, driver, pci_id, pci_address FROM gpus "
            "ORDER BY file_id, line_no");
    if (!q.ok()) return fail(q, error);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      int f = file_index(*q.integer(0));
      if (f < 0) continue;
      HostRow& h = hosts_[files_[f].host];
      std::string entry = "[";
      // Columns 3 and 5 to 8 are read as integers, or null; all the others are read as texts cut
      // to kNameCap.
      for (int i = 1; i <= 12; i++) {
        if (i > 1) entry.push_back(',');
        if (i == 3 || (i >= 5 && i <= 8)) {  // the numbers
          put_value(&entry, q.integer(i));
        } else {
          put_text(&entry, q.bytes(i), kNameCap);
        }
      }
      entry.push_back(']');
      host_list(h, 'g', std::move(entry), &h.gpus);
    }
    if (rc != SQLITE_DONE) return fail(q, error);
  }
  {
    Query q(db_, "SELECT file_id, text FROM gpu_lines ORDER BY file_id, line_no");
    if (!q.ok()) return fail(q, error);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      int f = file_index(*q.integer(0));
      if (f < 0) continue;
      HostRow& h = hosts_[files_[f].host];
      std::string entry;
      // Unlike the other host lists, each entry here is a single JSON string, cut at kLineCap.
      put_text(&entry, q.bytes(1), kLineCap);
      host_list(h, 'l', std::move(entry), &h.gpu_lines);
    }
    if (rc != SQLITE_DONE) return fail(q, error);
  }
  return true;
}

// One row per task's life (task_lives), in the order of the hosts and of
// the tasks' first sightings.
const char kTasksSql[] =
    "SELECT l.host_id, l.result, l.workunit, l.project, l.app, l.app_name, l.platform, "
    "       l.plan_class, "
    "       COALESCE((SELECT resources FROM tasks t WHERE t.task_id = l.first_task_id), "
    "                (SELECT resources FROM tasks t WHERE t.task_id = l.readings_task_id)), "
    "       l.received, l.deadline, l.first_seen, l.completed, l.input_bytes, "
    "       l.output_bytes, l.final_cpu, l.final_elapsed, l.run_cycles, l.running_at_end, "
    "       l.files, l.file_ids, l.readings_task_id "
    "  FROM task_lives l "
    " WHERE (?1 IS NULL OR l.host_id = ?1) "
    "   AND (?2 IS NULL OR CAST(l.project AS BLOB) = ?2) "
    " ORDER BY l.host_id, COALESCE(l.first_seen, l.completed, l.received), l.first_task_id";

// Rows come from task_lives already filtered by host and project. Their hosts go through
// host_index as well, so a task can add a host that no shown file has, which then has a file count
// of 0.
bool Gatherer::tasks(std::string* error) {
  Query q(db_, kTasksSql);
  if (!q.ok()) return fail(q, error);
  q.bind_filter(filter_);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    TaskRow t;
    t.host = host_index(q.integer(0));
    if (auto r = q.bytes(1)) {
      t.result = display_text(*r, kNameCap);
      Bytes wu = q.bytes(2);
      // The work unit is kept only when it differs from what work_unit_name derives from the
      // result; otherwise it stays null.
      if (wu && *wu != work_unit_name(*r)) t.workunit = display_text(*wu, kNameCap);
    } else if (auto wu = q.bytes(2)) {
      t.workunit = display_text(*wu, kNameCap);
    }
    t.app = app_index(q.bytes(3), q.bytes(4), q.bytes(5));
    t.platform = strings_.index(q.bytes(6));
    t.plan = strings_.index(q.bytes(7));
    t.resources = strings_.index(q.bytes(8));
    t.received = q.integer(9);
    t.deadline = q.integer(10);
    t.first_seen = q.integer(11);
    t.completed = q.integer(12);
    t.input = q.real(13);
    t.output = q.real(14);
    t.cpu = q.real(15);
    t.elapsed = q.real(16);
    t.run_cycles = q.integer(17);
    t.running = q.integer(18).value_or(0) != 0;
    t.files = q.integer(19).value_or(0);
    // Its first and last files in the report's order (by host and time),
    // whatever order they were loaded in.
    if (Bytes ids = q.bytes(20)) {
      // file_ids is a comma-separated list. Tokens that are not integers, and ids of files that
      // are not shown, are skipped. For example, "12,7,9" at positions 3, 0 and 5 gives first_file
      // 0 and last_file 5.
      for (size_t at = 0; at < ids->size();) {
        size_t comma = ids->find(',', at);
        if (comma == std::string_view::npos) comma = ids->size();
        if (std::optional<int64_t> id = to_int(ids->substr(at, comma - at))) {
          const int f = file_index(*id);
          if (f >= 0 && (t.first_file < 0 || f < t.first_file)) t.first_file = f;
          // No "else" here: for the first valid id both tests pass, so first_file and last_file
          // both take it.
          if (f >= 0 && f > t.last_file) t.last_file = f;
        }
        at = comma + 1;
      }
    }
    t.readings_task = q.integer(21);
    tasks_.push_back(std::move(t));
  }
  return rc == SQLITE_DONE || fail(q, error);
}

// The readings of every task, in four sections (CPU times, checkpoint CPU
// times, working sets, slot sizes), each with the series of every task in
// the order of the tasks: like series side by side compress best.
bool Gatherer::readings(std::string* error) {
  // One statement serves every task, because step() resets it after its last row, and bind_int
  // replaces ?1 before each run.
  Query q(db_,
          "SELECT cpu, checkpoint_cpu, working_set, slot_kib FROM readings "
          "WHERE task_id = ?1 ORDER BY seq");
  if (!q.ok()) return fail(q, error);
  std::vector<std::optional<int64_t>> cpu, checkpoint, working_set;
  std::vector<std::optional<double>> slot;
  for (TaskRow& t : tasks_) {
    // Tasks without a readings task keep nread 0 and add no series, so the sections stay aligned
    // with the tasks whose nread is non-zero.
    if (!t.readings_task) continue;
    cpu.clear(), checkpoint.clear(), working_set.clear(), slot.clear();
    q.bind_int(1, *t.readings_task);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      cpu.push_back(q.integer(0));
      checkpoint.push_back(q.integer(1));
      working_set.push_back(q.integer(2));
      slot.push_back(q.real(3));
    }
    if (rc != SQLITE_DONE) return fail(q, error);
    // A task without readings has no series: the page skips it too.
    if (cpu.empty()) continue;
    t.nread = static_cast<int64_t>(cpu.size());
    reading_total_ += t.nread;
    put_int_series(&sections_[0], cpu);
    put_int_series(&sections_[1], checkpoint);
    put_int_series(&sections_[2], working_set);
    put_real_series(&sections_[3], slot);
  }
  return true;
}

bool Gatherer::new_wu(std::string* error) {
  Query q(db_,
          "SELECT file_id, counted_at, project, app, app_name, count FROM new_wu "
          "WHERE ?2 IS NULL OR CAST(project AS BLOB) = ?2 ORDER BY file_id, line_no");
  if (!q.ok()) return fail(q, error);
  q.bind_filter(filter_);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    int f = file_index(*q.integer(0));
    if (f < 0) continue;
    NewWuRow n;
    n.file = f;
    n.at = q.integer(1);
    n.app = app_index(q.bytes(2), q.bytes(3), q.bytes(4));
    n.count = q.integer(5);
    new_wu_.push_back(n);
  }
  return rc == SQLITE_DONE || fail(q, error);
}

bool Gatherer::problems(std::string* error) {
  Query q(db_, "SELECT file_id, line_no, reason, text, length FROM problems ORDER BY file_id, line_no");
  if (!q.ok()) return fail(q, error);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    int f = file_index(*q.integer(0));
    if (f < 0) continue;
    // The total counts every problem of a shown file, while only the first kProblemsShown rows (by
    // file id and line) are kept for the page.
    problem_total_++;
    if (static_cast<int64_t>(problems_.size()) >= kProblemsShown) continue;
    ProblemRow p;
    p.file = f;
    p.line = q.integer(1).value_or(0);
    p.reason = display_text(q.bytes(2).value_or(""), kLineCap);
    const std::string_view text = q.bytes(3).value_or("");
    p.text = display_text(text, kLineCap);
    p.stored = static_cast<int64_t>(text.size());
    p.length = q.integer(4);
    problems_.push_back(std::move(p));
  }
  return rc == SQLITE_DONE || fail(q, error);
}

std::string Gatherer::json(const std::string& title, int64_t generated_at) const {
  std::string j;
  // The reservation is an estimate; the string grows past it if needed.
  j.reserve(256 + tasks_.size() * 256);
  j.append("{\"version\":1,\"title\":");
  append_json_string(&j, title);
  j.append(",\"generated\":");
  append_json_int(&j, generated_at);
  j.append(",\"filter\":{\"host\":");
  put_value(&j, filter_.host);
  j.append(",\"project\":");
  if (filter_.project) {
    // The project filter is shown cut to kNameCap like other names, so the page never sees bytes
    // longer than that.
    append_json_string(&j, display_text(*filter_.project, kNameCap));
  } else {
    j.append("null");
  }
  j.append("},\"totals\":{\"processes\":");
  append_json_int(&j, process_total_);
  j.append(",\"problems\":");
  append_json_int(&j, problem_total_);
  j.append(",\"problems_shown\":");
  append_json_int(&j, static_cast<int64_t>(problems_.size()));
  j.append(",\"readings\":");
  append_json_int(&j, reading_total_);
  j.append("},\"readings_sections\":[");
  for (int i = 0; i < 4; i++) {
    if (i) j.push_back(',');
    append_json_int(&j, static_cast<int64_t>(sections_[i].size()));
  }
  j.append("],");

  // Each list is one JSON array of texts. The apps object and each of the objects that follow hold
  // one array per field, all of the same length: one item per row.
  put_column(&j, "projects", projects_.texts());
  put_column(&j, "strings", strings_.texts());
  j.append("\"apps\":{");
  put_column(&j, "project", app_projects_);
  put_column(&j, "app", app_apps_);
  put_column(&j, "name", app_names_);
  end_object(&j);

  j.append(",\"hosts\":{");
  put_column(&j, "id", hosts_, &HostRow::id);
  put_column(&j, "processor", hosts_, &HostRow::processor);
  put_column(&j, "cpus", hosts_, &HostRow::cpus);
  put_column(&j, "logical", hosts_, &HostRow::logical);
  put_column(&j, "files", hosts_, &HostRow::files);
  put_column(&j, "adapters", hosts_, &HostRow::adapters);
  put_column(&j, "gpus", hosts_, &HostRow::gpus);
  put_column(&j, "gpu_lines", hosts_, &HostRow::gpu_lines);
  put_column(&j, "more", hosts_, &HostRow::more);
  end_object(&j);

  j.append(",\"files\":{");
  put_column(&j, "id", files_, &FileRow::id);
  put_column(&j, "path", files_, &FileRow::path);
  put_column(&j, "host", files_, &FileRow::host);
  put_column(&j, "bytes", files_, &FileRow::bytes);
  put_column(&j, "lines", files_, &FileRow::lines);
  put_column(&j, "problems", files_, &FileRow::problems);
  put_column(&j, "loaded", files_, &FileRow::loaded_at);
  put_column(&j, "cycles", files_, &FileRow::cycles);
  put_column(&j, "first", files_, &FileRow::first_cycle);
  put_column(&j, "last", files_, &FileRow::last_cycle);
  put_column(&j, "starts", files_, &FileRow::starts);
  end_object(&j);

  j.append(",\"tasks\":{");
  put_column(&j, "host", tasks_, &TaskRow::host);
  put_column(&j, "result", tasks_, &TaskRow::result);
  put_column(&j, "workunit", tasks_, &TaskRow::workunit);
  put_column(&j, "app", tasks_, &TaskRow::app);
  put_column(&j, "platform", tasks_, &TaskRow::platform);
  put_column(&j, "plan", tasks_, &TaskRow::plan);
  put_column(&j, "resources", tasks_, &TaskRow::resources);
  put_column(&j, "received", tasks_, &TaskRow::received);
  put_column(&j, "deadline", tasks_, &TaskRow::deadline);
  put_column(&j, "first_seen", tasks_, &TaskRow::first_seen);
  put_column(&j, "completed", tasks_, &TaskRow::completed);
  put_column(&j, "input", tasks_, &TaskRow::input);
  put_column(&j, "output", tasks_, &TaskRow::output);
  put_column(&j, "cpu", tasks_, &TaskRow::cpu);
  put_column(&j, "elapsed", tasks_, &TaskRow::elapsed);
  put_column(&j, "runs", tasks_, &TaskRow::run_cycles);
  put_column(&j, "running", tasks_, &TaskRow::running);
  put_column(&j, "files", tasks_, &TaskRow::files);
  put_column(&j, "first_file", tasks_, &TaskRow::first_file);
  put_column(&j, "last_file", tasks_, &TaskRow::last_file);
  put_column(&j, "nread", tasks_, &TaskRow::nread);
  end_object(&j);

  j.append(",\"new_wu\":{");
  put_column(&j, "file", new_wu_, &NewWuRow::file);
  put_column(&j, "app", new_wu_, &NewWuRow::app);
  put_column(&j, "at", new_wu_, &NewWuRow::at);
  put_column(&j, "count", new_wu_, &NewWuRow::count);
  end_object(&j);

  j.append(",\"problems\":{");
  put_column(&j, "file", problems_, &ProblemRow::file);
  put_column(&j, "line", problems_, &ProblemRow::line);
  put_column(&j, "reason", problems_, &ProblemRow::reason);
  put_column(&j, "text", problems_, &ProblemRow::text);
  put_column(&j, "length", problems_, &ProblemRow::length);
  put_column(&j, "stored", problems_, &ProblemRow::stored);
  end_object(&j);
  // Closes the top-level object; each nested object was already closed by end_object.
  j.push_back('}');
  return j;
}

const char kUsage[] = "usage: collector-read report DB -o FILE.html [--host ID] [--project NAME]\n";

// The file name of a path, for the page's title.
std::string base_name(const std::string& path) {
  // For example, "/data/c.db" gives "c.db"; a path with no slash is returned whole.
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int build_report(sqlite3* db, const ReportFilter& filter, const std::string& title,
                 int64_t generated_at, std::string* page, ReportFigures* figures,
                 std::string* error) {
  // One snapshot of the database for every query.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  // Every Query lives inside a Gatherer method, so all statements are finalized before the COMMIT
  // below. The COMMIT runs even when gathering failed, so the read transaction never outlives this
  // call.
  Gatherer g(db, filter);
  const bool gathered = g.run(error);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (!gathered) return kStatusFailed;

  const std::string json = g.json(title, generated_at);
  std::string packed_data, packed_readings;
  const std::string readings = g.readings_block();
  // Each deflated block is decoded by the page separately, so the JSON and the readings are
  // compressed on their own.
  if (!deflate_text(json, &packed_data) || !deflate_text(readings, &packed_readings)) {
    *error = "out of memory while compressing the page's data";
    return kStatusFailed;
  }
  const std::string_view script(kReportScript, kReportScriptSize);
  const std::string_view style(kReportStyle, kReportStyleSize);
  // The script and style are pasted raw into their elements, so text that closes the element would
  // cut it short; this check rejects such a build.
  if (!safe_as_element_text(script) || !safe_as_element_text(style)) {
    *error = "this collector-read was built with a page script or style that would end its element early";
    return kStatusFailed;
  }

  std::string& p = *page;
  p.clear();
  // Base64 grows data by about 4/3, and the 4096 extra bytes cover the fixed markup and the title.
  p.reserve(script.size() + style.size() + packed_data.size() * 4 / 3 +
            packed_readings.size() * 4 / 3 + 4096);
  p.append(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "script-src 'sha256-");
  // CSP wants the base64 form of the SHA-256 digest, so the hex digest is converted first. The
  // browser runs the inline script and applies the style only if their bytes hash to these values.
  p.append(hex_to_base64(sha256_hex(script.data(), script.size())));
  p.append("'; style-src 'sha256-");
  p.append(hex_to_base64(sha256_hex(style.data(), style.size())));
  p.append(
      "'; base-uri 'none'; form-action 'none'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Collector report: ");
  append_html(&p, display_text(title, kNameCap));
  p.append("</title>\n<style>");
  p.append(style);
  p.append(
      "</style>\n</head>\n<body>\n"
      "<noscript><p>This report draws its tables and charts with its own script: "
      "allow JavaScript for this file to see them.</p></noscript>\n"
      "<main id=\"app\"><p class=\"loading\">Reading the report's data&hellip;</p></main>\n"
      "<script type=\"application/octet-stream\" id=\"report-data\">");
  p.append(base64(packed_data.data(), packed_data.size()));
  p.append("</script>\n<script type=\"application/octet-stream\" id=\"report-readings\">");
  p.append(base64(packed_readings.data(), packed_readings.size()));
  p.append("</script>\n<script>");
  p.append(script);
  p.append("</script>\n</body>\n</html>\n");

  // figures is optional; a null pointer skips the summary.
  if (figures) {
    figures->files = static_cast<int64_t>(g.file_rows().size());
    figures->hosts = static_cast<int64_t>(g.host_rows().size());
    figures->tasks = static_cast<int64_t>(g.task_rows().size());
    figures->readings = g.reading_count();
    figures->problems = g.problem_count();
    figures->page = p.size();
  }
  return kStatusOk;
}

int read_report(Reader& r, const std::vector<std::string>& args) {
  std::string db_path, html_path;
  ReportFilter filter;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // A flag given as the last argument has no value, so it falls through to the usage branch,
    // because it starts with "-" and cannot be taken as the database path.
    const bool has_value = i + 1 < args.size();
    if ((a == "-o" || a == "--output") && has_value) {
      html_path = args[++i];
    } else if (a == "--host" && has_value) {
      const std::string& v = args[++i];
      const std::optional<int64_t> id = to_int(v);
      // Host ids must parse as whole numbers, so "--host abc" stops with an error before the
      // database is opened.
      if (!id) {
        fprintf(r.err, "collector-read: --host wants a host id (a whole number), not %s\n",
                display_text(v).c_str());
        return kStatusFailed;
      }
      filter.host = *id;
    } else if (a == "--project" && has_value) {
      filter.project = args[++i];
    } else if (db_path.empty() && !a.empty() && a[0] != '-') {
      db_path = a;
    } else {
      fputs(kUsage, r.err);
      return kStatusFailed;
    }
  }
  if (db_path.empty() || html_path.empty()) {
    fputs(kUsage, r.err);
    return kStatusFailed;
  }

  sqlite3* db = nullptr;
  std::string error;
  int status = open_for_reading(db_path, r.busy_timeout_ms, &db, &error);
  std::string page;
  ReportFigures figures;
  if (status == kStatusOk) {
    status = build_report(db, filter, base_name(db_path), r.now(), &page, &figures, &error);
  }
  // Runs whatever open_for_reading returned; closing a null handle does nothing, so this is fine
  // when the open failed.
  sqlite3_close(db);
  if (status != kStatusOk) {
    fprintf(r.err, "collector-read: %s\n", error.c_str());
    return status;
  }

  // Written beside the target and renamed over it: a reader of FILE sees
  // the old page or the new one, never part of one.
  const std::string temp = html_path + ".tmp" + std::to_string(getpid());
  FILE* f = fopen(temp.c_str(), "wb");
  if (!f) {
    fprintf(r.err, "collector-read: cannot write %s: %s\n", display_text(html_path).c_str(),
            strerror(errno));
    return kStatusFailed;
  }
  bool failed = fwrite(page.data(), 1, page.size(), f) != page.size();
  failed |= fflush(f) != 0;
  failed |= fclose(f) != 0;
  // rename replaces the target in one step on a POSIX file system, which needs the temporary file
  // to be in the same directory. On any failure the temporary file is removed, so no partial page
  // is left behind.
  if (failed || rename(temp.c_str(), html_path.c_str()) != 0) {
    fprintf(r.err, "collector-read: cannot write %s: %s\n", display_text(html_path).c_str(),
            strerror(errno));
    unlink(temp.c_str());
    return kStatusFailed;
  }
  // Page size is in decimal megabytes, 10^6 bytes each.
  fprintf(r.out,
          "%s: %lld file(s), %lld host(s), %lld task(s), %lld reading(s), %lld problem(s); "
          "%.1f MB\n",
          display_text(html_path).c_str(), static_cast<long long>(figures.files),
          static_cast<long long>(figures.hosts), static_cast<long long>(figures.tasks),
          static_cast<long long>(figures.readings), static_cast<long long>(figures.problems),
          figures.page / 1e6);
  return kStatusOk;
}
