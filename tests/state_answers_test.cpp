// The answers the collector keeps of the client's state file, against what
// defines the lookups: the XPath queries on the document (select_state_node).
// Generated documents (random trees with repeated, missing and nested
// children, CDATA, blanks, quotes, bytes above 127, several client_state
// roots) and hand-written ones, each read three ways: parsed with pugixml's
// defaults, parsed as the collector parses, and read from a file a piece at a
// time with pieces of several sizes, which must also fail exactly where
// load_file fails. Then the index of the client's records against their
// scan, the lookups of client_state.h once the answers serve them, the reuse
// of the answers from one pass to the next, and the memory a reading leaves.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "client/client_state.h"
#include "client/client_state_file.h"
#include "client/state_answers.h"
#include "client/state_index.h"
#include "tests/fakes/client_state_xml.h"
#include "tests/fakes/test_support.h"

namespace {

const StateLookup kKinds[] = {StateLookup::kProject, StateLookup::kNonCpuIntensive,
                              StateLookup::kWorkunit, StateLookup::kApp,
                              StateLookup::kAppVersion, StateLookup::kResult};

// The piece sizes a file is read with: the smallest, one that cuts the
// generated documents in odd places, and the collector's own.
const size_t kReadSizes[] = {16, 61, kStateReadBytes};

const char* kind_name(StateLookup kind) {
  switch (kind) {
    case StateLookup::kProject: return "project";
    case StateLookup::kNonCpuIntensive: return "non_cpu_intensive";
    case StateLookup::kWorkunit: return "workunit";
    case StateLookup::kApp: return "app";
    case StateLookup::kAppVersion: return "app_version";
    case StateLookup::kResult: return "result";
  }
  return "?";
}

// Texts joined so that no two lists give the same text: each with its
// length.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += std::to_string(t.size()) + ":" + t + " ";
  return out;
}

std::string files_of(pugi::xml_node node) {
  std::vector<std::string> files;
  for (pugi::xml_node ref = node.child("file_ref"); ref; ref = ref.next_sibling("file_ref")) {
    files.push_back(ref.child_value("file_name"));
  }
  return joined(files);
}

// What the lookup of `kind` reads in the element its query selects, as one
// text ("none" when the query selects nothing): the reference.
std::string query_answer(const pugi::xml_document& doc, StateLookup kind,
                         const std::string& value, const std::string& version) {
  pugi::xml_node n = select_state_node(doc, kind, value, version);
  if (kind == StateLookup::kNonCpuIntensive) return n ? "flag" : "no flag";
  if (!n) return "none";
  switch (kind) {
    case StateLookup::kProject:
      return joined({n.child_value("project_name"), n.child_value("hostid")});
    case StateLookup::kWorkunit:
      return joined({n.child_value("app_name")}) + files_of(n);
    case StateLookup::kApp:
      return joined({n.child_value("user_friendly_name")});
    case StateLookup::kAppVersion:
      return joined({n.child_value("platform")}) + files_of(n);
    case StateLookup::kResult:
      if (std::string(n.child_value("state")) != "5") return "unfinished";
      return joined({n.child_value("final_cpu_time"), n.child_value("final_elapsed_time"),
                     n.child_value("plan_class")});
    default:
      return "?";
  }
}

// The same text from the answers the collector keeps.
std::string kept_answer(const StateAnswers& a, StateLookup kind, const std::string& value,
                        const std::string& version) {
  std::vector<std::string> files;
  switch (kind) {
    case StateLookup::kProject: {
      const StateAnswers::Project* p = a.project(value);
      if (!p) return "none";
      return joined({std::string(p->project_name), std::string(p->hostid)});
    }
    case StateLookup::kNonCpuIntensive:
      return a.non_cpu_intensive(value) ? "flag" : "no flag";
    case StateLookup::kWorkunit: {
      const StateAnswers::Workunit* w = a.workunit(value);
      if (!w) return "none";
      a.file_names(w->files, w->file_count, &files);
      return joined({std::string(w->app_name)}) + joined(files);
    }
    case StateLookup::kApp: {
      const StateAnswers::App* app = a.app(value);
      if (!app) return "none";
      return joined({std::string(app->user_friendly_name)});
    }
    case StateLookup::kAppVersion: {
      const StateAnswers::Version* v = a.app_version(value, version);
      if (!v) return "none";
      a.file_names(v->files, v->file_count, &files);
      return joined({std::string(v->platform)}) + joined(files);
    }
    case StateLookup::kResult: {
      const StateAnswers::Result* r = a.result(value);
      if (!r) return "none";
      if (!r->finished) return "unfinished";
      return joined({std::string(r->final_cpu_time), std::string(r->final_elapsed_time),
                     std::string(r->plan_class)});
    }
  }
  return "?";
}

// The answers of a parsed document: the children of its client_state roots.
void take_answers(const pugi::xml_document& doc, StateAnswers* answers) {
  answers->clear();
  for (pugi::xml_node root = doc.child("client_state"); root;
       root = root.next_sibling("client_state")) {
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
      answers->add(child);
    }
  }
}

// Every string-value that a compared child has in the document, by XPath:
// the values that hit.
std::vector<std::string> values_in(const pugi::xml_document& doc, const char* child) {
  std::vector<std::string> values;
  pugi::xpath_node_set nodes = doc.select_nodes((std::string("//") + child).c_str());
  for (const pugi::xpath_node& n : nodes) {
    values.push_back(pugi::xpath_query("string(.)").evaluate_string(n));
  }
  return values;
}

// How `text` was read from a file, at each of kReadSizes.
struct Reading {
  int pieces = 0, whole = 0, failed = 0;
};

// Compares the answers with the queries for every kind, every value of
// `values` and of the document, and, for application versions, every
// version of `versions` and of the document. The queries run on `text`
// parsed with pugixml's defaults; the answers are taken from that document,
// from `text` parsed as the collector parses the state file, and from a
// file holding `text` read at every size of kReadSizes. Each reading of the
// file must fail exactly when load_file fails. Returns the number of lookups
// that found an element, or -1 when the text does not parse.
int compare_all(const std::string& text, const std::vector<std::string>& given_values,
                const std::vector<std::string>& given_versions, const std::string& what,
                Reading* reading = nullptr) {
  TempDir dir;
  const std::string path = dir.path() + "/client_state.xml";
  write_file(path, text);
  pugi::xml_document doc, embedded;
  const bool parses =
      static_cast<bool>(doc.load_file(path.c_str(), pugi::parse_default, pugi::encoding_auto));
  std::vector<std::unique_ptr<StateAnswers>> answers;
  std::vector<std::string> ways;
  for (size_t size : kReadSizes) {
    answers.emplace_back(new StateAnswers());
    StateFileRead how = read_client_state_file(path, answers.back().get(), size);
    EXPECT_EQ(parses, how != StateFileRead::kFailed) << what << ": read by " << size;
    if (how == StateFileRead::kFailed) {
      EXPECT_EQ(0u, answers.back()->elements()) << what;
    }
    if (reading) {
      (how == StateFileRead::kPieces ? reading->pieces
       : how == StateFileRead::kWhole ? reading->whole
                                       : reading->failed)++;
    }
    ways.push_back("the file read by " + std::to_string(size));
  }
  if (!parses) return -1;
  EXPECT_TRUE(embedded.load_file(path.c_str(), kStateParseOptions, pugi::encoding_auto)) << what;
  answers.emplace_back(new StateAnswers());
  take_answers(doc, answers.back().get());
  ways.push_back("the default parse");
  answers.emplace_back(new StateAnswers());
  take_answers(embedded, answers.back().get());
  ways.push_back("the embedded-text parse");

  std::set<std::string> values(given_values.begin(), given_values.end());
  std::set<std::string> versions(given_versions.begin(), given_versions.end());
  for (const char* child : {"master_url", "name", "app_name"}) {
    for (const std::string& v : values_in(doc, child)) values.insert(v);
  }
  for (const std::string& v : values_in(doc, "version_num")) versions.insert(v);
  const std::set<std::string> no_version = {""};
  int hits = 0;
  for (StateLookup kind : kKinds) {
    const bool version = kind == StateLookup::kAppVersion;
    for (const std::string& value : values) {
      for (const std::string& w : version ? versions : no_version) {
        const std::string expected = query_answer(doc, kind, value, w);
        for (size_t k = 0; k < answers.size(); k++) {
          EXPECT_EQ(expected, kept_answer(*answers[k], kind, value, w))
              << what << ": " << kind_name(kind) << " [" << value << "][" << w << "] from "
              << ways[k];
        }
        if (select_state_node(doc, kind, value, w)) hits++;
      }
    }
  }
  return hits;
}

// --- Generated documents ------------------------------------------------------

// A random client state. Values come from a small pool so that they repeat;
// each compared child is written in one of many ways that give the same or
// a nearby string-value.
class RandomState {
 public:
  explicit RandomState(unsigned seed) : rng_(seed) {}

  static const std::vector<std::string>& pool() {
    static const std::vector<std::string> values = {
        "a", "b", "ab", "a b", " a", "a ", "http://h/p/", "it's", "say \"hi\"", "both ' and \"",
        "\xc3\xa9t\xc3\xa9", "\xe9", "\xff\xfe", "x]", "$value", "<&>", "7", "07", " 7", "-3", "12",
        "line\nend"};
    return values;
  }

  std::string document() {
    std::string text;
    if (pick(4) == 0) text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    if (pick(5) == 0) text += "<!-- client state -->\n";
    int roots = 1 + (pick(4) == 0 ? 1 + pick(2) : 0);
    for (int r = 0; r < roots; r++) {
      // Now and then a root of another name, which the queries skip.
      const std::string root = pick(6) == 0 ? "other_state" : "client_state";
      text += "<" + root + ">";
      int elements = 3 + pick(25);
      for (int e = 0; e < elements; e++) text += element(0);
      text += "</" + root + ">\n";
    }
    return text;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  std::string value() {
    const std::vector<std::string>& p = pool();
    return p[static_cast<size_t>(pick(static_cast<int>(p.size())))];
  }

  static std::string escaped(const std::string& text) {
    std::string out;
    for (char ch : text) {
      if (ch == '<') {
        out += "&lt;";
      } else if (ch == '&') {
        out += "&amp;";
      } else if (ch == '>') {
        out += "&gt;";
      } else {
        out += ch;
      }
    }
    return out;
  }

  // A compared child: plain text, entities for the quotes, CDATA, the value
  // split over nested elements or CDATA sections, blanks around it, empty,
  // blank only (which the parser drops), or a comment inside.
  std::string compared(const std::string& name) {
    const std::string v = value();
    std::string inner;
    switch (pick(11)) {
      case 0:
      case 1:
      case 2: inner = escaped(v); break;
      case 3: {
        std::string q;
        for (char ch : escaped(v)) {
          q += ch == '\'' ? std::string("&apos;") : ch == '"' ? std::string("&quot;") : std::string(1, ch);
        }
        inner = q;
        break;
      }
      case 4: inner = "<![CDATA[" + v + "]]>"; break;
      case 5: {
        size_t cut = v.size() / 2;
        inner = escaped(v.substr(0, cut)) + "<b>" + escaped(v.substr(cut)) + "</b>";
        break;
      }
      case 6: {
        size_t cut = v.size() / 2;
        inner = "<![CDATA[" + v.substr(0, cut) + "]]>" + escaped(v.substr(cut));
        break;
      }
      case 7: inner = pick(2) ? "" : "   \n  "; break;
      case 8: inner = "\n    " + escaped(v) + "\n"; break;
      case 9: inner = escaped(v) + "<!-- note -->" + "<x><y>" + escaped(v) + "</y></x>"; break;
      default: inner = "<i/>" + escaped(v); break;
    }
    if (inner.empty() && pick(2)) return "<" + name + "/>";
    return "<" + name + ">" + inner + "</" + name + ">";
  }

  // A child of client_state: one of the queried kinds or another element,
  // with its compared children missing, once or repeated, among others.
  std::string element(int depth) {
    static const char* kinds[] = {"project", "workunit", "app", "app_version", "result",
                                  "file", "project_x", "active_task"};
    const std::string kind = kinds[pick(8)];
    std::string text = "<" + kind + ">";
    int children = pick(7);
    for (int i = 0; i < children; i++) {
      // Half of the children are the ones the element's query compares.
      if (pick(2) == 0) {
        if (kind == "project") {
          text += compared("master_url");
        } else if (kind == "app_version") {
          text += compared(pick(2) ? "app_name" : "version_num");
        } else {
          text += compared("name");
        }
        continue;
      }
      switch (pick(10)) {
        case 0:
        case 1: text += compared("master_url"); break;
        case 2:
        case 3: text += compared("name"); break;
        case 4: text += compared("app_name"); break;
        case 5: text += compared("version_num"); break;
        case 6: text += pick(2) ? "<non_cpu_intensive/>" : "<non_cpu_intensive>0</non_cpu_intensive>"; break;
        case 7: text += "<project_name>" + escaped(value()) + "</project_name>"; break;
        case 8:
          // Nested: a flag or a whole element one level down, which the
          // queries do not reach.
          text += pick(2) ? "<sub><non_cpu_intensive/>" + compared("master_url") + "</sub>"
                          : (depth < 2 ? element(depth + 1) : std::string("<z/>"));
          break;
        default: text += "<file_ref><file_name>" + escaped(value()) + "</file_name></file_ref>"; break;
      }
    }
    return text + "</" + kind + ">\n";
  }

  std::mt19937 rng_;
};

TEST(StateAnswers, AnswersAsTheQueriesOnGeneratedDocuments) {
  std::vector<std::string> values = RandomState::pool();
  values.push_back("");
  values.push_back("absent");
  values.push_back(std::string("a\0b", 3));  // compared up to the byte 0: "a"
  std::vector<std::string> versions = {"", "7", "07", "-3", "12", "1", std::string("7\0" "1", 3)};
  int documents = 0, hits = 0;
  Reading reading;
  for (unsigned seed = 1; seed <= 600; seed++) {
    RandomState state(seed);
    const std::string text = state.document();
    int found = compare_all(text, values, versions, "seed " + std::to_string(seed), &reading);
    if (found < 0) continue;
    documents++;
    hits += found;
    if (HasFailure()) {
      ADD_FAILURE() << "document of seed " << seed << ":\n" << text;
      return;
    }
  }
  // The generator must give documents that parse, lookups that hit and
  // files read a piece at a time, or the comparison proves nothing.
  printf("[ figures  ] %d documents, %d lookups that found an element; files read %d times in "
         "pieces, %d whole, %d failed\n",
         documents, hits, reading.pieces, reading.whole, reading.failed);
  EXPECT_GE(documents, 590);
  EXPECT_GE(hits, 5000);
  EXPECT_GE(reading.pieces, 3 * 200);
}

TEST(StateAnswers, AnswersAsTheQueriesOnHandWrittenDocuments) {
  struct Case {
    const char* what;
    const char* text;
  };
  const Case cases[] = {
      {"first in document order across two client_state roots",
       "<client_state><app><name>a</name><user_friendly_name>1</user_friendly_name></app>"
       "</client_state><client_state><app><name>a</name></app><app><name>b</name></app>"
       "</client_state>"},
      {"a root of another name and a nested client_state are not searched",
       "<other><client_state><app><name>a</name></app></client_state></other>"
       "<client_state><x><app><name>a</name></app></x><app><name>a</name></app></client_state>"},
      {"any of several name children matches; the element counts once",
       "<client_state><workunit><name>w1</name><name>w2</name><name>w1</name></workunit>"
       "<workunit><name>w2</name></workunit></client_state>"},
      {"string-value: nested elements, CDATA and comments",
       "<client_state><result><name>r<b>1</b><!-- c --><![CDATA[_0]]></name></result>"
       "<result><name>r1_0</name></result><result><name><![CDATA[]]></name></result>"
       "<result><name><e/></name></result><result><name>   </name></result>"
       "<result><name><b>r</b>1_0</name></result><result><name>r<b>1<c>_</c></b>0</name></result>"
       "</client_state>"},
      {"blanks are kept around text and dropped when alone",
       "<client_state><project><master_url> u </master_url></project>"
       "<project><master_url>\n</master_url><non_cpu_intensive/></project>"
       "<project><master_url>u</master_url></project></client_state>"},
      {"the flag comes from the first project that has both URL and flag",
       "<client_state><project><master_url>u</master_url></project>"
       "<project><master_url>v</master_url><master_url>u</master_url>"
       "<non_cpu_intensive>0</non_cpu_intensive><non_cpu_intensive/></project>"
       "<project><master_url>u</master_url><non_cpu_intensive/></project>"
       "<project><master_url>w</master_url><x><non_cpu_intensive/></x></project>"
       "</client_state>"},
      {"versions: name and number from any children, compared as text",
       "<client_state>"
       "<app_version><app_name>X</app_name><version_num>07</version_num>"
       "<platform>p1</platform></app_version>"
       "<app_version><app_name>Y</app_name><app_name>X</app_name><version_num>8</version_num>"
       "<version_num>7</version_num><platform>p2</platform></app_version>"
       "<app_version><app_name>X</app_name><version_num>7</version_num>"
       "<platform>p3</platform></app_version>"
       "<app_version><version_num>7</version_num><platform>p4</platform></app_version>"
       "<app_version><app_name>X</app_name><platform>p5</platform></app_version>"
       "<app_version><app_name>X</app_name><version_num><![CDATA[1]]>2</version_num>"
       "<platform>p6</platform></app_version></client_state>"},
      {"quotes, entities and bytes above 127",
       "<client_state><project><master_url>http://it&apos;s/&quot;x&quot;/</master_url>"
       "</project><app><name>caf\xc3\xa9</name></app><app><name>&lt;&amp;&gt;</name></app>"
       "<workunit><name>\xe9\xff</name></workunit></client_state>"},
      {"empty and missing compared children",
       "<client_state><result/><result><state>5</state></result><result><name/></result>"
       "<result><name></name><name>r</name></result></client_state>"},
  };
  const std::vector<std::string> values = {"a",  "b",  "w1",    "w2",  "r1_0", "r",
                                           "",   " ",  "u",     " u ", "v",    "w",
                                           "X",  "Y",  "\n",    "http://it's/\"x\"/",
                                           "caf\xc3\xa9", "<&>", "\xe9\xff"};
  const std::vector<std::string> versions = {"7", "07", "8", "12", ""};
  for (const Case& k : cases) EXPECT_GT(compare_all(k.text, values, versions, k.what), 0) << k.what;

  // A few answers written out, so that the comparison rests on known ground.
  pugi::xml_document doc;
  StateAnswers answers;
  ASSERT_TRUE(doc.load_string(cases[5].text));
  take_answers(doc, &answers);
  EXPECT_TRUE(answers.non_cpu_intensive("u"));   // the second project has both
  EXPECT_FALSE(answers.non_cpu_intensive("w"));  // a flag one level down
  ASSERT_TRUE(answers.project("u"));
  EXPECT_TRUE(answers.project("u")->project_name.empty());  // the first project's
  ASSERT_TRUE(doc.load_string(cases[6].text));
  take_answers(doc, &answers);
  ASSERT_TRUE(answers.app_version("X", "7"));
  EXPECT_EQ("p2", answers.app_version("X", "7")->platform);  // the second element
  ASSERT_TRUE(answers.app_version("X", "12"));
  EXPECT_EQ("p6", answers.app_version("X", "12")->platform);  // "1" in a CDATA section, "2"
  EXPECT_FALSE(answers.app_version("X", "9"));
}

TEST(StateAnswers, TextNestedToAnyDepthIsComparedWhole) {
  // The name's text is spread over 50,000 nested elements, each one holding
  // a leading "r" before the next: as deep as the parser goes, no deeper
  // than the answers' walk or the reading of the file in pieces.
  const int depth = 50000;
  std::string name, text = "<client_state><result><name>";
  for (int i = 0; i < depth; i++) text += "r<e>";
  text += "x";
  for (int i = 0; i < depth; i++) text += "</e>";
  text += "</name><state>5</state><plan_class>mt</plan_class></result></client_state>";
  name = std::string(depth, 'r') + "x";
  std::vector<std::unique_ptr<StateAnswers>> ways;
  for (unsigned options : {pugi::parse_default, kStateParseOptions}) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(text.c_str(), options));
    ways.emplace_back(new StateAnswers());
    take_answers(doc, ways.back().get());
  }
  TempDir dir;
  write_file("client_state.xml", text);
  for (size_t size : {static_cast<size_t>(16), kStateReadBytes}) {
    ways.emplace_back(new StateAnswers());
    EXPECT_EQ(StateFileRead::kPieces, read_client_state_file("client_state.xml", ways.back().get(), size));
  }
  for (size_t k = 0; k < ways.size(); k++) {
    const StateAnswers::Result* result = ways[k]->result(name);
    ASSERT_TRUE(result) << k;
    EXPECT_TRUE(result->finished) << k;
    EXPECT_EQ("mt", result->plan_class) << k;
    EXPECT_FALSE(ways[k]->result(name.substr(1))) << k;
  }
}

// The first record of `list`, in its order, that `match` accepts (holes
// skipped), or nullptr: the scan that defines a lookup in the records.
template <typename Record, typename Match>
const Record* first_of(const std::vector<Record*>& list, Match match) {
  for (const Record* r : list) {
    if (r && match(*r)) return r;
  }
  return nullptr;
}

// --- Reading the file a piece at a time ---------------------------------------

// A state with every construct the piece reader must step over: quoted
// attribute values holding '>', '/' and tags, tags inside comments and CDATA
// sections, empty elements, entities, and children of every kind looked up.
const char kAwkwardBody[] =
    "<project a='x>y' b=\"</project>\"><master_url>u</master_url>"
    "<project_name>P&amp;Q</project_name><hostid>7</hostid><non_cpu_intensive/></project>\n"
    "<app c=\"/\"><name>a</name><user_friendly_name>A<!-- </app> <app> --></user_friendly_name>"
    "</app>\n"
    "<app_version><app_name>a</app_name><version_num>7</version_num><platform>p</platform>"
    "<file_ref><file_name>f1</file_name></file_ref><file_ref><file_name/></file_ref>"
    "</app_version>\n"
    "<workunit><name>w</name><app_name><![CDATA[</workunit><workunit>]]></app_name>"
    "<file_ref><file_name>in</file_name></file_ref><e/><f g=\"'\"/></workunit>\n"
    "<result><name>r</name><state>5</state><final_cpu_time>1.5</final_cpu_time>"
    "<plan_class>mt</plan_class></result>\n"
    "<result><name>s</name><state>2</state></result>\n<file/>\n";

TEST(ClientStateFile, ReadsInPiecesOnlyWhatItCanCutWithCertainty) {
  const std::string body = kAwkwardBody;
  std::string crlf;
  for (char ch : "<client_state>\n" + body + "</client_state>\n") {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  struct Case {
    const char* what;
    std::string text;
    StateFileRead way;
  };
  const StateFileRead kPieces = StateFileRead::kPieces, kWhole = StateFileRead::kWhole,
                      kFailed = StateFileRead::kFailed;
  const Case cases[] = {
      {"as the client writes it", "<client_state>\n" + body + "</client_state>\n", kPieces},
      {"line ends of two bytes", crlf, kPieces},
      {"nothing after the root", "<client_state>" + body + "</client_state>", kPieces},
      {"an empty root", "<client_state></client_state>\n", kPieces},
      {"a byte-order mark", "\xef\xbb\xbf<client_state>" + body + "</client_state>", kWhole},
      {"a declaration of another encoding",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<client_state><app><name>caf\xe9</name>"
       "<user_friendly_name>\xe9t\xe9</user_friendly_name></app></client_state>",
       kWhole},
      {"a comment first", "<!-- state -->\n<client_state>" + body + "</client_state>", kWhole},
      {"a blank first", " <client_state>" + body + "</client_state>", kWhole},
      {"attributes on the root", "<client_state v=\"1\">" + body + "</client_state>", kWhole},
      {"an empty-element root", "<client_state/>", kWhole},
      {"a comment between children", "<client_state>" + body + "<!-- c -->" + body +
                                         "</client_state>", kPieces},
      {"text between children", "<client_state>" + body + "text" + body + "</client_state>",
       kPieces},
      {"processing instructions and declarations in a child and between children",
       "<client_state><result><?pi x?><name>r</name><?xml version=\"1.0\"?><state>5</state>"
       "</result>\n<?pi y?>\n<?xml version=\"1.0\"?>\n" + body + "</client_state>",
       kPieces},
      {"all on one line", "<client_state><result><name>r</name></result><app><name>a</name>"
                          "</app></client_state>", kPieces},
      {"lines inside a child that start with an element",
       "<client_state>\n<result>\n<name>r</name>\n<state>5</state>\n</result>\n"
       "<app>\n<name>a</name>\n<x>\n<y/>\n</x>\n</app>\n" + body + "</client_state>\n",
       kPieces},
      {"a CDATA section between children",
       "<client_state>\n" + body + "<![CDATA[x]]>\n" + body + "</client_state>\n", kWhole},
      {"a document type between children",
       "<client_state>\n" + body + "<!DOCTYPE x>\n" + body + "</client_state>\n", kFailed},
      {"an end tag between children",
       "<client_state>\n" + body + "</result>\n" + body + "</client_state>\n", kFailed},
      {"a byte 0 between children",
       "<client_state>\n" + body + std::string(1, '\0') + "\n" + body + "</client_state>\n",
       kFailed},
      {"a second root", "<client_state>" + body + "</client_state><client_state>" +
                            "<app><name>b</name></app></client_state>", kWhole},
      {"text after the root", "<client_state>" + body + "</client_state>\ntrailing", kWhole},
      {"a byte 0 after the root",
       "<client_state>" + body + "</client_state>\n" + std::string(1, '\0') + "<x>", kWhole},
      {"a byte 0 in a child",
       "<client_state>" + body + "<result><name>r" + std::string(1, '\0') +
           "</name></result></client_state>", kFailed},
      {"the root not closed", "<client_state>\n" + body, kFailed},
      {"an end tag that does not match",
       "<client_state><result><name>r</nam></result></client_state>", kFailed},
      {"a child not closed", "<client_state><result><name>r</name></client_state>", kFailed},
      {"a malformed tag", "<client_state>" + body + "< result></result></client_state>",
       kFailed},
      {"a document type in a child",
       "<client_state><result><!DOCTYPE x><name>r</name></result></client_state>", kFailed},
      {"an empty file", "", kFailed},
  };
  const std::vector<std::string> values = {"u", "a", "w", "r", "s", "caf\xc3\xa9", "b", ""};
  const std::vector<std::string> versions = {"7", ""};
  for (const Case& k : cases) {
    TempDir dir;
    write_file("client_state.xml", k.text);
    for (size_t size : kReadSizes) {
      StateAnswers answers;
      EXPECT_EQ(static_cast<int>(k.way),
                static_cast<int>(read_client_state_file("client_state.xml", &answers, size)))
          << k.what << ", read by " << size;
    }
    // Whichever way, the answers are the queries'.
    const int hits = compare_all(k.text, values, versions, k.what);
    EXPECT_EQ(k.way == kFailed, hits < 0) << k.what;
    EXPECT_TRUE(k.way == kFailed || hits > 0 || k.text.find("<app>") == std::string::npos)
        << k.what;
  }

  // Known ground: the answers of the awkward body, read in pieces.
  TempDir dir;
  write_file("client_state.xml", cases[0].text);
  StateAnswers answers;
  ASSERT_EQ(StateFileRead::kPieces, read_client_state_file("client_state.xml", &answers, 16));
  ASSERT_TRUE(answers.project("u"));
  EXPECT_EQ("P&Q", answers.project("u")->project_name);
  EXPECT_TRUE(answers.non_cpu_intensive("u"));
  ASSERT_TRUE(answers.app("a"));
  EXPECT_EQ("A", answers.app("a")->user_friendly_name);
  ASSERT_TRUE(answers.workunit("w"));
  EXPECT_EQ("</workunit><workunit>", answers.workunit("w")->app_name);
  ASSERT_TRUE(answers.result("r"));
  EXPECT_EQ("1.5", answers.result("r")->final_cpu_time);
  EXPECT_FALSE(answers.result("s")->finished);
}

TEST(ClientStateFile, TheClientsOwnFileIsReadInPieces) {
  // The state file Debian's client wrote (tests/fixtures/client_state), as
  // the client wrote it: without the comment put before it by hand, which
  // makes it a file to read whole.
  const std::string fixture =
      read_file(std::string(FIXTURES_DIR) + "/client_state/real_two_projects.xml");
  const size_t root = fixture.find("<client_state>");
  ASSERT_NE(std::string::npos, root);
  const struct {
    std::string text;
    StateFileRead way;
  } files[] = {{fixture.substr(root), StateFileRead::kPieces}, {fixture, StateFileRead::kWhole}};
  for (const auto& file : files) {
    TempDir dir;
    write_file("client_state.xml", file.text);
    for (size_t size : kReadSizes) {
      StateAnswers answers;
      EXPECT_EQ(static_cast<int>(file.way),
                static_cast<int>(read_client_state_file("client_state.xml", &answers, size)))
          << size;
      EXPECT_GT(answers.elements(), 20u);
    }
    EXPECT_GT(compare_all(file.text, {}, {}, "the client's own file"), 10);
  }
}

TEST(ClientStateFile, EveryCutOfTheFileFailsExactlyWhereLoadFileFails) {
  // A file cut short (the client stopped mid-write, a full disk) at every
  // byte: each reading must fail exactly where load_file fails, and give the
  // queries' answers where it does not.
  const std::string text = std::string("<client_state>\n") + kAwkwardBody + "</client_state>\n";
  int parsed = 0;
  for (size_t cut = 0; cut <= text.size(); cut++) {
    if (compare_all(text.substr(0, cut), {}, {"7"}, "cut at " + std::to_string(cut)) >= 0) {
      parsed++;
    }
    if (HasFailure()) return;
  }
  // Only the cuts in the blanks after the root's end tag parse.
  EXPECT_EQ(2, parsed);
}

// --- The client's records ------------------------------------------------------

TEST(RecordIndex, AnswersAsTheScanInTheClientsOrder) {
  FakeClientCalls records;
  const char* names[] = {"a", "b", "a", "", "c\xe9", "it's \"q\"", "b"};
  for (int i = 0; i < 7; i++) {
    records.add_project(names[i], "project " + std::to_string(i), i);
    records.add_app(names[i], "app " + std::to_string(i));
    records.add_workunit(names[i], "wu " + std::to_string(i));
    records.add_app_version(names[i], i % 3, "platform " + std::to_string(i));
    records.all.push_back(make_result(names[i], "w", "u"));
    records.all.back().final_cpu_time = i;
  }
  CC_STATE state;
  records.get_state(state);
  state.projects.insert(state.projects.begin() + 2, nullptr);  // a hole in a list
  RESULTS results;
  records.get_results(results, false);

  std::vector<std::string> values(std::begin(names), std::end(names));
  values.push_back("absent");
  values.push_back(std::string("a\0b", 3));
  values.push_back(std::string("a\0", 2));
  RecordIndex index;
  for (int round = 0; round < 2; round++) {
    for (const std::string& v : values) {
      EXPECT_EQ(first_of(state.projects, [&](const PROJECT& p) { return v == p.master_url; }),
                index.project(state.projects, v))
          << v;
      EXPECT_EQ(first_of(state.apps, [&](const APP& a) { return v == a.name; }),
                index.app(state.apps, v))
          << v;
      EXPECT_EQ(first_of(state.wus, [&](const WORKUNIT& w) { return v == w.name; }),
                index.workunit(state.wus, v))
          << v;
      EXPECT_EQ(first_of(results.results, [&](const RESULT& r) { return v == r.name; }),
                index.result(results.results, v))
          << v;
      for (int number = -1; number < 4; number++) {
        const APP_VERSION* version = first_of(state.app_versions, [&](const APP_VERSION& a) {
          return v == a.app_name && a.version_num == number;
        });
        EXPECT_EQ(version, index.app_version(state.app_versions, v, number)) << v << " " << number;
      }
    }
  }
  // A list refilled after clear() is searched afresh.
  index.clear();
  CC_STATE other;
  FakeClientCalls next;
  next.add_project("a", "new", 9);
  next.get_state(other);
  for (int i = 0; i < 4; i++) {
    const PROJECT* p = index.project(other.projects, "a");
    ASSERT_TRUE(p);
    EXPECT_EQ("new", p->project_name);
    EXPECT_EQ(nullptr, index.project(other.projects, "b"));
  }
  other.clear();
  state.projects.erase(state.projects.begin() + 2);
  state.clear();
  results.clear();
}

// --- Through the lookups of client_state.h --------------------------------------

class LoadedStateTest : public CollectorTest {
 protected:
  std::string state_path() { return c().settings.data_directory + "/client_state.xml"; }

  void new_pass() {
    c().state.state_loaded = false;
    ASSERT_TRUE(load_client_state(c()));
    ASSERT_EQ(StateSource::kFile, c().state.source);
  }

  // Waits until the state file's last change is old enough for its
  // answers to be reused (a few seconds at most).
  void let_settle() {
    struct stat st;
    ASSERT_EQ(0, stat(state_path().c_str(), &st));
    for (int i = 0; i < 100; i++) {
      if (time(nullptr) >= st.st_ctim.tv_sec + 4) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Whether the file was read (parsed) again since the last call.
  bool read_again() {
    const bool again = c().state.reads != reads_;
    reads_ = c().state.reads;
    return again;
  }

 private:
  int reads_ = 0;
};

TEST_F(LoadedStateTest, LookupsThroughTheAnswersAnswerAsTheQueries) {
  // Many lookups of every kind on generated documents, through the answers,
  // read in pieces of a few bytes.
  c().state.read_bytes = 37;
  for (unsigned seed = 1000; seed < 1040; seed++) {
    RandomState generated(seed);
    std::string text = generated.document();
    pugi::xml_document reference;
    if (!reference.load_string(text.c_str())) continue;
    write_file(state_path(), text);
    c().state.forget();
    new_pass();
    for (int round = 0; round < 3; round++) {
      for (const std::string& v : RandomState::pool()) {
        pugi::xml_node project = select_state_node(reference, StateLookup::kProject, v);
        EXPECT_EQ(project.child_value("project_name"), lookup_project_name(c(), v)) << seed;
        EXPECT_EQ(project.child_value("hostid"), lookup_project_hostid(c(), v)) << seed;
        EXPECT_EQ(static_cast<bool>(select_state_node(reference, StateLookup::kNonCpuIntensive, v)),
                  lookup_non_cpu_intensive(c(), v))
            << seed;
        pugi::xml_node wu = select_state_node(reference, StateLookup::kWorkunit, v);
        EXPECT_EQ(wu.child_value("app_name"), lookup_workunit_app_name(c(), v)) << seed;
        std::vector<std::string> files, expected;
        for (pugi::xml_node ref : wu.children("file_ref")) expected.push_back(ref.child_value("file_name"));
        EXPECT_TRUE(lookup_workunit_files(c(), v, &files));
        EXPECT_EQ(expected, files) << seed;
        EXPECT_EQ(select_state_node(reference, StateLookup::kApp, v).child_value("user_friendly_name"),
                  lookup_app_user_friendly_name(c(), v))
            << seed;
        for (int number : {7, 12, -3}) {
          EXPECT_EQ(select_state_node(reference, StateLookup::kAppVersion, v, std::to_string(number))
                        .child_value("platform"),
                    lookup_app_version(c(), v, number, nullptr))
              << seed;
        }
        pugi::xml_node result = select_state_node(reference, StateLookup::kResult, v);
        EXPECT_EQ(result && std::string(result.child_value("state")) == "5",
                  lookup_result_completion(c(), v).finished)
            << seed;
      }
    }
    if (HasFailure()) {
      ADD_FAILURE() << "document of seed " << seed << ":\n" << text;
      return;
    }
  }
}

TEST_F(LoadedStateTest, ANewFileGetsNewAnswers) {
  // The same lookups, many times, on files that follow each other: each
  // answer comes from the file as it is now.
  for (int version = 0; version < 4; version++) {
    ClientStateXml state;
    // A different size every time, so that no two files look alike.
    state.project("u", "name " + std::string(static_cast<size_t>(version + 1), '#'), version);
    state.write(state_path());
    if (version % 2 == 0) c().state.forget();  // else a new pass only
    new_pass();
    EXPECT_TRUE(read_again()) << version;
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(std::to_string(version), lookup_project_hostid(c(), "u")) << version << " " << i;
    }
  }
  // Forgotten: read again, with the same answers.
  c().state.forget();
  new_pass();
  EXPECT_TRUE(read_again());
  for (int i = 0; i < 4; i++) EXPECT_EQ("3", lookup_project_hostid(c(), "u")) << i;
}

TEST_F(LoadedStateTest, FreshStateFileIsParsedAtEveryPass) {
  ClientStateXml state;
  state.project("u", "original", 1);
  state.write(state_path());
  new_pass();
  EXPECT_TRUE(read_again());
  new_pass();  // the file changed less than a few seconds ago: parsed again
  EXPECT_TRUE(read_again());
  EXPECT_EQ("original", lookup_project_name(c(), "u"));
  // Rewritten with the same size within the same second: seen.
  ClientStateXml changed;
  changed.project("u", "changed!", 1);
  changed.write(state_path());
  new_pass();
  EXPECT_EQ("changed!", lookup_project_name(c(), "u"));
}

TEST_F(LoadedStateTest, UnchangedSettledStateFileIsNotParsedAgain) {
  ClientStateXml state;
  state.project("u", "original", 1);
  for (int i = 0; i < 20; i++) state.result("r" + std::to_string(i), "w", i % 6);
  state.write(state_path());
  let_settle();
  new_pass();
  EXPECT_TRUE(read_again());

  // Next passes, same file: the answers stand.
  for (int pass = 0; pass < 3; pass++) {
    new_pass();
    EXPECT_FALSE(read_again());
    EXPECT_EQ("original", lookup_project_name(c(), "u"));
    EXPECT_TRUE(lookup_result_completion(c(), "r5").finished);
    EXPECT_FALSE(lookup_result_completion(c(), "r4").finished);
  }
  EXPECT_TRUE(client.calls.empty());

  // Forgotten, emptied, or touched (same bytes, new times): parsed again.
  struct Change {
    const char* what;
    std::function<void()> change;
    bool file_changed;
  };
  const Change changes[] = {
      {"forgotten", [&] { c().state.forget(); }, false},
      {"touched",
       [&] {
         struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
         ASSERT_EQ(0, utimensat(AT_FDCWD, state_path().c_str(), times, 0));
       },
       true},
  };
  for (const Change& k : changes) {
    k.change();
    new_pass();
    EXPECT_TRUE(read_again()) << k.what;
    EXPECT_EQ("original", lookup_project_name(c(), "u")) << k.what;
    // An unchanged file is still the settled one: the new answers stand
    // for it in turn. A touched one has just changed: parsed every time.
    new_pass();
    EXPECT_EQ(k.file_changed, read_again()) << k.what;
    EXPECT_EQ("original", lookup_project_name(c(), "u")) << k.what;
  }

  // Gone: the client is asked, as before.
  remove(state_path().c_str());
  client.add_project("u", "from the client", 3);
  c().state.state_loaded = false;
  ASSERT_TRUE(load_client_state(c()));
  EXPECT_EQ(StateSource::kRpc, c().state.source);
  EXPECT_EQ("from the client", lookup_project_name(c(), "u"));
  EXPECT_EQ(1, client.count("get_state"));
}

// pugixml's memory, counted: what its documents hold now and at most.
// Installed only while no document is alive, since a document gives its
// memory back through the functions it was allocated with.
struct PugiMemory {
  static constexpr size_t kHeader = alignof(std::max_align_t);
  static size_t live, peak;
  static void* allocate(size_t size) {
    char* block = static_cast<char*>(malloc(size + kHeader));
    if (!block) return nullptr;
    *reinterpret_cast<size_t*>(block) = size;
    live += size;
    if (live > peak) peak = live;
    return block + kHeader;
  }
  static void deallocate(void* p) {
    if (!p) return;
    char* block = static_cast<char*>(p) - kHeader;
    live -= *reinterpret_cast<size_t*>(block);
    free(block);
  }
};
size_t PugiMemory::live = 0;
size_t PugiMemory::peak = 0;

TEST_F(LoadedStateTest, AReadingLeavesOnlyItsAnswersInMemory) {
  // A state of 20,000 results and work units in the client's own shape,
  // with the fields no lookup reads: about 20 MB.
  std::string text = "<client_state>\n<project><master_url>u</master_url>"
                     "<project_name>P</project_name></project>\n";
  const std::string fields =
      "<final_peak_working_set_size>0.000000</final_peak_working_set_size>"
      "<final_peak_swap_size>0.000000</final_peak_swap_size>"
      "<final_peak_disk_usage>0.000000</final_peak_disk_usage>"
      "<report_deadline>1700209600.000000</report_deadline>"
      "<received_time>1699000000.000000</received_time>\n";
  for (int i = 0; i < 20000; i++) {
    const std::string n = std::to_string(i);
    text += "<workunit><name>wu_" + n + "</name><app_name>app</app_name>" + fields +
            "<file_ref><file_name>wu_" + n + "_in</file_name><open_name>in</open_name>"
            "</file_ref></workunit>\n<result><name>wu_" + n + "_0</name><state>" +
            (i % 2 ? "5" : "2") + "</state><final_cpu_time>3.5</final_cpu_time>" + fields +
            fields + "</result>\n";
  }
  text += "</client_state>\n";
  ASSERT_GT(text.size(), size_t(15) << 20);
  const pugi::allocation_function default_allocate = pugi::get_memory_allocation_function();
  const pugi::deallocation_function default_deallocate = pugi::get_memory_deallocation_function();
  // Read in pieces, then whole (a comment first), each time from scratch.
  for (const std::string& first : {std::string(), std::string("<!-- whole -->\n")}) {
    const std::string what = first.empty() ? "in pieces" : "whole";
    write_file(state_path(), first + text);
    c().state.forget();
    PugiMemory::live = PugiMemory::peak = 0;
    pugi::set_memory_management_functions(PugiMemory::allocate, PugiMemory::deallocate);
    new_pass();
    EXPECT_EQ("P", lookup_project_name(c(), "u")) << what;
    EXPECT_TRUE(lookup_result_completion(c(), "wu_19999_0").finished) << what;
    const size_t live = PugiMemory::live, peak = PugiMemory::peak;
    c().state.forget();
    pugi::set_memory_management_functions(default_allocate, default_deallocate);
    printf("[ figures  ] %.1f-MB state read %s: pugixml held %.2f MB at most, %zu bytes after\n",
           text.size() / 1048576.0, what.c_str(), peak / 1048576.0, live);
    // Between passes no document is held: only the answers stay.
    EXPECT_EQ(0u, live) << what;
    if (first.empty()) {
      // In pieces, one piece's document at a time. Here the lines inside
      // the children start with elements too, so that many cuts fail and
      // pieces grow up to a few MB; the whole document is over 2.5 times
      // the file.
      EXPECT_LT(peak, text.size() / 4) << what;
    } else {
      // Whole, the document holds the file and its nodes.
      EXPECT_GT(peak, text.size()) << what;
    }
  }
}

}  // namespace
