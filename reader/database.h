// The reader's SQLite database: opening (creating or upgrading its schema),
// storing one parsed file in one transaction, and the few queries the
// commands make. Every value from a file is a bound parameter; no text of a
// file ever becomes SQL text.
#ifndef COLLECTOR_READER_DATABASE_H_
#define COLLECTOR_READER_DATABASE_H_

#include <cstdint>
#include <string>

#include "reader/parse.h"

struct sqlite3;
struct sqlite3_stmt;

// The schema version this program writes (PRAGMA user_version).
extern const int kSchemaVersion;

// The statements of reader/schema.sql that take a database from schema
// version `from` to `to` (0 to kSchemaVersion: the whole schema).
std::string schema_statements(int from, int to);

// Codes of the operations below.
enum DbCode {
  kDbOk = 0,
  kDbError = 1,      // SQLite error; the message says which
  kDbNewer = 2,      // the database's schema is newer than this program's
  kDbForeign = 3,    // a database that is not the reader's
  kDbBusy = 4,       // still locked by other writers after every retry
};

struct FileIdentity {
  std::string path;    // as given
  int64_t bytes = 0;
  std::string digest;  // SHA-256, lower-case hex
};

class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens `path`, creating it when missing, in WAL mode with a busy timeout;
  // creates the schema in a new database and upgrades an older one. Returns
  // a DbCode; *error tells why when it is not kDbOk.
  int open(const std::string& path, int busy_timeout_ms, std::string* error);

  // Stores the rows of one file in one transaction (BEGIN IMMEDIATE). When
  // a file of the same size and digest is already in the database, stores
  // nothing and sets *existing to its file_id; otherwise sets *file_id.
  // A busy database is waited for and the whole transaction tried again up
  // to `attempts` times. `loaded_at`: Unix seconds.
  int store(const FileIdentity& file, const ParsedFile& parsed, int64_t loaded_at, int attempts,
            int64_t* file_id, int64_t* existing, std::string* error);

  sqlite3* handle() const { return db_; }

  // The schema version of the open database.
  int version();

 private:
  int prepare_all(std::string* error);
  int store_once(const FileIdentity& file, const ParsedFile& parsed, int64_t loaded_at,
                 int64_t* file_id, int64_t* existing);
  int exec(const char* sql);
  std::string message() const;

  sqlite3* db_ = nullptr;
  // Prepared once, reused for every file.
  enum Statement {
    kFind, kFile, kProblem, kProcess, kCycle, kHost, kAdapter, kGpu, kGpuLine, kTask,
    kReading, kResources, kActiveProject, kNewWu, kDlApp, kActivetask, kStatements
  };
  sqlite3_stmt* stmt_[kStatements] = {};
};

// SHA-256 of `data` as lower-case hex.
std::string sha256_hex(const void* data, size_t size);

// True when `text` is valid UTF-8 without a NUL byte, which the database
// keeps as TEXT; other values are kept as BLOBs of the same bytes.
bool is_plain_utf8(Text text);

#endif  // COLLECTOR_READER_DATABASE_H_
