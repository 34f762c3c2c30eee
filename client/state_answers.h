// What the lookups in the client's state file answer, kept without the
// parsed document.
//
// Each lookup in the state file is defined by an XPath query on the parsed
// document (client/state_index.h lists them); it reads a few texts of the
// first element its query selects. StateAnswers is built from the children of
// the document's client_state roots, handed to add() one at a time in
// document order, and keeps, for every value a query can match, those texts
// of the elements that carry it, answering with the first: a few percent of
// the file, where the document takes more than twice its size. The document
// can then go, and the answers serve every later pass for as long as the
// file is unchanged.
#ifndef COLLECTOR_CLIENT_STATE_ANSWERS_H_
#define COLLECTOR_CLIENT_STATE_ANSWERS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <pugixml.hpp>

class StateAnswers {
 public:
  // The answers of one element. Texts are child_value() of the named child,
  // as pugixml gives them: empty when there is no such child or it holds no
  // text. Views into the answers' own memory, valid until clear().
  struct Project {
    std::string_view project_name, hostid;
  };
  struct Workunit {
    std::string_view app_name;
    uint32_t files = 0, file_count = 0;  // in file_names(): the file_ref children's file_name
  };
  struct App {
    std::string_view user_friendly_name;
  };
  struct Version {
    std::string_view platform;
    uint32_t files = 0, file_count = 0;
    uint32_t numbers = 0, number_count = 0;  // in numbers_: the version_num children's texts
  };
  struct Result {
    bool finished = false;  // the state child's text is exactly "5"
    // Kept for a finished result only.
    std::string_view final_cpu_time, final_elapsed_time, plan_class;
  };

  StateAnswers() = default;
  StateAnswers(const StateAnswers&) = delete;
  StateAnswers& operator=(const StateAnswers&) = delete;

  // Takes one child of a client_state root of the document (an element of
  // any name; the ones no query selects are passed over). Children must come
  // in document order, every root's in turn. `element` may come from a
  // document parsed with pugixml's defaults or with kStateParseOptions: no
  // processing instructions kept, so that only elements bear names.
  void add(pugi::xml_node element);
  // The same for a node known to be an element.
  void add_element(pugi::xml_node element);

  // Forgets every answer and gives back their memory.
  void clear();

  // The lookups, as the queries define them: the answers of the first
  // element whose compared child has the value as its string-value (a value
  // holding a byte 0 counts up to it), or nullptr when no element matches.
  const Project* project(const std::string& master_url) const;
  // Whether a project with this URL has a non_cpu_intensive child.
  bool non_cpu_intensive(const std::string& master_url) const;
  const Workunit* workunit(const std::string& name) const;
  const App* app(const std::string& name) const;
  // The first app_version element with an app_name child of `app_name` and a
  // version_num child whose text is `version`.
  const Version* app_version(const std::string& app_name, const std::string& version) const;
  const Result* result(const std::string& name) const;

  // A file list of a Workunit or Version, in document order.
  void file_names(uint32_t first, uint32_t count, std::vector<std::string>* files) const;

  // Elements taken by add() since the last clear().
  size_t elements() const { return elements_; }

 private:
  template <typename Answer>
  using Map = std::unordered_map<std::string_view, Answer>;

  // The answers of one kind of element looked up by a name child: every
  // value with its element's answers, in document order, and the table of
  // the first entry of each value, made at the first lookup (a reading whose
  // answers are never asked for, as when the client rewrote a file the
  // collector only has to check, never pays for it).
  template <typename Answer>
  class Named {
   public:
    void add(std::string_view value, const Answer& answer) { entries_.emplace_back(value, answer); }
    size_t size() const { return entries_.size(); }
    const Answer* find(std::string_view value) const;
    void clear();

   private:
    // A deque grows a block at a time, never copying what it holds: no
    // moment holds the entries twice.
    std::deque<std::pair<std::string_view, Answer>> entries_;
    mutable std::unordered_map<std::string_view, uint32_t> first_;
    mutable bool indexed_ = false;
  };

  // Copies `text` into memory that stays where it is until clear().
  std::string_view keep(std::string_view text);
  uint32_t keep_files(pugi::xml_node element);
  void find_keys(pugi::xml_node element, const char* name);
  void add_project(pugi::xml_node project);
  void add_version(pugi::xml_node version);
  void add_workunit(pugi::xml_node workunit);
  void add_app(pugi::xml_node app);
  void add_result(pugi::xml_node result);
  template <typename Answer, typename Make>
  void add_named(Named<Answer>* named, Make make);

  // The kept texts, in blocks that never move.
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  size_t left_ = 0;

  Map<Project> projects_;
  std::unordered_set<std::string_view> non_cpu_intensive_;
  Named<Workunit> workunits_;
  Named<App> apps_;
  Named<Result> results_;
  // Application versions in document order, and by application name the
  // ones that carry it (each once, in document order).
  std::vector<Version> versions_;
  std::unordered_map<std::string_view, std::vector<uint32_t>> versions_by_app_;
  std::deque<std::string_view> file_names_;
  std::vector<std::string_view> numbers_;
  size_t elements_ = 0;
  // The compared children of the element being taken, and room for a
  // string-value put together.
  std::vector<pugi::xml_node> keys_;
  std::string storage_;
};

#endif  // COLLECTOR_CLIENT_STATE_ANSWERS_H_
