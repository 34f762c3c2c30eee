// The client's state as the lookups read it in one pass: the answers taken
// from "client_state.xml", or, when that file cannot be loaded, the records
// that the client sends over GUI RPC; with the index that answers the
// lookups on those records. The parsed file itself is never kept: its
// answers are all that stays between passes (client/state_answers.h).
#ifndef COLLECTOR_CLIENT_STATE_DOCUMENT_H_
#define COLLECTOR_CLIENT_STATE_DOCUMENT_H_

#include <cstddef>

#include "client/client_state_file.h"
#include "client/state_answers.h"
#include "client/state_index.h"
#include "platform/platform.h"

enum class StateSource { kFile, kRpc };

struct StateDocument {
  StateSource source = StateSource::kFile;
  bool state_loaded = false;  // the state has been obtained for this pass

  // Answers the lookups on the state file as it was last read; emptied
  // whenever the file is read again.
  StateAnswers answers;
  // Answers the lookups on the client's records; cleared whenever the
  // records are fetched again.
  RecordIndex records;
  // The state file as it was when `answers` were taken from it, while they
  // may stand for it (invalid otherwise).
  platform::FileStamp parsed_from;
  // The bytes the state file is read by at a time (tests make it small),
  // and the times it was read.
  size_t read_bytes = kStateReadBytes;
  int reads = 0;

  // Drops the answers, the index and what the answers were taken from: the
  // next pass reads the state again.
  void forget() {
    answers.clear();
    records.clear();
    parsed_from = platform::FileStamp();
  }
};

#endif  // COLLECTOR_CLIENT_STATE_DOCUMENT_H_
