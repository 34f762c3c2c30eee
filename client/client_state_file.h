// Reading the client's state file "client_state.xml" into the answers of the
// lookups (client/state_answers.h), without holding the parsed document.
//
// The file is what pugixml's load_file parses with kStateParseOptions; the
// answers are built from the children of its client_state roots in document
// order. The client writes its state as one client_state element whose
// children (the host, projects, applications, files, versions, work units
// and results) each start a line, the elements below them indented. Such a
// file is read a piece at a time: a run of bytes inside the root, cut before
// a line that starts with an element, is parsed by pugixml on its own, its
// answers taken and its document dropped, so that only one piece's document
// is ever in memory (a few megabytes, however large the file), its memory
// serving the next piece already in place. A piece that parses into
// elements only is a run of whole children of the root, the same elements
// as in the whole file's parse (client_state_file.cpp says why); one that
// does not (the line was inside a child) grows to the next cut. Any other
// file, and any doubt (another start or end, a byte 0, a read error, a
// piece that never parses), makes it read the whole file with load_file
// instead, which decides as before.
#ifndef COLLECTOR_CLIENT_CLIENT_STATE_FILE_H_
#define COLLECTOR_CLIENT_CLIENT_STATE_FILE_H_

#include <cstddef>
#include <string>

class StateAnswers;

// How the file was read.
enum class StateFileRead {
  kFailed,  // pugixml cannot parse it (or it cannot be opened)
  kPieces,  // a piece at a time
  kWhole,   // whole, with load_file
};

// The bytes read from the file at a time, and the first size of the buffer
// that holds a piece (it grows for a child larger than that).
const size_t kStateReadBytes = 128 << 10;

// Reads the file at `path` into *answers (emptied first). Returns kFailed,
// with *answers empty, exactly when load_file would fail on the file.
// `read_bytes` (at least 16) sets the size of the pieces.
StateFileRead read_client_state_file(const std::string& path, StateAnswers* answers,
                                     size_t read_bytes = kStateReadBytes);

#endif  // COLLECTOR_CLIENT_CLIENT_STATE_FILE_H_
