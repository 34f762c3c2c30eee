// Where pugixml takes its memory.
//
// Parsing the client's state file fills tens of megabytes: the file's text
// and the document's pages. When the previous document's memory has gone
// back to the system, the new parse faults every page of it in again, which
// here costs about as much as the parse itself. While a Recycling object
// lives, the blocks that pugixml gives back on its thread (the old
// document's, when the document is loaded again) are kept, and handed to
// pugixml's next requests on that thread when their size fits; the blocks
// still kept when it ends are freed. Outside it, and on every other thread,
// pugixml gets malloc and free as they are. So a reload holds no more memory
// than before, and none is kept after it.
#ifndef COLLECTOR_CLIENT_XML_MEMORY_H_
#define COLLECTOR_CLIENT_XML_MEMORY_H_

#include <cstddef>

namespace xml_memory {

// Makes pugixml allocate through this file, process-wide; later calls do
// nothing. Every block stays a malloc block, so documents made before the
// call are freed correctly after it.
void install();

// Installs, then keeps the blocks pugixml frees on this thread until the
// object ends. Objects may nest; the outermost one frees what is left.
class Recycling {
 public:
  Recycling();
  ~Recycling();
  Recycling(const Recycling&) = delete;
  Recycling& operator=(const Recycling&) = delete;
};

// What the calling thread's recycling did since the last reset_counts.
struct Counts {
  size_t kept = 0;     // blocks kept instead of freed
  size_t reused = 0;   // requests answered with a kept block
  size_t released = 0; // kept blocks freed when recycling ended
};
Counts counts();
void reset_counts();

}  // namespace xml_memory

#endif  // COLLECTOR_CLIENT_XML_MEMORY_H_
