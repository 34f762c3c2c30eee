#include "client/client_state_file.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "client/state_answers.h"
#include "client/state_index.h"
#include "platform/platform.h"

namespace {

const char kRootStart[] = "<client_state>";
const size_t kRootStartLength = sizeof(kRootStart) - 1;
const char kRootEnd[] = "</client_state>";
const size_t kRootEndLength = sizeof(kRootEnd) - 1;

// A piece is parsed as the whole file is, and also keeps a document type
// declaration it meets between the children as a node: inside an element
// pugixml refuses one either way, but between the root's children it would
// refuse it only in the whole file, where they are inside the root.
const unsigned kPieceParseOptions = kStateParseOptions | pugi::parse_doctype;

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

bool only_blanks(const char* text, size_t size) {
  for (size_t i = 0; i < size; i++) {
    if (!is_blank(text[i])) return false;
  }
  return true;
}

// Reads the open file a piece at a time into *answers.
//
// A piece is a run of bytes inside the root that pugixml parses on its own,
// at the level of a document, into elements only. It starts where the last
// one ended (the first just after the root's start tag) and ends before a
// line that starts with the start of an element: where the client begins
// each child of the root (it writes the elements below them indented). That
// is only where the next child probably starts; the parse settles it. The
// whole file's parse goes through a piece's bytes exactly as the piece's own
// parse does, one level deeper: a piece that parses with every element
// closed again ends where a child of the root ends, and its elements are
// those children. What the two parses treat differently between the
// children is text (a text of the root in the file, dropped in the piece),
// which no lookup reads, a document type declaration (refused in the file),
// kept as a node here, and a CDATA section (kept as a node in both): a piece
// that holds either node leaves the file to the whole parse. When a piece
// does not parse (a line that starts with an element inside a child), it
// grows to the next such line and is parsed again.
//
// Returns false when the file is not one it can read this way (*answers
// then holds part of it): another start than "<client_state>", another end
// than "</client_state>" and blanks, a byte 0 (where pugixml's parse of the
// file would stop), a read error, or a piece that does not parse up to the
// end of the file.
class PieceReader {
 public:
  PieceReader(FILE* file, size_t read_bytes, StateAnswers* answers)
      : file_(file), buffer_(read_bytes), answers_(answers) {}

  bool read() {
    while (size_ < kRootStartLength) {
      if (!fill()) return false;
    }
    if (memcmp(buffer_.data(), kRootStart, kRootStartLength) != 0) return false;
    start_ = kRootStartLength;
    tried_ = start_;
    for (;;) {
      if (!fill()) return !failed_ && last_piece();
      // Where the next child probably starts, past the last cut tried.
      size_t cut = size_;
      for (size_t at = size_ - 1; at > tried_ + 1; at--) {
        if (buffer_[at - 1] == '\n' && buffer_[at] == '<' && at + 1 < size_ &&
            buffer_[at + 1] != '/' && buffer_[at + 1] != '!' && buffer_[at + 1] != '?') {
          cut = at;
          break;
        }
      }
      if (cut == size_) continue;
      tried_ = cut;
      if (parse_piece(cut)) {
        start_ = cut;
      } else if (failed_) {
        return false;
      }
    }
  }

 private:
  // Reads more of the file behind the bytes not yet parsed, moving them to
  // the front of the buffer first and growing it when they fill it. Returns
  // false at the end of the file, and on a read error or a byte 0, which
  // also set failed_.
  bool fill() {
    if (failed_) return false;
    if (start_ > 0) {
      memmove(buffer_.data(), buffer_.data() + start_, size_ - start_);
      offset_ += start_;
      size_ -= start_;
      tried_ -= start_;
      start_ = 0;
    }
    if (size_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    const size_t got = fread(buffer_.data() + size_, 1, buffer_.size() - size_, file_);
    if (got == 0) {
      failed_ = ferror(file_) != 0;
      return false;
    }
    if (memchr(buffer_.data() + size_, 0, got)) {
      failed_ = true;
      return false;
    }
    size_ += got;
    return true;
  }

  // Parses the bytes from start_ to `end` in place; when they are elements
  // only, hands them to the answers. The parse writes into those bytes:
  // when they do not parse (and will be parsed again in a longer piece),
  // they are read again from the file.
  bool parse_piece(size_t end) {
    const size_t size = end - start_;
    if (only_blanks(buffer_.data() + start_, size)) return true;
    bool whole = static_cast<bool>(document_.load_buffer_inplace(
        buffer_.data() + start_, size, kPieceParseOptions, pugi::encoding_utf8));
    if (whole) {
      // Anything but elements at the top (a CDATA section, a document type
      // declaration) is for the whole file's parse to settle.
      for (pugi::xml_node child = document_.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) {
          failed_ = true;
          break;
        }
        answers_->add_element(child);
      }
    }
    document_.reset();
    if (!whole && !read_again(start_, size)) failed_ = true;
    return whole && !failed_;
  }

  // Reads `size` bytes of the buffer from `at` on again from the file, and
  // goes back to where the reading was.
  bool read_again(size_t at, size_t size) {
    const long where = ftell(file_);
    if (where < 0 || fseek(file_, static_cast<long>(offset_ + at), SEEK_SET) != 0) return false;
    const bool read = fread(buffer_.data() + at, 1, size, file_) == size;
    return fseek(file_, where, SEEK_SET) == 0 && read;
  }

  // At the end of the file: the rest is the last piece, the root's end tag
  // and blanks.
  bool last_piece() {
    size_t end = size_;
    while (end > start_ && is_blank(buffer_[end - 1])) end--;
    if (end - start_ < kRootEndLength) return false;
    end -= kRootEndLength;
    if (memcmp(buffer_.data() + end, kRootEnd, kRootEndLength) != 0) return false;
    return parse_piece(end);
  }

  FILE* file_;
  std::vector<char> buffer_;
  size_t size_ = 0;   // bytes in the buffer
  size_t start_ = 0;  // where the bytes not yet parsed start
  size_t tried_ = 0;  // the last place a piece was cut
  size_t offset_ = 0;  // where in the file the buffer starts
  bool failed_ = false;
  pugi::xml_document document_;
  StateAnswers* answers_;
};

bool is_root(pugi::xml_node node) {
  return node.type() == pugi::node_element && strcmp(node.name(), "client_state") == 0;
}

// The whole file through load_file, as the lookups' queries see it. The
// document, more than twice the file, goes back to the system afterwards:
// the allocator would keep much of it otherwise.
bool read_whole(const std::string& path, StateAnswers* answers) {
  bool parsed = false;
  {
    pugi::xml_document document;
    parsed = static_cast<bool>(
        document.load_file(path.c_str(), kStateParseOptions, pugi::encoding_auto));
    for (pugi::xml_node root = document.first_child(); parsed && root;
         root = root.next_sibling()) {
      if (!is_root(root)) continue;
      for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        answers->add(child);
      }
    }
  }
  platform::release_free_memory();
  return parsed;
}

}  // namespace

StateFileRead read_client_state_file(const std::string& path, StateAnswers* answers,
                                     size_t read_bytes) {
  answers->clear();
  if (read_bytes < 16) read_bytes = 16;
  if (FILE* file = fopen(path.c_str(), "rb")) {
    bool whole_in_pieces = PieceReader(file, read_bytes, answers).read();
    fclose(file);
    if (whole_in_pieces) return StateFileRead::kPieces;
    answers->clear();
  }
  if (read_whole(path, answers)) return StateFileRead::kWhole;
  answers->clear();
  return StateFileRead::kFailed;
}
