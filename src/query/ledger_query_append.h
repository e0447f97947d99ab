// The query append path: history records of transfer outcomes, built in place and appended in batches to the
// history segments, the partition index's locators and the query indexes.
// Invariant: an entry is appended only when it was built valid; a failed flush changes nothing it reports done; a
// flush is counted in flight from before its records are readable until their references are filed.
// Called by the write paths while the query-record emitter is not running, and by the index reads (the wait).
#pragma once

#include <stdint.h>

#include <atomic>

#include "store/ledger_segment.h"

struct LedgerEngine;
struct TransferRequest;
struct AccountRecord;
struct PartitionEntry;

constexpr uint32_t QUERY_APPEND_BATCH_MAX = 1024;  // a whole plain batch: one append per batch

struct QueryAppendEntry {
  uint64_t seq;
  const void* source_a;
  const void* source_b;
  uint8_t valid;
  uint8_t flags;
  uint32_t value;  // the identity's partition
  uint8_t transfer_id[32];
  uint64_t location;  // a flush that leaves the locators to its caller: the record's location word, 0 unwritten
  TxnSegmentRecord record;
};

// The order of ticketed appends (the engine's, in its query state): tickets in commit order, and per step of the
// append the lowest ticket not yet done with it, over a ring of done marks. Order is an optimisation only: the
// segments and indexes stay correct under any order, they only stay sorted (and cheap to evict) under this one.
constexpr uint32_t QUERY_APPEND_ORDER_SLOTS = 1024;  // more tickets in flight than this lose their order, not data
constexpr uint32_t QUERY_APPEND_STEPS = 4;
// How long an ordered flush waits, over all its steps, for earlier tickets that have not begun a step. A turn held
// by a ticket doing its step is waited for however long that takes: overtaking it would only wait on the step's
// lock instead, and leave the index out of order.
constexpr uint64_t QUERY_APPEND_ORDER_WAIT_NS = 50000000;

struct QueryAppendTurnSlot {
  std::atomic<uint64_t> done{0};  // the ticket that last did the step in this slot
  std::atomic<uint32_t> wake{0};  // futex word of the ticket waiting in this slot
  std::atomic<uint32_t> sleepers{0};
};

struct QueryAppendTurn {
  std::atomic<uint64_t> next{1};     // every ticket below has done the step or was overtaken
  std::atomic<uint64_t> working{0};  // the ticket that last began the step, until it passes (0 = none)
  QueryAppendTurnSlot slots[QUERY_APPEND_ORDER_SLOTS];
};

struct QueryAppendOrder {
  std::atomic<uint64_t> tickets{0};  // the last ticket given
  QueryAppendTurn steps[QUERY_APPEND_STEPS];
  std::atomic<uint64_t> overtaken_total{0};  // turns taken at the deadline, before an earlier ticket did its step
  std::atomic<uint64_t> wait_ns{QUERY_APPEND_ORDER_WAIT_NS};  // tests lengthen or shorten it
};

// The next append ticket; the caller takes it where its frame's commit order is fixed (inside its settle turn) and
// must then flush with it (ledger_query_append_flush_ordered), with no entries when it has nothing to append.
uint64_t ledger_query_append_ticket(LedgerEngine* engine);
// The time the calling thread spent waiting for earlier tickets' turns since its last call; clears it.
uint64_t ledger_query_append_turn_wait_take(void);

// Builds the record of one transfer outcome (phase and status) at seq and index within its frame, amount from the
// request, id as both transfer id and identity, partition kept in `value`; marks the entry valid.
// 0, or -1 (entry left invalid) for a null entry, request or image.
int ledger_query_append_init_phase(LedgerEngine* engine, QueryAppendEntry* out, const TransferRequest* request,
                                   const uint8_t id[32], const AccountRecord* debit, const AccountRecord* credit,
                                   uint64_t stamp, uint64_t seq, uint32_t partition, uint8_t phase, uint32_t status,
                                   uint32_t index);
// Builds the POSTED record of a transfer at seq (item index from the request), id as both transfer id and
// identity; marks the entry valid. 0, or -1 (entry left invalid) for a null entry, request or image.
int ledger_query_append_init_posted(LedgerEngine* engine, QueryAppendEntry* out, const TransferRequest* request,
                                    const uint8_t id[32], const AccountRecord* debit, const AccountRecord* credit,
                                    uint64_t amount, uint64_t seq, uint64_t stamp, uint32_t status, uint32_t partition);
// Appends up to QUERY_APPEND_BATCH_MAX valid entries to the history segments as one append and points each
// identity's locator at its record; non-zero on failure (nothing appended): -2 when the segment table has no
// room for them, -1 otherwise. While the engine's index bypass is set the records are not filed in the query
// indexes.
int ledger_query_append_flush_batch(LedgerEngine* engine, QueryAppendEntry* entries, uint32_t count);
// Waits until every append that was in flight when called has filed its references (or stopped): a record an
// append had made readable by then is in the query indexes, or in the indexer's intake. 1 done, 0 at the timeout.
int ledger_query_append_wait_filed(LedgerEngine* engine, uint32_t timeout_ms);
// The same append in the ticket's turn: the segment append, then each query index, each after the earlier
// tickets' (bounded wait). Every ticket must come here exactly once; with no valid entry it only passes its turns.
// Ticket 0 is the unordered ledger_query_append_flush_batch.
int ledger_query_append_flush_ordered(LedgerEngine* engine, uint64_t ticket, QueryAppendEntry* entries, uint32_t count);
// The caller's work that needs its records' locations but no turn (a lower layer calls back up through it).
struct QueryAppendSideWork {
  void (*run)(void* context);
  void* context;
};
// The same ordered append, except that it leaves two things to the caller: the locators (each entry's `location`
// is set instead, for the caller to point its identity at when it next holds the identity's partition), and the
// syncs it makes due (a window of up to 16 MiB, a roll's seal and spare top-up), left in *window (all zero when
// none) for the caller to run with segment_dir_writeback, off its client's path. `side` (may be null) runs at most
// once, after the segment append: while this append would wait for an index turn an earlier one holds, else after
// its last turn. The caller runs it itself when the append did not (nothing appended, or a failure).
int ledger_query_append_flush_ordered_handoff(LedgerEngine* engine, uint64_t ticket, QueryAppendEntry* entries,
                                              uint32_t count, SegmentWriteback* window,
                                              const QueryAppendSideWork* side);
// Clears `count` entries with streaming stores, which also drops their lines from every core's cache. The ordered
// flush's references are filed by the index filer on a core of its own, so a thread that rebuilds its entries in
// place would otherwise take each line the filer read back from that core, one at a time (half a millisecond for
// a full batch). For a thread about to wait anyway, with no flush of these entries in progress.
void ledger_query_append_entries_release(QueryAppendEntry* entries, uint32_t count);
// Sets or clears the engine's index bypass; answers the previous setting.
int ledger_query_append_set_index_bypass(LedgerEngine* engine, int on);
