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

// The file_name texts of file_ref children found by a walk, kept; returns
// where they start in file_names_.
uint32_t StateAnswers::keep_files(const std::vector<pugi::xml_node>& refs) {
  const uint32_t first = static_cast<uint32_t>(file_names_.size());
  for (pugi::xml_node ref : refs) file_names_.push_back(keep(ref.child_value("file_name")));
  return first;
}

namespace {

bool named(const char* name, const char* wanted) {
  return name[0] == wanted[0] && strcmp(name, wanted) == 0;
}

// The first child named `wanted`, as xml_node::child finds it, noted once.
void first_of(pugi::xml_node child, const char* name, const char* wanted, pugi::xml_node* found) {
  if (!*found && named(name, wanted)) *found = child;
}

// A compared child: an element of that name (a processing instruction may
// bear one too where the parse keeps them).
void compared_child(pugi::xml_node child, const char* name, const char* wanted,
                    std::vector<pugi::xml_node>* keys) {
  if (named(name, wanted) && child.type() == pugi::node_element) keys->push_back(child);
}

}  // namespace

// Every value of the element's compared children (in keys_) that no earlier
// element carries gets the element's answers, made once.
template <typename Answer, typename Make>
void StateAnswers::add_named(Map<Answer>* map, size_t hint, Make make) {
  if (map->empty() && hint > 0) map->reserve(hint);
  bool made = false;
  Answer answer;
  for (pugi::xml_node c : keys_) {
    std::string_view key = string_value(c, &storage_);
    if (map->count(key)) continue;
    if (!made) {
      answer = make();
      made = true;
    }
    map->emplace(keep(key), answer);
  }
}

// Each kind's children are found in one walk: xml_node::child_value(name)
// reads the first child of that name, and the file list every file_ref
// child in turn.
void StateAnswers::add_project(pugi::xml_node project) {
  pugi::xml_node project_name, hostid;
  bool flag = false;
  for (pugi::xml_node c = project.first_child(); c; c = c.next_sibling()) {
    const char* name = c.name();
    compared_child(c, name, "master_url", &keys_);
    first_of(c, name, "project_name", &project_name);
    first_of(c, name, "hostid", &hostid);
    flag = flag || (named(name, "non_cpu_intensive") && c.type() == pugi::node_element);
  }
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
        answer.project_name = keep(project_name.child_value());
        answer.hostid = keep(hostid.child_value());
        made = true;
      }
      projects_.emplace(kept, answer);
    }
    if (!flagged) non_cpu_intensive_.insert(kept);
  }
}

void StateAnswers::add_version(pugi::xml_node version) {
  pugi::xml_node platform;
  std::vector<pugi::xml_node> numbers;
  for (pugi::xml_node c = version.first_child(); c; c = c.next_sibling()) {
    const char* name = c.name();
    compared_child(c, name, "app_name", &keys_);
    compared_child(c, name, "version_num", &numbers);
    first_of(c, name, "platform", &platform);
    if (named(name, "file_ref")) refs_.push_back(c);
  }
  // This element's application names, each once.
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
  for (pugi::xml_node c : numbers) numbers_.push_back(keep(string_value(c, &storage_)));
  answer.number_count = static_cast<uint32_t>(numbers_.size()) - answer.numbers;
  answer.platform = keep(platform.child_value());
  answer.files = keep_files(refs_);
  answer.file_count = static_cast<uint32_t>(refs_.size());
  const uint32_t index = static_cast<uint32_t>(versions_.size());
  versions_.push_back(answer);
  for (std::string_view n : names) versions_by_app_[n].push_back(index);
}

void StateAnswers::add_workunit(pugi::xml_node workunit) {
  pugi::xml_node app_name;
  for (pugi::xml_node c = workunit.first_child(); c; c = c.next_sibling()) {
    const char* name = c.name();
    compared_child(c, name, "name", &keys_);
    first_of(c, name, "app_name", &app_name);
    if (named(name, "file_ref")) refs_.push_back(c);
  }
  add_named(&workunits_, hint_.workunits, [&] {
    Workunit w;
    w.app_name = keep(app_name.child_value());
    w.files = keep_files(refs_);
    w.file_count = static_cast<uint32_t>(refs_.size());
    return w;
  });
}

void StateAnswers::add_app(pugi::xml_node app) {
  pugi::xml_node friendly;
  for (pugi::xml_node c = app.first_child(); c; c = c.next_sibling()) {
    const char* name = c.name();
    compared_child(c, name, "name", &keys_);
    first_of(c, name, "user_friendly_name", &friendly);
  }
  add_named(&apps_, hint_.apps, [&] {
    App a;
    a.user_friendly_name = keep(friendly.child_value());
    return a;
  });
}

void StateAnswers::add_result(pugi::xml_node result) {
  pugi::xml_node state, cpu, elapsed, plan_class;
  for (pugi::xml_node c = result.first_child(); c; c = c.next_sibling()) {
    const char* name = c.name();
    switch (name[0]) {
      case 'n':
        compared_child(c, name, "name", &keys_);
        break;
      case 's':
        first_of(c, name, "state", &state);
        break;
      case 'f':
        first_of(c, name, "final_cpu_time", &cpu);
        first_of(c, name, "final_elapsed_time", &elapsed);
        break;
      case 'p':
        first_of(c, name, "plan_class", &plan_class);
        break;
      default:
        break;
    }
  }
  add_named(&results_, hint_.results, [&] {
    Result r;
    r.finished = strcmp(state.child_value(), "5") == 0;
    if (r.finished) {
      r.final_cpu_time = keep(cpu.child_value());
      r.final_elapsed_time = keep(elapsed.child_value());
      r.plan_class = keep(plan_class.child_value());
    }
    return r;
  });
}

void StateAnswers::add(pugi::xml_node element) {
  if (element.type() == pugi::node_element) add_element(element);
}

void StateAnswers::add_element(pugi::xml_node element) {
  elements_++;
  keys_.clear();
  refs_.clear();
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
  // The next reading of the same file finds its tables the right size.
  hint_ = Sizes{projects_.size(), workunits_.size(), apps_.size(), results_.size()};
  // Swapped with empty ones, so that the tables' memory goes too.
  Map<Project>().swap(projects_);
  std::unordered_set<std::string_view>().swap(non_cpu_intensive_);
  Map<Workunit>().swap(workunits_);
  Map<App>().swap(apps_);
  Map<Result>().swap(results_);
  std::vector<Version>().swap(versions_);
  std::unordered_map<std::string_view, std::vector<uint32_t>>().swap(versions_by_app_);
  std::vector<std::string_view>().swap(file_names_);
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
  auto found = workunits_.find(compared(name));
  return found == workunits_.end() ? nullptr : &found->second;
}

const StateAnswers::App* StateAnswers::app(const std::string& name) const {
  auto found = apps_.find(compared(name));
  return found == apps_.end() ? nullptr : &found->second;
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
  auto found = results_.find(compared(name));
  return found == results_.end() ? nullptr : &found->second;
}

void StateAnswers::file_names(uint32_t first, uint32_t count,
                              std::vector<std::string>* files) const {
  for (uint32_t i = 0; i < count; i++) files->emplace_back(file_names_[first + i]);
}
