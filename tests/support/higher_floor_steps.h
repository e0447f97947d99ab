// The steps of apply and checkpoint that tests of a lower floor take to set their case up or read it back (a
// state snapshot written, a query-index checkpoint published, an install gap or install-hidden records filed, the
// highest history seq the segments hold). tests/support stands above every floor.
#pragma once

#include <stdint.h>

#include "apply/ledger_emit_cert.h"
#include "checkpoint/ledger_install_gap.h"
#include "checkpoint/ledger_install_hidden.h"
#include "checkpoint/ledger_qidx_publish.h"
#include "checkpoint/ledger_state_snapshot.h"

namespace test_support {

inline int write_state_snapshot(LedgerEngine* engine, uint64_t* out_seq) {
  return ledger_write_state_snapshot(engine, out_seq);
}

inline int publish_query_index_checkpoint(LedgerEngine* engine, uint64_t seq, uint64_t* out_seq) {
  return query_index_checkpoint_publish(engine, seq, out_seq);
}

inline int install_gap_add(LedgerEngine* engine, uint64_t lo, uint64_t hi) {
  return engine_install_gap_add(engine, lo, hi);
}

inline int install_hidden_add(LedgerEngine* engine, const InstallHiddenItem* items, uint64_t count) {
  return engine_install_hidden_add(engine, items, count);
}

inline uint64_t segment_record_max_seq(LedgerEngine* engine) {
  return engine_segment_record_max_seq(engine);
}

}  // namespace test_support
