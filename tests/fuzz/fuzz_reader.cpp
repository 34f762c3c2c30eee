// The reader's parsing of an output file (collector-read check and load) on
// arbitrary bytes.
//
// Input: the bytes of an output file.
//
// Properties: parsing ends; every text value of every row lies inside the
// input (the rows point into it, nothing is invented); every line number is
// one of the file's lines; every reading belongs to a task, numbered 1, 2,
// ... per task, as many as the task says; the problems listed are at most
// the ones counted; and each line split by parse_line gives back the line:
// its fields lie inside it, in order, and joined with ";" are its rest.
#include <cstdint>
#include <string>
#include <vector>

#include "reader/parse.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char* g_begin;
const char* g_end;

void inside(Text t, const char* what) {
  if (is_null(t)) return;
  FUZZ_CHECK(t.empty() || (t.data() >= g_begin && t.data() + t.size() <= g_end),
             std::string(what) + " outside the input");
}

void line_no(int64_t n, const ParsedFile& p, const char* what) {
  FUZZ_CHECK(n >= 1 && n <= p.lines, std::string(what) + ": line " + std::to_string(n));
}

void description(const Description& d) {
  for (Text t : {d.whole, d.processor, d.project, d.app, d.app_name, d.platform, d.plan_class}) {
    inside(t, "description");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  g_begin = input.data();
  g_end = input.data() + input.size();
  ParsedFile p;
  parse_output_file(input, &p);

  FUZZ_CHECK(static_cast<int64_t>(p.problems.size()) <= p.problem_count + 1, "problems listed");
  for (const Problem& x : p.problems) {
    FUZZ_CHECK(x.line_no >= 0 && x.line_no <= p.lines + 1, "problem line");
    inside(x.text, "problem text");
    FUZZ_CHECK(x.text.size() <= 1000, "problem text longer than 1,000 bytes");
  }
  for (const Process& x : p.processes) {
    line_no(x.line_no, p, "process");
    inside(x.started, "process start");
  }
  for (const Cycle& x : p.cycles) line_no(x.line_no, p, "cycle");
  for (const Host& x : p.hosts) inside(x.processor, "processor");
  for (const DisplayAdapter& x : p.display_adapters) {
    inside(x.device_id, "adapter");
    inside(x.description, "adapter");
  }
  for (const Gpu& x : p.gpus) {
    for (Text t : {x.vendor, x.name, x.driver_version, x.driver, x.pci_id, x.pci_address}) inside(t, "gpu");
  }
  for (const GpuLine& x : p.gpu_lines) {
    line_no(x.line_no, p, "gpu line");
    inside(x.text, "gpu line");
    FUZZ_CHECK(x.text.find('\n') == Text::npos, "a copied line holds a line end");
  }
  std::vector<int64_t> readings(p.tasks.size(), 0);
  for (const Reading& x : p.readings) {
    FUZZ_CHECK(x.task < p.tasks.size(), "reading of no task");
    FUZZ_CHECK(x.seq == ++readings[x.task], "reading numbers");
  }
  for (size_t i = 0; i < p.tasks.size(); i++) {
    const Task& t = p.tasks[i];
    inside(t.result, "result");
    inside(t.workunit, "workunit");
    inside(t.resources, "resources");
    description(t.description);
    FUZZ_CHECK(t.readings == readings[i], "task reading count");
    if (t.first_line) line_no(*t.first_line, p, "task");
  }
  for (const ResourcesChange& x : p.resources_changes) {
    for (Text t : {x.result, x.description, x.resources}) inside(t, "resources record");
  }
  for (const ActiveProject& x : p.active_projects) {
    for (Text t : {x.project, x.processor, x.project_host_id, x.url}) inside(t, "active project");
  }
  for (const Activetask& x : p.activetasks) {
    description(x.description);
    inside(x.resources, "activetask");
  }

  // parse_line on each line: fields inside the line, in order, joined they
  // are its rest.
  Line line;
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    Text text(input.data() + start, end - start);
    parse_line(text, &line);
    std::string joined;
    const char* last = text.data();
    for (size_t k = 0; k < line.fields.size(); k++) {
      Text f = line.fields[k];
      FUZZ_CHECK(f.data() >= last && f.data() + f.size() <= text.data() + text.size(),
                 "field outside its line or out of order");
      last = f.data() + f.size();
      if (k) joined += ";";
      joined.append(f.data(), f.size());
    }
    if (line.kind != Kind::kOther && line.kind != Kind::kCycle) {
      FUZZ_CHECK(joined == line.rest, "fields joined are not the rest of the line");
    }
    start = end + 1;
  }
  return 0;
}
