// Install gap records. Nothing records a gap yet, so every query answers "no gap".
// TODO: the gap table, its lock and its persistence land with snapshot install.
#include "checkpoint/ledger_install_gap.h"

int engine_install_meta_history_gap(LedgerEngine*) { return 0; }

int engine_meta_gap_account_whole(LedgerEngine*, const uint8_t*) { return 0; }

uint32_t engine_meta_gap_get(LedgerEngine*, uint64_t (*)[2]) { return 0; }
