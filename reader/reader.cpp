/*
 * Runs the collector-read commands that reader_main picks by its first argument. check parses
 * output files and prints per-file counts. load has worker threads read, digest and parse files
 * ahead, while the calling thread stores them in list order. export writes every table and view to
 * a CSV file within one read transaction. tasks prints a summary from task_lives. Each command
 * shares the one Reader for its streams, clock seams and options, and adds to its figures;
 * databases opened only for reading pass through open_for_reading, which checks user_version.
 */
#include "reader/reader.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "reader/database.h"
#include "reader/html.h"
#include "reader/parse.h"
#include "reader/report.h"

// Installs the real clocks; the progress line is on only when stderr is a terminal.
Reader::Reader() {
  // Wall-clock Unix seconds, handed to db.store as the time a file is loaded.
  now = [] { return static_cast<int64_t>(time(nullptr)); };
  // Seconds of the steady clock as a double, used only for elapsed times and rates.
  seconds = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  progress = isatty(fileno(stderr)) != 0;
}

// Checks with fstat that the path is a regular file within the limit, sizes the buffer to the stat
// size and reads to end of file. *text is cleared first, and on an error return it may hold a
// partial read.
int read_whole_file(const std::string& path, int64_t limit, std::string* text) {
  text->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return e;
  }
  // Directories become EISDIR; FIFOs, devices and sockets become EINVAL before any read is
  // attempted.
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  // Checked before allocating, so an oversized file costs no memory.
  if (st.st_size > limit) {
    close(fd);
    return EFBIG;
  }
  text->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  for (;;) {
    // A full buffer is grown by 64 KiB so the next read can see either end of file or extra bytes:
    // a 100-byte file fills 100 bytes, grows to 65636, the next read returns 0, and the resize
    // below trims it back to 100.
    if (done == text->size()) text->resize(done + 65536);  // the file grew
    ssize_t n = read(fd, &(*text)[done], text->size() - done);
    // A read interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return e;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    // The limit is checked again because the file may grow past its stat size while being read.
    if (static_cast<int64_t>(done) > limit) {
      close(fd);
      return EFBIG;
    }
  }
  close(fd);
  // Trims the buffer to what was read, dropping spare growth or the tail of a file that shrank.
  text->resize(done);
  return 0;
}

std::vector<std::string> list_files(const std::vector<std::string>& paths,
                                    std::vector<std::string>* errors) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code ec;
    // symlink_status does not follow a named link, so a link to a folder is passed on as a file
    // rather than walked.
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec) {
      errors->push_back(path + ": " + ec.message());
      continue;
    }
    // Anything not a directory goes on unchecked; read_whole_file opens it through any link and
    // reports EISDIR or EINVAL when it is no regular file.
    if (!fs::is_directory(st)) {
      files.push_back(path);  // read_whole_file tells when it is no file
      continue;
    }
    std::vector<std::string> found;
    // Unreadable subfolders are skipped silently; any other error ends the walk, keeps the files
    // found so far and is reported below.
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      // Links inside a folder are neither followed nor listed; an entry whose status cannot be
      // read is dropped because both tests then return false.
      if (it->is_symlink(e2)) continue;
      if (it->is_regular_file(e2)) found.push_back(it->path().string());
    }
    if (ec) errors->push_back(path + ": " + ec.message());
    // Sorting only within each folder makes the load order independent of directory iteration
    // order while keeping the command-line order of the paths.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

namespace {

// For EFBIG the limit is shown in whole MiB (134217728 >> 20 gives 128); other codes use strerror.
std::string error_text(const Reader& r, int e) {
  if (e == EFBIG) {
    return "larger than the limit of " + std::to_string(r.max_file_bytes >> 20) + " MiB";
  }
  return strerror(e);
}

// The files a command reads (list_files), telling the paths that cannot be
// listed; *status becomes kStatusFailed when there is one.
std::vector<std::string> files_to_read(Reader& r, const std::vector<std::string>& paths,
                                       int* status) {
  std::vector<std::string> errors;
  std::vector<std::string> files = list_files(paths, &errors);
  for (const std::string& e : errors) fprintf(r.err, "collector-read: %s\n", display_text(e).c_str());
  // The files that could be listed are still returned, so the command goes on and only its final
  // status records the failure.
  if (!errors.empty()) *status = kStatusFailed;
  return files;
}

// Opens a database for reading; nullptr (and a message) when it cannot.
sqlite3* open_read_only(Reader& r, const std::string& path) {
  sqlite3* db = nullptr;
  std::string error;
  if (open_for_reading(path, r.busy_timeout_ms, &db, &error) != kStatusOk) {
    fprintf(r.err, "collector-read: %s\n", error.c_str());
    // open_for_reading may leave the connection open on failure, so it is closed here;
    // sqlite3_close accepts a null pointer.
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

// Opens the database for reading and makes sure that it is the reader's,
// of the schema this program knows.
int open_for_reading(const std::string& path, int busy_timeout_ms, sqlite3** db, std::string* error) {
  *db = nullptr;
  // A missing path is reported with its errno, and neither open below passes SQLITE_OPEN_CREATE,
  // so no file is ever created.
  if (access(path.c_str(), F_OK) != 0) {
    *error = "cannot open " + display_text(path) + ": " + strerror(errno);
    return kStatusFailed;
  }
  // Opened for reading and writing when it may be (and then held to
  // reading), so that the last connection to close takes the write-ahead
  // log's files away as it does for the loaders; read-only otherwise.
  int rc = sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(*db);
    *db = nullptr;
    // Falls back to a read-only open when read-write fails, for example on a file without write
    // permission.
    rc = sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READONLY, nullptr);
  }
  if (rc != SQLITE_OK) {
    *error = "cannot open " + display_text(path) + ": " + (*db ? sqlite3_errmsg(*db) : "out of memory");
    return kStatusFailed;
  }
  sqlite3_busy_timeout(*db, busy_timeout_ms);
  // query_only makes the connection refuse writes even when it was opened read-write.
  sqlite3_exec(*db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  // Stays -1 when the prepare or step fails, which is how a file that is not SQLite shows up.
  int version = -1;
  if (sqlite3_prepare_v2(*db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    version = sqlite3_column_int(s, 0);
  }
  // The message is taken before finalize so it describes the failing prepare or step.
  const std::string why = sqlite3_errmsg(*db);
  sqlite3_finalize(s);
  if (version < 0) {
    *error = display_text(path) + ": not a database (" + why + ")";
    return kStatusFailed;
  }
  if (version > kSchemaVersion) {
    *error = display_text(path) + ": its schema version " + std::to_string(version) +
             " is newer than this collector-read's (" + std::to_string(kSchemaVersion) +
             "): use a newer collector-read";
    return kStatusFailed;
  }
  // 0 is SQLite's default user_version, found in a database that never set one.
  if (version == 0) {
    *error = display_text(path) + ": not a database of collector-read (no schema version)";
    return kStatusFailed;
  }
  // Every version holds what the report reads (version 1's tables and
  // task_lives), so an older database is read as it is, without an upgrade.
  return kStatusOk;
}

// Parses each file without any database and prints each problem with its line number, then a
// one-line count per file. text and parsed are reused from file to file. kStatusFailed outranks
// kStatusProblems, which is set only while the status is still kStatusOk.
int read_check(Reader& r, const std::vector<std::string>& paths) {
  if (paths.empty()) {
    fprintf(r.err, "usage: collector-read check FILE...\n");
    return kStatusFailed;
  }
  int status = kStatusOk;
  std::vector<std::string> files = files_to_read(r, paths, &status);
  std::string text;
  ParsedFile parsed;
  const double start = r.seconds();
  for (const std::string& file : files) {
    // Unreadable files count among the files as well.
    r.files++;
    int e = read_whole_file(file, r.max_file_bytes, &text);
    if (e != 0) {
      fprintf(r.err, "collector-read: %s: %s\n", display_text(file).c_str(), error_text(r, e).c_str());
      r.unreadable++;
      status = kStatusFailed;
      continue;
    }
    r.bytes += static_cast<int64_t>(text.size());
    parse_output_file(text, &parsed);
    r.problems += parsed.problem_count;
    std::string report;
    for (const Problem& p : parsed.problems) {
      report += display_text(file) + ":" + std::to_string(p.line_no) + ": " + p.reason + "\n";
    }
    report += display_text(file) + ": " + std::to_string(parsed.lines) + " lines; records:";
    int64_t records = 0;
    // Only kinds with a nonzero count are listed, and " none" is written when every count is zero.
    for (int k = 0; k < static_cast<int>(Kind::kCount); k++) {
      if (parsed.records[k] == 0) continue;
      records += parsed.records[k];
      report += std::string(" ") + kind_name(static_cast<Kind>(k)) + " " + std::to_string(parsed.records[k]);
    }
    if (records == 0) report += " none";
    report += "; " + std::to_string(parsed.gpu_lines.size()) + " copied GPU lines; " +
              std::to_string(parsed.problem_count) + " problems\n";
    fwrite(report.data(), 1, report.size(), r.out);
    if (parsed.problem_count > 0 && status == kStatusOk) status = kStatusProblems;
  }
  // A single file gets no summary line.
  if (files.size() > 1) {
    // The 1e-9 floor keeps the rate from dividing by zero on an instant run.
    const double elapsed = std::max(r.seconds() - start, 1e-9);
    fprintf(r.out, "check: %lld files, %lld unreadable, %lld problems; %.1f MB in %.2f s (%.1f MB/s)\n",
            static_cast<long long>(r.files), static_cast<long long>(r.unreadable),
            static_cast<long long>(r.problems), r.bytes / 1e6, elapsed, r.bytes / 1e6 / elapsed);
  }
  return status;
}

namespace {

// One file on its way from a parsing thread to the writer.
struct Slot {
  // Set by the worker that takes this slot's index and consumed by the writer thread.
  std::string path;
  std::string text;
  ParsedFile parsed;
  // Path, size and SHA-256 digest of the contents; filled, like parsed, only when read_error is 0.
  FileIdentity id;
  int read_error = 0;
  // Guarded by the mutex: the worker sets it when the slot is filled, the writer clears it once
  // the file is handled.
  bool ready = false;
};

}  // namespace

int read_load(Reader& r, const std::string& db_path, const std::vector<std::string>& paths) {
  if (paths.empty()) {
    fprintf(r.err, "usage: collector-read load DB PATH...\n");
    return kStatusFailed;
  }
  int status = kStatusOk;
  // A path that could not be listed marks the run failed but does not stop the load.
  std::vector<std::string> files = files_to_read(r, paths, &status);

  Database db;
  std::string error;
  if (db.open(db_path, r.busy_timeout_ms, &error) != kDbOk) {
    fprintf(r.err, "collector-read: %s\n", display_text(error).c_str());
    return kStatusFailed;
  }
  // The database's own files are never loaded, also when they lie in a
  // folder being loaded.
  // Compared by device and inode, however their paths are spelled.
  std::vector<std::pair<dev_t, ino_t>> own;
  // Records the database file and whichever of its companion files exist right now; companions
  // created later are not recognised.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    struct stat st;
    if (stat((db_path + suffix).c_str(), &st) == 0) own.emplace_back(st.st_dev, st.st_ino);
  }
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](const std::string& f) {
                               struct stat st;
                               // A file that cannot be stat'd is kept, so read_whole_file reports
                               // its error.
                               if (own.empty() || stat(f.c_str(), &st) != 0) return false;
                               return std::find(own.begin(), own.end(),
                                                std::make_pair(st.st_dev, st.st_ino)) != own.end();
                             }),
              files.end());

  // Parsing threads read, digest and parse files ahead; this thread writes
  // them in order, one transaction each. At most `window` files are in
  // memory at once.
  const size_t n = files.size();
  const int threads = std::max(1, r.threads);
  // Two slots per thread: with 2 threads, 4 files can be held in memory at once.
  const size_t window = static_cast<size_t>(2 * threads);
  std::vector<Slot> slots(window);
  std::mutex mutex;
  std::condition_variable changed;
  size_t written = 0;
  // Each worker claims the next file index from this counter, with no lock.
  std::atomic<size_t> next{0};
  bool stop = false;
  const int64_t limit = r.max_file_bytes;
  auto work = [&] {
    for (;;) {
      size_t k = next.fetch_add(1);
      if (k >= n) return;
      {
        std::unique_lock<std::mutex> lock(mutex);
        // A worker waits until its index is within the window: with window 4 and written 0,
        // indexes 0 to 3 go ahead, and index 4 waits until file 0 is written because it shares
        // slot 0.
        changed.wait(lock, [&] { return stop || k < written + window; });
        if (stop) return;
      }
      // The slot is this worker's alone until it sets ready: the earlier index sharing it has
      // already been written, and a later one waits for this one.
      Slot& s = slots[k % window];
      s.path = files[k];
      // Reading, hashing and parsing run outside the lock, so workers overlap with the writer.
      s.read_error = read_whole_file(s.path, limit, &s.text);
      if (s.read_error == 0) {
        s.id.path = s.path;
        s.id.bytes = static_cast<int64_t>(s.text.size());
        s.id.digest = sha256_hex(s.text.data(), s.text.size());
        parse_output_file(s.text, &s.parsed);
      }
      // ready is set under the mutex so the writer's wait sees it together with the slot's
      // contents.
      std::lock_guard<std::mutex> lock(mutex);
      s.ready = true;
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) pool.emplace_back(work);

  const double start = r.seconds();
  double shown_at = start;
  bool progress_shown = false;
  std::string report;
  // Files are consumed strictly by index, so they are stored in list order whichever worker
  // finishes first.
  for (size_t k = 0; k < n; k++) {
    Slot& s = slots[k % window];
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return s.ready; });
    }
    r.files++;
    report.clear();
    bool to_out = true;  // a report for the output, not an error
    if (s.read_error != 0) {
      to_out = false;
      report = "collector-read: " + display_text(s.path) + ": " + error_text(r, s.read_error) + "\n";
      r.unreadable++;
      status = kStatusFailed;
    } else {
      int64_t file_id = 0, existing = 0;
      // existing comes back nonzero when the database already holds this file, with that file's
      // id; now and attempts come from the Reader.
      int code = db.store(s.id, s.parsed, r.now(), r.attempts, &file_id, &existing, &error);
      // Bytes count for stored and already-loaded files alike, but not for files that could not be
      // read.
      r.bytes += s.id.bytes;
      if (code != kDbOk) {
        to_out = false;
        report = "collector-read: " + display_text(s.path) + ": not loaded: " + display_text(error) + "\n";
        r.unreadable++;
        status = kStatusFailed;
      } else if (existing) {
        r.skipped++;
        report = display_text(s.path) + ": already loaded (file " + std::to_string(existing) + "), skipped\n";
      } else {
        r.loaded++;
        r.rows += s.parsed.rows();
        r.problems += s.parsed.problem_count;
        // A file loaded without problems prints nothing; only problem files get a line.
        if (s.parsed.problem_count > 0) {
          if (status == kStatusOk) status = kStatusProblems;
          report = display_text(s.path) + ": loaded as file " + std::to_string(file_id) + " with " +
                   std::to_string(s.parsed.problem_count) + " problems (table problems)\n";
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Freeing the slot and advancing written releases the worker waiting for index k + window.
      s.ready = false;
      written++;
      changed.notify_all();
    }
    const double t = r.seconds();
    if (!report.empty()) {
      // Carriage return plus erase-line clears the progress line first so a report does not land
      // in its middle.
      if (progress_shown) fputs("\r\033[K", r.err);
      FILE* stream = to_out ? r.out : r.err;
      fwrite(report.data(), 1, report.size(), stream);
      fflush(stream);
    }
    // The progress line is redrawn at most every 0.2 s, and always after the last file.
    if (r.progress && (t - shown_at >= 0.2 || k + 1 == n)) {
      shown_at = t;
      fprintf(r.err, "\r\033[Kload: %zu/%zu files, %.1f MB/s", k + 1, n,
              r.bytes / 1e6 / std::max(t - start, 1e-9));
      progress_shown = true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Wakes any worker still waiting so that every thread can be joined.
    stop = true;
    changed.notify_all();
  }
  for (std::thread& t : pool) t.join();
  if (progress_shown) fputs("\n", r.err);
  const double elapsed = std::max(r.seconds() - start, 1e-9);
  fprintf(r.out,
          "load: %lld files: %lld loaded, %lld already loaded, %lld not loaded; %lld rows, %lld "
          "problems; %.1f MB in %.2f s (%.1f MB/s, %.0f rows/s)\n",
          static_cast<long long>(r.files), static_cast<long long>(r.loaded),
          static_cast<long long>(r.skipped), static_cast<long long>(r.unreadable),
          static_cast<long long>(r.rows), static_cast<long long>(r.problems), r.bytes / 1e6,
          elapsed, r.bytes / 1e6 / elapsed, r.rows / elapsed);
  return status;
}

// --- export ------------------------------------------------------------------

namespace {

// One field of RFC 4180: quoted when it holds a comma, a quote, CR or LF
// (quotes doubled); NULL is an empty field, an empty text a quoted "".
void csv_field(sqlite3_stmt* s, int i, std::string* line) {
  // NULL becomes an empty field, integers are written in decimal, and floats use to_chars'
  // shortest form that reads back to the same value.
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL: return;
    case SQLITE_INTEGER: line->append(std::to_string(sqlite3_column_int64(s, i))); return;
    case SQLITE_FLOAT: {
      char buf[64];
      auto end = std::to_chars(buf, buf + sizeof(buf), sqlite3_column_double(s, i)).ptr;
      line->append(buf, end);
      return;
    }
    default: {
      // Text and blobs are taken as raw bytes with their length, so embedded NUL bytes are kept
      // whole.
      const char* p = static_cast<const char*>(sqlite3_column_blob(s, i));
      int n = sqlite3_column_bytes(s, i);
      Text t(p ? p : "", static_cast<size_t>(n));
      // An empty text is quoted so it differs from NULL; a"b is written as "a""b".
      if (t.empty() || t.find_first_of(",\"\r\n") != Text::npos) {
        line->push_back('"');
        for (char c : t) {
          if (c == '"') line->push_back('"');
          line->push_back(c);
        }
        line->push_back('"');
      } else {
        line->append(t.data(), t.size());
      }
    }
  }
}

// Accepts only ASCII letters, digits and underscores, so a name can be put inside double quotes in
// SQL and used as a file name unescaped; "task lives" is refused.
bool plain_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace

int read_export(Reader& r, const std::string& db_path, const std::string& dir) {
  sqlite3* db = open_read_only(r, db_path);
  if (!db) return kStatusFailed;
  std::error_code ec;
  // An existing directory is accepted.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    fprintf(r.err, "collector-read: cannot create %s: %s\n", display_text(dir).c_str(), ec.message().c_str());
    sqlite3_close(db);
    return kStatusFailed;
  }
  // One snapshot for every table and view.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  std::vector<std::string> names;
  sqlite3_stmt* list = nullptr;
  int status = kStatusOk;
  // Tables come before views ('table' sorts before 'view'), each in rowid order; names refused by
  // plain_name are skipped without a message.
  if (sqlite3_prepare_v2(db,
                         "SELECT name FROM sqlite_master WHERE type IN ('table', 'view') AND "
                         "name NOT LIKE 'sqlite_%' ORDER BY type, rowid",
                         -1, &list, nullptr) == SQLITE_OK) {
    while (sqlite3_step(list) == SQLITE_ROW) {
      const char* name = reinterpret_cast<const char*>(sqlite3_column_text(list, 0));
      if (name && plain_name(name)) names.push_back(name);
    }
  } else {
    fprintf(r.err, "collector-read: %s: %s\n", display_text(db_path).c_str(), sqlite3_errmsg(db));
    status = kStatusFailed;
  }
  sqlite3_finalize(list);
  std::string buffer;
  for (const std::string& name : names) {
    sqlite3_stmt* s = nullptr;
    const std::string sql = "SELECT * FROM \"" + name + "\"";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      fprintf(r.err, "collector-read: %s: %s\n", name.c_str(), sqlite3_errmsg(db));
      status = kStatusFailed;
      continue;
    }
    const std::string path = dir + "/" + name + ".csv";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
      fprintf(r.err, "collector-read: cannot write %s: %s\n", display_text(path).c_str(), strerror(errno));
      sqlite3_finalize(s);
      status = kStatusFailed;
      continue;
    }
    const int columns = sqlite3_column_count(s);
    buffer.clear();
    // The header holds the column names exactly as SQLite reports them, unquoted.
    for (int i = 0; i < columns; i++) {
      if (i) buffer.push_back(',');
      buffer += sqlite3_column_name(s, i);
    }
    buffer += "\r\n";
    int64_t rows = 0;
    int rc;
    bool write_failed = false;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      for (int i = 0; i < columns; i++) {
        if (i) buffer.push_back(',');
        csv_field(s, i, &buffer);
      }
      buffer += "\r\n";
      rows++;
      // The buffer is written out every 1 MiB so memory stays bounded for large tables.
      if (buffer.size() >= (1 << 20)) {
        write_failed |= fwrite(buffer.data(), 1, buffer.size(), f) != buffer.size();
        buffer.clear();
      }
    }
    write_failed |= fwrite(buffer.data(), 1, buffer.size(), f) != buffer.size();
    // fclose is checked too, because buffered data may fail only as it is flushed.
    write_failed |= fclose(f) != 0;
    // After a failure the file written so far stays on disk and its rows are not added to the
    // figures.
    if (rc != SQLITE_DONE || write_failed) {
      fprintf(r.err, "collector-read: %s: %s\n", display_text(path).c_str(),
              write_failed ? strerror(errno) : sqlite3_errmsg(db));
      status = kStatusFailed;
    } else {
      fprintf(r.out, "%s: %lld rows\n", display_text(path).c_str(), static_cast<long long>(rows));
      r.rows += rows;
    }
    sqlite3_finalize(s);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return status;
}

// --- tasks: the per-task summary ----------------------------------------------

int read_tasks(Reader& r, const std::string& db_path) {
  // Prints a header of database-wide counts and the first host, then one line per task_lives row;
  // the task list is skipped when the header query fails.
  sqlite3* db = open_read_only(r, db_path);
  if (!db) return kStatusFailed;
  // Reads a column as raw bytes through display_text; NULL gives an empty string.
  auto text = [](sqlite3_stmt* s, int i) {
    const char* p = static_cast<const char*>(sqlite3_column_blob(s, i));
    return display_text(Text(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i))));
  };
  int status = kStatusOk;
  sqlite3_stmt* s = nullptr;
  // FROM (SELECT 1) LEFT JOIN always yields one row, so an empty hosts table still prints the
  // counts with blank host fields; only the host with the smallest rowid is shown, and the
  // distinct clocks are joined by commas.
  const char* hosts_sql =
      "SELECT (SELECT count(*) FROM files), (SELECT count(*) FROM processes), "
      "(SELECT count(*) FROM cycles), (SELECT group_concat(DISTINCT mhz) FROM processes), "
      "h.host_id, h.processor, h.client_cpus, h.logical_cpus, (SELECT count(*) FROM problems) "
      "FROM (SELECT 1) LEFT JOIN hosts h ON h.rowid = (SELECT min(rowid) FROM hosts)";
  if (sqlite3_prepare_v2(db, hosts_sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    fprintf(r.out, "  %d file(s), %d process start(s), %d cycle(s); processor clock %s MHz; %d problem(s)\n",
            sqlite3_column_int(s, 0), sqlite3_column_int(s, 1), sqlite3_column_int(s, 2),
            text(s, 3).c_str(), sqlite3_column_int(s, 8));
    fprintf(r.out, "  host id %s; processor %s; the client counts %s processor(s), the system %s\n",
            text(s, 4).c_str(), text(s, 5).c_str(), text(s, 6).c_str(), text(s, 7).c_str());
  } else {
    fprintf(r.err, "collector-read: %s: %s\n", display_text(db_path).c_str(), sqlite3_errmsg(db));
    status = kStatusFailed;
  }
  sqlite3_finalize(s);
  s = nullptr;
  // The resources column comes from the tasks row of each life's first task.
  const char* tasks_sql =
      "SELECT result, app || '|' || app_name, "
      "(SELECT resources FROM tasks t WHERE t.task_id = l.first_task_id), completed, run_cycles, "
      "final_cpu, final_elapsed, input_bytes, output_bytes, running_at_end, readings "
      "FROM task_lives l ORDER BY first_task_id";
  if (status == kStatusOk && sqlite3_prepare_v2(db, tasks_sql, -1, &s, nullptr) == SQLITE_OK) {
    int rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      rows++;
      std::string line = "  ";
      char buf[512];
      // Fixed-width columns; snprintf cuts any part longer than the 512-byte buffer.
      snprintf(buf, sizeof(buf), "%-14s %-26s %-10s", text(s, 0).c_str(), text(s, 1).c_str(),
               text(s, 2).c_str());
      line += buf;
      // A non-NULL completed gives the full figures; otherwise a nonzero running_at_end gives the
      // cycles, and anything else is just " seen".
      if (sqlite3_column_type(s, 3) != SQLITE_NULL) {
        snprintf(buf, sizeof(buf),
                 " completed: executing in %s cycle(s), CPU %.1f s, elapsed %.1f s, input %.0f B, "
                 "output %.0f B, %d reading(s)",
                 text(s, 4).c_str(), sqlite3_column_double(s, 5), sqlite3_column_double(s, 6),
                 sqlite3_column_double(s, 7), sqlite3_column_double(s, 8), sqlite3_column_int(s, 10));
        line += buf;
      } else if (sqlite3_column_int(s, 9)) {
        line += " running at the end: executing in " + text(s, 4) + " cycle(s)";
      } else {
        line += " seen";
      }
      line += "\n";
      fwrite(line.data(), 1, line.size(), r.out);
    }
    if (rows == 0) fprintf(r.out, "  no task in the database\n");
  } else if (status == kStatusOk) {
    fprintf(r.err, "collector-read: %s: %s\n", display_text(db_path).c_str(), sqlite3_errmsg(db));
    status = kStatusFailed;
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return status;
}

// --- command line ----------------------------------------------------------------

namespace {

const char kUsage[] =
    "usage: collector-read check FILE...\n"
    "       collector-read load DB PATH...      (PATH: an output file, or a folder)\n"
    "       collector-read export DB DIR\n"
    "       collector-read tasks DB\n"
    "       collector-read report DB -o FILE.html [--host ID] [--project NAME]\n";

}  // namespace

int reader_main(Reader& r, int argc, char** argv) {
  // The program name is dropped. With no arguments the usage goes to stderr and fails; with -h or
  // --help it goes to stdout and succeeds.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    fputs(kUsage, args.empty() ? r.err : r.out);
    return args.empty() ? kStatusFailed : kStatusOk;
  }
  const std::string command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Each command needs its own argument count; any mismatch or unknown command falls through to
  // the usage and kStatusFailed.
  if (command == "check" && !rest.empty()) return read_check(r, rest);
  // load needs the database and at least one path after it.
  if (command == "load" && rest.size() >= 2) {
    return read_load(r, rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
  }
  if (command == "export" && rest.size() == 2) return read_export(r, rest[0], rest[1]);
  if (command == "tasks" && rest.size() == 1) return read_tasks(r, rest[0]);
  // report receives all of its arguments unchecked here.
  if (command == "report") return read_report(r, rest);
  fputs(kUsage, r.err);
  return kStatusFailed;
}
