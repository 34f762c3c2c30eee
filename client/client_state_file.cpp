#include "client/client_state_file.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "client/state_answers.h"
#include "client/state_index.h"

namespace {

const char kRootStart[] = "<client_state>";
const size_t kRootStartLength = sizeof(kRootStart) - 1;
const char kRootEnd[] = "</client_state>";
const size_t kRootEndLength = sizeof(kRootEnd) - 1;
const char kCdataStart[] = "<![CDATA[";
const size_t kCdataStartLength = sizeof(kCdataStart) - 1;

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// The first `mark` (3 bytes) in text[from, size), or size.
size_t find_mark(const char* text, size_t from, size_t size, const char* mark) {
  while (from + 3 <= size) {
    const void* at = memchr(text + from, mark[0], size - from - 2);
    if (!at) return size;
    from = static_cast<size_t>(static_cast<const char*>(at) - text);
    if (text[from + 1] == mark[1] && text[from + 2] == mark[2]) return from;
    from++;
  }
  return size;
}

enum class Scan { kComplete, kMore, kUnsure };

// Finds the end of the element whose start tag opens text[0] ('<' and the
// first character of a name), reading tags as pugixml does: a start tag ends
// at the first '>' outside quoted attribute values and is empty when a '/'
// comes just before that '>'; an end tag ends at its first '>'; a comment at
// the first "-->" after its "<!--"; a CDATA section at the first "]]>"; text
// at the next '<'. Sets *end past the element's last byte. kMore: the
// element goes on past text[size - 1]; kUnsure: something that only the whole
// file's parse may settle (a processing instruction, a declaration).
Scan element_end(const char* text, size_t size, size_t* end) {
  size_t depth = 0;
  size_t p = 0;  // at a '<'
  for (;;) {
    if (p + 1 >= size) return Scan::kMore;
    const char next = text[p + 1];
    if (next == '/') {
      const void* close = memchr(text + p + 2, '>', size - p - 2);
      if (!close) return Scan::kMore;
      p = static_cast<size_t>(static_cast<const char*>(close) - text) + 1;
      if (depth == 0) return Scan::kUnsure;
      if (--depth == 0) {
        *end = p;
        return Scan::kComplete;
      }
    } else if (next == '!') {
      if (p + 4 > size) return Scan::kMore;
      if (text[p + 2] == '-' && text[p + 3] == '-') {
        const size_t close = find_mark(text, p + 4, size, "-->");
        if (close == size) return Scan::kMore;
        p = close + 3;
      } else {
        const size_t have = size - p < kCdataStartLength ? size - p : kCdataStartLength;
        if (memcmp(text + p, kCdataStart, have) != 0) return Scan::kUnsure;
        if (have < kCdataStartLength) return Scan::kMore;
        const size_t close = find_mark(text, p + kCdataStartLength, size, "]]>");
        if (close == size) return Scan::kMore;
        p = close + 3;
      }
    } else if (next == '?') {
      return Scan::kUnsure;
    } else {
      size_t q = p + 1;
      for (;;) {
        while (q < size && text[q] != '>' && text[q] != '"' && text[q] != '\'') q++;
        if (q >= size) return Scan::kMore;
        if (text[q] == '>') break;
        const void* quote = memchr(text + q + 1, text[q], size - q - 1);
        if (!quote) return Scan::kMore;
        q = static_cast<size_t>(static_cast<const char*>(quote) - text) + 1;
      }
      const bool empty = text[q - 1] == '/';
      p = q + 1;
      if (!empty) {
        depth++;
      } else if (depth == 0) {
        *end = p;
        return Scan::kComplete;
      }
    }
    const void* tag = memchr(text + p, '<', size - p);
    if (!tag) return Scan::kMore;
    p = static_cast<size_t>(static_cast<const char*>(tag) - text);
  }
}

// Reads the open file a piece at a time into *answers. Returns false when
// the file is not one it can cut with certainty (*answers then holds part
// of it).
class PieceReader {
 public:
  PieceReader(FILE* file, size_t read_bytes, StateAnswers* answers)
      : file_(file), buffer_(read_bytes), answers_(answers) {}

  bool read() {
    while (size_ < kRootStartLength) {
      if (!fill()) return false;
    }
    if (memcmp(buffer_.data(), kRootStart, kRootStartLength) != 0) return false;
    at_ = kRootStartLength;
    for (;;) {
      // Blanks between the root's children.
      while (at_ < size_ && is_blank(buffer_[at_])) at_++;
      if (at_ == size_) {
        if (!parse_piece() || !fill()) return false;
        continue;
      }
      if (buffer_[at_] != '<') return false;
      if (!have(2)) return false;
      const char next = buffer_[at_ + 1];
      if (next == '/') return root_end();
      if (next == '!' || next == '?') return false;
      size_t length = 0;
      Scan scan = element_end(buffer_.data() + at_, size_ - at_, &length);
      if (scan == Scan::kUnsure) return false;
      if (scan == Scan::kMore) {
        // The pending children first, so that the buffer can drop them.
        if (!parse_piece() || !fill()) return false;
        continue;
      }
      if (starts_.empty()) piece_ = at_;
      starts_.push_back(at_);
      at_ += length;
      piece_end_ = at_;
    }
  }

 private:
  // Makes `count` bytes from at_ on available, reading more (which may move
  // them in the buffer).
  bool have(size_t count) {
    while (size_ - at_ < count) {
      if (!fill()) return false;
    }
    return true;
  }

  // Reads more of the file behind the bytes still needed, moving them to
  // the front of the buffer first and growing it when they fill it. Returns
  // false at the end of the file, and on a read error or a byte 0 (which
  // pugixml takes for the end of the text), which also set failed_.
  bool fill() {
    const size_t keep = starts_.empty() ? at_ : piece_;
    if (keep > 0) {
      memmove(buffer_.data(), buffer_.data() + keep, size_ - keep);
      size_ -= keep;
      at_ -= keep;
      if (!starts_.empty()) {
        for (size_t& start : starts_) start -= keep;
        piece_ -= keep;
        piece_end_ -= keep;
      }
    }
    if (size_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    const size_t got = fread(buffer_.data() + size_, 1, buffer_.size() - size_, file_);
    if (got == 0) {
      failed_ = failed_ || ferror(file_);
      return false;
    }
    if (memchr(buffer_.data() + size_, 0, got)) {
      failed_ = true;
      return false;
    }
    size_ += got;
    return true;
  }

  // Parses the pending children in place and hands them to the answers.
  bool parse_piece() {
    if (starts_.empty()) return true;
    pugi::xml_parse_result parsed = document_.load_buffer_inplace(
        buffer_.data() + piece_, piece_end_ - piece_, kStateParseOptions, pugi::encoding_utf8);
    bool same = static_cast<bool>(parsed);
    // pugixml must have found exactly the children the scan found.
    size_t k = 0;
    for (pugi::xml_node child = document_.first_child(); same && child;
         child = child.next_sibling()) {
      same = child.type() == pugi::node_element && k < starts_.size() &&
             child.name() == buffer_.data() + starts_[k] + 1;
      k++;
    }
    same = same && k == starts_.size();
    if (same) {
      for (pugi::xml_node child = document_.first_child(); child; child = child.next_sibling()) {
        answers_->add(child);
      }
    }
    document_.reset();
    starts_.clear();
    return same;
  }

  // The root's end tag at at_, then nothing but blanks to the end of the
  // file.
  bool root_end() {
    if (!have(kRootEndLength)) return false;
    if (memcmp(buffer_.data() + at_, kRootEnd, kRootEndLength) != 0) return false;
    if (!parse_piece()) return false;
    at_ += kRootEndLength;
    for (;;) {
      while (at_ < size_ && is_blank(buffer_[at_])) at_++;
      if (at_ < size_) return false;
      if (!fill()) return !failed_;
    }
  }

  FILE* file_;
  std::vector<char> buffer_;
  size_t size_ = 0;  // bytes in the buffer
  size_t at_ = 0;    // where the scan is
  // The children scanned and not yet parsed: where each starts, and the
  // piece they make.
  std::vector<size_t> starts_;
  size_t piece_ = 0, piece_end_ = 0;
  bool failed_ = false;
  pugi::xml_document document_;
  StateAnswers* answers_;
};

bool is_root(pugi::xml_node node) {
  return node.type() == pugi::node_element && strcmp(node.name(), "client_state") == 0;
}

// The whole file through load_file, as the lookups' queries see it.
bool read_whole(const std::string& path, StateAnswers* answers) {
  pugi::xml_document document;
  if (!document.load_file(path.c_str(), kStateParseOptions, pugi::encoding_auto)) return false;
  for (pugi::xml_node root = document.first_child(); root; root = root.next_sibling()) {
    if (!is_root(root)) continue;
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
      answers->add(child);
    }
  }
  return true;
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
