// collector-read: the project's side of the collector's output files. One
// process-wide object, `Reader`, holds the run's options, its figures and
// its seams (where it writes, the clock, whether progress is shown); main()
// owns the instance, every command takes it, and each test makes a new one.
#ifndef COLLECTOR_READER_READER_H_
#define COLLECTOR_READER_READER_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct sqlite3;

// Exit statuses of every command.
enum ReaderStatus {
  kStatusOk = 0,        // nothing wrong
  kStatusProblems = 1,  // some line is a problem (the rest was read or loaded)
  kStatusFailed = 2,    // a file could not be read, the database refused, or bad usage
};

struct Reader {
  // Seams, real by default.
  FILE* out = stdout;  // reports and the summary
  FILE* err = stderr;  // errors and the progress line
  bool progress = false;                        // show progress (a terminal)
  std::function<int64_t()> now;                 // Unix seconds
  std::function<double()> seconds;              // a monotonic clock, for rates

  // Options.
  int threads = 2;             // parsing threads of `load`
  int busy_timeout_ms = 10000; // how long one attempt waits for other writers
  int attempts = 60;           // tries of one file's transaction while the database is busy
  // Larger files are refused: no client uploads an output over the result
  // template's limit (128 MiB), and a file's parse takes several times its
  // size in memory.
  int64_t max_file_bytes = int64_t(128) << 20;

  // Figures of the last command.
  int64_t files = 0, loaded = 0, skipped = 0, unreadable = 0;
  int64_t bytes = 0, rows = 0, problems = 0;

  Reader();
};

// collector-read check FILE...
int read_check(Reader& r, const std::vector<std::string>& files);
// collector-read load DB PATH...
int read_load(Reader& r, const std::string& db, const std::vector<std::string>& paths);
// collector-read export DB DIR
int read_export(Reader& r, const std::string& db, const std::string& dir);
// collector-read tasks DB: the per-task summary of the database.
int read_tasks(Reader& r, const std::string& db);

// Opens a database of collector-read for reading only and checks its schema
// version: kStatusOk, or kStatusFailed with *error set (missing, not a
// database, not collector-read's, or of a newer schema than this program's).
// *db is to be closed by the caller either way.
int open_for_reading(const std::string& path, int busy_timeout_ms, sqlite3** db,
                     std::string* error);

// The command line; returns the exit status.
int reader_main(Reader& r, int argc, char** argv);

// Every regular file named by `paths` (a file, or every regular file under a
// folder, symbolic links left out), in the order given, each folder's files
// sorted by name. Paths that cannot be listed go to *errors.
std::vector<std::string> list_files(const std::vector<std::string>& paths,
                                    std::vector<std::string>* errors);

// Reads a whole file (at most `limit` bytes). Returns 0, or an errno value
// (EFBIG when it is larger than the limit).
int read_whole_file(const std::string& path, int64_t limit, std::string* text);

#endif  // COLLECTOR_READER_READER_H_
