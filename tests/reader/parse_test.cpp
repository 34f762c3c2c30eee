// The reader's parsing of output files: the quirks of the format read right,
// and every kind of hostile or broken input giving its problem, never a
// failure.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reader/parse.h"
#include "tests/fakes/test_support.h"

namespace {

// The start of a file: one opening block, a cycle, the host records and a
// record that ends them (the lines right after the host records are copied
// free text). The processor model holds ";", as a client's model text may.
const std::string kModel = "Intel(R) Xeon(R); family 6";
// The task description as the records write it: the processor model, project, "app|app name",
// platform and a last field left empty by the trailing ";", which the quirks test reads as an
// empty plan class rather than a null one.
const std::string kDesc = kModel + ";Calcul;calc|Calcul du soir;x86_64-pc-linux-gnu;";
// Seven lines, ending with the resources record that closes the host records; the kHead-based
// problem cases append their text after it, so the head must still parse whatever follows.
const std::string kHead =
    "06:18:29 (1248): method 3;2599\n"
    "Longueur_wu;24\n"
    "Credit_cycle;7.000000;8\n"
    "06:18:29 (1248): cycle1\n"
    "hostid;3141\n"
    "p_model;" + kModel + ";4;2\n"
    "1700000000;resources;r_1;" + kDesc + ";1 CPUs\n";
// Must equal the number of lines in kHead: the kHead-based problem cases give line numbers counted
// after the head, and this is the offset added to them.
const int kHeadLines = 7;
// The same without the record that ends the host records.
const std::string kHostHead = kHead.substr(0, kHead.find("1700000000;"));

// One broken input, the line its problem must be reported on and a piece of the reason that
// problem must give.
struct ProblemCase {
  const char* name;
  std::string text;  // after kHead, unless `whole`
  bool whole;
  // Zero stands for a problem of the file as a whole and is never offset by kHeadLines.
  int64_t line_no;   // of the problem; for kHead-based cases counted after kHead
  // Matched as a substring of the reason, so the wording around it may change.
  const char* reason;
};

const ProblemCase kProblemCases[] = {
    {"EmptyFile", "", true, 0, "empty file"},
    {"NotAnOutputFile", "hello world\nsecond line\n", true, 1, "not a record"},
    {"NotAnOutputFileAsAWhole", "hello world\n", true, 0, "no opening block"},
    {"CrLf", "1700000000;New_wu;P;A|U;1\r\n", false, 1, "CR LF"},
    {"NulByte", std::string("1700000000;New_wu;P;A|U;1\0x\n", 28), false, 1, "NUL byte"},
    {"BinaryBytes", "\x01\x02\xff\xfe;garbage\n", false, 1, "not a record"},
    {"LineOfMegabytes", std::string(3 << 20, 'x') + "\n", false, 1, "not a record"},
    {"CutLastLine", "1700000000;New_wu;P;A|U;1", false, 1, "no line end"},
    {"EmptyLine", "\n", false, 1, "empty line"},
    {"UnknownTimedKind", "1700000000;bogus;x\n", false, 1, "not a record"},
    {"SemicolonInProjectName",
     "1700000000;delai;P;X;calc|Calcul;;10;20\n"
     "1700000000;resources;r_0;" + kModel + ";P;X;calc|Calcul;plat;;1 CPUs\n",
     false, 2, "does not split into five fields"},
    {"SemicolonInNewWuName", "1700000000;New_wu;P;X;A|U;1\n", false, 1, "cannot be told apart"},
    {"SecondBarInApplication",
     "1700000000;resources;r_0;" + kModel + ";P;a|b|c;plat;;1 CPUs\n", false, 1,
     "does not split"},
    {"DelaiWithoutResources", "1700000000;delai;P;A|U;;10;20\n06:18:31 (1248): cycle2\n", false, 1,
     "without the resources record"},
    {"DelaiNamesDiffer",
     "1700000000;delai;P;A|U;;10;20\n1700000000;resources;r_0;" + kModel + ";Q;A|U;plat;;1 CPUs\n",
     false, 1, "delai names differ"},
    {"TimeDiffersFromItsCycle",
     "1700000000;Dl_app;P;A|U;100.000000;\n1700000005;Dl_app;Q;B|V;100.000000;\n", false, 2,
     "differs from its cycle's"},
    {"ReadingListsOfDifferentLengths",
     "1700000000;conso|wu;" + kDesc + ";1;2;3\n1700000000;check|wu;" + kDesc + ";1|1;2|2\n"
     "1700000000;run;wu_0;" + kDesc + ";2;1 CPUs;\n",
     false, 1, "different lengths"},
    {"ReadingNotANumber",
     "1700000000;check|wu;" + kDesc + ";1|1;a|b\n1700000000;run;wu_0;" + kDesc + ";2;1 CPUs;\n",
     false, 1, "not a number"},
    {"RunCountNotANumber", "1700000000;run;wu_0;" + kDesc + ";many;1 CPUs;\n", false, 1,
     "run: not"},
    {"DureeTimesNotNumbers",
     "1700000000;duree|wu;" + kDesc + ";x;y;\n1700000000;run;wu_0;" + kDesc + ";2;1 CPUs;\n",
     false, 1, "times are not numbers"},
    {"GpuOfNoKnownLayout", "1700000000;Dl_app;P;A|U;1.000000;\nGPU;x\n", false, 2,
     "neither the client's"},
    {"ProjetWithoutActiveProject", "projet;http://p/;P\n", false, 1, "without an active_project"},
    {"HostidNotANumber", "hostid;abc\n", false, 1, "hostid: not one integer"},
};

// The parameter is an index into kProblemCases.
class ParseProblemTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ParseProblemTest, GivesItsProblemAndReadsTheRest) {
  const ProblemCase& k = kProblemCases[GetParam()];
  // Whole-file cases stand alone; the others follow a valid head, so the parser must report the
  // broken line and go on.
  const std::string text = k.whole ? k.text : kHead + k.text;
  ParsedFile parsed;
  parse_output_file(text, &parsed);
  const int64_t line = k.whole || k.line_no == 0 ? k.line_no : kHeadLines + k.line_no;
  bool found = false;
  for (const Problem& p : parsed.problems) {
    // Other problems may be reported as well; only one with this line and reason is needed.
    if (p.line_no == line && p.reason.find(k.reason) != std::string::npos) found = true;
    // Every problem's copied text stays within 1000 bytes, even for the 3 MiB line.
    EXPECT_LE(p.text.size(), 1000u);
  }
  EXPECT_TRUE(found) << "no problem '" << k.reason << "' at line " << line;
  // After any broken record the head must still give one process, host id 3141 and the model with
  // its ";" intact.
  if (!k.whole) {
    // The head still reads.
    ASSERT_EQ(1u, parsed.processes.size());
    EXPECT_EQ(3141, parsed.host_id.value_or(0));
    ASSERT_LE(1u, parsed.hosts.size());
    EXPECT_EQ(kModel, parsed.hosts[0].processor);
  }
}

INSTANTIATE_TEST_SUITE_P(Reader, ParseProblemTest, case_indexes<kProblemCases>(),
                         case_name_of<kProblemCases>);

// A completion record for a different work unit closes the current group, so "other" keeps its
// single reading even though no run record follows it.
TEST(ParseTest, CompletionRecordsOfAnotherWorkUnitStartAnotherGroup) {
  // conso| of one work unit, then check| of another: two groups, each with
  // its one reading; only the second has its run record.
  const std::string text = kHead +
                           "1700000000;conso|other;" + kDesc + ";5\n"
                           "1700000000;check|wu;" + kDesc + ";1|2\n"
                           "1700000000;run;wu_0;" + kDesc + ";2;1 CPUs;\n";
  ParsedFile parsed;
  parse_output_file(text, &parsed);
  EXPECT_EQ(0, parsed.problem_count);
  std::map<std::string, std::pair<std::string, int64_t>> by_workunit;
  for (const Task& t : parsed.tasks) {
    // Only completed tasks are kept, keyed by work unit, so the two groups must land under two
    // keys.
    if (t.completed) by_workunit[std::string(t.workunit)] = {std::string(t.result), t.readings};
  }
  ASSERT_EQ(2u, by_workunit.size()) << parsed.tasks.size();
  EXPECT_EQ(1, by_workunit["other"].second);
  EXPECT_EQ("wu_0", by_workunit["wu"].first);
  EXPECT_EQ(1, by_workunit["wu"].second);
}

// The third argument limits the readings of the whole file.
TEST(ParseTest, ReadingsPastTheFilesLimitAreLeftOutWithAProblem) {
  // Two tasks of two readings each, with room for three.
  const std::string text = kHead +
                           "1700000000;conso|a;" + kDesc + ";5;6\n"
                           "1700000000;run;a_0;" + kDesc + ";2;1 CPUs;\n"
                           "1700000000;conso|b;" + kDesc + ";7;8\n"
                           "1700000000;run;b_0;" + kDesc + ";2;1 CPUs;\n";
  ParsedFile parsed;
  parse_output_file(text, &parsed, 3);
  ASSERT_EQ(3u, parsed.readings.size());
  // Task a keeps both its readings (5 and 6), so index 2 is b's first, 7; b's second is the one
  // dropped.
  EXPECT_EQ(7, parsed.readings[2].working_set.value_or(0));  // b's first
  ASSERT_EQ(1, parsed.problem_count);
  // The problem is on the conso|b record, the third line after the head, where the fourth reading
  // would go.
  EXPECT_EQ(kHeadLines + 3, parsed.problems[0].line_no);
  EXPECT_NE(std::string::npos, parsed.problems[0].reason.find("more than 3 readings")) << parsed.problems[0].reason;
  // Each task counts the readings kept.
  int64_t counted = 0;
  for (const Task& t : parsed.tasks) counted += t.readings;
  // a counts 2 and b counts 1, together the 3 readings kept.
  EXPECT_EQ(3, counted);
  // The whole file with the default limit keeps all four.
  parse_output_file(text, &parsed);
  EXPECT_EQ(4u, parsed.readings.size());
  EXPECT_EQ(0, parsed.problem_count);
}

// Without the record that ends the host records, the lines after them are taken as free text until
// the next timed record.
TEST(ParseTest, FreeTextAfterTheHostRecordsIsCopiedGpuText) {
  // The rows point into the text, which lives as long as they do.
  const std::string text = kHostHead + "\x01\xff binary; 1 2 3\n\n1700000000;New_wu;P;A|U;1\nnot copied\n";
  ParsedFile parsed;
  parse_output_file(text, &parsed);
  // The binary line and the empty line are both copied; here an empty line is text, not the "empty
  // line" problem it is after kHead.
  ASSERT_EQ(2u, parsed.gpu_lines.size());
  EXPECT_EQ("\x01\xff binary; 1 2 3", parsed.gpu_lines[0].text);
  EXPECT_EQ("", parsed.gpu_lines[1].text);
  ASSERT_EQ(1, parsed.problem_count);
  EXPECT_EQ(10, parsed.problems[0].line_no);
}

TEST(ParseTest, ProblemsOfAHugeGarbageFileAreCapped) {
  std::string text;
  for (int i = 0; i < 5000; i++) text += "garbage\n";
  ParsedFile parsed;
  parse_output_file(text, &parsed);
  // Each of the 5000 lines is one problem, and the missing opening block is one more.
  EXPECT_EQ(5001, parsed.problem_count);  // every line, and no opening block
  // The count keeps the full total while the stored list stops at 1001, the last entry saying that
  // more problems were left out.
  EXPECT_EQ(1001u, parsed.problems.size());
  EXPECT_NE(std::string::npos, parsed.problems.back().reason.find("more problems"));
}

// One task's whole life in one file, with the format's quirks: a processor
// model holding ";", a "run" record without resources text at completion,
// "download" ending with a bare ";", a slot size in %g with a three-digit
// exponent, a working set beyond 2 GiB, free text copied from coproc.txt.
TEST(ParseTest, QuirksOfTheFormatAreReadWithoutProblem) {
  // The GPU line is both read as a GPU and kept as free text, which is why gpu_lines holds 2
  // entries with the file's own text second.
  const std::string text =
      kHostHead +
      "GPU;NVIDIA;0;GeForce;8589934592;535.1;nvidia;PCI\\VEN_10DE&DEV_1B80;0000:01:00.0\n"
      "any text; the file's own\n"
      "1700000000;delai;Calcul;calc|Calcul du soir;;1699999990;1700600000\n"
      "1700000000;resources;wu_7_0;" + kDesc + ";1 CPUs\n"
      "1700000000;active_project;Calcul;" + kModel + ";4;2600;2718\n"
      "projet;http://localhost/calcul/;Calcul\n"
      "06:19:29 (1248): cycle2\n"
      "1700000060;download;Calcul;calc|Calcul du soir;3200.000000;\n"
      "1700000060;conso|wu_7;" + kDesc + ";100;3000000000\n"
      "1700000060;check|wu_7;" + kDesc + ";5|0;65|60\n"
      "1700000060;occupation;" + kDesc + ";1.5;2.048e+006\n"
      "1700000060;run;wu_7_0;" + kDesc + ";2;\n"
      "1700000060;New_wu;Calcul;calc|Calcul du soir;3\n"
      "1700000060;Dl_app;Calcul;calc|Calcul du soir;151416.000000;\n"
      "Activetask\t" + kDesc + ";1 CPUs\n";
  ParsedFile parsed;
  parse_output_file(text, &parsed);
  // Any problem fails the test and is printed with its line and reason.
  for (const Problem& p : parsed.problems) ADD_FAILURE() << p.line_no << ": " << p.reason;
  ASSERT_EQ(1u, parsed.tasks.size());
  const Task& t = parsed.tasks[0];
  EXPECT_EQ("wu_7_0", t.result);
  EXPECT_EQ("wu_7", t.workunit);
  EXPECT_EQ(kModel, t.description.processor);
  EXPECT_EQ("Calcul", t.description.project);
  EXPECT_EQ("calc", t.description.app);
  EXPECT_EQ("Calcul du soir", t.description.app_name);
  EXPECT_EQ("", t.description.plan_class);
  EXPECT_FALSE(is_null(t.description.plan_class));
  EXPECT_EQ(1699999990, t.received.value_or(0));
  EXPECT_EQ(1700600000, t.deadline.value_or(0));
  EXPECT_EQ(1700000000, t.first_seen.value_or(0));
  // Completion takes the time of the records of cycle 2.
  EXPECT_EQ(1700000060, t.completed.value_or(0));
  EXPECT_EQ(2, t.run_cycles.value_or(0));
  EXPECT_EQ(3200.0, t.input_bytes.value_or(0));
  EXPECT_FALSE(t.final_cpu);  // the download was never completed
  EXPECT_EQ("1 CPUs", t.resources);
  ASSERT_EQ(2u, parsed.readings.size());
  // 3000000000 is beyond the range of a 32-bit int, so working sets must be read as 64-bit.
  EXPECT_EQ(3000000000, parsed.readings[1].working_set.value_or(0));
  EXPECT_EQ(65, parsed.readings[1].cpu.value_or(0));
  // The lists line up by position: conso gives working sets 100 and 3000000000, and check
  // "5|0;65|60" gives reading 0 cpu 5 with checkpoint 0 and reading 1 cpu 65 with checkpoint 60.
  EXPECT_EQ(60, parsed.readings[1].checkpoint_cpu.value_or(0));
  EXPECT_EQ(1.5, parsed.readings[0].slot_kib.value_or(0));
  // The occupation value "2.048e+006", with its three-digit exponent, reads as 2048000.
  EXPECT_EQ(2048000.0, parsed.readings[1].slot_kib.value_or(0));
  ASSERT_EQ(1u, parsed.gpus.size());
  EXPECT_EQ(8589934592, parsed.gpus[0].memory_bytes.value_or(0));
  ASSERT_EQ(2u, parsed.gpu_lines.size());
  EXPECT_EQ("any text; the file's own", parsed.gpu_lines[1].text);
  ASSERT_EQ(1u, parsed.active_projects.size());
  EXPECT_EQ("Calcul", parsed.active_projects[0].project);
  EXPECT_EQ("http://localhost/calcul/", parsed.active_projects[0].url);
  EXPECT_EQ(kModel, parsed.active_projects[0].processor);
  ASSERT_EQ(1u, parsed.new_wu.size());
  EXPECT_EQ("Calcul du soir", parsed.new_wu[0].app_name);
  EXPECT_EQ(3, parsed.new_wu[0].count.value_or(0));
  ASSERT_EQ(1u, parsed.activetasks.size());
  EXPECT_EQ("1 CPUs", parsed.activetasks[0].resources);
  ASSERT_EQ(2u, parsed.cycles.size());
  // The cycle's start is the time of its records, 1700000060, not the clock text on the cycle
  // line.
  EXPECT_EQ(1700000060, parsed.cycles[1].start_time.value_or(0));
  EXPECT_EQ(1700000000, parsed.processes[0].start_time.value_or(0));
}

// A task completed before the work unit counted it: its completion group
// has no run record, and no record of the file names the result.
TEST(ParseTest, CompletionGroupWithoutRunRecordKeepsWorkUnitAndReadings) {
  // No resources or run record names wu_9's result, so its group is kept under the work unit
  // alone.
  const std::string text =
      kHostHead +
      "1700000000;download;Calcul;calc|Calcul du soir;3200.000000;;12.500000\n"
      "1700000000;conso|wu_9;" + kDesc + ";10;20\n"
      "1700000000;check|wu_9;" + kDesc + ";1|0;2|1\n"
      "1700000000;occupation;" + kDesc + ";1;2\n"
      "1700000000;duree|wu_9;" + kDesc + ";12.500000;30.000000;\n"
      "1700000000;upload;" + kDesc + ";100.000000;12.500000\n"  // the next task's group
      "1700000000;run;wu_8_0;" + kDesc + ";4;1 CPUs;\n";
  ParsedFile parsed;
  parse_output_file(text, &parsed);
  for (const Problem& p : parsed.problems) ADD_FAILURE() << p.line_no << ": " << p.reason;
  ASSERT_EQ(2u, parsed.tasks.size());
  const Task& orphan = parsed.tasks[0];
  // The result stays null, not empty, since nothing in the file names it.
  EXPECT_TRUE(is_null(orphan.result));
  EXPECT_EQ("wu_9", orphan.workunit);
  EXPECT_EQ(kDesc, orphan.description.whole);
  // The final times come from the duree record: cpu 12.5 and elapsed 30.
  EXPECT_EQ(12.5, orphan.final_cpu.value_or(0));
  EXPECT_EQ(30.0, orphan.final_elapsed.value_or(0));
  EXPECT_EQ(3200.0, orphan.input_bytes.value_or(0));
  EXPECT_FALSE(orphan.output_bytes);
  EXPECT_EQ(2, orphan.readings);
  const Task& named = parsed.tasks[1];
  EXPECT_EQ("wu_8_0", named.result);
  EXPECT_EQ(100.0, named.output_bytes.value_or(0));
  // All the readings went to the orphan's group, leaving none for the named task.
  EXPECT_EQ(0, named.readings);
}

// The same, for a task a resources record of the file names: the group is
// that result's.
TEST(ParseTest, CompletionGroupWithoutRunRecordTakesTheResultTheFileNames) {
  // The work unit wu_5 of the completion group matches the result wu_5_1 named by a resources
  // record, and that is the result the group takes.
  const std::string text = kHostHead +
                           "1700000000;resources;wu_5_1;" + kDesc + ";1 CPUs\n"
                           "1700000000;resources;wu_6_0;" + kDesc + ";1 CPUs\n"
                           "06:19:29 (1248): cycle2\n"
                           "1700000060;conso|wu_5;" + kDesc + ";10\n"
                           "1700000060;duree|wu_5;" + kDesc + ";1.500000;2.000000;\n";
  ParsedFile parsed;
  parse_output_file(text, &parsed);
  EXPECT_EQ(0, parsed.problem_count);
  ASSERT_EQ(2u, parsed.tasks.size());
  EXPECT_EQ("wu_5_1", parsed.tasks[0].result);
  EXPECT_EQ(1700000060, parsed.tasks[0].completed.value_or(0));
  EXPECT_EQ(1.5, parsed.tasks[0].final_cpu.value_or(0));
  EXPECT_EQ(1, parsed.tasks[0].readings);
  // wu_6_0 has no completion records, so it stays not completed.
  EXPECT_FALSE(parsed.tasks[1].completed);
}

// Run records at the end, with no completion group before them, mark tasks still running when the
// file ends.
TEST(ParseTest, ClosingRunRecordsMarkTasksRunningAtTheEnd) {
  const std::string text = kHostHead +
                           "1700000000;run;a_0;" + kDesc + ";8;0.01 CPUs\n"
                           "1700000000;run;b_0;" + kDesc + ";5\n";
  ParsedFile parsed;
  parse_output_file(text, &parsed);
  EXPECT_EQ(0, parsed.problem_count);
  ASSERT_EQ(2u, parsed.tasks.size());
  EXPECT_TRUE(parsed.tasks[0].running_at_end);
  EXPECT_EQ(8, parsed.tasks[0].run_cycles.value_or(0));
  EXPECT_EQ("0.01 CPUs", parsed.tasks[0].resources);
  EXPECT_EQ(5, parsed.tasks[1].run_cycles.value_or(0));
  // A run record that stops after its count leaves resources null, unlike an empty field.
  EXPECT_TRUE(is_null(parsed.tasks[1].resources));
}

// Overflow separates the two: "99999999999999999999" fails as an integer but reads as a real,
// while a leading space, a trailing letter, "nan" and the empty text fail both, and the exponent
// form is a real only.
TEST(ParseTest, Numbers) {
  struct {
    const char* text;
    bool is_int, is_real;
  } cases[] = {{"12", true, true},   {"-3", true, true},      {"2.048e+006", false, true},
               {"4.271474", false, true}, {"", false, false}, {" 1", false, false},
               {"1x", false, false}, {"nan", false, false},   {"99999999999999999999", false, true}};
  for (const auto& k : cases) {
    EXPECT_EQ(k.is_int, to_int(k.text).has_value()) << k.text;
    EXPECT_EQ(k.is_real, to_real(k.text).has_value()) << k.text;
  }
}

}  // namespace
