#include "client/state_index.h"

#include <string>
#include <vector>

namespace {

// The queries on the state file. Each one is defined by its literal text, in
// which the looked-up value stands between single quotes:
//
//   project      "/client_state/project[master_url='" + URL + "']"
//   non-CPU      "/client_state/project[master_url='" + URL + "']/non_cpu_intensive"
//   work unit    "/client_state/workunit[name='" + work-unit name + "']"
//   application  "/client_state/app[name='" + application name + "']"
//   version      "/client_state/app_version[app_name='" + application name +
//                "' and version_num='" + version number in decimal + "']"
//   result       "/client_state/result[name='" + result name + "']"
//
// The values come from the client and may hold any character, quotes
// included, so no query text is ever built from them (a quote would end the
// literal early and pugixml throws on the malformed text). Instead each query
// is compiled once with an XPath string variable in place of the quoted
// literal: comparing a node set with a string variable is the same string
// comparison as comparing it with the literal, for every value, and it also
// matches values that hold quotes. The texts below are constants that compile
// and evaluate to node sets, so neither compiling nor evaluating them throws.
const char kValueVariable[] = "value";
const char kVersionVariable[] = "version";
const char kProjectQuery[] = "/client_state/project[master_url=$value]";
const char kNonCpuIntensiveQuery[] =
    "/client_state/project[master_url=$value]/non_cpu_intensive";
const char kWorkunitQuery[] = "/client_state/workunit[name=$value]";
const char kAppQuery[] = "/client_state/app[name=$value]";
const char kAppVersionQuery[] =
    "/client_state/app_version[app_name=$value and version_num=$version]";
const char kResultQuery[] = "/client_state/result[name=$value]";

class StateQueries {
 public:
  StateQueries() {
    value_ = variables_.add(kValueVariable, pugi::xpath_type_string);
    version_ = variables_.add(kVersionVariable, pugi::xpath_type_string);
    queries_[static_cast<int>(StateLookup::kProject)] = pugi::xpath_query(kProjectQuery, &variables_);
    queries_[static_cast<int>(StateLookup::kNonCpuIntensive)] =
        pugi::xpath_query(kNonCpuIntensiveQuery, &variables_);
    queries_[static_cast<int>(StateLookup::kWorkunit)] =
        pugi::xpath_query(kWorkunitQuery, &variables_);
    queries_[static_cast<int>(StateLookup::kApp)] = pugi::xpath_query(kAppQuery, &variables_);
    queries_[static_cast<int>(StateLookup::kAppVersion)] =
        pugi::xpath_query(kAppVersionQuery, &variables_);
    queries_[static_cast<int>(StateLookup::kResult)] = pugi::xpath_query(kResultQuery, &variables_);
  }
  StateQueries(const StateQueries&) = delete;
  StateQueries& operator=(const StateQueries&) = delete;

  // The first element in document order that the query of `kind` selects
  // with $value (and $version) set as given; an empty node when none.
  pugi::xml_node first(const pugi::xml_document& document, StateLookup kind,
                       const std::string& value, const std::string& version) {
    value_->set(value.c_str());
    version_->set(version.c_str());
    return document.select_node(queries_[static_cast<int>(kind)]).node();
  }

 private:
  pugi::xpath_variable_set variables_;
  pugi::xpath_variable* value_ = nullptr;
  pugi::xpath_variable* version_ = nullptr;
  pugi::xpath_query queries_[kStateLookupKinds];
};

StateQueries& queries() {
  static StateQueries instance;
  return instance;
}

}  // namespace

pugi::xml_node select_state_node(const pugi::xml_document& document, StateLookup kind,
                                 const std::string& value, const std::string& version) {
  return queries().first(document, kind, value, version);
}

// --- The client's records -------------------------------------------------------

template <typename Record, typename Key>
const Record* RecordIndex::find(Map<Record>& map, const std::vector<Record*>& list,
                                const std::string& value, Key key) {
  if (map.built && (map.list != static_cast<const void*>(list.data()) || map.size != list.size())) {
    map.first.clear();
    map.built = false;
  }
  if (!map.built) {
    if (map.scans < kDirectScans) {
      map.scans++;
      for (const Record* r : list) {
        if (r && key(*r) == value) return r;
      }
      return nullptr;
    }
    for (const Record* r : list) {
      if (r) map.first.emplace(key(*r), r);  // an earlier record keeps the key
    }
    map.built = true;
    map.list = list.data();
    map.size = list.size();
  }
  auto found = map.first.find(value);
  return found == map.first.end() ? nullptr : found->second;
}

// The records' names are C strings: a value holding a byte 0 equals none.
const PROJECT* RecordIndex::project(const std::vector<PROJECT*>& list,
                                   const std::string& master_url) {
  if (master_url.find('\0') != std::string::npos) return nullptr;
  return find(projects_, list, master_url, [](const PROJECT& p) { return std::string(p.master_url); });
}

const WORKUNIT* RecordIndex::workunit(const std::vector<WORKUNIT*>& list, const std::string& name) {
  if (name.find('\0') != std::string::npos) return nullptr;
  return find(workunits_, list, name, [](const WORKUNIT& w) { return std::string(w.name); });
}

const APP* RecordIndex::app(const std::vector<APP*>& list, const std::string& name) {
  if (name.find('\0') != std::string::npos) return nullptr;
  return find(apps_, list, name, [](const APP& a) { return std::string(a.name); });
}

const APP_VERSION* RecordIndex::app_version(const std::vector<APP_VERSION*>& list,
                                            const std::string& app_name, int version_num) {
  if (app_name.find('\0') != std::string::npos) return nullptr;
  // Name, byte 0, number: no name holds a byte 0, so the pair is unambiguous.
  auto key = [](const std::string& name, int number) {
    std::string k = name;
    k.push_back('\0');
    return k + std::to_string(number);
  };
  return find(versions_, list, key(app_name, version_num),
              [&](const APP_VERSION& v) { return key(v.app_name, v.version_num); });
}

const RESULT* RecordIndex::result(const std::vector<RESULT*>& list, const std::string& name) {
  if (name.find('\0') != std::string::npos) return nullptr;
  return find(results_, list, name, [](const RESULT& r) { return std::string(r.name); });
}

void RecordIndex::clear() {
  projects_ = Map<PROJECT>();
  workunits_ = Map<WORKUNIT>();
  apps_ = Map<APP>();
  versions_ = Map<APP_VERSION>();
  results_ = Map<RESULT>();
}
