// collector-read report: one HTML file that shows a database of the reader
// (hosts, their tasks on a timeline, each task's readings as charts, the
// distributions per application, the problems found while loading). The
// page holds everything it needs (its script, the chart library, its style
// and the data), asks for nothing outside itself (its content security
// policy forbids every request) and runs only its own script (allowed by
// hash).
//
// The data goes into the page as JSON compressed with zlib and written in
// base64, which the page inflates with the browser's DecompressionStream;
// the readings of the tasks are a second such block, read only when a task
// is shown. Each text of the database is shown as display_text() gives it.
#ifndef COLLECTOR_READER_REPORT_H_
#define COLLECTOR_READER_REPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reader/reader.h"

struct sqlite3;

// What the report shows: the whole database, or one host's files, or the
// tasks of one project (and the files that speak of it), or both.
struct ReportFilter {
  std::optional<int64_t> host;
  std::optional<std::string> project;  // compared byte for byte
};

// What the page holds, for the summary line.
struct ReportFigures {
  int64_t files = 0, hosts = 0, tasks = 0, readings = 0, problems = 0;
  size_t page = 0;  // bytes
};

// collector-read report DB -o FILE [--host ID] [--project NAME]: the
// arguments after "report". Writes the page in one piece (through a
// temporary file beside it, renamed over FILE). Returns kStatusOk, or
// kStatusFailed for a usage error, a database that cannot be read (missing,
// not the reader's, of another schema version) or a page that cannot be
// written; the reason goes to r.err.
int read_report(Reader& r, const std::vector<std::string>& args);

// The page for an open database. Returns kStatusOk or kStatusFailed (with
// *error). `title` names the database in the page.
int build_report(sqlite3* db, const ReportFilter& filter, const std::string& title,
                 int64_t generated_at, std::string* page, ReportFigures* figures,
                 std::string* error);

#endif  // COLLECTOR_READER_REPORT_H_
