// Helpers shared by the account create and account update files of the engine: the metadata frame position of
// the next history event, the history append that boot replay reroutes, and the opportunistic compaction.
// Private to src/engine.
#pragma once

#include "engine/ledger_engine.h"

// The position of the next account history event on this thread: all zero outside a metadata frame; inside,
// the frame seq and the next event index (then raised), flag bit 0 when the frame carries no HLC.
AccountHistoryPosition engine_meta_frame_next_position(void);
uint64_t engine_meta_frame_seq(void);
// Appends events at their positions (through the replay append while boot replay runs); 0 or non-zero.
int engine_account_history_append(LedgerEngine* engine, const AccountHistoryEvent* events,
                                  const AccountHistoryPosition* positions, uint32_t n);
// Folds the change log into accounts.dat when due; a failure only warns.
void engine_account_store_compact_due(LedgerEngine* engine);
// Net balance cp - dp + cpend - dpend, exact.
__int128 engine_account_net(const AccountRecord* record);
// Finds the account with exactly this key: its slab (locked on return when found) and its record.
AccountRecord* engine_account_lock_exact(LedgerEngine* engine, const AccountKey* key, AccountSlab** slab_out);
