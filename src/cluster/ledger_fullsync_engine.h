// The full-copy join's engine side: beginning and checking the journal (fullsync.dat), adopting the voters'
// history partition by partition into sealed segments under reserved ids, finishing (query indexes rebuilt and
// published before the install gap is filled), the account metadata history step, and the account history served
// to peers.
// Invariant: a partition is adopted only when its records fold to the agreed digest and agree with the installed
// identity set; adopted records are written only into reserved segment ids; local records they replace are hidden,
// never deleted; the install gap is filled only after the query indexes were rebuilt and a checkpoint published.
// Called by the full-copy join driver (one thread) and, for the served history, the migration source requests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_history_digest.h"

struct LedgerEngine;
struct NodeConfig;
struct TxnSegmentRecord;

constexpr uint32_t FULLSYNC_SEGMENT_RECORDS = 262144;  // records of one adopted segment
constexpr const char* FULLSYNC_META_STAGE_FILE = "accounts.history.log.join";
constexpr size_t FULLSYNC_EVENT_POSITION_BYTES = 16;  // u64 seq, u32 index within the frame, u32 fold flags

// One local record of the partition's range, as the adoption compares pulled records with it.
struct FullsyncHave {
  uint64_t batch_seq;
  uint32_t index;
  uint32_t crc;
  uint64_t ident;  // FNV-1a identity hash (fullsync_rec_ident)
  uint64_t segment_id;
  uint32_t slot;
  uint8_t install_marked;  // hidden by the install as unverifiable (kind 2)
  uint8_t replaced;
  uint8_t matched;
  uint8_t pad;
  uint64_t key_prefix;  // the first 8 bytes of the transfer identity
};
static_assert(sizeof(FullsyncHave) == 48);

// A local record to hide behind its adopted replacement.
struct FullsyncReplacement {
  uint64_t segment_id;
  uint32_t slot;
  uint32_t crc;
  uint64_t batch_seq;
  uint64_t key_prefix;
};

// One partition's adoption, from open to commit or abort. The caller holds it zeroed; open fills it and allocates
// its buffers, commit and abort release them (a released adoption may be opened again).
struct FullsyncAdoption {
  uint8_t open;
  uint32_t partition;
  uint64_t source_node;
  uint64_t agreed_count;
  uint64_t lo, hi;  // the partition's range (lo, hi]
  uint64_t floor;   // the history floor at open
  HistoryDigest128 digest;
  uint64_t received, matched, held, below_floor;
  uint64_t last_seq;
  TxnSegmentRecord* buffer;  // up to FULLSYNC_SEGMENT_RECORDS not yet written
  uint32_t buffered;
  uint64_t next_segment;                 // the next reserved id to write
  uint64_t seg_end;                      // the end of the reserved ids
  uint64_t first_segment, last_segment;  // what it wrote (0 when none)
  uint64_t written;                      // records written into segments
  FullsyncHave* have;                    // sorted by (batch seq, index)
  uint64_t have_count;
  FullsyncReplacement* replace;
  uint64_t replace_count, replace_cap;
};

// The account metadata history step over one metadata gap.
struct FullsyncMetaStep {
  uint64_t lo, hi;
  HistoryDigest128 digest;
  uint64_t added;
  uint64_t last_seq;
  uint32_t last_index;
  uint8_t has_last;
  const std::atomic<uint8_t>* stop;  // set by the caller to give up a waiting commit; may be null
};

// The identity hash of a 384-byte history record (FNV-1a 64 over its identity fields).
uint64_t fullsync_rec_ident(const uint8_t* record);

// The journal's path for this engine (snapshot_dir, else data_dir): 0, or -1 when it does not fit.
int engine_fullsync_path(LedgerEngine* engine, char* out, size_t size);
// 1 with the journal, 0 none, -1 unreadable (errno).
int engine_fullsync_load(LedgerEngine* engine, LedgerFullsyncProgress* progress_out);
// Reserves 2^24 segment ids and writes a stage-1 journal for (lo, hi]. Takes no lock: the caller holds the install
// mutex or runs inside the install. 0, or -1: EINVAL, EEXIST (a journal is in force), ENOSPC (no append target),
// the reservation's or the write's error.
int engine_fullsync_begin(LedgerEngine* engine, uint64_t lo, uint64_t hi, LedgerFullsyncProgress* progress_out);
// 1 began a journal over a pending install gap, 0 none (or the install mutex was busy), -1 beginning failed.
int engine_fullsync_begin_pending(LedgerEngine* engine);
// 1 in force, 0 abandoned (its range is no longer an install gap: reserved segments dropped, journal removed),
// -1 error (EINVAL an invalid journal).
int engine_fullsync_check_in_force(LedgerEngine* engine, const LedgerFullsyncProgress* progress);

// 0, or -1 (EINVAL, EIO, ENOMEM). adoption must be zeroed or released.
int engine_fullsync_adopt_open(LedgerEngine* engine, const LedgerFullsyncProgress* progress, uint32_t partition,
                               uint64_t source_node, uint64_t agreed_count, FullsyncAdoption* adoption);
// count records of 384 bytes: 0, or -1 with errno EBADMSG, EINVAL, EPERM, EEXIST, ENOMEM, ENOSPC or EIO. After a
// failure the caller aborts the adoption.
int engine_fullsync_adopt_add(LedgerEngine* engine, FullsyncAdoption* adoption, const TxnSegmentRecord* records,
                              uint32_t count);
// 0 with the partition adopted in *progress and the journal rewritten, or -1 (EBADMSG, EEXIST, ENOSPC, ENOMEM,
// EINVAL, or hiding's or the journal write's error). The adoption is released (aborted on failure) either way.
int engine_fullsync_adopt_commit(LedgerEngine* engine, LedgerFullsyncProgress* progress, FullsyncAdoption* adoption,
                                 const HistoryDigest128* agreed_digest);
// Drops what the adoption wrote and releases it. A released or zeroed adoption is left as it is.
void engine_fullsync_adopt_abort(LedgerEngine* engine, FullsyncAdoption* adoption);
// Open, add and commit one partition from records in memory.
int engine_fullsync_adopt_partition(LedgerEngine* engine, LedgerFullsyncProgress* progress, uint32_t partition,
                                    const TxnSegmentRecord* records, uint32_t count,
                                    const HistoryDigest128* agreed_digest, uint64_t source_node);
// 1 when join_sync_max_bytes is set and below the bytes already adopted (into *sum_out) plus add_bytes, else 0.
int engine_fullsync_over_budget(const NodeConfig* config, const LedgerFullsyncProgress* progress, uint64_t add_bytes,
                                uint64_t* sum_out);
// One step toward completion by stage: 0 complete (gap filled, journal removed), -1 with EAGAIN (call again later)
// or another errno. *progress follows the stages written.
int engine_fullsync_finish(LedgerEngine* engine, LedgerFullsyncProgress* progress);

// The next metadata-history gap to sync: 1 with (lo, hi], 0 none. The ready form answers -1 while a digest cut
// holds the write barrier closed or an install is prestaged.
int engine_fullsync_meta_next(LedgerEngine* engine, uint64_t* lo_out, uint64_t* hi_out);
int engine_fullsync_meta_next_ready(LedgerEngine* engine, uint64_t* lo_out, uint64_t* hi_out);
// 0, or -1 with errno. events: count x 80 bytes; positions: count x FULLSYNC_EVENT_POSITION_BYTES.
int engine_fullsync_meta_open(LedgerEngine* engine, uint64_t lo, uint64_t hi, FullsyncMetaStep* step);
int engine_fullsync_meta_add(LedgerEngine* engine, FullsyncMetaStep* step, const uint8_t* events,
                             const uint8_t* positions, uint32_t count);
// EBADMSG (digest), EBUSY (gave up waiting for the install mutex), EIO.
int engine_fullsync_meta_commit(LedgerEngine* engine, FullsyncMetaStep* step, const HistoryDigest128* agreed_digest);

// Served account history (engine_account_history_digest and _page, history-range statuses) is declared in
// cluster/ledger_migrate.h and defined with these steps.
