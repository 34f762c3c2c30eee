// The collector's memory from one cycle to the next and from one process to
// the next: the keyed tables and the list that the state file "cache" holds
// (each member is named by its tag in that file), the scalar Last_new_wu, and
// the working tables that live only in the process.
#ifndef COLLECTOR_PERSISTENCE_TABLES_H_
#define COLLECTOR_PERSISTENCE_TABLES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

// The memory of one table's entries, apart from the rest of the heap: the
// entries of a large table then lie close together instead of between the
// texts they point to, and walking the table in order (every checkpoint
// writes every table) is about twice as fast. The memory of erased entries
// serves the next entries of the same table.
class TableMemory {
 protected:
  TableMemory() : memory_(new std::pmr::unsynchronized_pool_resource()) {}
  std::pmr::memory_resource* memory() const { return memory_.get(); }

 private:
  std::unique_ptr<std::pmr::unsynchronized_pool_resource> memory_;
};

// Which table, in which state: two equal stamps mean the same entries. Every
// table object takes a number of its own, never given to another one in the
// process, and counts every operation that may have changed its entries.
struct TableStamp {
  uint64_t table = 0;
  uint64_t changes = 0;
  bool operator==(const TableStamp& other) const {
    return table == other.table && changes == other.changes;
  }
  bool operator!=(const TableStamp& other) const { return !(*this == other); }
};

// Hands out the tables' numbers.
uint64_t next_table_number();

// A keyed table or a set whose entries live in its own TableMemory, with the
// container's interface. Copies and moves copy or move the entries one by one
// into the new container's memory, so that no container ever holds entries
// of another's memory.
//
// Reading through a const table (size, count, find, at, begin, ...) changes
// nothing. Every other access (operator[], a non-const find, at or begin,
// whose iterators can change a value, and every insertion and erasure) counts
// as a change in the stamp, whether it changes anything or not: the stamp can
// say "maybe changed" too often, never too seldom. Whatever only reads
// should read through a const reference.
template <typename Container>
class StateTable : private TableMemory, private Container {
  using Base = Container;

 public:
  using key_type = typename Base::key_type;
  using value_type = typename Base::value_type;
  using size_type = typename Base::size_type;
  using iterator = typename Base::iterator;
  using const_iterator = typename Base::const_iterator;

  StateTable() : Base(memory()) {}
  StateTable(const StateTable& other) : Base(other, memory()) {}
  StateTable(StateTable&& other) : Base(std::move(other), memory()) { other.changed(); }
  StateTable(std::initializer_list<value_type> entries) : Base(entries, memory()) {}
  StateTable& operator=(const StateTable& other) {
    changed();
    Base::operator=(other);
    return *this;
  }
  StateTable& operator=(StateTable&& other) {
    changed();
    other.changed();
    Base::operator=(std::move(other));
    return *this;
  }
  // Swapping would exchange entries between two memories.
  void swap(StateTable&) = delete;

  TableStamp stamp() const { return TableStamp{number_, changes_}; }

  // Reading.
  size_type size() const { return Base::size(); }
  bool empty() const { return Base::empty(); }
  size_type count(const key_type& key) const { return Base::count(key); }
  const_iterator begin() const { return Base::begin(); }
  const_iterator end() const { return Base::end(); }
  const_iterator find(const key_type& key) const { return Base::find(key); }
  const_iterator lower_bound(const key_type& key) const { return Base::lower_bound(key); }
  const auto& at(const key_type& key) const { return Base::at(key); }
  bool operator==(const StateTable& other) const {
    return static_cast<const Base&>(*this) == static_cast<const Base&>(other);
  }
  bool operator!=(const StateTable& other) const { return !(*this == other); }

  // Changing, or able to.
  iterator begin() {
    changed();
    return Base::begin();
  }
  // The end gives no entry: not a change.
  iterator end() { return Base::end(); }
  iterator find(const key_type& key) {
    changed();
    return Base::find(key);
  }
  iterator lower_bound(const key_type& key) {
    changed();
    return Base::lower_bound(key);
  }
  auto& at(const key_type& key) {
    changed();
    return Base::at(key);
  }
  auto& operator[](const key_type& key) {
    changed();
    return Base::operator[](key);
  }
  auto& operator[](key_type&& key) {
    changed();
    return Base::operator[](std::move(key));
  }
  template <typename... Args>
  auto insert(Args&&... args) {
    changed();
    return Base::insert(std::forward<Args>(args)...);
  }
  template <typename... Args>
  auto emplace(Args&&... args) {
    changed();
    return Base::emplace(std::forward<Args>(args)...);
  }
  template <typename... Args>
  auto emplace_hint(const_iterator hint, Args&&... args) {
    changed();
    return Base::emplace_hint(hint, std::forward<Args>(args)...);
  }
  template <typename Key, typename Value>
  auto insert_or_assign(Key&& key, Value&& value) {
    changed();
    return Base::insert_or_assign(std::forward<Key>(key), std::forward<Value>(value));
  }
  template <typename Key, typename... Args>
  auto try_emplace(Key&& key, Args&&... args) {
    changed();
    return Base::try_emplace(std::forward<Key>(key), std::forward<Args>(args)...);
  }
  size_type erase(const key_type& key) {
    changed();
    return Base::erase(key);
  }
  // An iterator or a const iterator (the same type for a set).
  template <typename Position,
            typename = std::enable_if_t<std::is_same_v<Position, iterator> ||
                                        std::is_same_v<Position, const_iterator>>>
  iterator erase(Position position) {
    changed();
    return Base::erase(position);
  }
  iterator erase(const_iterator first, const_iterator last) {
    changed();
    return Base::erase(first, last);
  }
  void clear() {
    changed();
    Base::clear();
  }

 private:
  void changed() { changes_++; }

  uint64_t number_ = next_table_number();
  uint64_t changes_ = 0;
};

// Keys compare byte by byte as unsigned characters, shorter prefix first:
// the order of std::map<std::string, ...>, which is the order of iteration
// and of the state file.
using TextTable = StateTable<std::pmr::map<std::string, std::string>>;
using RealTable = StateTable<std::pmr::map<std::string, double>>;
using IntTable = StateTable<std::pmr::map<std::string, int>>;
using NameSet = StateTable<std::pmr::set<std::string>>;

// Where a task stood at its last checkpoint, kept in the state file (tag
// "Checkpoint") as well as in the counters file, so that start-up can tell
// whether the two files belong to the same checkpoint.
struct CheckpointMark {
  bool present = false;
  std::string task;             // the task's result name ("-" in test mode)
  int cycle_counter = 0;
  int cycle_start_time = 0;
  long long output_length = -1;  // the output file's size, -1 when unknown
  int finished = 0;             // 1 once the finish of the work unit is written
};

struct Tables {
  // Saved in the state file, in this order.
  TextTable Delai;             // result name -> "received;deadline"
  TextTable Check;             // result name -> description;cpu|checkpoint;...
  TextTable Conso;             // result name -> description;working set;...
  RealTable File;              // input file path -> size in bytes
  TextTable Upload;            // result name -> description;output size;final cpu
  TextTable Download;          // result name -> project;app|name;input size;[plan class;cpu]
  TextTable Occupation;        // result name -> description;slot KiB;...
  TextTable Result;            // result name -> result description
  TextTable Duree;             // result name -> description;final cpu;final elapsed
  IntTable Nb_file_result;     // result name -> output-file indexes known
  RealTable Size_file_result;  // result name + "_" + index -> last size seen
  TextTable Dir;               // result name -> project directory
  TextTable Dl_app;            // application name -> project;app|name;size
  TextTable Project;           // master URL -> project name
  RealTable Ecart_releve;      // result name -> reading interval, seconds
  RealTable Prochain_releve;   // result name -> next reading time
  IntTable New_wu;             // project;app|name -> count (tag "New wu")
  // Results already counted in New_wu since the last count, so that no
  // result is counted twice, whichever way it was counted (tag "New wu
  // counted"). Cleared with New_wu.
  NameSet New_wu_counted;
  int Last_new_wu = 0;         // Unix seconds of the last count of arrivals
  TextTable App;               // application name -> user-friendly name
  TextTable Platform;          // application name + "_" + version -> platform
  std::vector<std::string> Active_project;  // project names announced
  RealTable Run;               // run key -> weighted count of executing cycles
  // Saved too, so that a finish after a restart still reports the tasks the
  // last query found executing.
  std::vector<std::string> Activetask_list;
  CheckpointMark Checkpoint;   // as of the last checkpoint (tag "Checkpoint")

  // Working tables, never saved.
  // run key -> resources text; looked up by key, never listed in order.
  std::unordered_map<std::string, std::string> resources_table;
  TextTable result_output_size_table;  // result name -> total output size "%f"
  std::vector<std::string> forget_list;

  // Empties the tables that belong to one task of the collector.
  void clear_per_task_tables();
};

#endif  // COLLECTOR_PERSISTENCE_TABLES_H_
