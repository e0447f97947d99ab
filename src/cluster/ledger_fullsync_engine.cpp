// The full-copy join's engine side. TODO: the bodies land next; until then every step fails with ENOSYS.
#include "cluster/ledger_fullsync_engine.h"

#include <errno.h>

namespace {

int not_yet() {
  errno = ENOSYS;
  return -1;
}

}  // namespace

uint64_t fullsync_rec_ident(const uint8_t*) { return 0; }
int engine_fullsync_path(LedgerEngine*, char*, size_t) { return not_yet(); }
int engine_fullsync_load(LedgerEngine*, LedgerFullsyncProgress*) { return not_yet(); }
int engine_fullsync_begin(LedgerEngine*, uint64_t, uint64_t, LedgerFullsyncProgress*) { return not_yet(); }
int engine_fullsync_begin_pending(LedgerEngine*) { return not_yet(); }
int engine_fullsync_check_in_force(LedgerEngine*, const LedgerFullsyncProgress*) { return not_yet(); }
int engine_fullsync_adopt_open(LedgerEngine*, const LedgerFullsyncProgress*, uint32_t, uint64_t, uint64_t,
                               FullsyncAdoption*) {
  return not_yet();
}
int engine_fullsync_adopt_add(LedgerEngine*, FullsyncAdoption*, const TxnSegmentRecord*, uint32_t) { return not_yet(); }
int engine_fullsync_adopt_commit(LedgerEngine*, LedgerFullsyncProgress*, FullsyncAdoption*, const HistoryDigest128*) {
  return not_yet();
}
void engine_fullsync_adopt_abort(LedgerEngine*, FullsyncAdoption*) {}
int engine_fullsync_adopt_partition(LedgerEngine*, LedgerFullsyncProgress*, uint32_t, const TxnSegmentRecord*, uint32_t,
                                    const HistoryDigest128*, uint64_t) {
  return not_yet();
}
int engine_fullsync_over_budget(const NodeConfig*, const LedgerFullsyncProgress*, uint64_t, uint64_t* sum_out) {
  if (sum_out != nullptr) *sum_out = 0;
  return 0;
}
int engine_fullsync_finish(LedgerEngine*, LedgerFullsyncProgress*) { return not_yet(); }
int engine_fullsync_meta_next(LedgerEngine*, uint64_t*, uint64_t*) { return 0; }
int engine_fullsync_meta_next_ready(LedgerEngine*, uint64_t*, uint64_t*) { return 0; }
int engine_fullsync_meta_open(LedgerEngine*, uint64_t, uint64_t, FullsyncMetaStep*) { return not_yet(); }
int engine_fullsync_meta_add(LedgerEngine*, FullsyncMetaStep*, const uint8_t*, const uint8_t*, uint32_t) {
  return not_yet();
}
int engine_fullsync_meta_commit(LedgerEngine*, FullsyncMetaStep*, const HistoryDigest128*) { return not_yet(); }
