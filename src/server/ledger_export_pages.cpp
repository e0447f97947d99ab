// History export pages: the replay callbacks that turn committed transfers into export rows (optionally each with
// its history record), the large-page budget, the lease-owner proxy operation and the export bootstrap.
// Invariant: rows never overrun the row area; a transfer whose history record is missing stops the page; the
// large-page bytes in use never exceed export_large_page_budget_bytes.
// Called by the export-cursor request (through engine_replay_records_page), the connection layer and the dispatch.
#include "server/ledger_export_pages.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_endian.h"
#include "query/ledger_txn_scan.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"
#include "server/ledger_wire_payload.h"
#include "store/ledger_segment.h"
#include "wal/wal.h"

namespace {

// Transfer item offsets (fixed form, and the body of a kind-1 row).
constexpr uint32_t TI_GSEQ = 0, TI_BSEQ = 8, TI_HLC = 16, TI_AMOUNT = 24, TI_DEBIT = 32, TI_CREDIT = 48, TI_ID = 64,
                   TI_LANE = 96, TI_INDEX = 100, TI_SOURCE = 104, TI_LEDGER = 108, TI_CURRENCY = 112, TI_STATUS = 116,
                   TI_PHASE = 120, TI_FLAGS = 121, TI_TXN_LEN = 122, TI_ONE = 123, TI_TXN = 124, TI_REASON = 160;
// The offsets are typed by hand, so the item size is checked against them: the 36-byte transaction
// id at 124 ends at 160, where the plain item stops. The extended item adds 8 bytes, of which the
// reason fills the first 4.
static_assert(TI_TXN + 36 == EXPORT_TRANSFER_ITEM_BYTES);
static_assert(TI_REASON + 8 == EXPORT_TRANSFER_ITEM_EXT_BYTES);

// History-record body offsets (kind-5 rows).
constexpr uint32_t HB_ID = 0, HB_DEBIT = 32, HB_CREDIT = 48, HB_BSEQ = 64, HB_TIMESTAMP = 72, HB_AMOUNT = 80,
                   HB_LEDGER = 88, HB_SOURCE = 92, HB_CURRENCY = 96, HB_INDEX = 100, HB_PHASE = 104, HB_FLAGS = 105,
                   HB_TXN_LEN = 106, HB_KIND = 107, HB_FIGURES = 112, HB_TXN = 160, HB_IDENTITY = 200,
                   HB_IDENTITY_PRESENT = 232, HB_BOTH_FOUND = 233, HB_DEBIT_TIER = 234, HB_CREDIT_TIER = 236,
                   HB_REASON = 240;
// These checks chain the hand-written offsets: 48 bytes of figures at 112 end at 160, the 36-byte
// id plus 4 zero bytes end at 200, and the 32-byte identity ends at 232. Moving one field without
// its neighbours fails the build.
static_assert(HB_FIGURES + 48 == HB_TXN);
static_assert(HB_TXN + 36 + 4 == HB_IDENTITY);
static_assert(HB_IDENTITY + 32 == HB_IDENTITY_PRESENT);
static_assert(HB_CREDIT_TIER + 4 == EXPORT_HISTORY_BODY_BYTES);
static_assert(HB_REASON + 8 == EXPORT_HISTORY_BODY_EXT_BYTES);

// Both row forms reserve exactly this many bytes for the transaction id, so both clamp the stored
// length to it before copying.
constexpr uint32_t TXN_ID_MAX = 36;

// Full size of a row: the header plus the body rounded up to 8 bytes, which keeps each following
// row header 8-aligned within the area. A 5-byte body takes 32 + 8 = 40 bytes, a 160-byte one 192.
uint32_t row_size(uint32_t length) { return EXPORT_ROW_HEADER_BYTES + ((length + 7u) & ~7u); }

// Ends the page at the first transfer or frame that was not written. Callers test stopped before
// they get here, so stop_gseq keeps naming that first one.
void stop_at(ExportPageCtx* ctx, uint64_t gseq) {
  ctx->stopped = 1;
  ctx->stop_gseq = gseq;
}

// Fills the extended form whatever the page asked for. The reason lies last, so a caller wanting
// the plain item copies only the first 160 bytes.
void build_transfer_item(uint32_t lane, uint64_t gseq, uint64_t bseq, uint32_t index, const LedgerWalDecoded* t,
                         uint8_t item[EXPORT_TRANSFER_ITEM_EXT_BYTES]) {
  // The item is a stack buffer sent as raw bytes, so the tail of a short transaction id and the
  // gap after the reason must be zero.
  memset(item, 0, EXPORT_TRANSFER_ITEM_EXT_BYTES);
  put_u64le(item + TI_GSEQ, gseq);
  put_u64le(item + TI_BSEQ, bseq);
  put_u64le(item + TI_HLC, t->hlc_timestamp);
  put_u64le(item + TI_AMOUNT, t->amount);
  memcpy(item + TI_DEBIT, t->debit_account_id, 16);
  memcpy(item + TI_CREDIT, t->credit_account_id, 16);
  memcpy(item + TI_ID, t->transfer_id, 32);
  put_u32le(item + TI_LANE, lane);
  put_u32le(item + TI_INDEX, index);
  put_u32le(item + TI_SOURCE, t->source_id);
  put_u32le(item + TI_LEDGER, t->ledger_id);
  put_u32le(item + TI_CURRENCY, t->currency_id);
  put_u32le(item + TI_STATUS, t->status);
  item[TI_PHASE] = t->phase;
  item[TI_FLAGS] = t->flags;
  // The clamped length is both stored and used for the copy, so a reader never sees a length that
  // points past the 36-byte slot.
  uint8_t len = uint8_t(std::min<uint32_t>(t->txn_id_len, TXN_ID_MAX));
  item[TI_TXN_LEN] = len;
  item[TI_ONE] = 1;
  memcpy(item + TI_TXN, t->txn_id, len);
  put_u32le(item + TI_REASON, t->reason);
}

// Collects the records from bseq on into the cache, growing it for a first batch larger than it. False when the
// collection failed or does not reach bseq (the cache then cannot answer for it).
bool cache_refill(ExportPageCtx* ctx, uint64_t bseq) {
  // Cleared first so that every failure exit leaves the old contents unusable. The buffer itself
  // is kept for the next refill and belongs to the context until server_export_page_ctx_free.
  ctx->cache_valid = 0;
  if (ctx->cache == nullptr) {
    ctx->cache = static_cast<TxnSegmentRecord*>(malloc(size_t(EXPORT_TXN_CACHE_RECORDS) * sizeof(TxnSegmentRecord)));
    if (ctx->cache == nullptr) return false;
    ctx->cache_capacity = EXPORT_TXN_CACHE_RECORDS;
  }
  LedgerEngine* e = ctx->engine;
  // The collection is narrowed to one partition only with several partitions and fewer than two
  // lanes; otherwise 0 and 0 are passed and the whole batch range is collected.
  bool parted = ctx->part_count > 1 && e->config.wal_lane_count < 2;
  uint32_t count = 0;
  uint64_t last = 0;
  while (engine_collect_txn_records_from_batch_part(e, bseq, parted ? ctx->part_count : 0, parted ? ctx->part_index : 0,
                                                    ctx->cache, ctx->cache_capacity, &count, &last) != 0) {
    // -1 is also the answer for a first batch larger than the buffer: grow and collect again, within a bound.
    if (ctx->cache_capacity >= EXPORT_TXN_CACHE_MAX_RECORDS) return false;
    uint32_t grown = std::min(ctx->cache_capacity * 2, EXPORT_TXN_CACHE_MAX_RECORDS);
    // A fresh block instead of realloc, since the collection starts over and the old records are
    // not needed. The old block is freed only after this succeeds, so on failure the context still
    // owns a valid pointer.
    void* bigger = malloc(size_t(grown) * sizeof(TxnSegmentRecord));
    if (bigger == nullptr) return false;
    free(ctx->cache);
    ctx->cache = static_cast<TxnSegmentRecord*>(bigger);
    ctx->cache_capacity = grown;
  }
  // find_history_record searches by binary search and needs this order. qsort promises nothing
  // about equal keys, so the order of records inside one batch is unspecified.
  qsort(ctx->cache, count, sizeof(TxnSegmentRecord), export_txn_cache_cmp);
  ctx->cache_count = count;
  ctx->cache_last_complete = last;
  ctx->cache_first_seq = bseq;
  ctx->cache_valid = 1;
  // The cache stays marked valid even when it ends before bseq; the lookup compares
  // cache_last_complete itself and collects again for a batch beyond it.
  return last >= bseq;
}

// The history record of the transfer, or null when it cannot be found.
const TxnSegmentRecord* find_history_record(ExportPageCtx* ctx, uint64_t bseq, const LedgerWalDecoded* t) {
  if (ctx->engine == nullptr) return nullptr;
  // A transfer below the collection's start (another lane's batch seq) cannot be in the cache either.
  if (ctx->cache_valid == 0 || ctx->cache_last_complete < bseq || bseq < ctx->cache_first_seq) {
    // A refill replaces the whole cache, so a record pointer returned earlier must not be used
    // after the next lookup.
    if (!cache_refill(ctx, bseq)) return nullptr;
  }
  const TxnSegmentRecord* begin = ctx->cache;
  const TxnSegmentRecord* end = ctx->cache + ctx->cache_count;
  // Finds the first record of the batch. With batch seqs 7, 9, 9, 12 and bseq 9 it lands on index
  // 1; with bseq 10 it lands on 12 and the loop below ends at once.
  const TxnSegmentRecord* at = std::lower_bound(
      begin, end, bseq, [](const TxnSegmentRecord& r, uint64_t seq) { return txn_record_batch_seq(&r) < seq; });
  // Walks every record of the batch because the sort does not order them any further.
  for (; at != end && txn_record_batch_seq(at) == bseq; ++at) {
    const uint8_t* b = at->bytes;
    // The transfer id alone does not settle the match: phase and both accounts must agree too, so
    // two phases of one transfer in the same batch each get their own record.
    if (b[TxnSegmentRecord::PHASE] == t->phase && memcmp(b + TxnSegmentRecord::TRANSFER_ID, t->transfer_id, 32) == 0 &&
        memcmp(b + TxnSegmentRecord::DEBIT_ACCOUNT_ID, t->debit_account_id, 16) == 0 &&
        memcmp(b + TxnSegmentRecord::CREDIT_ACCOUNT_ID, t->credit_account_id, 16) == 0) {
      return at;
    }
  }
  return nullptr;
}

// The tier of the account named by id and the record's ledger and currency; false when there is no such account.
bool account_tier(LedgerEngine* engine, const uint8_t id[16], uint32_t ledger, uint32_t currency, uint16_t* tier) {
  // The key takes the 16-byte id as two little-endian halves. Ledger and currency are part of it,
  // so the same id under another currency is a different account.
  AccountKey key{get_u64le(id), get_u64le(id + 8), ledger, currency};
  const AccountRecord* account = engine_get_account_ptr(engine, &key);
  // The tier is left untouched here, so the caller's initial 0 is what goes into the row.
  if (account == nullptr) return false;
  *tier = get_u16le(account->bytes + AccountRecord::TIER);
  return true;
}

// Builds the body from the stored history record, with three exceptions: the index comes from the
// replay, the reason from the decoded transfer, and the tiers from the accounts as they are at
// export time. Exporting the same transfer again can therefore show other tiers.
void build_history_body(LedgerEngine* engine, const TxnSegmentRecord* record, uint32_t index, const LedgerWalDecoded* t,
                        uint8_t body[EXPORT_HISTORY_BODY_EXT_BYTES]) {
  const uint8_t* r = record->bytes;
  memset(body, 0, EXPORT_HISTORY_BODY_EXT_BYTES);
  memcpy(body + HB_ID, r + TxnSegmentRecord::TRANSFER_ID, 32);
  memcpy(body + HB_DEBIT, r + TxnSegmentRecord::DEBIT_ACCOUNT_ID, 16);
  memcpy(body + HB_CREDIT, r + TxnSegmentRecord::CREDIT_ACCOUNT_ID, 16);
  memcpy(body + HB_BSEQ, r + TxnSegmentRecord::BATCH_SEQ, 8);
  memcpy(body + HB_TIMESTAMP, r + TxnSegmentRecord::TIMESTAMP, 8);
  memcpy(body + HB_AMOUNT, r + TxnSegmentRecord::AMOUNT, 8);
  memcpy(body + HB_LEDGER, r + TxnSegmentRecord::LEDGER, 4);
  memcpy(body + HB_SOURCE, r + TxnSegmentRecord::SOURCE_ID, 4);
  memcpy(body + HB_CURRENCY, r + TxnSegmentRecord::CURRENCY, 4);
  put_u32le(body + HB_INDEX, index);
  body[HB_PHASE] = r[TxnSegmentRecord::PHASE];
  body[HB_FLAGS] = r[TxnSegmentRecord::FLAGS];
  uint8_t len = uint8_t(std::min<uint32_t>(r[TxnSegmentRecord::TXN_ID_LEN], TXN_ID_MAX));
  body[HB_TXN_LEN] = len;
  body[HB_KIND] = r[TxnSegmentRecord::STATUS];
  // Copies 48 bytes in one go starting at the first figure, so it depends on the record keeping
  // these figures side by side in the order consumers expect.
  memcpy(body + HB_FIGURES, r + TxnSegmentRecord::DEBIT_CREDITS_POSTED, 48);
  memcpy(body + HB_TXN, r + TxnSegmentRecord::TXN_ID, len);
  memcpy(body + HB_IDENTITY, r + TxnSegmentRecord::IDENTITY, 32);
  body[HB_IDENTITY_PRESENT] = r[TxnSegmentRecord::IDENTITY_PRESENT];
  uint32_t ledger = get_u32le(r + TxnSegmentRecord::LEDGER);
  uint32_t currency = get_u32le(r + TxnSegmentRecord::CURRENCY);
  uint16_t debit_tier = 0, credit_tier = 0;
  // Both lookups run before the results are combined, so when only the credit account is missing
  // the debit tier is still reported.
  bool debit = account_tier(engine, r + TxnSegmentRecord::DEBIT_ACCOUNT_ID, ledger, currency, &debit_tier);
  bool credit = account_tier(engine, r + TxnSegmentRecord::CREDIT_ACCOUNT_ID, ledger, currency, &credit_tier);
  // Zero tells the reader that at least one tier is a placeholder 0 and not a real value; it does
  // not say which side was missing.
  body[HB_BOTH_FOUND] = debit && credit ? 1 : 0;
  put_u16le(body + HB_DEBIT_TIER, debit_tier);
  put_u16le(body + HB_CREDIT_TIER, credit_tier);
  // Written always, but it lies past the plain body's 240 bytes, so only extended rows carry it.
  put_u32le(body + HB_REASON, t->reason);
}

}  // namespace

// Clears every field, so the engine, filters, partition and history settings have to be set after
// this call. Do not call it on a context that still holds a cache: the pointer would be lost
// without being freed.
void server_export_page_ctx_init(ExportPageCtx* ctx, uint8_t* rows, uint32_t capacity_bytes, uint32_t max_rows,
                                 uint32_t variable_rows) {
  memset(ctx, 0, sizeof(*ctx));
  ctx->rows = rows;
  ctx->capacity_bytes = capacity_bytes;
  ctx->max_rows = max_rows;
  ctx->variable_rows = variable_rows;
}

// Frees only the record cache; the row area and the context stay with the caller. The pointer and
// counts are reset, so a second call does nothing and the context can collect again.
void server_export_page_ctx_free(ExportPageCtx* ctx) {
  if (ctx == nullptr) return;
  free(ctx->cache);
  ctx->cache = nullptr;
  ctx->cache_capacity = 0;
  ctx->cache_count = 0;
  ctx->cache_valid = 0;
}

// Compares instead of subtracting, because a 64-bit difference cut down to int could come out with
// the wrong sign.
int export_txn_cache_cmp(const void* a, const void* b) {
  uint64_t x = txn_record_batch_seq(static_cast<const TxnSegmentRecord*>(a));
  uint64_t y = txn_record_batch_seq(static_cast<const TxnSegmentRecord*>(b));
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Compared as unsigned values: subtracting would put 0xFFFFFFFF before 0 once the result is read
// as an int.
int seed_u32_cmp(const void* a, const void* b) {
  uint32_t x = *static_cast<const uint32_t*>(a);
  uint32_t y = *static_cast<const uint32_t*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Appends one row or ends the page; returns 1 only when the row was written. Rows are written
// whole or not at all, and after the first refusal all later ones are ignored, even those small
// enough to fit, so the page holds no gap.
int export_row_append(ExportPageCtx* ctx, uint32_t lane, uint64_t gseq, uint64_t bseq, uint32_t index, uint8_t kind,
                      uint8_t sub_kind, const uint8_t* body, uint32_t length) {
  if (ctx->stopped) return 0;
  // The row limit leaves needed_bytes alone, which lets a caller tell it from a stop for lack of
  // space.
  if (ctx->row_count >= ctx->max_rows) {
    stop_at(ctx, gseq);
    return 0;
  }
  uint32_t size = row_size(length);
  // The min keeps the unsigned subtraction from wrapping if used_bytes were ever above the
  // capacity. With 1000 bytes of capacity and 900 used, a 192-byte row does not fit in the
  // remaining 100, and needed_bytes becomes 192.
  if (size > ctx->capacity_bytes - std::min(ctx->used_bytes, ctx->capacity_bytes)) {
    stop_at(ctx, gseq);
    ctx->needed_bytes = size;
    return 0;
  }
  uint8_t* row = ctx->rows + ctx->used_bytes;
  put_u64le(row, gseq);
  put_u64le(row + 8, bseq);
  put_u32le(row + 16, index);
  put_u32le(row + 20, length);
  put_u32le(row + 24, lane);
  row[28] = kind;
  row[29] = sub_kind;
  put_u16le(row + 30, 0);
  // A frame without payload may come with a null body, and memcpy must not be given a null pointer
  // even for zero bytes.
  if (length != 0) memcpy(row + EXPORT_ROW_HEADER_BYTES, body, length);
  // The padding is cleared so that leftovers in the reply buffer are not sent. A 5-byte body in a
  // 40-byte row gets 3 zero bytes.
  memset(row + EXPORT_ROW_HEADER_BYTES + length, 0, size - EXPORT_ROW_HEADER_BYTES - length);
  ctx->used_bytes += size;
  ctx->row_count++;
  // These name the last row written, while stop_gseq names the first one left out; a caller needs
  // both to tell where the page ended.
  ctx->last_gseq = gseq;
  ctx->last_index = index;
  return 1;
}

// Replay callback for one committed transfer. It applies the filters, then writes one of three
// forms: a bare 160-byte item, a row with header and item, or a row with the history body. It has
// no return value, so stopping is signalled only through the context.
void server_export_cursor_encode_cb(uint32_t lane, uint64_t gseq, uint64_t bseq, uint32_t index,
                                    const LedgerWalDecoded* transfer, void* user) {
  ExportPageCtx* ctx = static_cast<ExportPageCtx*>(user);
  if (ctx == nullptr || transfer == nullptr || ctx->stopped) return;
  // The filters come before any limit check, so a transfer that is filtered out neither uses up a
  // row nor ends a full page.
  if (ctx->id_filter && memcmp(transfer->transfer_id, ctx->filter_id, 32) != 0) return;
  // With 4 partitions and index 1, sequences 1, 5 and 9 pass. The part_count test also avoids a
  // modulo by zero, and an index not below the count would match nothing.
  if (ctx->part_count > 0 && gseq % ctx->part_count != ctx->part_index) return;
  // In the fixed form items lie back to back without row headers. Only this form checks the row
  // limit here; the other two leave it to export_row_append.
  bool fixed = ctx->variable_rows == 0 && ctx->history_records == 0;
  if (fixed && ctx->row_count >= ctx->max_rows) {
    stop_at(ctx, gseq);
    return;
  }
  uint8_t item[EXPORT_TRANSFER_ITEM_EXT_BYTES];
  build_transfer_item(lane, gseq, bseq, index, transfer, item);
  if (ctx->history_records) {
    const TxnSegmentRecord* record = find_history_record(ctx, bseq, transfer);
    // The page stops instead of skipping the transfer, since a consumer going on from a later
    // position would never learn that it was left out. The missing flag and sequence tell this
    // stop from a full page.
    if (record == nullptr) {
      if (!ctx->missing) {
        ctx->missing = 1;
        ctx->first_missing_gseq = gseq;
      }
      stop_at(ctx, gseq);
      return;
    }
    uint8_t body[EXPORT_HISTORY_BODY_EXT_BYTES];
    build_history_body(ctx->engine, record, index, transfer, body);
    // The extended flag only decides how much of the body is copied: 240 bytes make a 272-byte
    // row, 248 bytes a 280-byte one.
    export_row_append(ctx, lane, gseq, bseq, index, EXPORT_ROW_TRANSFER_HISTORY, 0, body,
                      ctx->extended ? EXPORT_HISTORY_BODY_EXT_BYTES : EXPORT_HISTORY_BODY_BYTES);
    return;
  }
  if (!fixed) {
    // The same choice for the plain row: 192 bytes, or 200 with the reason.
    export_row_append(ctx, lane, gseq, bseq, index, EXPORT_ROW_TRANSFER, 0, item,
                      ctx->extended ? EXPORT_TRANSFER_ITEM_EXT_BYTES : EXPORT_TRANSFER_ITEM_BYTES);
    return;
  }
  // The fixed form is sized by its caller for max_rows items; the area's size is checked all the same.
  uint64_t at = uint64_t(ctx->row_count) * EXPORT_TRANSFER_ITEM_BYTES;
  // The offset is computed in 64 bits so that a large row count cannot wrap past the check. With
  // 400 bytes of capacity and 2 items written, the third would end at 480 and stops the page.
  if (at + EXPORT_TRANSFER_ITEM_BYTES > ctx->capacity_bytes) {
    stop_at(ctx, gseq);
    ctx->needed_bytes = EXPORT_TRANSFER_ITEM_BYTES;
    return;
  }
  // Copies the plain item only; the fixed form has no room for the reason, whether or not extended
  // is set.
  memcpy(ctx->rows + at, item, EXPORT_TRANSFER_ITEM_BYTES);
  ctx->row_count++;
  ctx->used_bytes = uint32_t(at + EXPORT_TRANSFER_ITEM_BYTES);
  ctx->last_gseq = gseq;
  ctx->last_index = index;
}

// Replay callback for frames that are not transfers. Their payload is passed on unparsed as the
// row body. The id filter and the partition are not applied here, so such frames go into every
// page with variable rows.
void server_export_cursor_frame_cb(uint32_t lane, uint64_t gseq, uint64_t bseq, uint32_t index, uint8_t frame_type,
                                   uint8_t metadata_kind, uint64_t gseq_again, const uint8_t* payload, uint32_t length,
                                   void* user) {
  (void)gseq_again;
  ExportPageCtx* ctx = static_cast<ExportPageCtx*>(user);
  // Fixed pages have no row header and thus no kind field to tell a frame from a transfer, so
  // frames are dropped there.
  if (ctx == nullptr || ctx->variable_rows == 0 || ctx->stopped) return;
  if (payload == nullptr && length != 0) return;
  // Any frame type other than the config one is labelled metadata, and metadata_kind goes into the
  // sub-kind to tell them apart.
  uint8_t kind = frame_type == WAL_FRAME_TYPE_CONFIG ? EXPORT_ROW_CLUSTER_CONFIG : EXPORT_ROW_METADATA;
  export_row_append(ctx, lane, gseq, bseq, index, kind, metadata_kind, payload, length);
}

// ---------------------------------------------------------------------------------------------------------------
// Large page buffers

uint32_t server_export_page_buf_reserve(LedgerEngine* engine, LedgerRole role, const WireHeader* header,
                                        const uint8_t* payload) {
  constexpr uint32_t PAGE_BYTE_LIMIT_OFFSET = 24;
  constexpr uint32_t CURSOR_MIN_PAYLOAD = 48;
  // Zero means the ordinary connection buffer is used; it is not an error, and the request is
  // still answered.
  if (engine == nullptr || header == nullptr || payload == nullptr) return 0;
  if (header->msg_type != MSG_EXPORT_CURSOR || header->payload_len < CURSOR_MIN_PAYLOAD) return 0;
  // The limit is read only after the length check above has shown that the payload reaches past
  // offset 24.
  uint32_t size = std::min(get_u32le(payload + PAGE_BYTE_LIMIT_OFFSET), EXPORT_LARGE_PAGE_MAX_BYTES);
  if (size <= CONN_BUF) return 0;  // the ordinary buffer holds it
  if (role <= LEDGER_ROLE_READ_ONLY) return 0;
  // The wire header is charged along with the page because the buffer holds both; the release adds
  // the same amount back.
  uint64_t add = uint64_t(size) + WIRE_HEADER_SIZE;
  uint64_t budget = engine->config.export_large_page_budget_bytes;
  uint64_t in_use = engine->export_large_page_bytes_in_use.load();
  // Check and add must be one atomic step, or two threads could both see the last free bytes and
  // overrun the budget. When the exchange fails it reloads in_use, and the check runs again on the
  // fresh value.
  do {
    // Written as a subtraction so that it cannot overflow, with in_use tested first so that it
    // cannot wrap either. With a budget of 1000 and 900 in use, adding 200 is refused because only
    // 100 are left.
    if (in_use > budget || add > budget - in_use) {
      engine->export_large_page_budget_refusals.fetch_add(1);
      return 0;
    }
  } while (!engine->export_large_page_bytes_in_use.compare_exchange_weak(in_use, in_use + add));
  // The size without the wire header; the release expects this same number.
  return size;
}

// Call once for each nonzero reservation, with the size it returned. A second call would take
// bytes off that belong to other pages. Size 0 is ignored, so a caller without a large page may
// call it too.
void server_export_page_buf_release(LedgerEngine* engine, uint32_t size) {
  if (engine == nullptr || size == 0) return;
  engine->export_large_page_bytes_in_use.fetch_sub(uint64_t(size) + WIRE_HEADER_SIZE);
}

// ---------------------------------------------------------------------------------------------------------------
// Lease-owner operation on the leader

LedgerStatus server_export_lease_owner_proxy_op(LedgerEngine* engine, uint16_t op, uint64_t key, uint64_t tag,
                                                uint8_t* answered) {
  constexpr uint32_t LEASE_OP_PAYLOAD = 32;
  constexpr uint32_t LEASE_OP_REPLY_CAP = 280;
  constexpr uint16_t LEASE_OP_VERSION = 1;
  constexpr uint16_t LEASE_OP_CHECK = 3;
  // Set to 0 up front, so each exit without a reply from the leader reports that nobody answered.
  // The caller can then tell a leader's refusal from a failed delivery that carries a similar
  // status.
  if (answered != nullptr) *answered = 0;
  uint8_t payload[LEASE_OP_PAYLOAD] = {};
  put_u16le(payload, LEASE_OP_VERSION);
  put_u16le(payload + 2, op);
  put_u64le(payload + 8, key);
  // A check carries no tag of its own, so the field is sent as 0; every other op passes the tag
  // through.
  put_u64le(payload + 16, op == LEASE_OP_CHECK ? 0 : tag);
  put_u64le(payload + 24, engine != nullptr ? engine->config.export_lease_ttl_ms : 0);
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, MSG_EXPORT_LEASE_CLAIM, 0, LEASE_OP_PAYLOAD, 0, 0, 0};
  uint8_t raw[WIRE_HEADER_SIZE];
  // Encoded twice: the checksum covers the header with its crc field still 0, and the second
  // encoding puts the result in.
  wire_header_encode(&h, raw);
  h.crc = wire_crc32(raw, payload, LEASE_OP_PAYLOAD);
  wire_header_encode(&h, raw);

  uint8_t reply[LEASE_OP_REPLY_CAP];
  uint32_t reply_len = 0;
  ClusterState* cluster = engine != nullptr ? engine->runtime.cluster : nullptr;
  uint32_t st =
      cluster_proxy_batch_submit_at(cluster, raw, payload, reply, sizeof(reply), &reply_len, ledger_mono_ns());
  // A permission error here comes from the submission and not from the leader, so it is turned
  // into a timeout; otherwise it could be taken for a refusal by the lease owner check.
  if (st != 0) return LedgerStatus(st == ERR_PERMISSION ? ERR_QUORUM_TIMEOUT : st);
  // Must come before the decode, which reads a whole header from the reply buffer.
  if (reply_len < WIRE_HEADER_SIZE || reply_len > sizeof(reply)) return ERR_QUORUM_TIMEOUT;
  WireHeader rh;
  wire_header_decode(reply, &rh);
  if (rh.msg_type == MSG_REPLY_OK) {
    if (answered != nullptr) *answered = 1;
    return OK;
  }
  // Both the declared and the received length have to cover the 4-byte status, or the read below
  // would take bytes that never arrived.
  if (rh.msg_type == MSG_REPLY_ERROR && rh.payload_len >= 4 && reply_len >= WIRE_HEADER_SIZE + 4) {
    if (answered != nullptr) *answered = 1;
    return LedgerStatus(get_u32le(reply + WIRE_HEADER_SIZE));
  }
  // Any other reply type, or an error too short to hold a status, counts as no answer.
  return ERR_QUORUM_TIMEOUT;
}

// ---------------------------------------------------------------------------------------------------------------
// Export bootstrap

namespace {

constexpr uint32_t BOOT_REQUEST_BYTES = 40;
constexpr uint32_t BOOT_HEADER_BYTES = 48;
constexpr uint32_t BOOT_DEFAULT_ROWS = 256;
constexpr uint32_t BOOT_MAX_ROWS = 1024;
constexpr uint32_t BOOT_MIN_BYTES = 160;
constexpr uint32_t BOOT_SECTION_ACCOUNTS = 0, BOOT_SECTION_CURRENCIES = 1, BOOT_SECTION_SOURCES = 2,
                   BOOT_SECTION_LEDGERS = 3, BOOT_SECTION_DONE = 4;
// Top bit of position b in the ledger section: the ledger's own row is already sent and its allow
// list is under way. b = 0x80000003 with a = 10 means ledger index 3, going on with source ids
// from 10.
constexpr uint32_t BOOT_INSIDE_ALLOW_LIST = 0x80000000u;
constexpr uint32_t BOOT_ACCOUNT_SCAN_MAX = 256;
constexpr uint32_t BOOT_ACCOUNT_ROW = EXPORT_ROW_HEADER_BYTES + WIRE_ACCOUNT_RECORD_SIZE;
constexpr uint32_t BOOT_CURRENCY_ROW = EXPORT_ROW_HEADER_BYTES + CURRENCY_RECORD_SIZE;
constexpr uint32_t BOOT_SOURCE_BODY = 64, BOOT_SOURCE_KEPT = 48;
constexpr uint32_t BOOT_SOURCE_ROW = EXPORT_ROW_HEADER_BYTES + BOOT_SOURCE_BODY;
constexpr uint32_t BOOT_LEDGER_ROW = EXPORT_ROW_HEADER_BYTES + LEDGER_RECORD_SIZE;
constexpr uint32_t BOOT_ALLOW_ROW = EXPORT_ROW_HEADER_BYTES + 8;
static_assert(BOOT_ACCOUNT_ROW == 112 && BOOT_CURRENCY_ROW == 96 && BOOT_SOURCE_ROW == 96);
static_assert(BOOT_LEDGER_ROW == 72 && BOOT_ALLOW_ROW == 40);
// The smallest page must hold the largest row, an account at 112 bytes. With less room a reply
// could carry no row and hand back the same position forever.
static_assert(BOOT_MIN_BYTES == BOOT_HEADER_BYTES + BOOT_ACCOUNT_ROW);

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
// Asks for at least one element, so null can only mean out of memory. No constructors run and the
// memory is not cleared, so use it only for plain records that are filled before being read.
template <typename T>
std::unique_ptr<T[], FreeDeleter> alloc_array(uint64_t n) {
  return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(malloc(size_t(std::max<uint64_t>(n, 1)) * sizeof(T))));
}

// Where the bootstrap is and where it goes on.
struct BootPosition {
  uint32_t section, a, b;
};

// The rows of one reply: an ExportPageCtx over the reply's row area, whose row count is each row's ordinal.
struct BootRows {
  ExportPageCtx page;
  uint64_t snapshot;
  // Takes the full row size, header included. The subtraction cannot wrap because
  // export_row_append keeps used_bytes within the capacity.
  bool room(uint32_t row) const {
    return page.row_count < page.max_rows && row <= page.capacity_bytes - page.used_bytes;
  }
  // The result of the append is dropped, so callers must make sure of the space first; a refused
  // row would be lost while the position moves on.
  void add(uint8_t sub_kind, const uint8_t* body, uint32_t length) {
    export_row_append(&page, 0, snapshot, 0, page.row_count, EXPORT_ROW_BOOTSTRAP, sub_kind, body, length);
  }
  uint32_t rows_left() const { return page.max_rows - page.row_count; }
};

// Writes only the 48-byte header in front of rows that are already in place. The status travels
// inside an OK frame, so a consumer has to read it even when the frame itself is not an error.
uint32_t boot_reply(uint8_t* response, uint32_t status, uint32_t flags, uint64_t snapshot, uint32_t rows,
                    const BootPosition& next, uint32_t live_accounts, uint32_t rows_bytes) {
  uint8_t* p = response + WIRE_HEADER_SIZE;
  memset(p, 0, BOOT_HEADER_BYTES);
  put_u32le(p, status);
  put_u32le(p + 4, flags);
  put_u64le(p + 8, snapshot);
  put_u32le(p + 16, rows);
  put_u32le(p + 20, next.section);
  put_u32le(p + 24, next.a);
  put_u32le(p + 28, next.b);
  put_u32le(p + 32, live_accounts);
  return resp_ok_payload_inplace_cap(response, BOOT_HEADER_BYTES + rows_bytes, CONN_BUF);
}

// 1 stopped by the row limit or budget, 0 section done, -1 out of memory.
int boot_accounts(LedgerEngine* engine, BootRows* out, BootPosition* pos) {
  auto records = alloc_array<AccountRecord>(BOOT_ACCOUNT_SCAN_MAX);
  if (records == nullptr) return -1;
  for (;;) {
    // Ask for exactly what fits, so the scan's next position is the first account not written.
    uint32_t fit = std::min({out->rows_left(), BOOT_ACCOUNT_SCAN_MAX,
                             (out->page.capacity_bytes - out->page.used_bytes) / BOOT_ACCOUNT_ROW});
    // Nothing is read and the position stays put, so the next page starts with this same account.
    if (fit == 0) return 1;
    uint32_t next_slab = 0, next_index = 0;
    uint32_t n =
        ledger_account_dir_scan_from(&engine->accounts, pos->a, pos->b, records.get(), fit, &next_slab, &next_index);
    for (uint32_t i = 0; i < n; i++) {
      const AccountRecord* r = &records[i];
      AccountCreateRequest a{};
      memcpy(a.account_id, r->bytes + AccountRecord::ID, 16);
      a.ledger = get_u32le(r->bytes + AccountRecord::LEDGER);
      a.currency = get_u32le(r->bytes + AccountRecord::CURRENCY);
      a.tier = get_u16le(r->bytes + AccountRecord::TIER);
      a.flags = get_u16le(r->bytes + AccountRecord::FLAGS);
      a.limit_low = int64_t(get_u64le(r->bytes + AccountRecord::LIMIT_LOW));
      a.limit_high = int64_t(get_u64le(r->bytes + AccountRecord::LIMIT_HIGH));
      a.has_value = r->bytes[AccountRecord::HAS_VALUE] != 0 ? 1 : 0;
      a.value = get_u64le(r->bytes + AccountRecord::VALUE);
      uint8_t body[WIRE_ACCOUNT_RECORD_SIZE];
      wire_encode_account(&a, body);
      out->add(MSG_CREATE_ACCOUNT, body, sizeof(body));
    }
    // A short scan means the directory is exhausted. If the last account fills the page exactly,
    // the loop instead ends at fit 0 and reports more; the next request then finds none and moves
    // on to the currencies.
    if (n < fit) return 0;
    // Moved only after the rows are written, so the position never runs ahead of the page.
    pos->a = next_slab;
    pos->b = next_index;
  }
}

// Currencies and sources: the flattened registry emitted from index b. Records beyond the registry's capacity
// do not exist, so a flatten that stops short of the asked count has given everything.
template <typename Record, uint32_t (*Flatten)(void*, Record*, uint32_t)>
int boot_registry(void* registry, uint32_t capacity, BootRows* out, BootPosition* pos, uint32_t row,
                  void (*encode)(const Record&, uint8_t*), uint8_t sub_kind, uint32_t body_len) {
  // One record more than the page can take is requested, so a leftover record is noticed and not
  // mistaken for the end. Flattening starts at index 0, so with b = 10 and 256 rows left it asks
  // for 267, or the capacity if that is smaller.
  uint64_t want = std::min<uint64_t>(uint64_t(pos->b) + out->rows_left() + 1, capacity);
  auto records = alloc_array<Record>(want);
  if (records == nullptr) return -1;
  uint32_t n = Flatten(registry, records.get(), uint32_t(want));
  uint8_t body[64];
  // Going on by index relies on the flattened order staying the same between requests. An index at
  // or past the end emits nothing and finishes the section.
  for (uint32_t i = pos->b; i < n; i++) {
    if (!out->room(row)) {
      pos->b = i;
      return 1;
    }
    encode(records[i], body);
    out->add(sub_kind, body, body_len);
  }
  return 0;
}

uint32_t flatten_currencies(void* reg, CurrencyRecord* dst, uint32_t max) {
  return currency_directory_flatten(static_cast<CurrencyRegistry*>(reg), dst, max);
}
uint32_t flatten_sources(void* reg, SourceRecord* dst, uint32_t max) {
  return source_directory_flatten(static_cast<SourceRegistry*>(reg), dst, max);
}

// The clearing has to follow the encoding, which would otherwise write over it. Bytes 10 to 15 and
// 60 to 63 thus go out as zeros.
void encode_currency(const CurrencyRecord& record, uint8_t* body) {
  currency_record_encode(&record, body);
  memset(body + 10, 0, 6);
  memset(body + 60, 0, 4);
}

// Same approach for sources: bytes 41 to 43 and everything from 48 to 63 are zeroed, so whatever
// the encoder puts there does not reach the consumer.
void encode_source(const SourceRecord& record, uint8_t* body) {
  source_record_encode(&record, body);
  memset(body + 41, 0, 3);
  memset(body + BOOT_SOURCE_KEPT, 0, BOOT_SOURCE_BODY - BOOT_SOURCE_KEPT);
}

// Sends each ledger row followed by its allowed sources, and can stop between any two rows.
// Position a is the lowest source id still to send; b is the ledger index plus the flag bit.
int boot_ledgers(LedgerEngine* engine, BootRows* out, BootPosition* pos) {
  uint32_t index = pos->b & ~BOOT_INSIDE_ALLOW_LIST;
  bool inside = (pos->b & BOOT_INSIDE_ALLOW_LIST) != 0;
  uint64_t want = std::min<uint64_t>(uint64_t(index) + out->rows_left() + 1, LEDGER_REGISTRY_CAPACITY);
  auto ledgers = alloc_array<LedgerRecord>(want);
  auto sources = alloc_array<uint32_t>(SOURCE_ALLOW_CAPACITY);
  if (ledgers == nullptr || sources == nullptr) return -1;
  uint32_t n = ledger_directory_flatten(&engine->ledgers, ledgers.get(), uint32_t(want));
  int stopped = 0;
  for (; index < n; index++) {
    const LedgerRecord& ledger = ledgers[index];
    // When resuming inside an allow list the ledger row is skipped, as an earlier page has already
    // carried it.
    if (!inside) {
      if (!out->room(BOOT_LEDGER_ROW)) {
        stopped = 1;
        break;
      }
      uint8_t body[LEDGER_RECORD_SIZE];
      ledger_record_encode(&ledger, body);
      memset(body + 20, 0, 4);
      out->add(MSG_LEDGER_CREATE, body, sizeof(body));
      inside = true;
    }
    uint32_t m = ledger_source_allow_list_for_ledger(&engine->source_allow, ledger.ledger_id, sources.get(),
                                                     SOURCE_ALLOW_CAPACITY);
    // Position a is an id and not an index, so the list must be in ascending order. Ids 5, 9 and
    // 12 with a stop after 9 leave a = 10, and the next page goes on with 12 even if 5 has been
    // removed meanwhile.
    qsort(sources.get(), m, sizeof(uint32_t), seed_u32_cmp);
    for (uint32_t j = 0; j < m; j++) {
      if (sources[j] < pos->a) continue;
      if (!out->room(BOOT_ALLOW_ROW)) {
        stopped = 1;
        break;
      }
      uint8_t body[8];
      put_u32le(body, ledger.ledger_id);
      put_u32le(body + 4, sources[j]);
      out->add(MSG_LEDGER_ADD_SOURCE, body, sizeof(body));
      pos->a = sources[j] + 1;  // wraps only after the highest id, where the list ends and A is cleared
    }
    // Leaves before a is cleared and the index moves on, so the position still points into this
    // ledger's list.
    if (stopped) break;
    pos->a = 0;
    inside = false;
  }
  pos->b = index | (inside ? BOOT_INSIDE_ALLOW_LIST : 0);
  return stopped;
}

}  // namespace

// Answers one page of the current accounts, currencies, sources and ledgers. The server keeps no
// state between pages: the consumer sends back the snapshot and the position from the last reply
// until the position reaches the final section.
uint32_t server_handle_export_bootstrap(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                        uint8_t* response) {
  if (engine == nullptr || header == nullptr || payload == nullptr)
    return resp_error(response, ERR_WIRE_PARSE, "bootstrap: empty request");
  if (header->payload_len != BOOT_REQUEST_BYTES)
    return resp_error(response, ERR_WIRE_PARSE, "bootstrap: bad payload size");
  if (get_u32le(payload + 28) != 0) return resp_error(response, ERR_WIRE_PARSE, "bootstrap: unsupported flags");
  uint32_t max_bytes = get_u32le(payload + 24);
  // Zero asks for the default size, so only 1 to 159 are refused; larger values are cut down to
  // the buffer size.
  if (max_bytes >= 1 && max_bytes < BOOT_MIN_BYTES)
    return resp_error(response, ERR_WIRE_PARSE, "bootstrap: max_bytes too small");
  if (max_bytes == 0 || max_bytes > CONN_BUF) max_bytes = CONN_BUF;
  uint32_t max_rows = get_u32le(payload + 20);
  if (max_rows == 0) max_rows = BOOT_DEFAULT_ROWS;
  max_rows = std::min(max_rows, BOOT_MAX_ROWS);
  BootPosition pos{get_u32le(payload + 8), get_u32le(payload + 12), get_u32le(payload + 16)};

  uint64_t committed = engine_export_committed_global_seq(engine);
  uint64_t snapshot = get_u64le(payload);
  // This node has not yet committed up to the snapshot the consumer started with. The position
  // goes back unchanged, so the same request can be repeated.
  if (snapshot != 0 && committed < snapshot)
    return boot_reply(response, ERR_QUERY_UNAVAILABLE, 0, snapshot, 0, pos, 0, 0);
  // The first page fixes the snapshot and later ones repeat it. It is read before the scans, since
  // a value read afterwards could cover commits that the rows do not show.
  if (snapshot == 0) snapshot = committed;
  uint32_t live = engine->accounts.live_count.load();
  // A request past the last section is a finished bootstrap: an OK page without rows and without
  // the more flag.
  if (pos.section > BOOT_SECTION_LEDGERS) return boot_reply(response, OK, 0, snapshot, 0, pos, live, 0);

  BootRows out{};
  // The byte limit includes the bootstrap header but not the wire header, so the minimum of 160
  // leaves 112 bytes for rows.
  server_export_page_ctx_init(&out.page, response + WIRE_HEADER_SIZE + BOOT_HEADER_BYTES, max_bytes - BOOT_HEADER_BYTES,
                              max_rows, 1);
  out.snapshot = snapshot;
  int rc = 0;
  // One page can span several sections: a finished section returns 0 and the next one fills the
  // space that is left.
  while (rc == 0 && pos.section <= BOOT_SECTION_LEDGERS) {
    switch (pos.section) {
      case BOOT_SECTION_ACCOUNTS:
        rc = boot_accounts(engine, &out, &pos);
        break;
      case BOOT_SECTION_CURRENCIES:
        rc = boot_registry<CurrencyRecord, flatten_currencies>(&engine->currencies, CURRENCY_REGISTRY_CAPACITY, &out,
                                                               &pos, BOOT_CURRENCY_ROW, encode_currency,
                                                               MSG_CURRENCY_CREATE, CURRENCY_RECORD_SIZE);
        break;
      case BOOT_SECTION_SOURCES:
        rc = boot_registry<SourceRecord, flatten_sources>(&engine->sources, SOURCE_REGISTRY_CAPACITY, &out, &pos,
                                                          BOOT_SOURCE_ROW, encode_source, MSG_SOURCE_CREATE,
                                                          BOOT_SOURCE_BODY);
        break;
      default:
        rc = boot_ledgers(engine, &out, &pos);
        break;
    }
    // a and b mean something different in each section, so they start from 0 again.
    if (rc == 0) pos = BootPosition{pos.section + 1, 0, 0};
  }
  // Rows already placed in the response are given up here, and the consumer can repeat the request
  // from its old position.
  if (rc < 0) return resp_error(response, ERR_CAPACITY, "bootstrap: OOM");
  if (rc == 0) pos = BootPosition{BOOT_SECTION_DONE, 0, 0};
  return boot_reply(response, OK, rc == 1 ? 1 : 0, snapshot, out.page.row_count, pos, live, out.page.used_bytes);
}

// Reserves budget and allocates the buffer together. A non-null result is owned by the caller, who
// has to free it and also give *size_out back through server_export_page_buf_release. Null always
// comes with size 0.
uint8_t* server_export_page_buf_take(LedgerEngine* engine, LedgerRole role, const WireHeader* header,
                                     const uint8_t* payload, uint32_t* size_out) {
  *size_out = server_export_page_buf_reserve(engine, role, header, payload);
  if (*size_out == 0) return nullptr;
  uint8_t* buffer = static_cast<uint8_t*>(malloc(size_t(*size_out) + WIRE_HEADER_SIZE));
  if (buffer == nullptr) {
    // Without this the reserved bytes would stay counted with no buffer behind them, shrinking the
    // budget for later pages.
    server_export_page_buf_release(engine, *size_out);
    *size_out = 0;
  }
  return buffer;
}
