// The per-result pass over the client's active results: first sightings
// (names, sizes, arrival and deadline, the result description), the resources
// text of every result, and the executing tasks (CPU share, project
// announcement, run-time count and readings).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "accounting/accounting.h"
#include "client/client_state.h"
#include "base/collector.h"
#include "base/log.h"
#include "base/text.h"
#include "host/cpu_clock.h"
#include "platform/platform.h"

namespace {

// The resources text of a result: the client's own when it gives one,
// otherwise a share of one CPU or of a hundredth of one for
// non-CPU-intensive work.
std::string resources_text(Collector& c, const RESULT& r) {
  if (r.resources[0] != '\0') return r.resources;
  bool nci = lookup_non_cpu_intensive(c, r.project_url);
  if (std::string(r.plan_class) == "nci" || nci) return "0.01 CPUs";
  return "1 CPUs";
}

// The processors a resources text claims: its leading run of digits and
// points, read as a number ("0.5 CPUs + 1 NVIDIA GPU" claims 0.5).
double cpu_share(const std::string& resources) {
  size_t n = resources.find_first_not_of("0123456789.");
  std::string number = resources.substr(0, n);
  if (number.empty()) return 0.0;
  return atof(number.c_str());
}

// The project name of a master URL, from the cache or the client's state.
std::string project_name(Collector& c, const std::string& url) {
  const TextTable& projects = c.tables.Project;
  auto cached = projects.find(url);
  if (cached != projects.end()) return cached->second;
  return lookup_project_name(c, url);
}

// Sizes the work unit's input files that no earlier work unit brought, and
// records the download summary of result `name`. Only with the client's
// state file. `dir` is the result's project directory.
void size_input_files(Collector& c, const std::string& workunit, const std::string& dir,
                      const std::string& name, const std::string& app_key) {
  Tables& t = c.tables;
  std::vector<std::string> files;
  lookup_workunit_files(c, workunit, &files);
  double sum = 0.0;
  std::string path;
  for (const std::string& file : files) {
    path.assign(dir).append("/").append(file);
    // One search of the table answers whether the path is known and where
    // it goes if it is not.
    auto at = t.File.lower_bound(path);
    if (at != t.File.end() && at->first == path) continue;  // counted with the work unit that brought it
    int64_t size = 0;
    if (!plain_file_name(file) || c.platform->file_size(path, &size) != 0) {
      log_printf("Erreur assignation taille wu\n");
      return;
    }
    sum += static_cast<double>(size);
    t.File.emplace_hint(at, path, static_cast<double>(size));
  }
  t.Download.insert_or_assign(name, app_key + ";" + format_real(sum) + ";");
}

// Sizes the files of an application version, once per application and task
// of the collector. Only with the client's state file.
void size_application(Collector& c, const std::string& dir, const std::string& app,
                      const std::string& app_key, const std::vector<std::string>& files) {
  Tables& t = c.tables;
  double sum = 0.0;
  for (const std::string& file : files) {
    int64_t size = 0;
    if (!plain_file_name(file)) continue;
    if (c.platform->file_size(dir + "/" + file, &size) == 0) sum += static_cast<double>(size);
  }
  if (sum == 0.0) {
    log_printf("Erreur assignation taille application\n");
    return;
  }
  t.Dl_app[app] = app_key + ";" + format_real(sum);
}

// A result seen for the first time; `place` is where its name goes in
// Result. Returns false when it cannot be taken up in this cycle (it is
// tried again in the next one); otherwise sets *project and *description.
bool first_sighting(Collector& c, const RESULT& r, const std::string& name,
                    TextTable::const_iterator place, std::string* project,
                    std::string* description) {
  Tables& t = c.tables;
  const std::string url = r.project_url;

  *project = project_name(c, url);
  if (project->empty()) {
    log_printf("%s Erreur assignation project_name (node result) - project_url: %s\n",
               msg_prefix(), url.c_str());
    return false;
  }
  t.Project[url] = *project;

  const std::string workunit = r.wu_name;
  const std::string app = lookup_workunit_app_name(c, workunit);
  auto cached = t.App.find(app);
  const std::string friendly =
      cached != t.App.end() ? cached->second : lookup_app_user_friendly_name(c, app);
  if (friendly.empty()) {
    log_printf("%s Erreur assignation user_friendly_name (node app) - app_name: %s\n",
               msg_prefix(), app.c_str());
    return false;
  }
  t.App[app] = friendly;
  const std::string app_key = *project + ";" + app + "|" + friendly;

  const std::string& dir = t.Dir.insert_or_assign(name, project_directory(c, url)).first->second;
  t.Nb_file_result.insert_or_assign(name, 0);
  const bool from_file = c.state.source == StateSource::kFile;
  if (from_file) size_input_files(c, workunit, dir, name, app_key);

  const std::string version = format_int(r.version_num);
  const std::string platform_key = app + "_" + version;
  auto known_platform = t.Platform.find(platform_key);
  if (known_platform == t.Platform.end()) {
    std::vector<std::string> files;
    std::string platform = lookup_app_version(c, app, r.version_num, &files);
    if (from_file && !t.Dl_app.count(app)) size_application(c, dir, app, app_key, files);
    if (platform.empty()) {
      log_printf("%s Erreur assignation platform (node app_version) - app_name: %s - "
                 "version_num: %s\n",
                 msg_prefix(), app.c_str(), version.c_str());
      return false;
    }
    known_platform = t.Platform.insert_or_assign(platform_key, platform).first;
  }
  const std::string plan_class = r.plan_class;

  auto delai = t.Delai.lower_bound(name);
  if (delai == t.Delai.end() || delai->first != name) {
    const std::string received = format_int(truncate_to_int(r.received_time));
    const std::string deadline = format_int(truncate_to_int(r.report_deadline));
    if (static_cast<double>(t.Last_new_wu) < r.received_time &&
        t.New_wu_counted.insert(name).second) {
      t.New_wu[app_key] += 1;
    }
    t.Delai.emplace_hint(delai, name, received + ";" + deadline);
    c.out.printf("%d;delai;%s;%s|%s;;%s;%s\n", c.cycle_start_time, project->c_str(),
                 app.c_str(), friendly.c_str(), received.c_str(), deadline.c_str());
  }

  *description = c.host.processor_model + ";" + *project + ";" + app + "|" + friendly + ";" +
                 known_platform->second + ";" + plan_class;
  t.Result.emplace_hint(place, name, *description);

  const std::string resources = resources_text(c, r);
  std::string run_key = name + ";" + *description;
  t.resources_table.try_emplace(run_key, resources);  // kept when the key has an entry
  c.out.printf("%d;resources;%s;%s;%s\n", c.cycle_start_time, name.c_str(),
               description->c_str(), resources.c_str());
  t.Run.insert_or_assign(std::move(run_key), 0.0);
  return true;
}

// A result already followed, whose description is `known`: keeps its
// resources text current. Returns false when its project name cannot be had
// in this cycle. `key` is a buffer for its run key, the same at every known
// result (most of them only find their text unchanged).
bool known_result(Collector& c, const RESULT& r, const std::string& name, const std::string& known,
                  std::string* project, std::string* description, std::string* key) {
  Tables& t = c.tables;
  const std::string url = r.project_url;
  const TextTable& projects = t.Project;
  auto cached = projects.find(url);
  *project = cached != projects.end() ? cached->second : lookup_project_name(c, url);
  if (project->empty()) {
    log_printf("%s Erreur assignation project_name (node result)\n", msg_prefix());
    return false;
  }
  if (cached == projects.end()) t.Project[url] = *project;
  *description = known;
  const std::string resources = resources_text(c, r);
  std::string& run_key = *key;
  run_key.assign(name).append(";").append(*description);
  auto entry = t.resources_table.find(run_key);
  if (entry != t.resources_table.end() && entry->second == resources) return true;
  t.resources_table[run_key] = resources;
  c.out.printf("%d;resources;%s;%s;%s\n", c.cycle_start_time, name.c_str(),
               description->c_str(), resources.c_str());
  return true;
}

// An executing task: its CPU share, its project's announcement, its run-time
// count and its reading.
void executing_task(Collector& c, const RESULT& r, const std::string& project,
                    const std::string& description) {
  Tables& t = c.tables;
  const std::string name = r.name;
  const std::string run_key = name + ";" + description;
  auto resources = t.resources_table.find(run_key);
  if (resources != t.resources_table.end()) {
    c.executing_cpu_sum += cpu_share(resources->second);
    t.Activetask_list.push_back(description + ";" + resources->second);
  } else {
    t.Activetask_list.push_back(description);
  }
  bool announced = false;
  for (const std::string& p : t.Active_project) {
    if (p == project) {
      announced = true;
      break;
    }
  }
  if (!announced) {
    const std::string hostid = lookup_project_hostid(c, r.project_url);
    c.out.printf("%d;active_project;%s;%s;%d;%d;%s\n", c.cycle_start_time, project.c_str(),
                 c.host.processor_model.c_str(), c.host.client_processor_count,
                 measure_cpu_mhz(c), hostid.c_str());
    c.out.printf("projet;%s;%s\n", r.project_url, project.c_str());
    t.Active_project.push_back(project);
  }
  count_executing_task(c, name, description);
  take_reading(c, r, name, description);
}

// Asks for the memory of the fields the pass reads in a client's record, one
// record ahead: a record is 10 KB and these fields lie in nine places of it.
void ask_for_fields(const RESULT& r) {
  const void* fields[] = {r.name,           r.wu_name, r.project_url, &r.version_num,
                          &r.report_deadline, &r.state, &r.suspended_via_gui, &r.active_task,
                          r.resources};
  for (const void* field : fields) platform::prefetch(field);
}

}  // namespace

void sample_active_results(Collector& c) {
  const TextTable& results = c.tables.Result;
  const std::vector<RESULT*>& listed = c.replies.active_results.results;
  std::string name, key;
  for (size_t i = 0; i < listed.size(); i++) {
    if (i + 1 < listed.size()) ask_for_fields(*listed[i + 1]);
    const RESULT& r = *listed[i];
    name = r.name;
    // Where the name is or would go: a first sighting stores its
    // description there.
    auto place = results.lower_bound(name);
    const bool first = place == results.end() || place->first != name;
    if (!load_client_state(c)) return;
    std::string project, description;
    bool taken = first ? first_sighting(c, r, name, place, &project, &description)
                       : known_result(c, r, name, place->second, &project, &description, &key);
    if (!taken) continue;
    // Only a task that is executing goes on: files downloaded, not suspended
    // by the user, with an active task in the executing state.
    if (r.state != 2 || r.suspended_via_gui || r.project_suspended_via_gui || !r.active_task) {
      continue;
    }
    if (r.active_task_state != 1) continue;
    executing_task(c, r, project, description);
  }
}
