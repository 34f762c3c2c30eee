/*
 * Provides the shared test helpers: a temporary directory that is the working directory while it
 * lives, small file and directory helpers, log-text filters, and the CollectorTest fixture. SetUp
 * makes the directory first, then builds a collector whose data directory is that directory and
 * whose file paths are relative names inside it, then starts capturing the log. TearDown undoes
 * these steps in reverse order.
 */
#include "tests/fakes/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp rewrites the trailing XXXXXX in place, so it needs a
  // writable, NUL-terminated copy.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/collector-test.XXXXXX";
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) abort();
  path_ = buffer.data();
  char cwd[4096];
  // The old directory is remembered only when getcwd succeeds; otherwise the destructor does not
  // change back.
  if (getcwd(cwd, sizeof(cwd))) previous_ = cwd;
  if (chdir(path_.c_str()) != 0) abort();
}

TempDir::~TempDir() {
  // The process changes back before the directory is deleted. Failures of either step are ignored.
  if (!previous_.empty() && chdir(previous_.c_str()) != 0) {
  }
  std::string command = "rm -rf '" + path_ + "'";
  if (system(command.c_str()) != 0) {
  }
}

std::string read_file(const std::string& path) {
  // A file that is missing or cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string& path) {
  std::string command = "mkdir -p '" + path + "'";
  if (system(command.c_str()) != 0) ADD_FAILURE() << "mkdir -p " << path;
}

std::string list_directory(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (struct dirent* entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  // readdir returns names in no fixed order, so they are sorted to make listings comparable.
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  return text;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string without_prefixes(const std::string& text) {
  // For example, "12:03:45 (4711): started" becomes "P: started".
  static const std::regex prefix("[0-9][0-9]:[0-9][0-9]:[0-9][0-9] \\([0-9]+\\):");
  return std::regex_replace(text, prefix, "P:");
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& start) {
  std::vector<std::string> found;
  for (const std::string& line : split_lines(text)) {
    // A line shorter than `start` never matches; an empty `start` matches every line.
    if (line.compare(0, start.size(), start) == 0) found.push_back(line);
  }
  return found;
}

void CollectorTest::SetUp() {
  dir.reset(new TempDir());
  new_collector();
  log_capture(&log_);
}

void CollectorTest::new_collector() {
  collector.reset(new Collector());
  Collector& col = *collector;
  col.clock = &clock;
  col.platform = &platform;
  col.client = &client;
  col.settings.test_mode = true;
  col.settings.data_directory = dir->path();
  col.paths.output = "out";
  col.paths.counters = "checkpoint";
  col.paths.state_file = "cache";
  col.paths.coproc = "coproc.txt";
}

void CollectorTest::TearDown() {
  log_capture(nullptr);
  // The collector is destroyed before the directory it works in is removed.
  collector.reset();
  dir.reset();
}

// ASSERT_EQ, on failure, returns only from this helper; the test itself goes on.
void CollectorTest::open_output() { ASSERT_EQ(0, c().out.open(c().paths.output, "wb")); }

std::string CollectorTest::output() {
  // The flush puts buffered records on disk before the file is read.
  c().out.flush();
  return read_file(dir->path() + "/out");
}
