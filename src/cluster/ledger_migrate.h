// Warm join and full-copy sync, as far as the migration source requests call them: manifests of the live WAL,
// the plan against a joiner's offer, range collection, the join driver and the history digests and pages.
// TODO: the warm join, its manifests and plan codec, and the full-copy sync land with log replication and join;
// until then each answers "cannot serve" with its own status and the source refuses cleanly.
// Called by the migration source requests of the client server.
#pragma once

#include <stdint.h>

#include "foundation/ledger_seq_range.h"  // a plan range reads both ends as inclusive

struct LedgerEngine;
struct TxnSegmentRecord;
struct WalState;

constexpr uint32_t MIG_WIRE_MAX_SEGMENTS = 4096;
constexpr uint32_t MIG_WINDOW_FRAMES = 1024;
constexpr uint32_t MIG_PLAN_MAX_RANGES = 58;
constexpr uint32_t MIG_PLAN_REPLY_MAX_BYTES = 1000;

struct MigWindow {  // 48 bytes, first_seq (u64) at 0; the rest belongs to the manifest scan
  uint8_t bytes[48];
};
struct MigOfferHeader {  // 48 bytes
  uint8_t bytes[48];
};
struct MigPlanHeader {  // 64 bytes
  uint8_t bytes[64];
};
struct MigManifestState {
  uint32_t window_size;
  MigWindow* windows;
  uint32_t capacity, count;
  uint8_t overflow, order_error, has_current;
  uint64_t bucket;
};

// Non-zero when the offer is malformed (magic, version, sizes).
int mig_wire_offer_decode(const uint8_t* buf, uint32_t len, MigOfferHeader* header_out, const MigWindow** windows_out,
                          uint32_t* n_out);
// The window count of this node's manifest up to upto_seq (0 = no bound); negative on failure.
int mig_scan_wal_manifest_live(WalState* wal, uint64_t upto_seq, uint32_t window_frames, MigWindow* windows,
                               uint32_t capacity, MigManifestState* state_out);
// The range count of the plan; negative on failure.
int mig_build_plan(uint64_t node_id, uint32_t window_frames, uint64_t target, uint64_t source_floor,
                   const MigOfferHeader* offer, const MigWindow* joiner_windows, uint32_t joiner_count,
                   const MigWindow* source_windows, uint32_t source_count, MigPlanHeader* plan_out,
                   SeqRange* ranges_out, uint32_t max_ranges);
// The encoded length; negative when it does not fit.
int mig_wire_plan_encode(uint8_t* buf, uint32_t cap, const MigPlanHeader* plan, const SeqRange* ranges, uint32_t n);
// 0 with an allocated buffer (the caller frees it with free()); -2 head not retained; -3 a seq unaccounted for.
int mig_collect_range_frames(WalState* wal, uint64_t first, uint64_t last, uint64_t max_bytes, uint8_t** buffer_out,
                             uint64_t* size_out);
// 0 when the join thread started.
int ledger_migrate_join_async(LedgerEngine* engine, const char* address, int cold, int apply, uint32_t timeout_ms);
// Fills the 48-byte outcome (u32 plan status 0, u32 diverged 4, u64 target 16, u64 covered 24, u64 32, u32 40,
// u32 completion 44); 0 or a negative code.
int ledger_migrate_join_from_source(LedgerEngine* engine, const char* address, int cold, int apply, uint32_t timeout_ms,
                                    uint8_t* outcome);
// History-range statuses (0 done .. 6 bad arguments); the digest is 24 bytes.
int engine_history_partition_digest(LedgerEngine* engine, uint64_t first, uint64_t last, uint32_t budget_ms,
                                    uint8_t* digest_out, uint64_t* second_out);
int engine_account_history_digest(LedgerEngine* engine, uint64_t first, uint64_t last, uint32_t budget_ms,
                                  uint8_t* digest_out, uint64_t* second_out);
// resume: the 96-byte position of the previous page's last row, or null; positions_out: limit x 96 bytes.
int engine_history_partition_page(LedgerEngine* engine, uint64_t first, uint64_t last, const uint8_t* resume,
                                  uint32_t limit, uint32_t budget_ms, TxnSegmentRecord* records_out,
                                  uint8_t* positions_out, uint32_t* count_out, uint8_t* more_out, void* none);
// resume_seq/resume_index: the last row's position or null; resume_word: the walk's offset or null. events_out:
// limit x 80 bytes, positions_out: limit x 16 bytes (u64 seq, u32 index, u32 flags).
int engine_account_history_page(LedgerEngine* engine, uint64_t first, uint64_t last, uint32_t budget_ms,
                                const uint64_t* resume_seq, const uint32_t* resume_index, const uint64_t* resume_word,
                                uint32_t limit, uint8_t* events_out, uint8_t* positions_out, uint32_t* count_out,
                                uint8_t* more_out, uint64_t* next_out);
