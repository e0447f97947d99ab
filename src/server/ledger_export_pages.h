// History export: the page builders the export cursor hands to the engine's replay, the large reply buffer budget,
// the lease-owner operation forwarded to the leader, and the export bootstrap over the engine's static state.
// Invariant: a page never skips a transfer whose history record is missing; it stops there instead.
// Called by the export-cursor request, the connection layer and the message dispatch.
#pragma once

#include <stdint.h>

#include "foundation/ledger_status.h"
#include "wal/ledger_wal_record.h"

struct LedgerEngine;
struct TxnSegmentRecord;
struct WireHeader;

// Export row: a 32-byte header, then the body padded with zeros to a multiple of 8.
constexpr uint32_t EXPORT_ROW_HEADER_BYTES = 32;
constexpr uint32_t EXPORT_TRANSFER_ITEM_BYTES = 160;
constexpr uint32_t EXPORT_TRANSFER_ITEM_EXT_BYTES = 168;
constexpr uint32_t EXPORT_HISTORY_BODY_BYTES = 240;
constexpr uint32_t EXPORT_HISTORY_BODY_EXT_BYTES = 248;
// The record cache of a page: one collection of this many history records serves the transfers of many batches.
constexpr uint32_t EXPORT_TXN_CACHE_RECORDS = 4096;
// A single batch with more records than the cache grows it, doubling, up to this many records.
constexpr uint32_t EXPORT_TXN_CACHE_MAX_RECORDS = 65536;
// A page larger than the ordinary reply buffer takes one of its own, at most this big.
constexpr uint32_t EXPORT_LARGE_PAGE_MAX_BYTES = 0x400000;

enum ExportRowKind : uint8_t {
  EXPORT_ROW_TRANSFER = 1,
  EXPORT_ROW_METADATA = 2,
  EXPORT_ROW_CLUSTER_CONFIG = 3,
  EXPORT_ROW_BOOTSTRAP = 4,
  EXPORT_ROW_TRANSFER_HISTORY = 5,
};

// The page under construction: the export-cursor request sets it up (server_export_page_ctx_init, then the form,
// partition and filter fields), passes it to engine_replay_records_page as the callbacks' user data, reads the
// outcome fields and frees it. The record cache is owned by the context.
struct ExportPageCtx {
  uint8_t* rows;            // row area
  uint32_t max_rows;        // rows (or fixed items) at most
  uint32_t row_count;       // rows so far
  uint32_t variable_rows;   // non-zero: export rows; zero: fixed 160-byte transfer items
  uint32_t capacity_bytes;  // of the row area
  uint32_t used_bytes;
  uint32_t stopped;
  uint64_t last_gseq;  // of the last row appended
  uint32_t last_index;
  uint64_t stop_gseq;        // whose row did not fit
  uint32_t needed_bytes;     // that row's size, when space was the reason
  uint32_t history_records;  // rows of kind 5: each transfer with its history record
  uint32_t extended;         // longer transfer bodies (the reason code follows)
  LedgerEngine* engine;      // for the history-record form
  uint32_t missing;          // a transfer's history record was not found
  uint64_t first_missing_gseq;
  uint32_t part_index;
  uint32_t part_count;  // 0 or 1: no partition
  uint32_t id_filter;   // non-zero: only the transfer named by filter_id
  uint8_t filter_id[32];
  // Record cache: sorted by batch seq, holding every record of the batches from cache_first_seq through
  // cache_last_complete (of this page's partition).
  TxnSegmentRecord* cache;
  uint32_t cache_count;
  uint64_t cache_last_complete;
  uint32_t cache_valid;
  uint32_t cache_capacity;   // records the buffer holds (grown past EXPORT_TXN_CACHE_RECORDS by an oversized batch)
  uint64_t cache_first_seq;  // the batch seq the cache was collected from
};

// Zeroes the context and sets its row area and row limit; the cache is allocated on first use.
void server_export_page_ctx_init(ExportPageCtx* ctx, uint8_t* rows, uint32_t capacity_bytes, uint32_t max_rows,
                                 uint32_t variable_rows);
// Frees the record cache; the context can be initialised again.
void server_export_page_ctx_free(ExportPageCtx* ctx);

// Appends one variable row; 1 when it was written, 0 when the context is (or now is) stopped.
int export_row_append(ExportPageCtx* ctx, uint32_t lane, uint64_t gseq, uint64_t bseq, uint32_t index, uint8_t kind,
                      uint8_t sub_kind, const uint8_t* body, uint32_t length);
// ReplayRecordFn: appends at most one row for the transfer (ctx is the ExportPageCtx).
void server_export_cursor_encode_cb(uint32_t lane, uint64_t gseq, uint64_t bseq, uint32_t index,
                                    const LedgerWalDecoded* transfer, void* ctx);
// ReplayFrameFn: a metadata (type 1) or cluster-config (type 2) frame as one row of the variable form.
void server_export_cursor_frame_cb(uint32_t lane, uint64_t gseq, uint64_t bseq, uint32_t index, uint8_t frame_type,
                                   uint8_t metadata_kind, uint64_t gseq_again, const uint8_t* payload, uint32_t length,
                                   void* ctx);
// qsort comparators: history records by batch seq ascending; u32 ids ascending.
int export_txn_cache_cmp(const void* a, const void* b);
int seed_u32_cmp(const void* a, const void* b);

// The lease-owner operation (op 2 claim key for tag, op 3 check key) forwarded to the leader: the leader's
// status, or 12 when it did not answer; *answered (optional) is 1 only when it did.
LedgerStatus server_export_lease_owner_proxy_op(LedgerEngine* engine, uint16_t op, uint64_t key, uint64_t tag,
                                                uint8_t* answered);

// Writes the export bootstrap reply frame into response (CONN_REPLY_BUF bytes) and returns its length.
uint32_t server_handle_export_bootstrap(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                        uint8_t* response);
