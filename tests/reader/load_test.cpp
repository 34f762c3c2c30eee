// collector-read as a program: loading (idempotence, concurrent loaders,
// schema versions, bytes kept exactly), check's and load's exit statuses,
// and the CSV export.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reader/database.h"
#include "reader/reader.h"
#include "tests/fakes/test_support.h"

// Passed to posix_spawn, so that collector-read runs with the test's own environment.
extern char** environ;

namespace {

// An output file of one work unit of host `host`, whose task names carry
// `tag` (so that every file's content differs).
std::string output_file(int host, const std::string& tag, const std::string& project = "Calcul") {
  // The shared cpu;project;app;platform; part of many records; it ends with an empty field, the
  // plan class the export test expects as "".
  const std::string desc = "cpu;" + project + ";calc|Calcul;x86_64-pc-linux-gnu;";
  // The file has 16 lines and two cycles. The records named with `tag` make each file's bytes, and
  // so its identity, differ. Each file yields two rows of readings, as the counts 8, 120 and 4
  // below expect.
  return "06:00:00 (10): method 3;2600\n"
         "Longueur_wu;180\n"
         "Credit_cycle;7.000000;3\n"
         "06:00:00 (10): cycle1\n"
         "hostid;" + std::to_string(host) + "\n"
         "p_model;cpu;4;2\n"
         "1700000000;delai;" + project + ";calc|Calcul;;1699999000;1700900000\n"
         "1700000000;resources;" + tag + "_0;" + desc + ";1 CPUs\n"
         "06:01:00 (10): cycle2\n"
         "1700000060;upload;" + desc + ";2048.000000;55.500000\n"
         "1700000060;download;" + project + ";calc|Calcul;1024.000000;;55.500000\n"
         "1700000060;conso|" + tag + ";" + desc + ";100;200\n"
         "1700000060;check|" + tag + ";" + desc + ";10|5;50|45\n"
         "1700000060;occupation;" + desc + ";1;2\n"
         "1700000060;duree|" + tag + ";" + desc + ";55.500000;61.000000;\n"
         "1700000060;run;" + tag + "_0;" + desc + ";1;1 CPUs;\n";
}

// Runs collector-read with `args`; returns its exit status, its standard
// output in *out.
int run_reader(const std::vector<std::string>& args, std::string* out = nullptr) {
  // The pid keeps the capture files apart when several forked children call run_reader at the same
  // time.
  std::string capture = "reader-out." + std::to_string(getpid()) + "." +
                        std::to_string(reinterpret_cast<uintptr_t>(&args));
  std::vector<std::string> all = {COLLECTOR_READ_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // posix_spawn takes writable char pointers; `all` outlives the spawn, so these pointers stay
  // valid.
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The open happens only in the child, as descriptor 1, so collector-read's standard output goes
  // to the capture file and the test's own output is untouched.
  posix_spawn_file_actions_addopen(&actions, 1, capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn returns -1, which matches none of the statuses the tests expect.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = read_file(capture);
  unlink(capture.c_str());
  // Death by a signal is mapped to 128 plus the signal number, which keeps it apart from the exit
  // statuses 0 to 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One integer from the database.
int64_t query_int(const std::string& db_path, const std::string& sql) {
  // Opening read-only means a query can neither create the file nor change it. A failed open
  // yields -1 silently, while a failed prepare or a missing row records a non-fatal failure naming
  // the SQL.
  sqlite3* db = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      value = sqlite3_column_int64(s, 0);
    } else {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return value;
}

// Rows of every table, as one text.
std::string table_counts(const std::string& db) {
  // Builds a text such as "files=4 problems=0 ...", so that two whole database states can be
  // compared for equality.
  std::string text;
  for (const char* t : {"files", "problems", "processes", "cycles", "hosts", "tasks", "readings",
                        "resources_changes"}) {
    text += std::string(t) + "=" + std::to_string(query_int(db, std::string("SELECT count(*) FROM ") + t)) + " ";
  }
  return text;
}

class LoadTest : public ::testing::Test {
 protected:
  // Three files of host 7 under uploads/a plus one of host 8 at uploads/other: the "4 files" that
  // the tests below expect from loading "uploads".
  void SetUp() override {
    dir.reset(new TempDir());
    make_dirs("uploads/a");
    for (int i = 0; i < 3; i++) write_file("uploads/a/out" + std::to_string(i), output_file(7, "t" + std::to_string(i)));
    write_file("uploads/other", output_file(8, "u"));
  }
  std::unique_ptr<TempDir> dir;
};

TEST_F(LoadTest, SameFilesTwiceAndSameContentUnderAnotherNameAddNothing) {
  std::string out;
  ASSERT_EQ(0, run_reader({"load", "db", "uploads"}, &out)) << out;
  // On the first load every file is new.
  EXPECT_NE(std::string::npos, out.find("4 files: 4 loaded, 0 already loaded")) << out;
  const std::string once = table_counts("db");
  EXPECT_EQ(4, query_int("db", "SELECT count(*) FROM tasks WHERE completed IS NOT NULL"));
  EXPECT_EQ(8, query_int("db", "SELECT count(*) FROM readings"));

  ASSERT_EQ(0, run_reader({"load", "db", "uploads"}, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("4 files: 0 loaded, 4 already loaded")) << out;
  // The second load matches every file to its earlier row. File ids follow the load order, so out1
  // is file 2.
  EXPECT_NE(std::string::npos, out.find("uploads/a/out1: already loaded (file 2), skipped")) << out;
  write_file("renamed", read_file("uploads/a/out2"));
  ASSERT_EQ(0, run_reader({"load", "db", "renamed"}, &out)) << out;
  // The copy is matched by its content, not its name, so it is reported as out2's file 3.
  EXPECT_NE(std::string::npos, out.find("renamed: already loaded (file 3)")) << out;
  // Identical counts show that neither reload added a row to any table.
  EXPECT_EQ(once, table_counts("db"));
}

TEST_F(LoadTest, TheDatabasesOwnFilesAreNeverLoadedHoweverTheyAreNamed) {
  // The database inside the folder loaded, its write-ahead log and shared
  // memory there too while another connection holds it open, and the
  // database named by another spelling of its path.
  std::string out;
  ASSERT_EQ(0, run_reader({"load", "uploads/db", "uploads"}, &out)) << out;
  sqlite3* held = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open("uploads/db", &held));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(held, "SELECT count(*) FROM files", nullptr, nullptr, nullptr));
  // The open connection keeps the -wal and -shm files beside the database, so the folder being
  // loaded now holds all three of the database's files.
  ASSERT_EQ(0, access("uploads/db-wal", F_OK));
  ASSERT_EQ(0, access("uploads/db-shm", F_OK));
  // Named here by another spelling of the path, the database and its companions must still be
  // skipped; every other file is already loaded.
  EXPECT_EQ(0, run_reader({"load", "./uploads/db", "uploads"}, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("4 files: 0 loaded, 4 already loaded")) << out;
  sqlite3_close(held);
  EXPECT_EQ(4, query_int("uploads/db", "SELECT count(*) FROM files"));
  // No problem rows: none of the database's files was read as a malformed output file.
  EXPECT_EQ(0, query_int("uploads/db", "SELECT count(*) FROM problems"));
}

TEST_F(LoadTest, FourLoadersAtOnceAllSucceedAndLoadEachContentOnce) {
  make_dirs("many");
  for (int i = 0; i < 60; i++) write_file("many/f" + std::to_string(i), output_file(9, "m" + std::to_string(i)));
  // Four processes, each loading every file (in different orders: two
  // whole folders, two lists of files backwards), at the same time.
  std::vector<std::string> backwards = {"load", "db"};
  for (int i = 59; i >= 0; i--) backwards.push_back("many/f" + std::to_string(i));
  std::vector<std::vector<std::string>> commands = {
      {"load", "db", "many"}, backwards, {"load", "db", "many"}, backwards};
  std::vector<pid_t> pids;
  for (auto& command : commands) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves with _exit, which skips the atexit handlers and buffered output it
    // inherited from the test process, and its exit status carries collector-read's.
    if (pid == 0) _exit(run_reader(command));
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // However the four loaders interleave, each of the 60 contents appears exactly once, with its
  // two readings.
  EXPECT_EQ(60, query_int("db", "SELECT count(*) FROM files"));
  EXPECT_EQ(60, query_int("db", "SELECT count(DISTINCT result) FROM tasks"));
  EXPECT_EQ(60, query_int("db", "SELECT count(*) FROM tasks"));
  EXPECT_EQ(120, query_int("db", "SELECT count(*) FROM readings"));
}

TEST_F(LoadTest, SchemaVersions) {
  // A database of version 1 gets what version 2 adds, and keeps its rows.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open("old.db", &db));
    // Only the version 1 tables, with one row in `files` to be kept.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, schema_statements(0, 1).c_str(), nullptr, nullptr, nullptr));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                      "PRAGMA user_version = 1; INSERT INTO files (path, bytes, digest, "
                                      "lines, problems, loaded_at) VALUES ('x', 1, 'd', 1, 0, 5)",
                                      nullptr, nullptr, nullptr));
    sqlite3_close(db);
  }
  std::string out;
  ASSERT_EQ(0, run_reader({"load", "old.db", "uploads/other"}, &out)) << out;
  EXPECT_EQ(kSchemaVersion, query_int("old.db", "PRAGMA user_version"));
  // Two work units: one for the kept old row and one for the newly loaded file.
  EXPECT_EQ(2, query_int("old.db", "SELECT count(*) FROM work_units"));
  EXPECT_EQ(1, query_int("old.db", "SELECT completed FROM work_units WHERE path = 'uploads/other'"));

  // A newer one, or one that is not the reader's, is refused and left alone.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open("newer.db", &db));
    sqlite3_exec(db, "CREATE TABLE files (x); PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(SQLITE_OK, sqlite3_open("foreign.db", &db));
    sqlite3_exec(db, "CREATE TABLE mine (x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // Status 2 and no change: version 99 stays 99.
  EXPECT_EQ(2, run_reader({"load", "newer.db", "uploads/other"}));
  EXPECT_EQ(99, query_int("newer.db", "PRAGMA user_version"));
  EXPECT_EQ(2, run_reader({"load", "foreign.db", "uploads/other"}));
  EXPECT_EQ(0, query_int("foreign.db", "PRAGMA user_version"));
  // The foreign database keeps its single table and its user_version of 0.
  EXPECT_EQ(1, query_int("foreign.db", "SELECT count(*) FROM sqlite_master"));
  // The readers of a database refuse them too, rather than read tables they
  // do not know.
  for (const char* db : {"newer.db", "foreign.db"}) {
    std::string out;
    EXPECT_EQ(2, run_reader({"tasks", db}, &out)) << db;
    EXPECT_EQ("", out) << db;
    EXPECT_EQ(2, run_reader({"export", db, std::string(db) + ".export"})) << db;
  }
}

TEST_F(LoadTest, BytesOfHostileNamesAreStoredExactly) {
  // The name holds invalid UTF-8 bytes and SQL text.
  const std::string project = "P\xff\xfe'), DROP TABLE tasks --";
  write_file("hostile", output_file(5, "h", project));
  std::string out;
  ASSERT_EQ(0, run_reader({"load", "db", "hostile"}, &out)) << out;
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open("db", &db));
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT project, typeof(project), typeof(result) FROM tasks",
                                          -1, &s, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(s));
  // The project comes back byte for byte and is stored as a blob, while the result name stays
  // text. Reading the row at all shows that the tasks table still exists.
  EXPECT_EQ(project, std::string(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                                 static_cast<size_t>(sqlite3_column_bytes(s, 0))));
  EXPECT_STREQ("blob", reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
  EXPECT_STREQ("text", reinterpret_cast<const char*>(sqlite3_column_text(s, 2)));
  sqlite3_finalize(s);
  sqlite3_close(db);
}

TEST_F(LoadTest, ExitStatuses) {
  write_file("quirky", output_file(7, "q") + "garbage line\n");
  struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"check", "uploads/a/out0"}, 0},
      {{"check", "quirky"}, 1},
      {{"check", "uploads/a/out0", "missing"}, 2},
      {{"check"}, 2},
      {{"bogus"}, 2},
      {{"load", "db"}, 2},
      {{"load", "db", "uploads"}, 0},
      {{"load", "db", "quirky"}, 1},
      {{"load", "db", "missing"}, 2},
      {{"load", "uploads/a/out0", "uploads/other"}, 2},  // not a database
      {{"export", "db", "csv"}, 0},
  };
  // The cases run in order: "export db csv" reads the database built by the loads above it, and
  // "load db quirky" records the problem queried below.
  for (const auto& k : cases) {
    std::string out;
    EXPECT_EQ(k.status, run_reader(k.args, &out)) << k.args[0] << " " << (k.args.size() > 1 ? k.args[1] : "") << "\n" << out;
  }
  EXPECT_EQ(1, query_int("db", "SELECT count(*) FROM problems WHERE reason LIKE 'not a record%' AND line_no = 17"));
}

TEST_F(LoadTest, ExportWritesOneRfc4180FilePerTableAndView) {
  write_file("commas", output_file(7, "c", "Proj, \"quoted\""));
  ASSERT_EQ(0, run_reader({"load", "db", "commas", "uploads/other"}));
  // An empty text (plan class) and a NULL (first_seen of nothing) differ.
  std::string out;
  ASSERT_EQ(0, run_reader({"export", "db", "csv"}, &out)) << out;
  const std::string tasks = read_file("csv/tasks.csv");
  EXPECT_EQ(0u, tasks.find("task_id,file_id,host_id,result,workunit,description,"));
  // The project contains a comma and quotes, so it is quoted with its inner quotes doubled. The
  // empty plan class is written as "", distinct from a NULL.
  EXPECT_NE(std::string::npos, tasks.find(",\"Proj, \"\"quoted\"\"\",calc,Calcul,x86_64-pc-linux-gnu,\"\","));
  // Lines end in CR LF.
  EXPECT_NE(std::string::npos, tasks.find("\r\n"));
  for (const char* name : {"files", "problems", "processes", "cycles", "hosts", "display_adapters", "gpus",
                           "gpu_lines", "readings", "resources_changes", "active_projects", "new_wu",
                           "dl_app", "activetasks", "task_lives", "work_units"}) {
    EXPECT_TRUE(file_exists(std::string("csv/") + name + ".csv")) << name;
  }
  // Every row of a table, and the header.
  EXPECT_EQ(split_lines(read_file("csv/readings.csv")).size(), 1u + 4u);
}

TEST_F(LoadTest, ProgressOnATerminalAndOneSummaryLineInAPipe) {
  for (bool terminal : {true, false}) {
    Reader r;
    r.out = tmpfile();
    r.err = tmpfile();
    r.progress = terminal;
    // Each pass uses its own database, so that both report 4 newly loaded files rather than 4
    // already loaded.
    ASSERT_EQ(0, read_load(r, terminal ? "db1" : "db2", {"uploads"}));
    auto text_of = [](FILE* f) {
      // After the writes the position sits at the end, so ftell gives the byte count; rewind then
      // lets the whole text be read back.
      std::string text(static_cast<size_t>(ftell(f)), '\0');
      rewind(f);
      EXPECT_EQ(text.size(), fread(&text[0], 1, text.size(), f));
      fclose(f);
      return text;
    };
    const std::string out = text_of(r.out), err = text_of(r.err);
    // A single summary line on standard output whether or not progress is shown.
    EXPECT_EQ(1u, split_lines(out).size()) << out;
    EXPECT_EQ(0u, out.find("load: 4 files: 4 loaded")) << out;
    if (terminal) {
      EXPECT_NE(std::string::npos, err.find("load: 4/4 files, ")) << err;
      EXPECT_NE(std::string::npos, err.find(" MB/s")) << err;
    } else {
      EXPECT_EQ("", err);
    }
  }
}

}  // namespace
