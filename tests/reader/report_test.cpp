// collector-read report, in the process: what it refuses (and then leaves
// nothing behind), what --host and --project keep, and the page's frame:
// one script that its policy allows, data blocks that hold no markup. What
// the page shows is checked in a browser (report_browser.mjs).
#include "reader/report.h"

#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reader/database.h"
#include "reader/html.h"
#include "tests/fakes/test_support.h"

namespace {

// One work unit of host `host` with one task of `project` completed.
std::string output_file(int host, const std::string& result, const std::string& project) {
  const std::string desc = "cpu;" + project + ";calc|Calcul;x86_64-pc-linux-gnu;";
  const std::string wu = result.substr(0, result.rfind('_'));
  return "06:00:00 (10): method 3;2600\n"
         "Longueur_wu;180\n"
         "Credit_cycle;7.000000;3\n"
         "06:00:00 (10): cycle1\n"
         "hostid;" + std::to_string(host) + "\n"
         "p_model;cpu;4;2\n"
         "1700000000;delai;" + project + ";calc|Calcul;;1699999000;1700900000\n"
         "1700000000;resources;" + result + ";" + desc + ";1 CPUs\n"
         "06:01:00 (10): cycle2\n"
         "1700000060;upload;" + desc + ";2048.000000;55.500000\n"
         "1700000060;download;" + project + ";calc|Calcul;1024.000000;;55.500000\n"
         "1700000060;conso|" + wu + ";" + desc + ";100;200\n"
         "1700000060;check|" + wu + ";" + desc + ";10|5;50|45\n"
         "1700000060;occupation;" + desc + ";1;2\n"
         "1700000060;duree|" + wu + ";" + desc + ";55.500000;61.000000;\n"
         "1700000060;run;" + result + ";" + desc + ";1;1 CPUs;\n";
}

// A Reader whose output and errors go to files of the test.
struct Captured {
  Reader r;
  Captured() {
    r.out = tmpfile();
    r.err = tmpfile();
    r.progress = false;
    r.now = [] { return int64_t(1700000000); };
  }
  ~Captured() {
    fclose(r.out);
    fclose(r.err);
  }
  static std::string text(FILE* f) {
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    return s;
  }
  std::string err() { return text(r.err); }
};

int load(const std::string& db, const std::vector<std::string>& files) {
  Captured c;
  return read_load(c.r, db, files);
}

void exec_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override { dir.reset(new TempDir()); }
  std::unique_ptr<TempDir> dir;
};

struct RefusedCase {
  const char* name;
  const char* setup;  // SQL run on "db" first, or "" (no database), or "text" (a text file)
  std::vector<std::string> args;
  const char* says;
};

// Cases print as their names.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const RefusedCase kRefused[] = {
    {"no_arguments", "", {}, "usage: collector-read report"},
    {"no_output", "", {"db"}, "usage: collector-read report"},
    {"two_databases", "", {"db", "other", "-o", "page.html"}, "usage: collector-read report"},
    {"host_not_a_number", "", {"db", "-o", "page.html", "--host", "12x"}, "--host wants a host id"},
    {"missing_database", "", {"db", "-o", "page.html"}, "cannot open db"},
    {"not_a_database", "text", {"db", "-o", "page.html"}, "db: not a database"},
    {"foreign_database", "CREATE TABLE t (x);", {"db", "-o", "page.html"},
     "not a database of collector-read"},
    {"newer_schema", "CREATE TABLE t (x); PRAGMA user_version = 99;", {"db", "-o", "page.html"},
     "its schema version 99 is newer than this collector-read's"},
    {"output_folder_missing", "load", {"db", "-o", "no/such/folder/page.html"},
     "cannot write no/such/folder/page.html"},
};

class ReportRefusedTest : public ReportTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ReportRefusedTest, SaysWhyAndLeavesNothing) {
  const RefusedCase& c = GetParam();
  if (std::string(c.setup) == "text") {
    write_file("db", "hostid;7\n");
  } else if (std::string(c.setup) == "load") {
    write_file("out", output_file(7, "a_0", "Calcul"));
    ASSERT_EQ(load("db", {"out"}), kStatusOk);
  } else if (*c.setup) {
    exec_sql("db", c.setup);
  }
  const std::string before = list_directory(".");
  Captured cap;
  EXPECT_EQ(read_report(cap.r, c.args), kStatusFailed);
  EXPECT_NE(cap.err().find(c.says), std::string::npos) << cap.err();
  // No page, no temporary file, and no database created where none was.
  EXPECT_EQ(list_directory("."), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportTest, OlderSchemaIsReadAsItIs) {
  write_file("out", output_file(7, "a_0", "Calcul"));
  ASSERT_EQ(load("db", {"out"}), kStatusOk);
  exec_sql("db", "PRAGMA user_version = 1");
  Captured cap;
  ASSERT_EQ(read_report(cap.r, {"db", "-o", "page.html"}), kStatusOk) << cap.err();
  EXPECT_TRUE(file_exists("page.html"));
}

// What --host and --project keep: the figures of the page.
TEST_F(ReportTest, FiltersKeepTheirHostAndProject) {
  const std::string odd_name = "Proj\xff\xfe";  // not UTF-8: stored as a BLOB
  write_file("a1", output_file(7, "a_0", "Calcul"));
  write_file("a2", output_file(7, "b_0", odd_name));
  write_file("b1", output_file(8, "c_0", "Calcul"));
  write_file("b2", output_file(8, "d_0", "Autre"));
  ASSERT_EQ(load("db", {"a1", "a2", "b1", "b2"}), kStatusOk);

  struct Filtered {
    ReportFilter filter;
    int64_t files, hosts, tasks, readings;
  };
  const Filtered cases[] = {
      {{}, 4, 2, 4, 8},
      {{7, std::nullopt}, 2, 1, 2, 4},
      {{std::nullopt, std::string("Calcul")}, 2, 2, 2, 4},
      {{std::nullopt, odd_name}, 1, 1, 1, 2},
      {{8, std::string("Calcul")}, 1, 1, 1, 2},
      {{9, std::nullopt}, 0, 0, 0, 0},
      {{std::nullopt, std::string("Proj")}, 0, 0, 0, 0},
  };
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2("db", &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const Filtered& c : cases) {
    std::string page, error;
    ReportFigures f;
    ASSERT_EQ(build_report(db, c.filter, "db", 0, &page, &f, &error), kStatusOk) << error;
    const std::string what = "host " + (c.filter.host ? std::to_string(*c.filter.host) : "-") +
                             ", project " + display_text(c.filter.project.value_or("-"));
    EXPECT_EQ(f.files, c.files) << what;
    EXPECT_EQ(f.hosts, c.hosts) << what;
    EXPECT_EQ(f.tasks, c.tasks) << what;
    EXPECT_EQ(f.readings, c.readings) << what;
  }
  sqlite3_close(db);

  // The same from the command line, with the summary line.
  Captured cap;
  ASSERT_EQ(read_report(cap.r, {"--host", "7", "db", "--project", odd_name, "-o", "p.html"}), kStatusOk);
  EXPECT_NE(Captured::text(cap.r.out).find("p.html: 1 file(s), 1 host(s), 1 task(s), 2 reading(s)"),
            std::string::npos);
}

std::string inflate_base64(const std::string& text) {
  static const std::string digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<uint32_t>(digits.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  std::string out(bytes.size() * 20 + 1024, '\0');
  uLongf size = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(&out[0]), &size,
                       reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()),
            Z_OK);
  out.resize(size);
  return out;
}

// The text between `open` and the next "</script>" after it.
std::string element(const std::string& page, const std::string& open) {
  size_t a = page.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  return page.substr(a, page.find("</script>", a) - a);
}

TEST_F(ReportTest, PageRunsOnlyItsOwnScriptAndHoldsNoMarkupOfTheFiles) {
  const std::string hostile = "</script><script>window.__pwned=1</script><!--\xe2\x80\xa8";
  write_file("out", output_file(7, hostile + "_0", hostile));
  ASSERT_EQ(load("db", {"out"}), kStatusOk);
  Captured cap;
  ASSERT_EQ(read_report(cap.r, {"db", "-o", "page.html"}), kStatusOk) << cap.err();
  const std::string page = read_file("page.html");

  // Three script elements: two data blocks and the page's code, which is
  // the one the policy allows by its hash.
  size_t scripts = 0;
  for (size_t at = 0; (at = page.find("<script", at)) != std::string::npos; at++) scripts++;
  EXPECT_EQ(scripts, 3u);
  const std::string code = element(page, "<script>");
  const std::string hex = sha256_hex(code.data(), code.size());
  std::string raw;
  for (size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  EXPECT_NE(page.find("script-src 'sha256-" + base64(raw.data(), raw.size()) + "'"), std::string::npos);
  EXPECT_NE(page.find("default-src 'none'"), std::string::npos);

  // The data blocks are base64 alone, and the data holds the name escaped.
  const std::string data = element(page, "id=\"report-data\">");
  const std::string readings = element(page, "id=\"report-readings\">");
  for (const std::string* block : {&data, &readings}) {
    EXPECT_FALSE(block->empty());
    EXPECT_EQ(block->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
  }
  const std::string json = inflate_base64(data);
  EXPECT_EQ(json.find('<'), std::string::npos);
  EXPECT_EQ(json.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_NE(json.find("\\u003c/script\\u003e\\u003cscript\\u003ewindow.__pwned=1"), std::string::npos);
}

// A task first seen by one work unit of a host and completed during the
// next, whose files were loaded the later one first: its first and last
// files are the pages in the report's order (by time), not by file_id.
TEST_F(ReportTest, ATasksFilesGoByTimeWhateverTheLoadOrder) {
  const std::string full = output_file(7, "a_0", "Calcul");
  const size_t cut = full.find("06:01:00 (10): cycle2\n");
  ASSERT_NE(cut, std::string::npos);
  write_file("early", full.substr(0, cut));
  std::string late = full.substr(cut + std::string("06:01:00 (10): cycle2\n").size());
  for (size_t at; (at = late.find("1700000060;")) != std::string::npos;) late.replace(at, 10, "1700003660");
  write_file("late", "07:00:00 (11): method 3;2600\nLongueur_wu;180\nCredit_cycle;7.000000;3\n"
                     "07:00:00 (11): cycle1\nhostid;7\np_model;cpu;4;2\n"
                     "07:01:00 (11): cycle2\n" + late);
  ASSERT_EQ(load("db", {"late"}), kStatusOk);
  ASSERT_EQ(load("db", {"early"}), kStatusOk);
  Captured cap;
  ASSERT_EQ(read_report(cap.r, {"db", "-o", "page.html"}), kStatusOk) << cap.err();
  const std::string json = inflate_base64(element(read_file("page.html"), "id=\"report-data\">"));
  // One task, seen in both files: from the early file's page (0) to the
  // late one's (1).
  EXPECT_NE(json.find("\"first_file\":[0]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"last_file\":[1]"), std::string::npos) << json;
}

}  // namespace
