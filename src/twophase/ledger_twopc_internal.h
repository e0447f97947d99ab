// Helpers the grouped and the slow two-phase paths share; private to src/twophase.
// Invariant: the balance helpers touch only the counters named; callers hold the accounts' slab locks.
// Included by the group staging and the slow path.
#pragma once

#include <stdint.h>

#include <atomic>

#include "engine/ledger_engine.h"

int64_t twopc_get_i64(const AccountRecord* r, size_t off);
void twopc_add_i64(AccountRecord* r, size_t off, int64_t delta);
// The uncommitted effects a reserve and a commit record.
UncommittedDelta twopc_reserve_delta(int64_t amount);
UncommittedDelta twopc_commit_debit_delta(int64_t amount);
UncommittedDelta twopc_commit_credit_delta(int64_t amount);
void twopc_note_effect_missing(LedgerEngine* engine, const char* what);
// The counters of one durable two-phase outcome: its total (an expiry counts as expired, not rolled back), its
// latency sample and, by the flags, a commit counted as a transfer too and the open-reservation gauge moved (up on
// a reserve, down otherwise).
enum TwopcOutcome : uint8_t { TWOPC_RESERVED, TWOPC_COMMITTED, TWOPC_ROLLED_BACK, TWOPC_EXPIRED };
constexpr uint32_t TWOPC_COUNT_TRANSFER = 1;
constexpr uint32_t TWOPC_COUNT_GAUGE = 2;
void twopc_count_durable(LedgerEngine* engine, TwopcOutcome outcome, uint64_t latency_ns, uint32_t count_flags);
// A commit's account checks, the first failing wins: debit closed, debits not allowed, credit closed, credits not
// allowed, the credit's high limit. A commit looks at neither account's inactive flag nor the debit's limits.
uint32_t twopc_commit_account_checks(LedgerEngine* engine, const AccountRecord* debit, const AccountRecord* credit,
                                     int64_t amount);
// The identity of a durable outcome moved from expected to target phase at seq, with its frame position (value)
// and, when not OK, its recorded status. Null when done; else why not, with the phase found (-1 none) in
// *actual_phase. The caller halts with its own message.
const char* twopc_finalize_identity(LedgerEngine* engine, const uint8_t id[32], uint32_t partition,
                                    uint8_t expected_phase, uint8_t target_phase, uint64_t seq, int32_t value,
                                    uint32_t status, int* actual_phase);
// A reservation's history record when its hold is gone: the record at the identity's location when it is this
// identity's and not flagged, else the newest PENDING record of the identity. Call with the partition locked.
bool twopc_pending_record(LedgerEngine* engine, const PartitionEntry* e, const uint8_t id[32], TxnSegmentRecord* out);
// A durable reserve's identity: RESERVING becomes PENDING at seq with its frame position. Returns the phase found
// (-1 none); the entry changes only when it was RESERVING. The caller halts with its own message.
int twopc_reserve_identity_pending(LedgerEngine* engine, const uint8_t id[32], uint32_t partition, uint64_t seq,
                                   uint32_t frame_index);
// A durable reserve's hot-ring slot (null: none), when it still holds the identity: PENDING at seq.
void twopc_reserve_hot_pending(HotRingSlot* hot, const uint8_t id[32], uint64_t seq, uint32_t frame_index);
