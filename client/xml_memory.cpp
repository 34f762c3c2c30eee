#include "client/xml_memory.h"

#include <cstdlib>
#include <map>

#include <pugixml.hpp>

#include "platform/platform.h"

namespace xml_memory {
namespace {

// Per thread, so that no lock is needed: a block is only ever kept and
// handed out again by the thread whose recycling is on.
struct Keeper {
  int depth = 0;                         // Recycling objects alive
  std::multimap<size_t, void*> blocks;   // kept blocks by usable size
  Counts counts;
};

thread_local Keeper keeper;

// A kept block answers a request when it holds it without wasting more than
// an eighth of it and a page: the document's pages are all of one size, and
// the file's text grows or shrinks a little from one write to the next.
bool fits(size_t usable, size_t wanted) {
  return usable >= wanted && usable - wanted <= wanted / 8 + 4096;
}

void* allocate(size_t size) {
  Keeper& k = keeper;
  if (k.depth > 0 && !k.blocks.empty()) {
    auto it = k.blocks.lower_bound(size);
    if (it != k.blocks.end() && fits(it->first, size)) {
      void* block = it->second;
      k.blocks.erase(it);
      k.counts.reused++;
      return block;
    }
  }
  return malloc(size);
}

void deallocate(void* block) {
  if (!block) return;
  Keeper& k = keeper;
  if (k.depth > 0) {
    size_t usable = platform::allocated_size(block);
    if (usable > 0) {
      k.blocks.emplace(usable, block);
      k.counts.kept++;
      return;
    }
  }
  free(block);
}

}  // namespace

void install() {
  static const bool installed = [] {
    pugi::set_memory_management_functions(allocate, deallocate);
    return true;
  }();
  (void)installed;
}

Recycling::Recycling() {
  install();
  keeper.depth++;
}

Recycling::~Recycling() {
  Keeper& k = keeper;
  if (--k.depth > 0) return;
  for (auto& entry : k.blocks) {
    free(entry.second);
    k.counts.released++;
  }
  k.blocks.clear();
}

Counts counts() { return keeper.counts; }

void reset_counts() { keeper.counts = Counts(); }

}  // namespace xml_memory
