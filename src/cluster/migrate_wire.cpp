// Warm join messages: the offer, plan, range request, range reply and frame entry layouts (little-endian), and
// the plan a source builds from a joiner's offer.
// Invariant: a decoder accepts only the exact length its counts give and never reads past len; an encoder
// writes every byte it returns (reserved fields zero).
#include <string.h>

#include "cluster/ledger_migrate.h"
#include "foundation/ledger_endian.h"

namespace {

void put_mig_prefix(uint8_t* out) {
  put_u32le(out, MIG_MAGIC);
  put_u16le(out + 4, MIG_VERSION);
  put_u16le(out + 6, 0);
}

// The reserved u16 at 6 is not tested: senders stamp it, receivers ignore it.
bool mig_prefix_ok(const uint8_t* in) { return get_u32le(in) == MIG_MAGIC && get_u16le(in + 4) == MIG_VERSION; }

}  // namespace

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

int mig_wire_offer_encode(uint8_t* buf, uint32_t cap, const MigOfferHeader* header, const MigWindow* windows,
                          uint32_t n) {
  if (buf == nullptr || header == nullptr || (windows == nullptr && n > 0) || n > MIG_WIRE_MAX_SEGMENTS) return -1;
  uint64_t len = uint64_t(n + 1) * MIG_WINDOW_BYTES;
  if (cap < len) return -1;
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

int mig_wire_offer_decode(const uint8_t* buf, uint32_t len, MigOfferHeader* header_out, MigWindow* windows_out,
                          uint32_t* n_out) {
  if (buf == nullptr || header_out == nullptr || windows_out == nullptr || n_out == nullptr) return -1;
  if (len < MIG_OFFER_HEADER_BYTES || !mig_prefix_ok(buf)) return -1;
  uint32_t n = get_u32le(buf + 40);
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

int mig_wire_plan_encode(uint8_t* buf, uint32_t cap, const MigPlanHeader* plan, const SeqRange* ranges, uint32_t n) {
  if (buf == nullptr || plan == nullptr || (ranges == nullptr && n > 0) || n > MIG_WIRE_MAX_SEGMENTS) return -1;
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
  if (offer->window_size != source_window_size) {
    plan_out->status = MIG_PLAN_WINDOW_SIZE_DIFFERS;
    return 0;
  }
  MigManifestMatch match;
  mig_verify_manifest(joiner_windows, joiner_count, source_windows, source_count, &match);
  plan_out->common = match.common;
  plan_out->fork = match.fork;
  plan_out->diverged = match.diverged;
  if (match.resume < source_count && source_windows[match.resume].first_seq > match.common + 1)
    plan_out->status = MIG_PLAN_SOURCE_LACKS_NEXT;
  uint32_t n = 0;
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
  put_u64le(buf + 8, 0);
  put_u64le(buf + 16, request->lo);
  put_u64le(buf + 24, request->hi);
  put_u64le(buf + 32, request->offset);
  return int(MIG_RANGE_REQUEST_BYTES);
}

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
  if (header->chunk_len > 0) memmove(buf + MIG_RANGE_REPLY_HEADER_BYTES, chunk, header->chunk_len);
  return int(len);
}

int mig_wire_range_reply_decode(const uint8_t* buf, uint32_t len, MigRangeReplyHeader* header_out,
                                const uint8_t** chunk_out) {
  if (buf == nullptr || header_out == nullptr || chunk_out == nullptr || len < MIG_RANGE_REPLY_HEADER_BYTES) return -1;
  if (!mig_prefix_ok(buf)) return -2;
  uint32_t chunk_len = get_u32le(buf + 48);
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
  put_u32le(out + 20, uint32_t(entry->ledger_id));
  put_u32le(out + 24, entry->payload_len);
  out[28] = entry->frame_type;
  out[29] = out[30] = out[31] = 0;
  put_u64le(out + 32, entry->batch_seq);
}

void mig_frame_entry_decode(const uint8_t in[MIG_FRAME_ENTRY_BYTES], MigFrameEntry* entry) {
  entry->global_seq = get_u64le(in);
  entry->term = get_u64le(in + 8);
  entry->crc = get_u32le(in + 16);
  entry->ledger_id = int32_t(get_u32le(in + 20));
  entry->payload_len = get_u32le(in + 24);
  entry->frame_type = in[28];
  entry->batch_seq = get_u64le(in + 32);
}
