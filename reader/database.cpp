/*
 * Stores parsed log files in an SQLite database and keeps its schema at kSchemaVersion. open()
 * sets the connection up (WAL journal, schema creation or upgrade under a write lock), then
 * prepares every statement in kStatementSql once; store() may only follow a successful open().
 * store() writes one file and all its rows in a single immediate transaction and retries the whole
 * transaction, after a random pause, while other writers hold the lock. A file is known by its
 * byte count and SHA-256 digest, so loading the same content again adds nothing and reports the
 * stored file's id.
 */
#include "reader/database.h"

#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "reader/schema_sql.h"  // kSchemaSql, generated from reader/schema.sql

const int kSchemaVersion = 2;

// Concatenates the schema sections whose version lies in (from, to]: from 1 to 2 yields the "--
// @version 2" section only, from 0 to 2 yields both. A marker is found only after a line end, and
// text before the first marker is never returned.
std::string schema_statements(int from, int to) {
  // The schema file is cut at its "-- @version N" lines.
  const std::string text = kSchemaSql;
  const std::string marker = "\n-- @version ";
  std::string sql;
  size_t at = text.find(marker);
  while (at != std::string::npos) {
    const int version = atoi(text.c_str() + at + marker.size());
    // Searching from at + 1 skips the current marker; the section runs from its marker's leading
    // newline up to the next marker or the end.
    size_t next = text.find(marker, at + 1);
    if (version > from && version <= to) {
      sql += text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    }
    at = next;
  }
  return sql;
}

namespace {

// Binds the parameters of one statement in order.
class Binder {
 public:
  // i_ is pre-incremented, so the first call binds parameter 1, as SQLite counts; each call binds
  // the next one, so the calls must follow the column order of the statement's SQL.
  explicit Binder(sqlite3_stmt* s) : s_(s) {}
  Binder& null() {
    sqlite3_bind_null(s_, ++i_);
    return *this;
  }
  Binder& integer(int64_t v) {
    sqlite3_bind_int64(s_, ++i_, v);
    return *this;
  }
  Binder& integer(const std::optional<int64_t>& v) { return v ? integer(*v) : null(); }
  Binder& real(const std::optional<double>& v) {
    if (!v) return null();
    sqlite3_bind_double(s_, ++i_, *v);
    return *this;
  }
  // A value of the file, byte for byte: TEXT when it is plain UTF-8, a BLOB
  // of the same bytes otherwise; null when not given.
  Binder& text(Text t) {
    if (is_null(t)) return null();
    const int n = static_cast<int>(t.size());
    if (is_plain_utf8(t)) {
      // SQLITE_STATIC means SQLite keeps the pointer, not a copy: the bytes must stay valid until
      // step() runs, which then clears the bindings.
      sqlite3_bind_text(s_, ++i_, t.data(), n, SQLITE_STATIC);
    } else {
      sqlite3_bind_blob(s_, ++i_, t.data(), n, SQLITE_STATIC);
    }
    return *this;
  }
  Binder& text(const std::string& t) { return text(Text(t)); }
  Binder& text(const char* t) { return t ? text(Text(t)) : null(); }
  // Runs the statement; returns its SQLite code (SQLITE_DONE on success).
  int step() {
    int rc = sqlite3_step(s_);
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    return rc;
  }

 private:
  sqlite3_stmt* s_;
  int i_ = 0;
};

// stmt_[i] is prepared from entry i, so the order here decides which SQL each index such as kFind
// or kGpu reaches. The number of '?' must equal the number of Binder calls for that index in
// store_once: gpus takes 15, tasks 25.
const char* const kStatementSql[] = {
    "SELECT file_id FROM files WHERE bytes = ?1 AND digest = ?2",
    "INSERT INTO files (path, bytes, digest, lines, problems, loaded_at, host_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO problems VALUES (?, ?, ?, ?, ?)",
    "INSERT INTO processes VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO cycles VALUES (?, ?, ?, ?, ?, ?)",
    "INSERT INTO hosts VALUES (?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO display_adapters VALUES (?, ?, ?, ?, ?)",
    "INSERT INTO gpus VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO gpu_lines VALUES (?, ?, ?, ?)",
    "INSERT INTO tasks (file_id, host_id, result, workunit, description, processor, project, app, "
    "app_name, platform, plan_class, received, deadline, first_seen, first_line, resources, "
    "completed, completed_line, input_bytes, output_bytes, final_cpu, final_elapsed, run_cycles, "
    "running_at_end, readings) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?)",
    "INSERT INTO readings VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO resources_changes VALUES (?, ?, ?, ?, ?, ?)",
    "INSERT INTO active_projects VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO new_wu VALUES (?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO dl_app VALUES (?, ?, ?, ?, ?, ?, ?)",
    "INSERT INTO activetasks VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
};

// Extended result codes are on (see open), so the low byte gives the primary code;
// SQLITE_BUSY_SNAPSHOT, for example, also counts as busy.
bool busy(int rc) {
  rc &= 0xff;
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// A pause before trying a busy transaction again: 10 to 100 ms, random, so
// that waiting writers do not all come back at once.
void pause_before_retry() {
  // Seeded once per thread from the process id and the clock, so loaders started together draw
  // different pauses; 10 + random() % 91 gives 10 to 100 ms.
  thread_local std::minstd_rand random(static_cast<unsigned>(getpid()) ^
                                       static_cast<unsigned>(
                                           std::chrono::steady_clock::now().time_since_epoch().count()));
  std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 91));
}

}  // namespace

// Also rejects NUL bytes, so such text is bound as a BLOB. Lead bytes C0, C1 and F5 to FF are
// refused outright. For example C3 A9 decodes to U+00E9 and passes, while E0 80 80 decodes to 0,
// below 0x800, and is refused as overlong.
bool is_plain_utf8(Text text) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c == 0) return false;
      i++;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; k++) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Overlong forms, surrogates, beyond U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Lowercase hex, two characters per digest byte, so 64 characters for SHA-256.
std::string sha256_hex(const void* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; i++) {
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 15]);
  }
  return text;
}

// Every statement is finalized before the close, because sqlite3_close refuses to close a
// connection that still has unfinalized statements; finalizing a null entry does nothing.
Database::~Database() {
  for (sqlite3_stmt*& s : stmt_) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  if (db_) sqlite3_close(db_);
}

// db_ is null only when SQLite could not even allocate the connection handle.
std::string Database::message() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

int Database::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

int Database::version() {
  sqlite3_stmt* s = nullptr;
  int v = -1;
  if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    v = sqlite3_column_int(s, 0);
  }
  sqlite3_finalize(s);
  return v;
}

int Database::open(const std::string& path, int busy_timeout_ms, std::string* error) {
  // One thread uses a connection: no mutex on each call, no memory
  // statistics (whose counter takes a lock). The setting applies only when
  // it comes before SQLite's first use in the process; later it is refused
  // and harmless.
  static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)configured;
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *error = "cannot open " + path + ": " + message();
    return kDbError;
  }
  // Extended codes make busy() mask the low byte.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  // WAL lets readers go on while one loader writes, and the loaders take
  // turns; NORMAL syncing is safe in WAL mode (a power cut may lose the last
  // files loaded, which a new load adds again).
  for (int attempt = 0;; attempt++) {
    rc = exec("PRAGMA journal_mode = WAL");
    if (rc == SQLITE_OK) break;
    if (!busy(rc) || attempt >= 100) {
      *error = "cannot open " + path + ": " + message();
      return busy(rc) ? kDbBusy : kDbError;
    }
    pause_before_retry();
  }
  exec("PRAGMA synchronous = NORMAL");
  exec("PRAGMA foreign_keys = OFF");

  // The schema is created or upgraded by one writer at a time: the version
  // is read again inside the transaction.
  for (int attempt = 0;; attempt++) {
    rc = exec("BEGIN IMMEDIATE");
    if (busy(rc) && attempt < 100) {
      pause_before_retry();
      continue;
    }
    if (rc != SQLITE_OK) {
      *error = "cannot open " + path + ": " + message();
      return busy(rc) ? kDbBusy : kDbError;
    }
    int v = version();
    int code = kDbOk;
    if (v > kSchemaVersion) {
      *error = path + ": its schema version " + std::to_string(v) + " is newer than this " +
               "collector-read's (" + std::to_string(kSchemaVersion) +
               "): use a newer collector-read";
      code = kDbNewer;
    } else if (v == 0) {
      sqlite3_stmt* s = nullptr;
      int tables = 0;
      if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &s, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW) {
        tables = sqlite3_column_int(s, 0);
      }
      sqlite3_finalize(s);
      if (tables > 0) {
        *error = path + ": not a database of collector-read (it holds tables, and no schema version)";
        code = kDbForeign;
      } else if (exec(schema_statements(0, kSchemaVersion).c_str()) != SQLITE_OK ||
                 exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str()) !=
                     SQLITE_OK) {
        *error = path + ": cannot create the schema: " + message();
        code = kDbError;
      }
    } else if (v < kSchemaVersion) {
      if (exec(schema_statements(v, kSchemaVersion).c_str()) != SQLITE_OK ||
          exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str()) != SQLITE_OK) {
        *error = path + ": cannot upgrade the schema from version " + std::to_string(v) + " to " +
                 std::to_string(kSchemaVersion) + ": " + message();
        code = kDbError;
      }
    }
    if (code != kDbOk) {
      exec("ROLLBACK");
      return code;
    }
    // A busy COMMIT discards the work and redoes the whole transaction, reading the version again,
    // since another writer may have changed it meanwhile.
    rc = exec("COMMIT");
    if (busy(rc) && attempt < 100) {
      exec("ROLLBACK");
      pause_before_retry();
      continue;
    }
    if (rc != SQLITE_OK) {
      *error = path + ": " + message();
      exec("ROLLBACK");
      return kDbError;
    }
    break;
  }
  // Preparing comes last because SQLite checks the named tables when it prepares, and they exist
  // only once the schema has been created.
  return prepare_all(error);
}

int Database::prepare_all(std::string* error) {
  for (int i = 0; i < kStatements; i++) {
    // On a failure the statements already prepared stay in stmt_, where the destructor finalizes
    // them.
    if (sqlite3_prepare_v3(db_, kStatementSql[i], -1, SQLITE_PREPARE_PERSISTENT, &stmt_[i],
                           nullptr) != SQLITE_OK) {
      *error = std::string("cannot prepare a statement: ") + message();
      return kDbError;
    }
  }
  return kDbOk;
}

// Each try starts from zeroed outputs and any failure is rolled back. A code other than busy ends
// at once with kDbError; with attempts = 3, a third busy try returns kDbBusy.
int Database::store(const FileIdentity& file, const ParsedFile& parsed, int64_t loaded_at,
                    int attempts, int64_t* file_id, int64_t* existing, std::string* error) {
  for (int attempt = 1;; attempt++) {
    *file_id = 0;
    *existing = 0;
    int rc = store_once(file, parsed, loaded_at, file_id, existing);
    if (rc == SQLITE_OK) return kDbOk;
    *error = message();
    exec("ROLLBACK");
    if (!busy(rc)) return kDbError;
    if (attempt >= attempts) {
      *error = "the database stayed locked by other writers: " + *error;
      return kDbBusy;
    }
    pause_before_retry();
  }
}

// One try: returns SQLITE_OK, or the code that ended it (the caller rolls
// back).
int Database::store_once(const FileIdentity& file, const ParsedFile& p, int64_t loaded_at,
                         int64_t* file_id, int64_t* existing) {
  // Taking the write lock before the lookup means no other loader can insert the same file between
  // the check and the insert.
  int rc = exec("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  {
    Binder find(stmt_[kFind]);
    find.integer(file.bytes).text(file.digest);
    sqlite3_stmt* s = stmt_[kFind];
    rc = sqlite3_step(s);
    // A nonzero id means the same bytes and digest are already stored: the transaction commits
    // with no writes and *file_id stays 0.
    if (rc == SQLITE_ROW) *existing = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    // SQLITE_ROW (found) and SQLITE_DONE (not found) are both normal; any other code ends the try.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
  }
  if (*existing) return exec("COMMIT");

  // Inserts finish with SQLITE_DONE; mapping it to SQLITE_OK lets every step be checked the same
  // way as exec().
  auto done = [](int code) { return code == SQLITE_DONE ? SQLITE_OK : code; };
  rc = done(Binder(stmt_[kFile])
                .text(file.path)
                .integer(file.bytes)
                .text(file.digest)
                .integer(p.lines)
                .integer(p.problem_count)
                .integer(loaded_at)
                .integer(p.host_id)
                .step());
  if (rc != SQLITE_OK) return rc;
  // The rowid of the new files row; every child row below carries it as its first column.
  const int64_t id = sqlite3_last_insert_rowid(db_);

#define STEP(expr)                   \
  do {                               \
    int code_ = done((expr).step()); \
    if (code_ != SQLITE_OK) return code_; \
  } while (0)

  for (const Problem& x : p.problems) {
    STEP(Binder(stmt_[kProblem]).integer(id).integer(x.line_no).text(x.reason).text(x.text)
             .integer(x.length));
  }
  for (const Process& x : p.processes) {
    STEP(Binder(stmt_[kProcess]).integer(id).integer(x.seq).integer(x.line_no).integer(x.pid)
             .text(x.started).integer(x.start_time).integer(x.mhz).integer(x.planned_seconds)
             .real(x.credit).integer(x.planned_cycles));
  }
  for (const Cycle& x : p.cycles) {
    STEP(Binder(stmt_[kCycle]).integer(id).integer(x.process_seq).integer(x.cycle)
             .integer(x.line_no).text(x.started).integer(x.start_time));
  }
  for (const Host& x : p.hosts) {
    STEP(Binder(stmt_[kHost]).integer(id).integer(x.process_seq).integer(x.line_no)
             .integer(x.host_id).text(x.processor).integer(x.client_cpus).integer(x.logical_cpus));
  }
  for (const DisplayAdapter& x : p.display_adapters) {
    STEP(Binder(stmt_[kAdapter]).integer(id).integer(x.process_seq).integer(x.line_no)
             .text(x.device_id).text(x.description));
  }
  for (const Gpu& x : p.gpus) {
    STEP(Binder(stmt_[kGpu]).integer(id).integer(x.process_seq).integer(x.line_no)
             .text(x.source).text(x.vendor).integer(x.number).text(x.name).integer(x.target)
             .integer(x.compute_units).integer(x.clock_mhz).integer(x.memory_bytes)
             .text(x.driver_version).text(x.driver).text(x.pci_id).text(x.pci_address));
  }
  for (const GpuLine& x : p.gpu_lines) {
    STEP(Binder(stmt_[kGpuLine]).integer(id).integer(x.process_seq).integer(x.line_no).text(x.text));
  }
  // task_ids[k] is the rowid of p.tasks[k], so a Reading's task index must be a valid index into
  // p.tasks.
  std::vector<int64_t> task_ids;
  task_ids.reserve(p.tasks.size());
  for (const Task& x : p.tasks) {
    const Description& d = x.description;
    STEP(Binder(stmt_[kTask]).integer(id).integer(p.host_id).text(x.result).text(x.workunit)
             .text(d.whole).text(d.processor).text(d.project).text(d.app).text(d.app_name)
             .text(d.platform).text(d.plan_class).integer(x.received).integer(x.deadline)
             .integer(x.first_seen).integer(x.first_line).text(x.resources).integer(x.completed)
             .integer(x.completed_line).real(x.input_bytes).real(x.output_bytes)
             .real(x.final_cpu).real(x.final_elapsed).integer(x.run_cycles)
             .integer(x.running_at_end ? 1 : 0).integer(x.readings));
    // Read right after the insert, before any other statement can change the last rowid.
    task_ids.push_back(sqlite3_last_insert_rowid(db_));
  }
  for (const Reading& x : p.readings) {
    STEP(Binder(stmt_[kReading]).integer(id).integer(task_ids[x.task])
             .text(p.tasks[x.task].result).integer(x.seq).integer(x.working_set).integer(x.cpu)
             .integer(x.checkpoint_cpu).real(x.slot_kib));
  }
  for (const ResourcesChange& x : p.resources_changes) {
    STEP(Binder(stmt_[kResources]).integer(id).integer(x.line_no).integer(x.time).text(x.result)
             .text(x.description).text(x.resources));
  }
  for (const ActiveProject& x : p.active_projects) {
    STEP(Binder(stmt_[kActiveProject]).integer(id).integer(x.line_no).integer(x.time)
             .text(x.project).text(x.processor).integer(x.client_cpus).integer(x.mhz)
             .text(x.project_host_id).text(x.url));
  }
  for (const NewWu& x : p.new_wu) {
    STEP(Binder(stmt_[kNewWu]).integer(id).integer(x.line_no).integer(x.counted_at)
             .text(x.project).text(x.app).text(x.app_name).integer(x.count));
  }
  for (const DlApp& x : p.dl_app) {
    STEP(Binder(stmt_[kDlApp]).integer(id).integer(x.line_no).integer(x.time).text(x.project)
             .text(x.app).text(x.app_name).real(x.bytes));
  }
  for (const Activetask& x : p.activetasks) {
    const Description& d = x.description;
    STEP(Binder(stmt_[kActivetask]).integer(id).integer(x.line_no).text(d.whole)
             .text(d.processor).text(d.project).text(d.app).text(d.app_name).text(d.platform)
             .text(d.plan_class).text(x.resources));
  }
#undef STEP
  // *file_id is set only after the commit succeeds; a failed commit returns its code and store()
  // rolls back.
  rc = exec("COMMIT");
  if (rc != SQLITE_OK) return rc;
  *file_id = id;
  return SQLITE_OK;
}
