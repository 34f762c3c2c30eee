#include "client/state_answers.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Kept texts go into blocks of this size; a longer text gets a block of its
// own.
const size_t kBlockBytes = 64 * 1024;

bool is_text(pugi::xml_node node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// Appends the text below `element` in document order: each element's own
// value (its leading text, when the document embeds it) before its
// children's, and the text of every PCDATA and CDATA node. Iterative, for
// any depth of nesting.
void append_text_below(pugi::xml_node element, std::string* out) {
  out->append(element.value());
  pugi::xml_node n = element.first_child();
  while (n) {
    if (n.type() == pugi::node_element || is_text(n)) out->append(n.value());
    if (n.type() == pugi::node_element && n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n != element && !n.next_sibling()) n = n.parent();
    if (n == element) break;
    n = n.next_sibling();
  }
}

// The XPath string-value of an element as the default parse gives it: the
// text of all its text descendants, CDATA sections included, in document
// order, with any embedded text in its place (an element's leading text,
// before all its children). An element that holds one text (the usual case,
// embedded or not) gives a view of that text, an empty one gives an empty
// view; anything else is put together in *storage.
std::string_view string_value(pugi::xml_node element, std::string* storage) {
  const char* own = element.value();
  pugi::xml_node first = element.first_child();
  if (!first) return std::string_view(own);
  if (own[0] == '\0' && is_text(first) && !first.next_sibling()) {
    return std::string_view(first.value());
  }
  storage->clear();
  append_text_below(element, storage);
  return std::string_view(*storage);
}

// The value as the query compares it: up to its first byte 0.
std::string_view compared(const std::string& value) { return std::string_view(value.c_str()); }

}  // namespace

std::string_view StateAnswers::keep(std::string_view text) {
  if (text.empty()) return std::string_view();
  if (text.size() > left_) {
    const size_t size = text.size() > kBlockBytes / 4 ? text.size() : kBlockBytes;
    blocks_.emplace_back(new char[size]);
    if (size != kBlockBytes) {
      // A long text: a block of its own, the current block goes on.
      memcpy(blocks_.back().get(), text.data(), text.size());
      return std::string_view(blocks_.back().get(), text.size());
    }
    free_ = blocks_.back().get();
    left_ = size;
  }
  char* at = free_;
  memcpy(at, text.data(), text.size());
  free_ += text.size();
  left_ -= text.size();
  return std::string_view(at, text.size());
}

// The file_name texts of the element's file_ref children, kept; returns
// where they start in file_names_.
uint32_t StateAnswers::keep_files(pugi::xml_node element) {
  const uint32_t first = static_cast<uint32_t>(file_names_.size());
  for (pugi::xml_node ref = element.child("file_ref"); ref; ref = ref.next_sibling("file_ref")) {
    file_names_.push_back(keep(ref.child_value("file_name")));
  }
  return first;
}

// The element's children named `name` (only elements bear names in the
// documents taken here), for their values to be compared.
void StateAnswers::find_keys(pugi::xml_node element, const char* name) {
  keys_.clear();
  for (pugi::xml_node c = element.child(name); c; c = c.next_sibling(name)) keys_.push_back(c);
}

template <typename Answer>
const Answer* StateAnswers::Named<Answer>::find(std::string_view value) const {
  if (!indexed_) {
    // An earlier entry keeps its value: emplace leaves it alone.
    first_.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); i++) {
      first_.emplace(entries_[i].first, static_cast<uint32_t>(i));
    }
    indexed_ = true;
  }
  auto found = first_.find(value);
  return found == first_.end() ? nullptr : &entries_[found->second].second;
}

template <typename Answer>
void StateAnswers::Named<Answer>::clear() {
  // Swapped with empty ones, so that their memory goes too.
  std::deque<std::pair<std::string_view, Answer>>().swap(entries_);
  std::unordered_map<std::string_view, uint32_t>().swap(first_);
  indexed_ = false;
}

// Each value of the element's compared children (in keys_) gets the
// element's answers, made once.
template <typename Answer, typename Make>
void StateAnswers::add_named(Named<Answer>* named, Make make) {
  if (keys_.empty()) return;
  const Answer answer = make();
  for (pugi::xml_node c : keys_) named->add(keep(string_value(c, &storage_)), answer);
}

// The texts are read as the lookups read them in the element a query
// selects: child_value(name), the first child of that name's text, and the
// file_ref children in turn.
void StateAnswers::add_project(pugi::xml_node project) {
  find_keys(project, "master_url");
  const bool flag = static_cast<bool>(project.child("non_cpu_intensive"));
  bool made = false;
  Project answer;
  for (pugi::xml_node c : keys_) {
    std::string_view key = string_value(c, &storage_);
    const bool known = projects_.count(key) != 0;
    const bool flagged = !flag || non_cpu_intensive_.count(key) != 0;
    if (known && flagged) continue;
    const std::string_view kept = keep(key);
    if (!known) {
      if (!made) {
        answer.project_name = keep(project.child_value("project_name"));
        answer.hostid = keep(project.child_value("hostid"));
        made = true;
      }
      projects_.emplace(kept, answer);
    }
    if (!flagged) non_cpu_intensive_.insert(kept);
  }
}

void StateAnswers::add_version(pugi::xml_node version) {
  // This element's application names, each once.
  find_keys(version, "app_name");
  std::vector<std::string_view> names;
  for (pugi::xml_node c : keys_) {
    std::string_view key = string_value(c, &storage_);
    bool again = false;
    for (std::string_view n : names) again = again || n == key;
    if (!again) names.push_back(keep(key));
  }
  // No lookup can select an element without an application name.
  if (names.empty()) return;
  Version answer;
  answer.numbers = static_cast<uint32_t>(numbers_.size());
  for (pugi::xml_node c = version.child("version_num"); c; c = c.next_sibling("version_num")) {
    numbers_.push_back(keep(string_value(c, &storage_)));
  }
  answer.number_count = static_cast<uint32_t>(numbers_.size()) - answer.numbers;
  answer.platform = keep(version.child_value("platform"));
  answer.files = keep_files(version);
  answer.file_count = static_cast<uint32_t>(file_names_.size()) - answer.files;
  const uint32_t index = static_cast<uint32_t>(versions_.size());
  versions_.push_back(answer);
  for (std::string_view n : names) versions_by_app_[n].push_back(index);
}

void StateAnswers::add_workunit(pugi::xml_node workunit) {
  find_keys(workunit, "name");
  add_named(&workunits_, [&] {
    Workunit w;
    w.app_name = keep(workunit.child_value("app_name"));
    w.files = keep_files(workunit);
    w.file_count = static_cast<uint32_t>(file_names_.size()) - w.files;
    return w;
  });
}

void StateAnswers::add_app(pugi::xml_node app) {
  find_keys(app, "name");
  add_named(&apps_, [&] {
    App a;
    a.user_friendly_name = keep(app.child_value("user_friendly_name"));
    return a;
  });
}

void StateAnswers::add_result(pugi::xml_node result) {
  find_keys(result, "name");
  add_named(&results_, [&] {
    Result r;
    r.finished = strcmp(result.child_value("state"), "5") == 0;
    if (r.finished) {
      r.final_cpu_time = keep(result.child_value("final_cpu_time"));
      r.final_elapsed_time = keep(result.child_value("final_elapsed_time"));
      r.plan_class = keep(result.child_value("plan_class"));
    }
    return r;
  });
}

void StateAnswers::add(pugi::xml_node element) {
  if (element.type() == pugi::node_element) add_element(element);
}

void StateAnswers::add_element(pugi::xml_node element) {
  elements_++;
  // The first character settles most names (the state's many file elements)
  // without a comparison.
  const char* name = element.name();
  switch (name[0]) {
    case 'p':
      if (strcmp(name, "project") == 0) add_project(element);
      return;
    case 'w':
      if (strcmp(name, "workunit") == 0) add_workunit(element);
      return;
    case 'a':
      if (strcmp(name, "app") == 0) {
        add_app(element);
      } else if (strcmp(name, "app_version") == 0) {
        add_version(element);
      }
      return;
    case 'r':
      if (strcmp(name, "result") == 0) add_result(element);
      return;
    default:
      return;
  }
}

void StateAnswers::clear() {
  // Swapped with empty ones, so that the tables' memory goes too.
  Map<Project>().swap(projects_);
  std::unordered_set<std::string_view>().swap(non_cpu_intensive_);
  workunits_.clear();
  apps_.clear();
  results_.clear();
  std::vector<Version>().swap(versions_);
  std::unordered_map<std::string_view, std::vector<uint32_t>>().swap(versions_by_app_);
  std::deque<std::string_view>().swap(file_names_);
  std::vector<std::string_view>().swap(numbers_);
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  free_ = nullptr;
  left_ = 0;
  elements_ = 0;
}

const StateAnswers::Project* StateAnswers::project(const std::string& master_url) const {
  auto found = projects_.find(compared(master_url));
  return found == projects_.end() ? nullptr : &found->second;
}

bool StateAnswers::non_cpu_intensive(const std::string& master_url) const {
  return non_cpu_intensive_.count(compared(master_url)) != 0;
}

const StateAnswers::Workunit* StateAnswers::workunit(const std::string& name) const {
  return workunits_.find(compared(name));
}

const StateAnswers::App* StateAnswers::app(const std::string& name) const {
  return apps_.find(compared(name));
}

const StateAnswers::Version* StateAnswers::app_version(const std::string& app_name,
                                                       const std::string& version) const {
  auto found = versions_by_app_.find(compared(app_name));
  if (found == versions_by_app_.end()) return nullptr;
  const std::string_view w = compared(version);
  for (uint32_t index : found->second) {
    const Version& v = versions_[index];
    for (uint32_t i = 0; i < v.number_count; i++) {
      if (numbers_[v.numbers + i] == w) return &v;
    }
  }
  return nullptr;
}

const StateAnswers::Result* StateAnswers::result(const std::string& name) const {
  return results_.find(compared(name));
}

void StateAnswers::file_names(uint32_t first, uint32_t count,
                              std::vector<std::string>* files) const {
  for (uint32_t i = 0; i < count; i++) files->emplace_back(file_names_[first + i]);
}
