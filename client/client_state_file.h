// Reading the client's state file "client_state.xml" into the answers of the
// lookups (client/state_answers.h), without holding the parsed document.
//
// The file is what pugixml's load_file parses with kStateParseOptions; the
// answers are built from the children of its client_state roots in document
// order. The client writes its state as one client_state element whose
// children are the host, projects, applications, files, versions, work units
// and results, each a complete element of its own. Such a file is read a
// piece at a time: the bytes of a run of whole children are parsed by
// pugixml on their own, their answers taken, and their document dropped, so
// that only one piece's document is ever in memory (a few megabytes, however
// large the file) and its memory serves the next piece, already in place.
//
// A child's parse does not depend on what lies outside it, so the pieces give
// the elements and texts of the whole parse. The reader cuts the file only
// where it is sure: at the ends of the root's children found by a scan that
// follows pugixml's own reading of tags, comments and CDATA sections, with
// nothing but blanks between them, and checks that pugixml found the
// elements exactly there. Any other file, and any doubt (a byte 0, a
// processing instruction or declaration, text beside the children, a piece
// that does not parse, a read error), makes it read the whole file with
// load_file instead, which decides as before.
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
const size_t kStateReadBytes = 1 << 20;

// Reads the file at `path` into *answers (emptied first). Returns kFailed,
// with *answers empty, exactly when load_file would fail on the file.
// `read_bytes` (at least 16) sets the size of the pieces.
StateFileRead read_client_state_file(const std::string& path, StateAnswers* answers,
                                     size_t read_bytes = kStateReadBytes);

#endif  // COLLECTOR_CLIENT_CLIENT_STATE_FILE_H_
