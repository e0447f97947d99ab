// Install-hidden scan filter.
// Invariant: keeps every record while no install-hidden table exists.
// Callers: the segment window scans.
#include "checkpoint/ledger_install_hidden.h"

int engine_install_hidden_scan_cb(void* engine, const TxnSegmentRecord* record, uint64_t segment_id, uint32_t slot) {
  // TODO: the install-hidden table and its lookup land with snapshot install (checkpoint subsystem).
  (void)engine;
  (void)record;
  (void)segment_id;
  (void)slot;
  return 1;
}
