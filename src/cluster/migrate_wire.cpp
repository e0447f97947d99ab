// Warm join messages: the offer, plan, range request, range reply and frame entry layouts (little-endian), and
// the plan a source builds from a joiner's offer; the full-copy sync's record digest and page messages.
// Invariant: a decoder accepts only the exact length its counts give and never reads past len; an encoder
// writes every byte it returns (reserved fields zero).
#include <string.h>

#include "cluster/ledger_migrate.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "store/ledger_segment.h"

namespace {

// Fills the first 8 bytes, so message fields begin at offset 8. The full-copy replies do not use
// this helper, because they keep key_format in byte 6; mig_prefix_ok still accepts them since it
// looks only at magic and version.
void put_mig_prefix(uint8_t* out) {
  put_u32le(out, MIG_MAGIC);
  put_u16le(out + 4, MIG_VERSION);
  put_u16le(out + 6, 0);
}

// The reserved u16 at 6 is not tested: senders stamp it, receivers ignore it.
bool mig_prefix_ok(const uint8_t* in) { return get_u32le(in) == MIG_MAGIC && get_u16le(in + 4) == MIG_VERSION; }

}  // namespace

// Six u64 fields, 48 bytes in all. mig_range_from_wire reads the same offsets, so a change to one
// has to be made in the other.
void mig_range_to_wire(const MigWindow* window, uint8_t out[MIG_WINDOW_BYTES]) {
  put_u64le(out, window->first_seq);
  put_u64le(out + 8, window->last_seq);
  put_u64le(out + 16, window->min_term);
  put_u64le(out + 24, window->max_term);
  put_u64le(out + 32, window->frame_count);
  put_u64le(out + 40, window->digest);
}

void mig_range_from_wire(const uint8_t in[MIG_WINDOW_BYTES], MigWindow* window) {
  window->first_seq = get_u64le(in);
  window->last_seq = get_u64le(in + 8);
  window->min_term = get_u64le(in + 16);
  window->max_term = get_u64le(in + 24);
  window->frame_count = get_u64le(in + 32);
  window->digest = get_u64le(in + 40);
}

// The window count on the wire is n; header->window_count is not read. Returns the message length,
// or -1 with buf untouched, since every check comes before the first write.
int mig_wire_offer_encode(uint8_t* buf, uint32_t cap, const MigOfferHeader* header, const MigWindow* windows,
                          uint32_t n) {
  if (buf == nullptr || header == nullptr || (windows == nullptr && n > 0) || n > MIG_WIRE_MAX_SEGMENTS) return -1;
  // The header takes the same space as one window, hence n + 1; this holds only while
  // MIG_OFFER_HEADER_BYTES equals MIG_WINDOW_BYTES. With 48-byte windows, n = 3 gives 192 bytes.
  uint64_t len = uint64_t(n + 1) * MIG_WINDOW_BYTES;
  if (cap < len) return -1;
  // Clears the header bytes that no field below covers, 24 to 39 and those after the count, so
  // that no old buffer content is sent.
  memset(buf, 0, MIG_OFFER_HEADER_BYTES);
  put_mig_prefix(buf);
  put_u32le(buf + 8, header->joiner_node_id);
  put_u32le(buf + 12, header->window_size);
  put_u64le(buf + 16, header->joiner_tail);
  put_u32le(buf + 40, n);
  for (uint32_t i = 0; i < n; i++)
    mig_range_to_wire(&windows[i], buf + MIG_OFFER_HEADER_BYTES + i * MIG_WINDOW_BYTES);
  return int(len);
}

// windows_out needs room for MIG_WIRE_MAX_SEGMENTS entries, because the count comes from the
// message and there is no capacity argument. The outputs are written only after the length check
// has passed.
int mig_wire_offer_decode(const uint8_t* buf, uint32_t len, MigOfferHeader* header_out, MigWindow* windows_out,
                          uint32_t* n_out) {
  if (buf == nullptr || header_out == nullptr || windows_out == nullptr || n_out == nullptr) return -1;
  if (len < MIG_OFFER_HEADER_BYTES || !mig_prefix_ok(buf)) return -1;
  uint32_t n = get_u32le(buf + 40);
  // The bound on n is tested first, which keeps n + 1 from wrapping to 0 for the largest u32
  // count.
  if (n > MIG_WIRE_MAX_SEGMENTS || uint64_t(len) != uint64_t(n + 1) * MIG_WINDOW_BYTES) return -1;
  header_out->joiner_node_id = get_u32le(buf + 8);
  header_out->window_size = get_u32le(buf + 12);
  header_out->joiner_tail = get_u64le(buf + 16);
  header_out->window_count = n;
  for (uint32_t i = 0; i < n; i++)
    mig_range_from_wire(buf + MIG_OFFER_HEADER_BYTES + i * MIG_WINDOW_BYTES, &windows_out[i]);
  *n_out = n;
  return 0;
}

// As with the offer, the count sent is the argument n and not plan->range_count, so the two should
// agree if the caller uses both.
int mig_wire_plan_encode(uint8_t* buf, uint32_t cap, const MigPlanHeader* plan, const SeqRange* ranges, uint32_t n) {
  if (buf == nullptr || plan == nullptr || (ranges == nullptr && n > 0) || n > MIG_WIRE_MAX_SEGMENTS) return -1;
  // The header takes the space of four ranges. A range is two u64 values, so a plan with n = 2 is
  // 6 * 16 = 96 bytes long.
  uint64_t len = uint64_t(n + 4) * MIG_SEQ_RANGE_BYTES;
  if (cap < len) return -1;
  memset(buf, 0, MIG_PLAN_HEADER_BYTES);
  put_mig_prefix(buf);
  put_u32le(buf + 8, plan->source_node_id);
  put_u32le(buf + 12, plan->status);
  put_u64le(buf + 16, plan->common);
  put_u64le(buf + 24, plan->fork);
  put_u64le(buf + 32, plan->target);
  put_u64le(buf + 40, plan->source_floor);
  put_u32le(buf + 48, plan->source_window_size);
  put_u32le(buf + 52, plan->diverged);
  put_u32le(buf + 56, n);
  for (uint32_t i = 0; i < n; i++) {
    uint8_t* r = buf + MIG_PLAN_HEADER_BYTES + i * MIG_SEQ_RANGE_BYTES;
    put_u64le(r, ranges[i].lo);
    put_u64le(r + 8, ranges[i].hi);
  }
  return int(len);
}

// ranges_out must hold MIG_WIRE_MAX_SEGMENTS entries, for the count is read from the message. The
// status and the ranges are handed on as received, with no check that lo <= hi or that ranges are
// in order.
int mig_wire_plan_decode(const uint8_t* buf, uint32_t len, MigPlanHeader* plan_out, SeqRange* ranges_out,
                         uint32_t* n_out) {
  if (buf == nullptr || plan_out == nullptr || ranges_out == nullptr || n_out == nullptr) return -1;
  if (len < MIG_PLAN_HEADER_BYTES || !mig_prefix_ok(buf)) return -1;
  uint32_t n = get_u32le(buf + 56);
  if (n > MIG_WIRE_MAX_SEGMENTS || uint64_t(len) != uint64_t(n + 4) * MIG_SEQ_RANGE_BYTES) return -1;
  plan_out->source_node_id = get_u32le(buf + 8);
  plan_out->status = get_u32le(buf + 12);
  plan_out->common = get_u64le(buf + 16);
  plan_out->fork = get_u64le(buf + 24);
  plan_out->target = get_u64le(buf + 32);
  plan_out->source_floor = get_u64le(buf + 40);
  plan_out->source_window_size = get_u32le(buf + 48);
  plan_out->diverged = get_u32le(buf + 52);
  plan_out->range_count = n;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* r = buf + MIG_PLAN_HEADER_BYTES + i * MIG_SEQ_RANGE_BYTES;
    ranges_out[i].lo = get_u64le(r);
    ranges_out[i].hi = get_u64le(r + 8);
  }
  *n_out = n;
  return 0;
}

// Returns the number of ranges written, or -1 for bad arguments. A return of 0 has several causes,
// such as a differing window size or a source with nothing newer, so the caller has to read status
// as well.
int mig_build_plan(uint32_t source_node, uint32_t source_window_size, uint64_t target, uint64_t source_floor,
                   const MigOfferHeader* offer, const MigWindow* joiner_windows, uint32_t joiner_count,
                   const MigWindow* source_windows, uint32_t source_count, MigPlanHeader* plan_out,
                   SeqRange* ranges_out, uint32_t max_ranges) {
  if (offer == nullptr || plan_out == nullptr || (joiner_windows == nullptr && joiner_count > 0) ||
      (source_windows == nullptr && source_count > 0) || (ranges_out == nullptr && max_ranges > 0))
    return -1;
  *plan_out = {};
  plan_out->source_node_id = source_node;
  plan_out->target = target;
  plan_out->source_floor = source_floor;
  plan_out->source_window_size = source_window_size;
  plan_out->status = MIG_PLAN_USABLE;
  // Windows cut with different sizes cover different seqs and cannot be compared, so the plan ends
  // here with no ranges and with common and fork still 0.
  if (offer->window_size != source_window_size) {
    plan_out->status = MIG_PLAN_WINDOW_SIZE_DIFFERS;
    return 0;
  }
  MigManifestMatch match;
  // The return value can be ignored because match is cleared before any early return there; two
  // absent lists leave common and resume at 0, and the plan then offers the source's windows from
  // the start.
  mig_verify_manifest(joiner_windows, joiner_count, source_windows, source_count, &match);
  plan_out->common = match.common;
  plan_out->fork = match.fork;
  plan_out->diverged = match.diverged;
  // The first window to send should start right after common. With common 8, a next window
  // starting at 9 is fine, while one starting at 13 means seqs 9 to 12 are not on offer. The
  // ranges are still listed below, so status is what tells the two cases apart.
  if (match.resume < source_count && source_windows[match.resume].first_seq > match.common + 1)
    plan_out->status = MIG_PLAN_SOURCE_LACKS_NEXT;
  uint32_t n = 0;
  // Windows are taken in the source's order, and the list stops at max_ranges; range_count gives
  // what was written, not what the source holds.
  for (uint64_t i = match.resume; i < source_count && n < max_ranges; i++) {
    if (source_windows[i].frame_count == 0) continue;
    ranges_out[n++] = SeqRange{source_windows[i].first_seq, source_windows[i].last_seq};
  }
  plan_out->range_count = n;
  return int(n);
}

int mig_wire_range_request_encode(uint8_t* buf, uint32_t cap, const MigRangeRequest* request) {
  if (buf == nullptr || request == nullptr || cap < MIG_RANGE_REQUEST_BYTES) return -1;
  put_mig_prefix(buf);
  // There is no memset in this encoder, so the reserved eight bytes are zeroed by hand.
  put_u64le(buf + 8, 0);
  put_u64le(buf + 16, request->lo);
  put_u64le(buf + 24, request->hi);
  put_u64le(buf + 32, request->offset);
  return int(MIG_RANGE_REQUEST_BYTES);
}

// Returns -1 for a null argument or short buffer and -2 for a wrong magic or version; the length
// test must come first because the prefix is read from buf. lo and hi are not judged here:
// mig_collect_range_frames is the one that refuses lo 0 or hi < lo.
int mig_wire_range_request_decode(const uint8_t* buf, uint32_t len, MigRangeRequest* request_out) {
  if (buf == nullptr || request_out == nullptr || len < MIG_RANGE_REQUEST_BYTES) return -1;
  if (!mig_prefix_ok(buf)) return -2;
  request_out->lo = get_u64le(buf + 16);
  request_out->hi = get_u64le(buf + 24);
  request_out->offset = get_u64le(buf + 32);
  return 0;
}

int mig_wire_range_reply_encode(uint8_t* buf, uint32_t cap, const MigRangeReplyHeader* header, const uint8_t* chunk) {
  if (buf == nullptr || header == nullptr || (chunk == nullptr && header->chunk_len > 0)) return -1;
  uint64_t len = uint64_t(MIG_RANGE_REPLY_HEADER_BYTES) + header->chunk_len;
  if (cap < len) return -1;
  memset(buf, 0, MIG_RANGE_REPLY_HEADER_BYTES);
  put_mig_prefix(buf);
  put_u32le(buf + 8, header->source_node_id);
  put_u32le(buf + 12, header->status);
  put_u64le(buf + 16, header->lo);
  put_u64le(buf + 24, header->hi);
  put_u64le(buf + 32, header->offset);
  put_u64le(buf + 40, header->total);
  put_u32le(buf + 48, header->chunk_len);
  buf[52] = header->last;
  // memmove lets chunk already lie inside buf behind the header. It must not start within the
  // header bytes, since those have been overwritten by this point.
  if (header->chunk_len > 0) memmove(buf + MIG_RANGE_REPLY_HEADER_BYTES, chunk, header->chunk_len);
  return int(len);
}

// chunk_out points into buf and owns nothing, so it is valid only as long as the received message
// is. Returns -1 for arguments or a short header, -2 for the prefix and -3 when chunk_len does not
// account for the rest of the message.
int mig_wire_range_reply_decode(const uint8_t* buf, uint32_t len, MigRangeReplyHeader* header_out,
                                const uint8_t** chunk_out) {
  if (buf == nullptr || header_out == nullptr || chunk_out == nullptr || len < MIG_RANGE_REPLY_HEADER_BYTES) return -1;
  if (!mig_prefix_ok(buf)) return -2;
  uint32_t chunk_len = get_u32le(buf + 48);
  // The sum is formed in 64 bits so that a chunk_len near the u32 maximum cannot wrap round to a
  // matching small length.
  if (uint64_t(len) != uint64_t(MIG_RANGE_REPLY_HEADER_BYTES) + chunk_len) return -3;
  header_out->source_node_id = get_u32le(buf + 8);
  header_out->status = get_u32le(buf + 12);
  header_out->lo = get_u64le(buf + 16);
  header_out->hi = get_u64le(buf + 24);
  header_out->offset = get_u64le(buf + 32);
  header_out->total = get_u64le(buf + 40);
  header_out->chunk_len = chunk_len;
  header_out->last = buf[52];
  *chunk_out = buf + MIG_RANGE_REPLY_HEADER_BYTES;
  return 0;
}

void mig_frame_entry_encode(const MigFrameEntry* entry, uint8_t out[MIG_FRAME_ENTRY_BYTES]) {
  put_u64le(out, entry->global_seq);
  put_u64le(out + 8, entry->term);
  put_u32le(out + 16, entry->crc);
  // The signed id travels as its u32 bit pattern and is cast back on decoding: -1 is sent as
  // 0xffffffff and read as -1 again.
  put_u32le(out + 20, uint32_t(entry->ledger_id));
  put_u32le(out + 24, entry->payload_len);
  out[28] = entry->frame_type;
  // mig_collect_range_frames encodes into memory from realloc, which is not cleared, so the three
  // spare bytes have to be set here.
  out[29] = out[30] = out[31] = 0;
  put_u64le(out + 32, entry->batch_seq);
}

// Reads only the fixed entry. payload_len is returned unchecked, so whoever walks a range buffer
// must compare it with the bytes left before stepping over the payload.
void mig_frame_entry_decode(const uint8_t in[MIG_FRAME_ENTRY_BYTES], MigFrameEntry* entry) {
  entry->global_seq = get_u64le(in);
  entry->term = get_u64le(in + 8);
  entry->crc = get_u32le(in + 16);
  entry->ledger_id = int32_t(get_u32le(in + 20));
  entry->payload_len = get_u32le(in + 24);
  entry->frame_type = in[28];
  entry->batch_seq = get_u64le(in + 32);
}

// ---------------------------------------------------------------------------------------------------------------
// Full-copy sync messages 102 and 103 and their replies 0x90 and 0x91.

uint32_t mig_rec_retry_hint_ms(int32_t status) {
  switch (status) {
    case 3:
      return 100;
    case 5:
      return 10;
    case 17:
      return 50;
    // Statuses without a case of their own, 0 among them, carry no wait hint.
    default:
      return 0;
  }
}

// A result of 0 means an unknown kind; both page reply functions rely on that to refuse the call
// before they compute a length.
uint32_t mig_rec_row_bytes(uint32_t kind) {
  if (kind == MIG_REC_KIND_TXN) return MIG_TXN_ROW_BYTES;
  if (kind == MIG_REC_KIND_ACCOUNT) return MIG_ACCOUNT_ROW_BYTES;
  return 0;
}

int mig_wire_rec_digest_request_encode(uint8_t* buf, uint32_t cap, const MigRecDigestRequest* request) {
  if (buf == nullptr || request == nullptr || cap < MIG_REC_DIGEST_REQUEST_BYTES) return -1;
  put_mig_prefix(buf);
  put_u64le(buf + 8, request->requester);
  put_u64le(buf + 16, request->lo);
  put_u64le(buf + 24, request->hi);
  put_u32le(buf + 32, request->budget_ms);
  put_u32le(buf + 36, request->kind);
  return int(MIG_REC_DIGEST_REQUEST_BYTES);
}

int mig_wire_rec_digest_request_decode(const uint8_t* buf, uint32_t len, MigRecDigestRequest* request_out) {
  if (buf == nullptr || request_out == nullptr || len != MIG_REC_DIGEST_REQUEST_BYTES) return -1;
  if (!mig_prefix_ok(buf)) return -2;
  request_out->requester = get_u64le(buf + 8);
  request_out->lo = get_u64le(buf + 16);
  request_out->hi = get_u64le(buf + 24);
  request_out->budget_ms = get_u32le(buf + 32);
  request_out->kind = get_u32le(buf + 36);
  return 0;
}

int mig_wire_rec_page_request_encode(uint8_t* buf, uint32_t cap, const MigRecPageRequest* request) {
  if (buf == nullptr || request == nullptr || cap < MIG_REC_PAGE_REQUEST_BYTES) return -1;
  put_mig_prefix(buf);
  put_u64le(buf + 8, request->requester);
  put_u64le(buf + 16, request->lo);
  put_u64le(buf + 24, request->hi);
  put_u32le(buf + 32, request->page_size);
  put_u32le(buf + 36, request->has_cursor);
  put_u32le(buf + 40, request->budget_ms);
  put_u32le(buf + 44, request->kind);
  // The cursor is copied whatever has_cursor says, so the caller should fill it even for a first
  // page; otherwise its leftover bytes go out on the wire.
  memcpy(buf + 48, request->cursor, MIG_PAGE_POSITION_BYTES);
  return int(MIG_REC_PAGE_REQUEST_BYTES);
}

int mig_wire_rec_page_request_decode(const uint8_t* buf, uint32_t len, MigRecPageRequest* request_out) {
  if (buf == nullptr || request_out == nullptr || len != MIG_REC_PAGE_REQUEST_BYTES) return -1;
  if (!mig_prefix_ok(buf)) return -2;
  request_out->requester = get_u64le(buf + 8);
  request_out->lo = get_u64le(buf + 16);
  request_out->hi = get_u64le(buf + 24);
  request_out->page_size = get_u32le(buf + 32);
  request_out->has_cursor = get_u32le(buf + 36);
  request_out->budget_ms = get_u32le(buf + 40);
  request_out->kind = get_u32le(buf + 44);
  memcpy(request_out->cursor, buf + 48, MIG_PAGE_POSITION_BYTES);
  return 0;
}

namespace {

// The fields both replies open with: magic, version, key format, source id, status, retry-after, lo, hi.
void put_rec_reply_head(uint8_t* buf, uint8_t key_format, uint64_t source, uint32_t status, uint32_t retry_after_ms,
                        uint64_t lo, uint64_t hi) {
  put_u32le(buf, MIG_MAGIC);
  put_u16le(buf + 4, MIG_VERSION);
  // Takes the byte that is reserved in the other messages, which is why magic and version are
  // written out here instead of through put_mig_prefix.
  buf[6] = key_format;
  buf[7] = 0;
  put_u64le(buf + 8, source);
  put_u32le(buf + 16, status);
  put_u32le(buf + 20, retry_after_ms);
  put_u64le(buf + 24, lo);
  put_u64le(buf + 32, hi);
}

}  // namespace

// A reply with a nonzero status must be given a zero digest. That is not tested here, but
// mig_wire_rec_digest_reply_decode answers such a message with -3.
int mig_wire_rec_digest_reply_encode(uint8_t* buf, uint32_t cap, const MigRecDigestReply* reply) {
  if (buf == nullptr || reply == nullptr || cap < MIG_REC_DIGEST_REPLY_BYTES) return -1;
  put_rec_reply_head(buf, reply->key_format, reply->source_node_id, reply->status, reply->retry_after_ms, reply->lo,
                     reply->hi);
  put_u64le(buf + 40, reply->history_floor);
  ledger_digest128_put(buf + 48, &reply->digest);
  put_u64le(buf + 72, reply->rows);
  return int(MIG_REC_DIGEST_REPLY_BYTES);
}

int mig_wire_rec_digest_reply_decode(const uint8_t* buf, uint32_t len, MigRecDigestReply* reply_out) {
  if (buf == nullptr || reply_out == nullptr || len != MIG_REC_DIGEST_REPLY_BYTES) return -1;
  if (!mig_prefix_ok(buf)) return -2;
  // Decoded into a local first, so reply_out keeps its old content if the digest rule below
  // refuses the message.
  MigRecDigestReply r;
  r.key_format = buf[6];
  r.source_node_id = get_u64le(buf + 8);
  r.status = get_u32le(buf + 16);
  r.retry_after_ms = get_u32le(buf + 20);
  r.lo = get_u64le(buf + 24);
  r.hi = get_u64le(buf + 32);
  r.history_floor = get_u64le(buf + 40);
  r.digest = ledger_digest128_get(buf + 48);
  r.rows = get_u64le(buf + 72);
  // A source vouches for a digest only with status 0; one carried beside a refusal is malformed.
  const HistoryDigest128 zero = {};
  if (r.status != 0 && !ledger_digest128_equal(&r.digest, &zero)) return -3;
  *reply_out = r;
  return 0;
}

int mig_wire_rec_page_reply_encode(uint8_t* buf, uint32_t cap, uint32_t kind, const MigRecPageReplyHeader* header,
                                   const uint8_t* rows) {
  uint32_t row_bytes = mig_rec_row_bytes(kind);
  if (buf == nullptr || header == nullptr || row_bytes == 0 || header->count > MIG_REC_PAGE_LIMIT_MAX) return -1;
  // A refusal carries no rows: a nonzero status is accepted only with count 0, which the decoder
  // also demands.
  if ((rows == nullptr || header->status != 0) && header->count > 0) return -1;
  uint64_t rows_len = uint64_t(header->count) * row_bytes;
  uint64_t len = MIG_REC_PAGE_HEADER_BYTES + rows_len;
  if (cap < len) return -1;
  // The rows move before the header is written, and with memmove, so they may already lie anywhere
  // in buf, even over the header area. Writing the header first would destroy such rows.
  if (rows_len > 0) memmove(buf + MIG_REC_PAGE_HEADER_BYTES, rows, rows_len);
  put_rec_reply_head(buf, header->key_format, header->source_node_id, header->status, header->retry_after_ms,
                     header->lo, header->hi);
  put_u32le(buf + 40, header->count);
  put_u32le(buf + 44, header->more);
  // Taken from the rows at their final place in buf. It covers the rows only, so a changed header
  // field such as more or cursor does not show up in it.
  put_u32le(buf + 48, wal_crc32(buf + MIG_REC_PAGE_HEADER_BYTES, rows_len));
  put_u32le(buf + 52, 0);
  put_u64le(buf + 56, header->history_floor);
  memcpy(buf + 64, header->cursor, MIG_PAGE_POSITION_BYTES);
  return int(len);
}

// The reply does not name its kind, so the reader passes the kind it asked for, and that sets the
// row size. rows_out points into buf and shares its lifetime; with count 0 it points just past the
// header and must not be read.
int mig_wire_rec_page_reply_decode(const uint8_t* buf, uint32_t len, uint32_t kind, MigRecPageReplyHeader* header_out,
                                   const uint8_t** rows_out) {
  uint32_t row_bytes = mig_rec_row_bytes(kind);
  if (buf == nullptr || header_out == nullptr || rows_out == nullptr || row_bytes == 0 ||
      len < MIG_REC_PAGE_HEADER_BYTES)
    return -1;
  if (!mig_prefix_ok(buf)) return -2;
  uint32_t status = get_u32le(buf + 16);
  uint32_t count = get_u32le(buf + 40);
  if (count > MIG_REC_PAGE_LIMIT_MAX || (status != 0 && count > 0)) return -3;
  uint64_t rows_len = uint64_t(count) * row_bytes;
  if (uint64_t(len) != MIG_REC_PAGE_HEADER_BYTES + rows_len) return -3;
  uint32_t crc = get_u32le(buf + 48);
  // Checked after the length, so the CRC never runs past len, and before the first write to
  // header_out, so a failed reply leaves the outputs unchanged.
  if (crc != wal_crc32(buf + MIG_REC_PAGE_HEADER_BYTES, rows_len)) return -4;
  header_out->key_format = buf[6];
  header_out->source_node_id = get_u64le(buf + 8);
  header_out->status = status;
  header_out->retry_after_ms = get_u32le(buf + 20);
  header_out->lo = get_u64le(buf + 24);
  header_out->hi = get_u64le(buf + 32);
  header_out->count = count;
  header_out->more = get_u32le(buf + 44);
  header_out->crc = crc;
  header_out->history_floor = get_u64le(buf + 56);
  memcpy(header_out->cursor, buf + 64, MIG_PAGE_POSITION_BYTES);
  *rows_out = buf + MIG_REC_PAGE_HEADER_BYTES;
  return 0;
}

void mig_rec_txn_cursor_put(const SegmentHistoryKey* key, uint8_t out[MIG_PAGE_POSITION_BYTES]) {
  // Clears the gap at bytes 13 to 15 and whatever follows slot at offset 92, so equal keys always
  // give byte-identical cursors.
  memset(out, 0, MIG_PAGE_POSITION_BYTES);
  put_u64le(out, key->batch_seq);
  put_u32le(out + 8, key->index);
  out[12] = key->kind;
  memcpy(out + 16, key->first_account, 16);
  memcpy(out + 32, key->second_account, 16);
  memcpy(out + 48, key->transfer_id, 32);
  put_u64le(out + 80, key->segment_id);
  put_u32le(out + 88, key->slot);
}

void mig_rec_txn_cursor_get(const uint8_t in[MIG_PAGE_POSITION_BYTES], SegmentHistoryKey* key) {
  // Clears the struct's padding and anything the cursor does not carry before the fields are read
  // back from the offsets mig_rec_txn_cursor_put used.
  memset(key, 0, sizeof(*key));
  key->batch_seq = get_u64le(in);
  key->index = get_u32le(in + 8);
  key->kind = in[12];
  memcpy(key->first_account, in + 16, 16);
  memcpy(key->second_account, in + 32, 16);
  memcpy(key->transfer_id, in + 48, 32);
  key->segment_id = get_u64le(in + 80);
  key->slot = get_u32le(in + 88);
}
