#include "persistence/output_file.h"

#include <cstdarg>
#include <cstdio>

#include "base/text.h"
#include "platform/platform.h"

int OutputFile::open(const std::string& path, const char* mode) {
  path_ = path;
  int retval = file_.open(path.c_str(), mode);
  open_ = retval == 0;
  return retval;
}

namespace {

// Records are handed to the stream in pieces of about this size: the stream
// then grows its buffer once a piece instead of once a record, and the
// records are never held twice.
const size_t kPiece = 64 * 1024;

}  // namespace

OutputFile::~OutputFile() { hand_over(); }

void OutputFile::hand_over() {
  if (!pending_.empty()) file_.write(pending_.data(), 1, pending_.size());
  pending_.clear();
  // A record longer than a piece does not keep its memory.
  if (pending_.capacity() > 2 * kPiece) pending_.shrink_to_fit();
}

int OutputFile::printf(const char* format, ...) {
  if (!open_) return -1;
  // Formatted here rather than by the buffered file, whose own formatting
  // refuses records of 100,000 bytes and more: a long history is a record
  // like any other.
  const size_t start = pending_.size();
  va_list ap;
  va_start(ap, format);
  int n = append_vformat(&pending_, format, ap);
  va_end(ap);
  if (n < 0) return -1;
  // One record, one line: a line end inside a field (a name from the client)
  // becomes a blank, so that no field can start a forged record of its own.
  for (size_t i = start; i + 1 < pending_.size(); i++) {
    if (pending_[i] == '\n' || pending_[i] == '\r') pending_[i] = ' ';
  }
  // The record ends at a byte 0, as the stream's puts would end it.
  const size_t zero = pending_.find('\0', start);
  if (zero != std::string::npos) pending_.resize(zero);
  if (pending_.size() >= kPiece) hand_over();
  return 0;
}

void OutputFile::copy(const char* text) {
  if (!open_) return;
  pending_.append(text);
  if (pending_.size() >= kPiece) hand_over();
}

int OutputFile::flush() {
  if (!open_) return -1;
  int64_t before = 0;
  const bool known = platform::file_size(path_, &before) == 0;
  hand_over();
  int retval = file_.flush();
  if (retval == 0) return 0;
  // A write cut short (a full disk) leaves part of a record, onto which the
  // next records would be glued: the file goes back to its length before
  // this flush, and the buffered records are lost whole. (The stream drops
  // what it could not write, and appends after the new end next time.)
  if (known) platform::truncate_file(path_, before);
  return retval;
}
