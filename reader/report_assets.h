// The report page's own script (the chart library, then the page's code)
// and style, compiled in from reader/report/ (the build generates their
// definitions), so that collector-read needs nothing beside itself.
#ifndef COLLECTOR_READER_REPORT_ASSETS_H_
#define COLLECTOR_READER_REPORT_ASSETS_H_

#include <cstddef>

extern const char kReportScript[];
extern const size_t kReportScriptSize;
extern const char kReportStyle[];
extern const size_t kReportStyleSize;

#endif  // COLLECTOR_READER_REPORT_ASSETS_H_
