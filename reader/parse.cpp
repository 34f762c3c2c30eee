/*
 * Turns the text of one collector output file into the rows of a ParsedFile. parse_line classifies
 * one line by its shape (an Activetask line, an "HH:MM:SS (PID):" message, a "time;tag;..."
 * record, or a leading-tag record) and splits it into Text fields built from pointers into the
 * input. FileParser::run feeds the lines in order to record, which dispatches by kind and carries
 * state from one record to the next: the current process and cycle, a delai record waiting for its
 * resources record, an active_project waiting for its projet, and a completion group waiting for
 * the run record that names its result. Tasks are found by result name through tasks_ and by work
 * unit through by_workunit_. Each oddity becomes a problem row, up to a cap per file.
 */
#include "reader/parse.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace {

// Indexed by Kind, so the order must match the enum's; the static_assert checks only the count.
const char* const kKindNames[] = {
    "method",  "Longueur_wu", "Credit_cycle", "cycle",  "hostid",     "p_model",
    "edd",     "GPU",         "delai",        "resources", "active_project", "projet",
    "upload",  "download",    "conso",        "check",  "occupation", "duree",
    "run",     "run (closing)", "New_wu",     "Dl_app", "Activetask", "other"};
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == static_cast<size_t>(Kind::kCount),
              "one name per kind");

bool starts_with(Text text, Text prefix) {
  return text.size() >= prefix.size() && memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}
bool ends_with(Text text, Text suffix) {
  return text.size() >= suffix.size() &&
         memcmp(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

// Splits `text` at every ";" into *fields (cleared first). Fields are short
// (numbers of a reading list): a plain loop beats a memchr call per field.
void split(Text text, std::vector<Text>* fields) {
  fields->clear();
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* start = p;
  for (; p != end; ++p) {
    if (*p == ';') {
      fields->emplace_back(start, static_cast<size_t>(p - start));
      start = p + 1;
    }
  }
  fields->emplace_back(start, static_cast<size_t>(end - start));
}

// The text from the start of field `first` to the end of field `last`
// (inclusive); null when the range is empty.
Text span(const std::vector<Text>& f, size_t first, size_t last) {
  if (first >= f.size() || last >= f.size() || first > last) return Text();
  return Text(f[first].data(), static_cast<size_t>(f[last].data() + f[last].size() - f[first].data()));
}

size_t count_of(Text text, char ch) {
  size_t n = 0;
  for (char c : text) n += c == ch;
  return n;
}

bool all_digits(Text text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "HH:MM:SS (PID):" at the start of `line`; returns the length of the prefix
// or 0.
size_t message_prefix(Text line, Text* time_of_day, std::optional<int64_t>* pid) {
  // The shortest match, with a one-digit PID, is 13 bytes: "HH:MM:SS (P):".
  if (line.size() < 13) return 0;
  const char* s = line.data();
  for (int i : {0, 1, 3, 4, 6, 7}) {
    if (s[i] < '0' || s[i] > '9') return 0;
  }
  if (s[2] != ':' || s[5] != ':' || s[8] != ' ' || s[9] != '(') return 0;
  size_t close = line.find("):", 10);
  if (close == Text::npos) return 0;
  Text digits = line.substr(10, close - 10);
  // The PID must be one or more digits, so "12:00:00 ():" is not a message.
  if (!all_digits(digits)) return 0;
  *time_of_day = line.substr(0, 8);
  *pid = to_int(digits);
  // The length includes "):", so the message text that follows starts with its leading space.
  return close + 2;
}

struct Tag {
  const char* text;
  Kind kind;
};

// Tags of the records that start with their tag.
const Tag kLeadingTags[] = {
    {"Longueur_wu", Kind::kLongueur}, {"Credit_cycle", Kind::kCredit}, {"hostid", Kind::kHostid},
    {"p_model", Kind::kPModel},       {"edd", Kind::kEdd},             {"GPU", Kind::kGpu},
    {"projet", Kind::kProjet}};

// Tags that follow a time stamp.
const Tag kTimedTags[] = {{"delai", Kind::kDelai},           {"resources", Kind::kResources},
                          {"active_project", Kind::kActiveProject},
                          {"upload", Kind::kUpload},         {"download", Kind::kDownload},
                          {"occupation", Kind::kOccupation}, {"run", Kind::kRun},
                          {"New_wu", Kind::kNewWu},          {"Dl_app", Kind::kDlApp}};
// Matched as prefixes ending in "|", ahead of kTimedTags, which need the whole tag before a ";".
const Tag kKeyedTags[] = {
    {"conso|", Kind::kConso}, {"check|", Kind::kCheck}, {"duree|", Kind::kDuree}};

}  // namespace

const char* kind_name(Kind kind) { return kKindNames[static_cast<int>(kind)]; }

// Accepts an optional "-" and decimal digits with nothing else, so "", "-", "+5" and " 5" all give
// no value.
std::optional<int64_t> to_int(Text text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p == end) return std::nullopt;
  const bool negative = *p == '-';
  if (negative && ++p == end) return std::nullopt;
  // Up to 18 digits cannot overflow; longer texts go through from_chars.
  if (end - p <= 18) {
    int64_t value = 0;
    for (; p != end; ++p) {
      // In unsigned arithmetic a byte below '0' wraps to a large value, so one comparison rejects
      // every non-digit.
      const unsigned digit = static_cast<unsigned char>(*p) - '0';
      if (digit > 9) return std::nullopt;
      value = value * 10 + digit;
    }
    return negative ? -value : value;
  }
  int64_t value = 0;
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<double> to_real(Text text) {
  // The common texts ("%f", "%g": digits, a point, digits, perhaps an
  // exponent) with at most 15 significant digits and a power of ten of at
  // most 22 are read exactly with one division or product (both operands
  // are exact doubles, so the result is correctly rounded, as strtod's).
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* q = p;
  const bool negative = q != end && *q == '-';
  if (negative) ++q;
  uint64_t mantissa = 0;
  int digits = 0, scale = 0;
  bool any = false, fast = true;
  for (; q != end && *q >= '0' && *q <= '9'; ++q, any = true) {
    // Leading zeros add nothing and are not counted as significant, so "007" has one digit.
    if (mantissa == 0 && *q == '0') continue;
    mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
    // 15 digits stay below 2^53, so the mantissa converts to a double exactly.
    fast &= ++digits <= 15;
  }
  if (q != end && *q == '.') {
    for (++q; q != end && *q >= '0' && *q <= '9'; ++q, any = true) {
      // Zeros between the point and the first non-zero digit only move the scale: "0.05" gives
      // mantissa 5, scale -2.
      if (mantissa == 0 && *q == '0') {
        scale--;
        continue;
      }
      mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
      scale--;
      fast &= ++digits <= 15;
    }
  }
  if (any && q != end && (*q == 'e' || *q == 'E')) {
    const char* e = q + 1;
    bool minus = false;
    if (e != end && (*e == '+' || *e == '-')) minus = *e++ == '-';
    int exponent = 0;
    const char* digits_start = e;
    // The exponent stops growing at 10000. Any digits left then keep q short of the end, so the
    // text goes to from_chars.
    for (; e != end && *e >= '0' && *e <= '9' && exponent < 10000; ++e) exponent = exponent * 10 + (*e - '0');
    // An "e" with no digits after it ("1e") leaves the fast path; from_chars then stops before the
    // "e", and the text is rejected.
    if (e == digits_start) fast = false;
    scale += minus ? -exponent : exponent;
    q = e;
  }
  // Example: "12.5e3" gives mantissa 125 and scale -1 + 3 = 2, so 125 * 1e2 = 12500. A text with
  // no digit at all, such as "." or "-", skips this path.
  if (any && fast && q == end && scale >= -22 && scale <= 22) {
    static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    double value = static_cast<double>(mantissa);
    value = scale < 0 ? value / kPowers[-scale] : value * kPowers[scale];
    return negative ? -value : value;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [stop, error] = std::from_chars(p, end, value);
  // from_chars reads "inf" and "nan", and reports out-of-range values as errors. Requiring a
  // finite result and the whole text keeps all of these out.
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Cuts at the last underscore: "name_3" gives "name", "a_b_0" gives "a_b", a name with no
// underscore stays whole, and null stays null.
Text work_unit_name(Text result) {
  if (is_null(result)) return result;
  size_t underscore = result.rfind('_');
  return underscore == Text::npos ? result : result.substr(0, underscore);
}

// Every output member is reset first because the caller reuses one Line for each line. With
// split_lists false, conso, check and occupation records keep their lists unsplit in rest, while
// duree records are split in any case.
void parse_line(Text line, Line* out, bool split_lists) {
  out->kind = Kind::kOther;
  out->time.reset();
  out->key = Text();
  out->number.reset();
  out->fields.clear();
  out->rest = Text();
  if (line.empty()) return;

  if (starts_with(line, "Activetask\t")) {
    out->kind = Kind::kActivetask;
    // 11 is the length of "Activetask\t".
    out->rest = line.substr(11);
    split(out->rest, &out->fields);
    return;
  }

  const char first = line[0];
  // A line that starts with a digit or "-" is either a time-of-day message or a "time;tag;..."
  // record whose time may be negative.
  if ((first >= '0' && first <= '9') || first == '-') {
    // "HH:MM:SS (PID): ..." or "T;tag;..."
    Text time_of_day;
    std::optional<int64_t> pid;
    if (size_t prefix = message_prefix(line, &time_of_day, &pid)) {
      Text after = line.substr(prefix);
      // The cycle number must follow " cycle" directly and be all digits: " cycle12" qualifies,
      // while " cycle 12" and " cycle" do not.
      if (starts_with(after, " cycle") && all_digits(after.substr(6))) {
        out->kind = Kind::kCycle;
        out->key = time_of_day;
        out->number = pid;
        out->rest = after.substr(6);
        out->fields.push_back(out->rest);
        return;
      }
      if (starts_with(after, " method 3;")) {
        out->kind = Kind::kMethod;
        out->key = time_of_day;
        out->number = pid;
        out->rest = after.substr(10);
        split(out->rest, &out->fields);
        return;
      }
      // Any other message line stays kOther.
      return;
    }
    size_t semicolon = line.find(';');
    if (semicolon == Text::npos) return;
    std::optional<int64_t> time = to_int(line.substr(0, semicolon));
    if (!time) return;
    Text after = line.substr(semicolon + 1);
    for (const Tag& tag : kKeyedTags) {
      if (starts_with(after, tag.text)) {
        out->kind = tag.kind;
        out->time = time;
        out->rest = after.substr(strlen(tag.text));
        // The key runs from just after the "|" to the next ";" (the whole rest when there is
        // none).
        out->key = out->rest.substr(0, out->rest.find(';'));
        if (split_lists || tag.kind == Kind::kDuree) split(out->rest, &out->fields);
        return;
      }
    }
    size_t end = after.find(';');
    Text tag = after.substr(0, end);
    for (const Tag& known : kTimedTags) {
      if (tag != known.text) continue;
      out->kind = known.kind;
      out->time = time;
      // A tag with nothing after it gets an empty rest that still points into the line. That keeps
      // it apart from the null Text of "no field".
      out->rest = end == Text::npos ? Text(after.data() + after.size(), 0) : after.substr(end + 1);
      if (split_lists || known.kind != Kind::kOccupation) split(out->rest, &out->fields);
      // A "run" record ends with ";" at a completion, without at the finish.
      if (known.kind == Kind::kRun && !line.empty() && line.back() != ';') {
        out->kind = Kind::kFinalRun;
      }
      return;
    }
    return;
  }

  // Only an exact tag before the first ";" counts; "GPUx;..." stays kOther.
  size_t semicolon = line.find(';');
  if (semicolon == Text::npos) return;
  Text tag = line.substr(0, semicolon);
  for (const Tag& known : kLeadingTags) {
    if (tag != known.text) continue;
    out->kind = known.kind;
    out->rest = line.substr(semicolon + 1);
    split(out->rest, &out->fields);
    return;
  }
}

void ParsedFile::clear() {
  lines = 0;
  problem_count = 0;
  for (int64_t& n : records) n = 0;
  host_id.reset();
  problems.clear();
  processes.clear();
  cycles.clear();
  hosts.clear();
  display_adapters.clear();
  gpus.clear();
  gpu_lines.clear();
  tasks.clear();
  readings.clear();
  resources_changes.clear();
  active_projects.clear();
  new_wu.clear();
  dl_app.clear();
  activetasks.clear();
}

// The 1 is added whatever the lists hold, so a file that gives no rows still counts 1.
int64_t ParsedFile::rows() const {
  return 1 + static_cast<int64_t>(problems.size() + processes.size() + cycles.size() +
                                  hosts.size() + display_adapters.size() + gpus.size() +
                                  gpu_lines.size() + tasks.size() + readings.size() +
                                  resources_changes.size() + active_projects.size() +
                                  new_wu.size() + dl_app.size() + activetasks.size());
}

namespace {

// Problems kept per file; the rest are counted in one more problem.
const size_t kMaxProblems = 1000;
// A problem shows at most this many bytes of its line, but it keeps the line's full length.
const size_t kProblemText = 1000;

// One record of a completion group, waiting for the "run" record that names
// its result.
struct GroupRecord {
  Kind kind;
  int64_t line_no;
  int64_t time;
  Text line;  // the whole line, for problems
  Text rest;  // after the tag (after the "|" for the keyed kinds)
};

// The order in which a completion group's records must come. group_record starts a new group at
// any record whose order is not above the last one's. -1 marks every kind outside a group.
int group_order(Kind kind) {
  switch (kind) {
    case Kind::kUpload: return 0;
    case Kind::kDownload: return 1;
    case Kind::kConso: return 2;
    case Kind::kCheck: return 3;
    case Kind::kOccupation: return 4;
    case Kind::kDuree: return 5;
    default: return -1;
  }
}

// Parses one file in a single pass. Reading state lives in members between calls to record, and
// end_pending clears it.
class FileParser {
 public:
  FileParser(Text text, ParsedFile* out, size_t max_readings)
      : text_(text), out_(*out), max_readings_(max_readings) {}
  void run();

 private:
  void problem(int64_t line_no, Text line, std::string reason);
  void line(int64_t line_no, Text text);
  void record(int64_t line_no, Text text);
  void note_time(int64_t line_no, Text text, int64_t time);
  bool split_description(Text whole, Description* d) const;
  size_t task_of(Text result, int64_t line_no);
  void take_description(Task& task, const Description& d);

  void opening(int64_t line_no, Text text);
  void host_record(int64_t line_no, Text text);
  void gpu(int64_t line_no, Text text, bool copied);
  void delai(int64_t line_no, Text text);
  void resources(int64_t line_no, Text text);
  void active_project(int64_t line_no, Text text);
  void projet(int64_t line_no, Text text);
  void group_record(int64_t line_no, Text text);
  void run_record(int64_t line_no, Text text);
  void final_run(int64_t line_no, Text text);
  void new_wu(int64_t line_no, Text text);
  void dl_app(int64_t line_no, Text text);
  void activetask(int64_t line_no, Text text);

  // Completion groups.
  bool run_layout(bool closing, Text* result, Description* d, std::optional<int64_t>* count,
                  Text* resources);
  bool consistent(const GroupRecord& r, Text wu, Text description) const;
  void close_group(size_t count);
  void apply_group_record(const GroupRecord& r, size_t task, Text wu, Text description,
                          std::vector<Text>* conso, std::vector<Text>* check,
                          std::vector<Text>* occupation, int64_t* list_line);
  void readings(size_t task, const std::vector<Text>& conso,
                const std::vector<Text>& check, const std::vector<Text>& occupation,
                int64_t line_no);
  void flush_group();
  void end_pending(int64_t line_no);

  // The rows go to out_ as they are parsed; the Text members below point into text_.
  Text text_;
  ParsedFile& out_;
  size_t max_readings_;
  // One Line and one scratch field list are reused for every line. scratch_ is filled afresh by
  // close_group and apply_group_record at each use and is never held across calls.
  Line line_;
  std::vector<Text> scratch_;
  // Once kMaxProblems problems are stored, more_problems_ counts the rest for the summary row that
  // run adds.
  size_t stored_problems_ = 0;
  size_t more_problems_ = 0;

  int process_seq_ = 0;
  // note_time uses this index to date the current cycle.
  int64_t cycle_ = -1;          // index into out_.cycles, -1 before the first
  bool host_block_ = false;     // between the host records and the next record
  Text model_;                  // the latest p_model's processor
  bool have_delai_ = false;     // a delai record waits for its resources record
  int64_t delai_line_ = 0;
  Text delai_text_;
  std::optional<int64_t> delai_time_, received_, deadline_;
  Text delai_names_;            // "project;app|name" of the waiting delai record
  bool projet_expected_ = false;
  std::vector<GroupRecord> group_;
  std::vector<Text> conso_, check_, occupation_;  // a group's reading lists
  // One task per result name. by_workunit_ lets close_group find the task of a group that has no
  // run record.
  std::unordered_map<Text, size_t> tasks_;  // result name -> task
  std::unordered_multimap<Text, size_t> by_workunit_;  // work-unit name -> named tasks
};

// problem_count counts every problem, stored or not. A null line is stored as a null text with
// length 0.
void FileParser::problem(int64_t line_no, Text line, std::string reason) {
  out_.problem_count++;
  if (stored_problems_ >= kMaxProblems) {
    more_problems_++;
    return;
  }
  stored_problems_++;
  Text shown = is_null(line) ? Text() : line.substr(0, kProblemText);
  out_.problems.push_back(
      {line_no, std::move(reason), shown, is_null(line) ? 0 : static_cast<int64_t>(line.size())});
}

// Walks the lines in order. Each complete line goes through line(); a final line with no newline
// closes the pending state, is reported, and is not read.
void FileParser::run() {
  if (text_.empty()) {
    problem(0, Text(), "empty file: no record");
    return;
  }
  const char* p = text_.data();
  const char* end = p + text_.size();
  int64_t line_no = 0;
  while (p < end) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    line_no++;
    // Pending state is closed before the cut line's problem, so a waiting delai or group is
    // reported first.
    if (!nl) {
      Text cut(p, static_cast<size_t>(end - p));
      end_pending(line_no);
      problem(line_no, cut, "last line has no line end (the file is cut): not read");
      break;
    }
    line(line_no, Text(p, static_cast<size_t>(nl - p)));
    p = nl + 1;
  }
  // lines includes a cut last line.
  out_.lines = line_no;
  // Closes whatever is still waiting at the end of the file; a second call after the cut-line
  // branch finds nothing left.
  end_pending(line_no + 1);
  if (out_.processes.empty()) {
    problem(0, Text(), "no opening block: not an output file of the collector");
  }
  // Each process's start as a Unix time, dated by its first cycle that
  // carries one: the cycle line and the process's opening line give times of
  // day in the same (unknown) zone.
  auto seconds_of_day = [](Text t) -> int64_t {
    // Needs exactly "HH:MM:SS"; any other text gives -1 and leaves the process undated.
    if (t.size() != 8) return -1;
    auto h = to_int(t.substr(0, 2)), m = to_int(t.substr(3, 2)), s = to_int(t.substr(6, 2));
    if (!h || !m || !s) return -1;
    return *h * 3600 + *m * 60 + *s;
  };
  // One pass over the cycles: process n is processes[n - 1], and the first
  // of its cycles with a time dates it.
  std::vector<bool> dated(out_.processes.size(), false);
  for (const Cycle& cycle : out_.cycles) {
    if (!cycle.start_time || cycle.process_seq < 1 ||
        static_cast<size_t>(cycle.process_seq) > out_.processes.size()) {
      continue;
    }
    const size_t i = static_cast<size_t>(cycle.process_seq) - 1;
    if (dated[i]) continue;
    dated[i] = true;
    Process& process = out_.processes[i];
    int64_t a = seconds_of_day(process.started), b = seconds_of_day(cycle.started);
    // Assumes less than a day passed between the two times of day. Example: process at 23:59:50
    // (86390 s) and its first dated cycle at 00:00:10 (10 s) give (10 - 86390 + 86400) % 86400 =
    // 20, so the process starts 20 seconds before the cycle. Adding 86400 keeps the difference
    // non-negative before the modulo.
    if (a >= 0 && b >= 0) process.start_time = *cycle.start_time - ((b - a + 86400) % 86400);
  }
  if (more_problems_ > 0) {
    out_.problems.push_back({0, std::to_string(more_problems_) + " more problems not listed",
                             Text(), 0});
  }
}

void FileParser::line(int64_t line_no, Text text) {
  // The CR is reported, then dropped, so the rest of the line reads as usual.
  if (!text.empty() && text.back() == '\r') {
    problem(line_no, text, "line ends with CR LF: read without the CR");
    text.remove_suffix(1);
  }
  // A line with a NUL is not read at all: it closes the pending state, is reported, and is not
  // counted among the records.
  if (memchr(text.data(), '\0', text.size())) {
    end_pending(line_no);
    problem(line_no, text, "NUL byte in the line: not read");
    return;
  }
  record(line_no, text);
}

// Closes every state that spans records: a waiting delai is reported, the group is closed as a
// completion without a run record, and no projet is expected any more.
void FileParser::end_pending(int64_t line_no) {
  if (have_delai_) {
    have_delai_ = false;
    problem(delai_line_, delai_text_, "delai record without the resources record that follows it");
  }
  flush_group();
  projet_expected_ = false;
  (void)line_no;
}

void FileParser::note_time(int64_t line_no, Text text, int64_t time) {
  // Times before the first cycle line date nothing.
  if (cycle_ < 0) return;
  Cycle& cycle = out_.cycles[static_cast<size_t>(cycle_)];
  // The first timed record after a cycle line dates it; a later record with another time is a
  // problem and leaves the cycle's time as it was.
  if (!cycle.start_time) {
    cycle.start_time = time;
  } else if (*cycle.start_time != time) {
    problem(line_no, text,
            "time " + std::to_string(time) + " differs from its cycle's (" +
                std::to_string(*cycle.start_time) + ")");
  }
}

void FileParser::record(int64_t line_no, Text text) {
  parse_line(text, &line_, false);
  Kind kind = line_.kind;
  // The lines copied from coproc.txt follow the host records; they are free
  // text.
  if (host_block_ && (kind == Kind::kOther || kind == Kind::kGpu)) {
    if (kind == Kind::kGpu) {
      out_.records[static_cast<int>(kind)]++;
      gpu(line_no, text, true);
    } else {
      out_.gpu_lines.push_back({process_seq_, line_no, text});
    }
    return;
  }
  out_.records[static_cast<int>(kind)]++;
  // A delai must be followed at once by its resources record; any other record ends the wait.
  if (have_delai_ && kind != Kind::kResources) {
    have_delai_ = false;
    problem(delai_line_, delai_text_, "delai record without the resources record that follows it");
  }
  if (projet_expected_ && kind != Kind::kProjet) projet_expected_ = false;
  // A completion group ends at any record that is not part of it.
  if (group_order(kind) < 0 && kind != Kind::kRun) flush_group();
  // A New_wu record's time does not date the cycle.
  if (line_.time && kind != Kind::kNewWu) note_time(line_no, text, *line_.time);
  // Set after the group and delai checks, so only the host records themselves open the block for
  // the lines that follow.
  host_block_ = kind == Kind::kHostid || kind == Kind::kPModel || kind == Kind::kEdd;

  switch (kind) {
    case Kind::kMethod:
    case Kind::kLongueur:
    case Kind::kCredit:
    case Kind::kCycle: opening(line_no, text); break;
    case Kind::kHostid:
    case Kind::kPModel:
    case Kind::kEdd: host_record(line_no, text); break;
    case Kind::kGpu: gpu(line_no, text, false); break;
    case Kind::kDelai: delai(line_no, text); break;
    case Kind::kResources: resources(line_no, text); break;
    case Kind::kActiveProject: active_project(line_no, text); break;
    case Kind::kProjet: projet(line_no, text); break;
    case Kind::kUpload:
    case Kind::kDownload:
    case Kind::kConso:
    case Kind::kCheck:
    case Kind::kOccupation:
    case Kind::kDuree: group_record(line_no, text); break;
    case Kind::kRun: run_record(line_no, text); break;
    case Kind::kFinalRun: final_run(line_no, text); break;
    case Kind::kNewWu: new_wu(line_no, text); break;
    case Kind::kDlApp: dl_app(line_no, text); break;
    case Kind::kActivetask: activetask(line_no, text); break;
    case Kind::kOther:
    case Kind::kCount:
      if (text.empty()) {
        problem(line_no, text, "empty line");
      } else {
        problem(line_no, text, "not a record of the collector");
      }
      break;
  }
}

// --- Opening block and cycles ---------------------------------------------

void FileParser::opening(int64_t line_no, Text text) {
  const std::vector<Text>& f = line_.fields;
  switch (line_.kind) {
    case Kind::kMethod: {
      Process p{};
      p.seq = ++process_seq_;
      p.line_no = line_no;
      p.pid = line_.number;
      p.started = line_.key;
      // The method record must give the clock as exactly one integer.
      p.mhz = f.size() == 1 ? to_int(f[0]) : std::nullopt;
      if (!p.mhz) problem(line_no, text, "method record: the clock is not an integer");
      out_.processes.push_back(p);
      return;
    }
    case Kind::kLongueur:
    case Kind::kCredit: {
      if (out_.processes.empty() || out_.processes.back().line_no < line_no - 2) {
        problem(line_no, text, std::string(kind_name(line_.kind)) + " record outside an opening block");
        return;
      }
      Process& p = out_.processes.back();
      if (line_.kind == Kind::kLongueur) {
        p.planned_seconds = f.size() == 1 ? to_int(f[0]) : std::nullopt;
        if (!p.planned_seconds) problem(line_no, text, "Longueur_wu: not one integer");
      } else {
        if (f.size() == 2) {
          p.credit = to_real(f[0]);
          p.planned_cycles = to_int(f[1]);
        }
        if (!p.credit || !p.planned_cycles) {
          problem(line_no, text, "Credit_cycle: not a real and an integer");
        }
      }
      return;
    }
    case Kind::kCycle: {
      // A cycle before any method record is still stored, with process 0.
      if (process_seq_ == 0) problem(line_no, text, "cycle line before any opening block");
      Cycle c{};
      c.process_seq = process_seq_;
      // parse_line let only digits through, but a number too large for int64 becomes 0 here.
      c.cycle = to_int(line_.rest).value_or(0);
      c.line_no = line_no;
      c.started = line_.key;
      out_.cycles.push_back(c);
      // Later timed records date this cycle through cycle_ (note_time).
      cycle_ = static_cast<int64_t>(out_.cycles.size()) - 1;
      return;
    }
    default: return;
  }
}

// --- Host block --------------------------------------------------------------

void FileParser::host_record(int64_t line_no, Text text) {
  const std::vector<Text>& f = line_.fields;
  switch (line_.kind) {
    case Kind::kHostid: {
      std::optional<int64_t> id = f.size() == 1 ? to_int(f[0]) : std::nullopt;
      if (!id) problem(line_no, text, "hostid: not one integer");
      Host h{};
      h.process_seq = process_seq_;
      h.line_no = line_no;
      h.host_id = id;
      out_.hosts.push_back(h);
      // The file's host id is the first hostid record that holds a valid one.
      if (id && !out_.host_id) out_.host_id = id;
      return;
    }
    case Kind::kPModel: {
      // The processor model may hold ";": the two counts are the last fields.
      Host* h = !out_.hosts.empty() && out_.hosts.back().process_seq == process_seq_ &&
                        is_null(out_.hosts.back().processor)
                    ? &out_.hosts.back()
                    : nullptr;
      if (!h) {
        out_.hosts.push_back(Host{process_seq_, line_no, std::nullopt, Text(), {}, {}});
        h = &out_.hosts.back();
        problem(line_no, text, "p_model record without a hostid record before it");
      }
      if (f.size() < 3) {
        problem(line_no, text, "p_model: fewer than three fields");
        return;
      }
      // The processor is every field but the last two, joined back with ";": "A;B;8;16" gives
      // processor "A;B", 8 client and 16 logical CPUs.
      h->processor = span(f, 0, f.size() - 3);
      h->client_cpus = to_int(f[f.size() - 2]);
      h->logical_cpus = to_int(f[f.size() - 1]);
      if (!h->client_cpus || !h->logical_cpus) {
        problem(line_no, text, "p_model: the processor counts are not integers");
      }
      // Kept so later descriptions and active_project records can find a processor that holds ";".
      model_ = h->processor;
      return;
    }
    case Kind::kEdd: {
      // A device id holds no ";"; the description is the rest of the line.
      DisplayAdapter a{process_seq_, line_no, Text(), Text()};
      if (f.size() < 2) {
        problem(line_no, text, "edd: fewer than two fields");
      } else {
        a.device_id = f[0];
        a.description = span(f, 1, f.size() - 1);
      }
      out_.display_adapters.push_back(a);
      return;
    }
    default: return;
  }
}

void FileParser::gpu(int64_t line_no, Text text, bool copied) {
  const std::vector<Text>& f = line_.fields;
  Gpu g{};
  g.process_seq = process_seq_;
  g.line_no = line_no;
  const size_t n = f.size();
  // gpu_detect's line: eight fields after the tag, none holding ";".
  if (n == 8 && to_int(f[1]) && to_int(f[3])) {
    g.source = "gpu_detect";
    g.vendor = f[0];
    g.number = to_int(f[1]);
    g.name = f[2];
    g.memory_bytes = to_int(f[3]);
    g.driver_version = f[4];
    g.driver = f[5];
    g.pci_id = f[6];
    g.pci_address = f[7];
    out_.gpus.push_back(g);
    // A copied gpu_detect line is stored both as a GPU and as a copied line.
    if (copied) out_.gpu_lines.push_back({process_seq_, line_no, text});
    return;
  }
  // The client's record: vendor;0;name;target;units;clock, the name may
  // hold ";".
  if (n >= 6 && to_int(f[1]) && to_int(f[n - 3]) && to_int(f[n - 2]) && to_int(f[n - 1])) {
    g.source = "client";
    g.vendor = f[0];
    g.number = to_int(f[1]);
    g.name = span(f, 2, n - 4);
    g.target = to_int(f[n - 3]);
    g.compute_units = to_int(f[n - 2]);
    g.clock_mhz = to_int(f[n - 1]);
    out_.gpus.push_back(g);
    return;
  }
  // A copied line in neither layout is kept as free text without a problem.
  if (copied) {
    out_.gpu_lines.push_back({process_seq_, line_no, text});
  } else {
    problem(line_no, text, "GPU: neither the client's nor gpu_detect's layout");
  }
}

// --- Descriptions and tasks -----------------------------------------------

// Splits a result description: processor model;project;application|name;
// platform;plan class. The processor model may hold ";" when it is the one
// of the file's p_model record; any other field holding ";" or a second "|"
// makes the split a guess: then only `whole` is set and false returned.
bool FileParser::split_description(Text whole, Description* d) const {
  *d = Description();
  d->whole = whole;
  // d->whole is set even when the split fails; every other member then stays null.
  if (is_null(whole)) return false;
  Text rest;
  Text processor;
  // Example: model_ "X;Y" and whole "X;Y;p;a|n;lin;cls" leave three ";" after the model, so the
  // processor is "X;Y". Without a matching model, exactly four ";" are needed, and the processor
  // is the first field.
  if (!is_null(model_) && starts_with(whole, model_) && whole.size() > model_.size() &&
      whole[model_.size()] == ';' && count_of(whole.substr(model_.size() + 1), ';') == 3) {
    processor = whole.substr(0, model_.size());
    rest = whole.substr(model_.size() + 1);
  } else if (count_of(whole, ';') == 4) {
    size_t semicolon = whole.find(';');
    processor = whole.substr(0, semicolon);
    rest = whole.substr(semicolon + 1);
  } else {
    return false;
  }
  // rest holds exactly three ";" on both branches, so a, b and c are always found.
  size_t a = rest.find(';');
  size_t b = rest.find(';', a + 1);
  size_t c = rest.find(';', b + 1);
  Text app_and_name = rest.substr(a + 1, b - a - 1);
  // "application|name" must hold exactly one "|"; two make the split a guess.
  if (count_of(app_and_name, '|') != 1) return false;
  size_t bar = app_and_name.find('|');
  d->processor = processor;
  d->project = rest.substr(0, a);
  d->app = app_and_name.substr(0, bar);
  d->app_name = app_and_name.substr(bar + 1);
  d->platform = rest.substr(b + 1, c - b - 1);
  d->plan_class = rest.substr(c + 1);
  return true;
}

// Returns the index of the result's task, creating it on first sight. A push_back can move the
// tasks, so callers take a Task& only after this call.
size_t FileParser::task_of(Text result, int64_t line_no) {
  auto found = tasks_.find(result);
  if (found != tasks_.end()) return found->second;
  Task t;
  t.result = result;
  t.workunit = work_unit_name(result);
  t.first_line = line_no;
  out_.tasks.push_back(t);
  tasks_.emplace(result, out_.tasks.size() - 1);
  by_workunit_.emplace(t.workunit, out_.tasks.size() - 1);
  return out_.tasks.size() - 1;
}

void FileParser::take_description(Task& task, const Description& d) {
  // A description that split (its project set) is never replaced. A description that did not split
  // is replaced when a new one does split; an empty slot takes any description.
  if (!is_null(task.description.whole) && !is_null(task.description.project)) return;
  if (is_null(task.description.whole) || !is_null(d.project)) task.description = d;
}

void FileParser::delai(int64_t line_no, Text text) {
  // project;application|name;;received;deadline: the last three are sure.
  const std::vector<Text>& f = line_.fields;
  const size_t n = f.size();
  // The last three fields must be empty, an integer and an integer; the names before them may hold
  // ";". "p;a|n;;100;200" waits with names "p;a|n", received 100 and deadline 200.
  if (n < 5 || !f[n - 3].empty() || !to_int(f[n - 2]) || !to_int(f[n - 1])) {
    problem(line_no, text, "delai: not project;application|name;;received;deadline");
    return;
  }
  have_delai_ = true;
  delai_line_ = line_no;
  delai_text_ = text;
  delai_time_ = line_.time;
  received_ = to_int(f[n - 2]);
  deadline_ = to_int(f[n - 1]);
  delai_names_ = span(f, 0, n - 4);
}

void FileParser::resources(int64_t line_no, Text text) {
  // result;description (five fields);resources text.
  const std::vector<Text>& f = line_.fields;
  const size_t n = f.size();
  // Read before it is cleared so the waiting delai can join this record. On a malformed record the
  // delai is reported instead.
  const bool joined = have_delai_;
  have_delai_ = false;
  if (n < 3) {
    problem(line_no, text, "resources: fewer than three fields");
    if (joined) problem(delai_line_, delai_text_, "delai record without the resources record that follows it");
    return;
  }
  Description d;
  // The result is the first field and the resources text the last; the description is everything
  // between them.
  bool sure = split_description(span(f, 1, n - 2), &d);
  if (!sure) problem(line_no, text, "resources: the description does not split into five fields");
  // The change row is stored whatever the split gave.
  out_.resources_changes.push_back({line_no, line_.time, f[0], d.whole, f[n - 1]});
  size_t index = task_of(f[0], line_no);
  Task& task = out_.tasks[index];
  take_description(task, d);
  // A task keeps the first resources text it is given.
  if (is_null(task.resources)) task.resources = f[n - 1];
  if (joined) {
    if (task.first_seen) {
      problem(delai_line_, delai_text_, "second delai record for the result");
    }
    // A second delai for the result is reported, and its values then replace the first's.
    task.first_seen = delai_time_;
    task.received = received_;
    task.deadline = deadline_;
    // first_line moves back to the delai line when that line comes earlier.
    if (!task.first_line || delai_line_ < *task.first_line) task.first_line = delai_line_;
    // The delai record's names are the description's.
    if (!is_null(d.project) && delai_names_ != std::string(d.project) + ";" + std::string(d.app) +
                                                   "|" + std::string(d.app_name)) {
      problem(delai_line_, delai_text_, "delai names differ from its resources record's");
    }
  }
}

void FileParser::active_project(int64_t line_no, Text text) {
  // project;processor;client cpus;MHz;host id: the last three are sure; the
  // processor is the p_model's.
  const std::vector<Text>& f = line_.fields;
  const size_t n = f.size();
  ActiveProject a{};
  a.line_no = line_no;
  a.time = line_.time;
  if (n < 5) {
    problem(line_no, text, "active_project: fewer than five fields");
    out_.active_projects.push_back(a);
    return;
  }
  a.client_cpus = to_int(f[n - 3]);
  a.mhz = to_int(f[n - 2]);
  a.project_host_id = f[n - 1];
  if (!a.client_cpus || !a.mhz) problem(line_no, text, "active_project: counts are not integers");
  Text names = span(f, 0, n - 4);
  // With model_ "X;Y", names "proj;X;Y" end with ";X;Y", so the project is "proj". Without the
  // model, only a five-field record can be split.
  if (!is_null(model_) && names.size() > model_.size() + 1 && ends_with(names, model_) &&
      names[names.size() - model_.size() - 1] == ';') {
    a.project = names.substr(0, names.size() - model_.size() - 1);
    a.processor = model_;
  } else if (n == 5) {
    a.project = f[0];
    a.processor = f[1];
  } else {
    problem(line_no, text, "active_project: project and processor cannot be told apart");
  }
  out_.active_projects.push_back(a);
  // Set even when the record had a problem, so a projet record may follow it.
  projet_expected_ = true;
}

void FileParser::projet(int64_t line_no, Text text) {
  // url;project name, right after the active_project record whose name it
  // repeats.
  if (!projet_expected_ || out_.active_projects.empty()) {
    problem(line_no, text, "projet record without an active_project record before it");
    return;
  }
  projet_expected_ = false;
  ActiveProject& a = out_.active_projects.back();
  Text rest = line_.rest;
  // The projet record must end with ";" and the project name from active_project, which lets the
  // url hold ";". Otherwise a two-field record gives the url, and the name mismatch is reported.
  if (!is_null(a.project) && rest.size() > a.project.size() && ends_with(rest, a.project) &&
      rest[rest.size() - a.project.size() - 1] == ';') {
    a.url = rest.substr(0, rest.size() - a.project.size() - 1);
  } else if (line_.fields.size() == 2) {
    a.url = line_.fields[0];
    problem(line_no, text, "projet: the project name differs from the active_project record's");
  } else {
    problem(line_no, text, "projet: url and name cannot be told apart");
  }
}

// --- Completion groups ------------------------------------------------------

void FileParser::group_record(int64_t line_no, Text text) {
  const int order = group_order(line_.kind);
  // Example: upload, conso, check, then another upload. The second upload's order (0) is not above
  // check's (3), so the first three records are closed as a completion without a run record.
  if (!group_.empty() && group_order(group_.back().kind) >= order) flush_group();
  // A record with no time is stored with time 0.
  group_.push_back({line_.kind, line_no, line_.time.value_or(0), text, line_.rest});
}

// The fields of a "run" record: result;description;count;resources (the
// resources text missing when the collector had none). `closing`: the
// finish's form, without the trailing empty field.
bool FileParser::run_layout(bool closing, Text* result, Description* d,
                            std::optional<int64_t>* count, Text* resources) {
  const std::vector<Text>& f = line_.fields;
  size_t n = f.size();
  if (!closing) {
    // The completion form ends with ";", giving an empty last field that is dropped before the
    // fields are counted.
    if (n < 2 || !f[n - 1].empty()) return false;
    n--;  // the empty field after the last ";"
  }
  if (n < 3) return false;
  *result = f[0];
  // With a resources text: ...;count;resources. Without: ...;count.
  Description with, without;
  // Both layouts are tried. The result is sure only when exactly one of them has both an integer
  // count and a description that splits.
  bool with_ok = n >= 4 && to_int(f[n - 2]) && split_description(span(f, 1, n - 3), &with);
  bool without_ok = to_int(f[n - 1]) && split_description(span(f, 1, n - 2), &without);
  if (with_ok && !without_ok) {
    *d = with;
    *count = to_int(f[n - 2]);
    *resources = f[n - 1];
    return true;
  }
  if (without_ok && !with_ok) {
    *d = without;
    *count = to_int(f[n - 1]);
    *resources = Text();
    return true;
  }
  // Neither splits (or both do): take what the count fields say.
  if (to_int(f[n - 1])) {
    split_description(span(f, 1, n - 2), d);
    *count = to_int(f[n - 1]);
    *resources = Text();
  } else if (n >= 4 && to_int(f[n - 2])) {
    split_description(span(f, 1, n - 3), d);
    *count = to_int(f[n - 2]);
    *resources = f[n - 1];
  } else {
    // No integer count: count stays unset, which the callers report.
    return false;
  }
  return false;
}

// Whether a group record speaks of the task of work unit `wu` and
// description `description` (both null: no run record to compare with).
bool FileParser::consistent(const GroupRecord& r, Text wu, Text description) const {
  // With no description known, every record is accepted.
  if (is_null(description)) return true;
  std::string prefix;
  switch (r.kind) {
    case Kind::kConso:
    case Kind::kCheck:
    case Kind::kDuree:
      // Conso, check and duree records start with "work unit;description;"; upload and occupation
      // records start with "description;".
      prefix.assign(wu.data(), wu.size()).append(";").append(description.data(), description.size()).append(";");
      return starts_with(r.rest, prefix);
    case Kind::kUpload:
    case Kind::kOccupation:
      prefix.assign(description.data(), description.size()).append(";");
      return starts_with(r.rest, prefix);
    case Kind::kDownload: {
      // project;application|name;... : the description holds the same names.
      std::vector<Text> f;
      split(r.rest, &f);
      const size_t n = f.size();
      // The names are what comes before the last two fields of the not-completed form
      // ("p;a|n;size;") or before the last four of the completed form.
      Text names = n >= 3 && f[n - 1].empty() ? span(f, 0, n - 3) : span(f, 0, n >= 4 ? n - 4 : 0);
      if (is_null(names)) return false;
      std::string inner = ";" + std::string(names) + ";";
      // Example: description "c;p;a|n;lin;cls" gives ";c;p;a|n;lin;cls;", which holds ";p;a|n;".
      return std::string(";").append(description.data(), description.size()).append(";").find(inner) !=
             std::string::npos;
    }
    default: return false;
  }
}

void FileParser::run_record(int64_t line_no, Text text) {
  Text result, resources;
  Description d;
  std::optional<int64_t> count;
  bool sure = run_layout(false, &result, &d, &count, &resources);
  if (is_null(result) || !count) {
    problem(line_no, text, "run: not result;description;count[;resources];");
    // The waiting group cannot be joined to this record, so it is closed as a completion without a
    // run record.
    flush_group();
    return;
  }
  if (!sure) problem(line_no, text, "run: the description does not split into five fields");
  Text wu = work_unit_name(result);
  // The records that speak of this task are the last ones of the group;
  // any before them belong to a task completed without a run record.
  size_t first = group_.size();
  while (first > 0 && consistent(group_[first - 1], wu, d.whole)) first--;
  if (first > 0) close_group(first);
  // The task's first line and completed_line are the line of the group's first remaining record,
  // or the run's own line when there is no group.
  size_t index = task_of(result, group_.empty() ? line_no : group_.front().line_no);
  Task& task = out_.tasks[index];
  if (task.completed) problem(line_no, text, "second completion of the result");
  take_description(task, d);
  task.run_cycles = count;
  // The completion time is the run record's time, not the group's.
  task.completed = line_.time;
  task.completed_line = group_.empty() ? line_no : group_.front().line_no;
  if (is_null(task.resources)) task.resources = resources;
  if (!group_.empty()) {
    conso_.clear();
    check_.clear();
    occupation_.clear();
    int64_t list_line = 0;
    // Each list record is split into conso_, check_ or occupation_, and readings then pairs them
    // up item by item.
    for (const GroupRecord& r : group_) {
      apply_group_record(r, index, wu, d.whole, &conso_, &check_, &occupation_, &list_line);
    }
    readings(index, conso_, check_, occupation_, list_line);
  }
  group_.clear();
}

// Records of a group with no run record: the task completed before this work
// unit counted it. Its work unit and description come from its records.
void FileParser::flush_group() {
  if (!group_.empty()) close_group(group_.size());
}

void FileParser::close_group(size_t count) {
  // The description, sure from both ends of an upload or duree record; the
  // work unit from the first field of a keyed record.
  Text wu, description;
  for (size_t i = 0; i < count; i++) {
    const GroupRecord& r = group_[i];
    std::vector<Text>& f = scratch_;
    split(r.rest, &f);
    const size_t n = f.size();
    // A duree record ending in ";" gives both the work unit (first field) and the description
    // (every field but the first and the last three); the last such record wins. An upload gives
    // the description only while none is known.
    if (r.kind == Kind::kDuree && n >= 5 && f[n - 1].empty()) {
      wu = f[0];
      description = span(f, 1, n - 4);
    } else if (r.kind == Kind::kUpload && n >= 3 && is_null(description)) {
      description = span(f, 0, n - 3);
    } else if ((r.kind == Kind::kConso || r.kind == Kind::kCheck) && is_null(wu)) {
      wu = f[0];
    }
  }
  if (is_null(description)) {
    // Only list records: the description is its five fields after the
    // work unit (the processor model may hold ";").
    for (size_t i = 0; i < count && is_null(description); i++) {
      const GroupRecord& r = group_[i];
      if (r.kind != Kind::kConso && r.kind != Kind::kCheck && r.kind != Kind::kOccupation) continue;
      std::vector<Text>& f = scratch_;
      split(r.rest, &f);
      size_t skip = r.kind == Kind::kOccupation ? 0 : 1;
      // The description spans five fields plus one for each ";" in model_: six for model_ "X;Y".
      // The strict ">" keeps at least one reading after it.
      size_t fields = 5 + (is_null(model_) ? 0 : count_of(model_, ';'));
      if (f.size() > skip + fields) description = span(f, skip, skip + fields - 1);
    }
  }
  Description d;
  // Only a failed split is reported; the group is still settled as a task.
  if (!split_description(description, &d) && count > 0) {
    problem(group_[0].line_no, group_[0].line,
            "completion records without a run record: their description does not split into five fields");
  }
  // The result, when a resources record of this file names it.
  Text result;
  size_t index = out_.tasks.size();
  if (!is_null(wu) && !is_null(description)) {
    // Among the file's results of this work unit (a few; a hostile file
    // could give thousands, of which the first 64 are looked at).
    auto range = by_workunit_.equal_range(wu);
    int looked = 0;
    for (auto it = range.first; it != range.second && looked < 64; ++it, ++looked) {
      const size_t i = it->second;
      const Task& t = out_.tasks[i];
      if (t.completed || t.description.whole != description) continue;
      if (!is_null(result)) {  // two candidates: name none
        result = Text();
        index = out_.tasks.size();
        break;
      }
      result = t.result;
      index = i;
    }
  }
  // An unnamed task is added to neither map, so no later record can find it.
  if (index == out_.tasks.size()) {
    Task t;
    t.workunit = wu;
    t.first_line = group_[0].line_no;
    out_.tasks.push_back(t);
  }
  Task& task = out_.tasks[index];
  take_description(task, d);
  // The completion time and line are the group's first record's.
  task.completed = group_[0].time;
  task.completed_line = group_[0].line_no;
  conso_.clear();
  check_.clear();
  occupation_.clear();
  int64_t list_line = 0;
  for (size_t i = 0; i < count; i++) {
    const GroupRecord& r = group_[i];
    // A record whose prefix does not match the group's work unit and description is reported and
    // skipped.
    if (!consistent(r, wu, description)) {
      problem(r.line_no, r.line, "completion record of another task than the ones around it");
      continue;
    }
    apply_group_record(r, index, wu, description, &conso_, &check_, &occupation_, &list_line);
  }
  readings(index, conso_, check_, occupation_, list_line);
  // Only the settled prefix leaves group_; run_record handles the records that remain.
  group_.erase(group_.begin(), group_.begin() + static_cast<std::ptrdiff_t>(count));
}

// One record of a group whose work unit and description are known (null
// when not: then the record splits as the usual five-field description).
void FileParser::apply_group_record(const GroupRecord& r, size_t index, Text wu, Text description,
                                    std::vector<Text>* conso, std::vector<Text>* check,
                                    std::vector<Text>* occupation, int64_t* list_line) {
  Task& task = out_.tasks[index];
  std::vector<Text>& f = scratch_;
  // What follows the work unit and the description.
  Text after;
  {
    std::string prefix;
    // The prefix is "work unit;" for keyed kinds, then "description;" for every kind but download.
    // Example: conso rest "w;c;p;a|n;lin;cls;100;200" with work unit "w" and description
    // "c;p;a|n;lin;cls" leaves "100;200".
    if (r.kind == Kind::kConso || r.kind == Kind::kCheck || r.kind == Kind::kDuree) {
      prefix.assign(wu.data(), wu.size()).append(";");
    }
    if (r.kind != Kind::kDownload) prefix.append(description.data(), description.size()).append(";");
    if (!is_null(description) && starts_with(r.rest, prefix)) after = r.rest.substr(prefix.size());
  }
  switch (r.kind) {
    case Kind::kUpload: {
      split(r.rest, &f);
      const size_t n = f.size();
      if (n < 3) {
        problem(r.line_no, r.line, "upload: fewer than three fields");
        return;
      }
      // Upload: size second to last and CPU time last. The CPU time is taken only when no earlier
      // record set one.
      task.output_bytes = to_real(f[n - 2]);
      std::optional<double> cpu = to_real(f[n - 1]);
      if (!task.output_bytes || !cpu) problem(r.line_no, r.line, "upload: size or CPU time is not a number");
      if (!task.final_cpu) task.final_cpu = cpu;
      return;
    }
    case Kind::kDownload: {
      split(r.rest, &f);
      const size_t n = f.size();
      // The not-completed form ends in "size;"; the completed form has the size third from the end
      // and the CPU time last.
      if (n >= 4 && f[n - 1].empty() && to_real(f[n - 2])) {
        // Not completed: project;application|name;input size;
        task.input_bytes = to_real(f[n - 2]);
      } else if (n >= 5) {
        task.input_bytes = to_real(f[n - 3]);
        std::optional<double> cpu = to_real(f[n - 1]);
        if (!task.input_bytes || !cpu) problem(r.line_no, r.line, "download: size or CPU time is not a number");
        if (!task.final_cpu) task.final_cpu = cpu;
      } else {
        problem(r.line_no, r.line, "download: fewer fields than project;application|name;size;");
      }
      return;
    }
    case Kind::kDuree: {
      split(is_null(after) ? r.rest : after, &f);
      const size_t n = f.size();
      if (n < 3 || !f[n - 1].empty()) {
        problem(r.line_no, r.line, "duree: not ...;CPU time;elapsed time;");
        return;
      }
      // Duree overwrites the CPU time that upload or download may have set. It comes last in a
      // group, so its times win.
      task.final_cpu = to_real(f[n - 3]);
      task.final_elapsed = to_real(f[n - 2]);
      if (!task.final_cpu || !task.final_elapsed) problem(r.line_no, r.line, "duree: times are not numbers");
      return;
    }
    case Kind::kConso:
    case Kind::kCheck:
    case Kind::kOccupation: {
      std::vector<Text>* items = r.kind == Kind::kConso ? conso : r.kind == Kind::kCheck ? check : occupation;
      // The first list record's line is the one that reading problems name.
      if (*list_line == 0) *list_line = r.line_no;
      if (is_null(after)) {
        problem(r.line_no, r.line, std::string(kind_name(r.kind)) + ": readings cannot be told from the description");
        return;
      }
      // split clears the list first. Group order keeps one record of each kind per group, so no
      // earlier list is lost.
      split(after, items);
      return;
    }
    default: return;
  }
}

void FileParser::readings(size_t index, const std::vector<Text>& conso,
                          const std::vector<Text>& check, const std::vector<Text>& occupation,
                          int64_t line_no) {
  // The longest list sets the row count; a shorter list leaves its fields null in the extra rows
  // and is reported.
  size_t rows = std::max(conso.size(), std::max(check.size(), occupation.size()));
  if (rows == 0) return;
  if ((!conso.empty() && conso.size() != rows) || (!check.empty() && check.size() != rows) ||
      (!occupation.empty() && occupation.size() != rows)) {
    problem(line_no, Text(),
            "reading lists of different lengths (conso " + std::to_string(conso.size()) + ", check " +
                std::to_string(check.size()) + ", occupation " + std::to_string(occupation.size()) + ")");
  }
  // min keeps the subtraction from wrapping once the store is full. Example: limit 100 with 95
  // stored and 10 rows gives room 5, so 5 rows are stored and 5 reported.
  const size_t room = max_readings_ - std::min(max_readings_, out_.readings.size());
  if (rows > room) {
    problem(line_no, Text(),
            "more than " + std::to_string(max_readings_) + " readings in the file: " +
                std::to_string(rows - room) + " of this line's not stored");
    rows = room;
    if (rows == 0) return;
  }
  bool bad = false;
  // A task completed twice in one file (a problem told by its run record)
  // keeps the readings of both, numbered on.
  const int64_t before = out_.tasks[index].readings;
  out_.readings.reserve(out_.readings.size() + rows);
  for (size_t k = 0; k < rows; k++) {
    Reading r{};
    r.task = index;
    r.seq = before + static_cast<int64_t>(k) + 1;
    if (k < conso.size()) {
      r.working_set = to_int(conso[k]);
      bad |= !r.working_set;
    }
    if (k < check.size()) {
      Text item = check[k];
      // A check item is "cpu|checkpoint": "120|100" gives 120 and 100. An item with no "|" leaves
      // both null and counts as bad.
      size_t bar = item.find('|');
      if (bar != Text::npos) {
        r.cpu = to_int(item.substr(0, bar));
        r.checkpoint_cpu = to_int(item.substr(bar + 1));
      }
      bad |= !r.cpu || !r.checkpoint_cpu;
    }
    if (k < occupation.size()) {
      r.slot_kib = to_real(occupation[k]);
      bad |= !r.slot_kib;
    }
    out_.readings.push_back(r);
  }
  // One problem covers every bad reading of the lists.
  if (bad) problem(line_no, Text(), "a reading is not a number");
  out_.tasks[index].readings = before + static_cast<int64_t>(rows);
}

void FileParser::final_run(int64_t line_no, Text text) {
  Text result, resources;
  Description d;
  std::optional<int64_t> count;
  bool sure = run_layout(true, &result, &d, &count, &resources);
  if (is_null(result) || !count) {
    problem(line_no, text, "run (closing): not result;description;count[;resources]");
    return;
  }
  if (!sure) problem(line_no, text, "run (closing): the description does not split into five fields");
  // The description is taken before the completed check, so a task that was already completed can
  // still gain one.
  size_t index = task_of(result, line_no);
  Task& task = out_.tasks[index];
  take_description(task, d);
  if (task.completed) {
    problem(line_no, text, "closing run record for a result already completed");
    return;
  }
  // The finishing form marks a task that was still running when the file ended.
  task.running_at_end = true;
  task.run_cycles = count;
  if (is_null(task.resources)) task.resources = resources;
}

// project;application|name, with nothing else.
bool split_names(Text names, Text* project, Text* app, Text* app_name) {
  // "p;a|n" gives p, a and n. A second ";" or "|" anywhere makes the split fail.
  if (is_null(names) || count_of(names, ';') != 1) return false;
  size_t semicolon = names.find(';');
  Text both = names.substr(semicolon + 1);
  if (count_of(both, '|') != 1) return false;
  size_t bar = both.find('|');
  *project = names.substr(0, semicolon);
  *app = both.substr(0, bar);
  *app_name = both.substr(bar + 1);
  return true;
}

void FileParser::new_wu(int64_t line_no, Text text) {
  const std::vector<Text>& f = line_.fields;
  NewWu w{};
  w.line_no = line_no;
  w.counted_at = line_.time;
  const size_t n = f.size();
  // The count is the last field, and the names are everything before it. The row is stored even
  // when the record is reported.
  if (n < 3 || !(w.count = to_int(f[n - 1]))) {
    problem(line_no, text, "New_wu: not project;application|name;count");
  } else if (!split_names(span(f, 0, n - 2), &w.project, &w.app, &w.app_name)) {
    problem(line_no, text, "New_wu: project and application cannot be told apart");
  }
  out_.new_wu.push_back(w);
}

void FileParser::dl_app(int64_t line_no, Text text) {
  const std::vector<Text>& f = line_.fields;
  DlApp a{};
  a.line_no = line_no;
  a.time = line_.time;
  const size_t n = f.size();
  // Needs "names;size;": an empty last field and a number before it.
  if (n < 4 || !f[n - 1].empty() || !(a.bytes = to_real(f[n - 2]))) {
    problem(line_no, text, "Dl_app: not project;application|name;size;");
  } else if (!split_names(span(f, 0, n - 3), &a.project, &a.app, &a.app_name)) {
    problem(line_no, text, "Dl_app: project and application cannot be told apart");
  }
  out_.dl_app.push_back(a);
}

void FileParser::activetask(int64_t line_no, Text text) {
  const std::vector<Text>& f = line_.fields;
  Activetask a{};
  a.line_no = line_no;
  const size_t n = f.size();
  if (n < 2) {
    problem(line_no, text, "Activetask: fewer than two fields");
  } else {
    // description;resources text; the description alone when the collector
    // had no resources text.
    Description d;
    // First tries the description followed by a resources text. Next it tries the whole rest as a
    // description with no resources. Failing both, it keeps the text before the last field
    // unsplit, with the last field as the resources text.
    if (split_description(span(f, 0, n - 2), &d)) {
      a.description = d;
      a.resources = f[n - 1];
    } else if (split_description(line_.rest, &d)) {
      a.description = d;
    } else {
      a.description = d;
      a.description.whole = span(f, 0, n - 2);
      a.resources = f[n - 1];
      problem(line_no, text, "Activetask: the description does not split into five fields");
    }
  }
  out_.activetasks.push_back(a);
}

}  // namespace

void parse_output_file(Text text, ParsedFile* out, size_t max_readings) {
  // out is cleared first, so a reused ParsedFile holds only this file's rows.
  out->clear();
  FileParser parser(text, out, max_readings);
  parser.run();
}
