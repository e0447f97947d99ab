// AppendEntries on both ends: the wire codecs and entry walk (shared with the follower's fabric handler), and the
// leader's request builder, payload cap and budget, batch shift and per-peer pipeline window (send, read, reset).
// Invariant: a request never carries more than 255 entries nor more than its cap; an answer reaches the caller only
// after its header passed wire_hdr_valid and its CRC matched; the window runs under the peer's rpc_mutex.
// Callers: the leader's replica cycle, the fabric upkeep (idle windows), the follower's handler and the fuzzer.
#include "cluster/ledger_cluster_ae.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_wire.h"
#include "net/ledger_tls.h"

// Carries log frames from the leader's WAL to a follower and matches the answers to them. A batch
// is built into a slot of the peer's ring, rebuilt if a new connection allows less, sent, and
// counted by cluster_ae_pipe_note_sent; answers are then read oldest first. Cap, budget and shift
// decide how many bytes the next build may take, and failures or progress move the shift. The ring
// (head, inflight, next_seq), the socket and its last failure stage are shared by the window
// functions, so a failed send or read closes the socket and a reset empties the ring.
static_assert(AE_SAFE_PAYLOAD_CAP > WIRE_APPEND_ENTRIES_SIZE && AE_REPLY_FRAME_MAX == 228);

// ---------------------------------------------------------------------------------------------------------------
// Codecs.

void cluster_ae_request_encode(const WireAppendEntries* r, uint8_t out[WIRE_APPEND_ENTRIES_SIZE]) {
  using W = WireAppendEntries;
  // Bytes that no field covers go out as zero, so the encoded head depends on the fields alone and
  // not on what the buffer held before.
  memset(out, 0, WIRE_APPEND_ENTRIES_SIZE);
  put_u64le(out + W::OFF_TERM, r->term);
  put_u64le(out + W::OFF_PREV_SEQ, r->prev_seq);
  put_u64le(out + W::OFF_PREV_TERM, r->prev_term);
  put_u64le(out + W::OFF_LEADER_COMMIT, r->leader_commit);
  put_u64le(out + W::OFF_FIRST_SEQ, r->first_seq);
  put_u32le(out + W::OFF_LEADER_ID, r->leader_id);
  out[W::OFF_ENTRY_COUNT] = r->entry_count;
  put_u32le(out + W::OFF_ENTRY_BYTES, r->entry_bytes);
  put_u16le(out + W::OFF_LANE, r->lane);
  put_u16le(out + W::OFF_LANE_COUNT, r->lane_count);
  out[W::OFF_FLAGS] = r->flags;
  out[W::OFF_KEY_FORMAT] = r->key_format;
}

// Only moves bytes into fields and judges nothing: counts, lane and entry_bytes come out exactly
// as the sender wrote them, so the caller has to check them before relying on them.
void cluster_ae_request_decode(const uint8_t in[WIRE_APPEND_ENTRIES_SIZE], WireAppendEntries* out) {
  using W = WireAppendEntries;
  out->term = get_u64le(in + W::OFF_TERM);
  out->prev_seq = get_u64le(in + W::OFF_PREV_SEQ);
  out->prev_term = get_u64le(in + W::OFF_PREV_TERM);
  out->leader_commit = get_u64le(in + W::OFF_LEADER_COMMIT);
  out->first_seq = get_u64le(in + W::OFF_FIRST_SEQ);
  out->leader_id = get_u32le(in + W::OFF_LEADER_ID);
  out->entry_count = in[W::OFF_ENTRY_COUNT];
  out->entry_bytes = get_u32le(in + W::OFF_ENTRY_BYTES);
  out->lane = get_u16le(in + W::OFF_LANE);
  out->lane_count = get_u16le(in + W::OFF_LANE_COUNT);
  out->flags = in[W::OFF_FLAGS];
  out->key_format = in[W::OFF_KEY_FORMAT];
}

// The header describes the payload that follows it directly on the wire. payload_len must
// therefore equal the bytes really copied, since cluster_ae_entry_walk finds the next entry by
// adding it to its offset.
void cluster_ae_entry_encode(const WireAppendEntryHeader* e, uint8_t out[WIRE_APPEND_ENTRY_HEADER_SIZE]) {
  using E = WireAppendEntryHeader;
  memset(out, 0, WIRE_APPEND_ENTRY_HEADER_SIZE);
  put_u64le(out + E::OFF_SEQ, e->seq);
  put_u64le(out + E::OFF_GLOBAL_SEQ, e->global_seq);
  put_u64le(out + E::OFF_TERM, e->term);
  put_u32le(out + E::OFF_LEDGER_OR_KIND, e->ledger_or_kind);
  put_u32le(out + E::OFF_PAYLOAD_LEN, e->payload_len);
  put_u16le(out + E::OFF_FRAME_LANE, e->frame_lane);
  out[E::OFF_FRAME_TYPE] = e->frame_type;
  put_u16le(out + E::OFF_ITEM_COUNT, e->item_count);
}

void cluster_ae_entry_decode(const uint8_t in[WIRE_APPEND_ENTRY_HEADER_SIZE], WireAppendEntryHeader* out) {
  using E = WireAppendEntryHeader;
  out->seq = get_u64le(in + E::OFF_SEQ);
  out->global_seq = get_u64le(in + E::OFF_GLOBAL_SEQ);
  out->term = get_u64le(in + E::OFF_TERM);
  out->ledger_or_kind = get_u32le(in + E::OFF_LEDGER_OR_KIND);
  out->payload_len = get_u32le(in + E::OFF_PAYLOAD_LEN);
  out->frame_lane = get_u16le(in + E::OFF_FRAME_LANE);
  out->frame_type = in[E::OFF_FRAME_TYPE];
  out->item_count = get_u16le(in + E::OFF_ITEM_COUNT);
}

// Turns a WAL frame header into its wire form on the sending side; cluster_ae_entry_frame_header
// is the way back on the receiving side.
void cluster_ae_entry_from_frame(const WalFrameHeader* frame, WireAppendEntryHeader* out) {
  out->seq = frame->batch_seq;
  // A frame without a global sequence takes its lane sequence instead: batch_seq 42 with
  // global_seq 0 is sent as global_seq 42. Without this, cluster_ae_entry_walk would stop at the
  // entry, because it refuses a zero there.
  out->global_seq = frame->global_seq != 0 ? frame->global_seq : frame->batch_seq;
  out->term = frame->term;
  // The signed id travels as its bit pattern and is cast back on the other end, so -1 goes out as
  // 0xFFFFFFFF and returns as -1.
  out->ledger_or_kind = uint32_t(frame->ledger_id);
  out->payload_len = frame->payload_len;
  out->frame_lane = frame->lane;
  out->frame_type = frame->frame_type;
  // Clamped before narrowing: a larger count cut to 16 bits would wrap, 65537 becoming 1, whereas
  // the clamp leaves it at the largest value the field may state.
  out->item_count = uint16_t(frame->count > APPEND_ITEM_COUNT_MAX ? APPEND_ITEM_COUNT_MAX : frame->count);
}

// Rebuilds a WAL header from what the entry carried. Fields the wire form has no place for keep
// the defaults of WalFrameHeader, and magic and version are this node's own rather than the
// sender's.
void cluster_ae_entry_frame_header(const WireAppendEntryHeader* e, WalFrameHeader* out) {
  *out = WalFrameHeader{};
  out->magic = WAL_FRAME_MAGIC;
  out->version = WAL_FORMAT_VERSION;
  out->frame_type = e->frame_type;
  out->lane = e->frame_lane;
  out->batch_seq = e->seq;
  out->ledger_id = int32_t(e->ledger_or_kind);
  out->count = e->item_count;
  out->payload_len = e->payload_len;
  out->term = e->term;
  out->global_seq = e->global_seq;
}

// Writes one of two lengths and returns it. The buffer must have room for the chain form in the
// declared contract, but in the short form the bytes past the returned length are left unwritten
// and must not be sent.
uint32_t cluster_ae_reply_encode(const WireAppendEntriesReply* r, int chain_form,
                                 uint8_t out[WIRE_APPEND_REPLY_CHAIN]) {
  using R = WireAppendEntriesReply;
  uint32_t len = chain_form ? WIRE_APPEND_REPLY_CHAIN : WIRE_APPEND_REPLY_BASE;
  memset(out, 0, len);
  put_u64le(out + R::OFF_TERM, r->term);
  put_u64le(out + R::OFF_MATCH_SEQ, r->match_seq);
  out[R::OFF_SUCCESS] = r->success;
  out[R::OFF_CODE] = r->code;
  put_u32le(out + R::OFF_MAX_PAYLOAD, r->max_payload);
  if (chain_form) {
    out[R::OFF_CHAIN_HEAD_PRESENT] = r->chain_head_present;
    out[R::OFF_CHAIN_MODE] = r->chain_mode;
    put_u64le(out + R::OFF_CHAIN_HEAD_SEQ, r->chain_head_seq);
    memcpy(out + R::OFF_CHAIN_HEAD_HASH, r->chain_head_hash, WIRE_APPEND_CHAIN_HASH_BYTES);
    put_u64le(out + R::OFF_FOLLOWER_COMMIT, r->follower_commit);
  }
  return len;
}

// Accepts answers of several lengths, so the caller must look at has_trailer and
// has_follower_commit before using those fields. Anything shorter than the base gives -1 with a
// zeroed result; bytes past the chain form are ignored.
int cluster_ae_reply_decode(const uint8_t* body, uint32_t len, WireAppendEntriesReply* out) {
  using R = WireAppendEntriesReply;
  *out = WireAppendEntriesReply{};
  if (body == nullptr || len < WIRE_APPEND_REPLY_BASE) return -1;
  out->term = get_u64le(body + R::OFF_TERM);
  out->match_seq = get_u64le(body + R::OFF_MATCH_SEQ);
  out->success = body[R::OFF_SUCCESS];
  out->code = body[R::OFF_CODE];
  out->max_payload = get_u32le(body + R::OFF_MAX_PAYLOAD);
  // The two optional parts are tested separately: an answer long enough for the chain head but
  // shorter than the full chain form sets has_trailer and leaves has_follower_commit at 0, so a
  // missing commit is not mistaken for commit 0.
  if (len >= WIRE_APPEND_REPLY_BASE + WIRE_APPEND_REPLY_TRAILER_MIN) {
    out->has_trailer = 1;
    out->chain_head_present = body[R::OFF_CHAIN_HEAD_PRESENT];
    out->chain_mode = body[R::OFF_CHAIN_MODE];
    out->chain_head_seq = get_u64le(body + R::OFF_CHAIN_HEAD_SEQ);
    memcpy(out->chain_head_hash, body + R::OFF_CHAIN_HEAD_HASH, WIRE_APPEND_CHAIN_HASH_BYTES);
  }
  if (len >= WIRE_APPEND_REPLY_CHAIN) {
    out->has_follower_commit = 1;
    out->follower_commit = get_u64le(body + R::OFF_FOLLOWER_COMMIT);
  }
  return 0;
}

// Splits the packed entries into parallel arrays. The payload pointers lead into the entries
// buffer and own nothing, so they are valid only as long as that buffer. On a failure the first
// out->parsed elements are still filled in and the rest are untouched; zero entries succeed at
// once.
int cluster_ae_entry_walk(const uint8_t* entries, uint32_t entry_bytes, uint32_t entry_count,
                          WalFrameHeader frames[APPEND_MAX_ENTRIES], const uint8_t* payloads[APPEND_MAX_ENTRIES],
                          uint32_t lengths[APPEND_MAX_ENTRIES], AppendEntryWalk* out) {
  *out = AppendEntryWalk{};
  out->parse_ok = 1;
  // The count is checked before the loop because the three output arrays hold APPEND_MAX_ENTRIES
  // elements each and the loop indexes them without a further test.
  if (entry_count > APPEND_MAX_ENTRIES || (entries == nullptr && entry_bytes != 0)) {
    out->parse_ok = 0;
    return -1;
  }
  uint32_t offset = 0;
  while (out->parsed < entry_count) {  // each turn takes one entry or stops
    // offset never passes entry_bytes, so this unsigned subtraction cannot wrap. It has to come
    // before the payload test below, which subtracts the header size from the same remainder.
    if (entry_bytes - offset < WIRE_APPEND_ENTRY_HEADER_SIZE) {
      out->parse_ok = 0;
      break;
    }
    WireAppendEntryHeader e;
    cluster_ae_entry_decode(entries + offset, &e);
    // The stated length is compared with what is left instead of being added to offset: a
    // payload_len near 4 GiB would make a 32-bit sum wrap round to a small number and pass.
    if (entry_bytes - offset - WIRE_APPEND_ENTRY_HEADER_SIZE < e.payload_len) {
      out->parse_ok = 0;
      break;
    }
    // A zero global sequence is reported apart from plain damage, with the lane sequence of the
    // entry, so the caller can tell a well-formed entry that lacks its number from a truncated
    // one.
    if (e.global_seq == 0) {
      out->parse_ok = 0;
      out->missing_global_seq = 1;
      out->missing_seq = e.seq;
      break;
    }
    uint32_t k = out->parsed;
    cluster_ae_entry_frame_header(&e, &frames[k]);
    payloads[k] = entries + offset + WIRE_APPEND_ENTRY_HEADER_SIZE;
    lengths[k] = e.payload_len;
    // Items are summed over every frame type, while data_with_transfers is raised only by a data
    // frame that has items.
    out->transfers += e.item_count;
    if (e.frame_type == WAL_FRAME_TYPE_DATA && e.item_count != 0) out->data_with_transfers = 1;
    offset += WIRE_APPEND_ENTRY_HEADER_SIZE + e.payload_len;
    out->parsed++;
  }
  return out->parsed == entry_count ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------------------------
// The request builder.

namespace {

// Counted over one whole message and not restarted when bytes move, so a steady stream of signals
// cannot hold a send in its loop without end.
constexpr uint32_t EINTR_RETRIES_MAX = 1000;
constexpr uint32_t SHIFT_FAILURES = 3;  // counted failures in a row that halve the budget

const char* errno_text(int err) { return err != 0 ? strerror(err) : "-"; }

// The frames a build fetched; their payloads are freed on every way out.
struct FetchedFrames {
  // Only the first count elements are set; the destructor frees exactly those. A payload therefore
  // belongs to this struct from the moment count is raised, and one that is turned down earlier
  // must be freed by the loop itself.
  WalFrameHeader headers[APPEND_MAX_ENTRIES];
  uint8_t* payloads[APPEND_MAX_ENTRIES];
  uint32_t lengths[APPEND_MAX_ENTRIES];
  uint32_t count = 0;
  ~FetchedFrames() {
    for (uint32_t i = 0; i < count; i++)
      free(payloads[i]);
  }
};

uint32_t node_of(const ClusterState* c, uint32_t peer) { return c->peers[peer].node_id; }

// The snapshot position and term, kept under the main mutex.
void snapshot_position(ClusterState* c, uint64_t* index, uint64_t* term) {
  // Both values are read under one lock so that they describe the same snapshot; read apart, an
  // index could be paired with the term of another. While sync_ready is unset the lock is not
  // taken.
  if (c->sync_ready) cluster_lock(c, __LINE__);
  *index = c->snapshot_index;
  *term = c->snapshot_term;
  if (c->sync_ready) cluster_unlock(c);
}

}  // namespace

// Fetches the frames first, then sizes the buffer, fills the request head, settles the previous
// entry's term and only then writes the message. No byte of the holder's buffer is written before
// the last failing exit, though the buffer may already have grown and moved. The buffer stays with
// the holder; out->buffer merely points to it.
int cluster_ae_build(ClusterState* cluster, LedgerEngine* engine, uint32_t peer, uint32_t lane, uint64_t term,
                     uint64_t first, uint64_t last, uint64_t budget, uint64_t cap, uint64_t snap_seq,
                     uint64_t snap_floor, uint8_t** buffer_holder, uint32_t* capacity_holder, uint32_t header_room,
                     AeBuildOut* out) {
  (void)engine;
  // Cleared before the arguments are checked, so a refused call leaves an empty result and not
  // that of an earlier build.
  if (out != nullptr) *out = AeBuildOut{};
  if (cluster == nullptr || out == nullptr || buffer_holder == nullptr || capacity_holder == nullptr ||
      peer >= LEDGER_MAX_NODES || last < first || (header_room != 0 && header_room != WIRE_HEADER_SIZE))
    return AE_BUILD_NOTHING;
  WalState* wal = cluster->wal;
  if (wal == nullptr) return AE_BUILD_NOTHING;
  ClusterPeer* p = &cluster->peers[peer];
  uint32_t node = node_of(cluster, peer);

  // 1-4: the frames, as many as the entry limit, the cap and the budget let through.
  uint64_t count = (last - first < APPEND_MAX_ENTRIES - 1 ? last - first : APPEND_MAX_ENTRIES - 1) + 1;
  // The limit is applied to the difference before 1 is added, so the widest range cannot overflow
  // to 0. With a limit of 255, first 1 and last 1000 give 254 + 1 = 255 frames; first 10 and last
  // 10 give one.
  FetchedFrames fetched;
  uint64_t total = 0;
  for (uint64_t k = 0; k < count; k++) {
    uint64_t seq = first + k;
    WalFrameHeader h{};
    uint8_t* payload = nullptr;
    uint32_t len = 0;
    // A failed fetch ends the batch but does not fail it: frames already collected are still sent,
    // and only an empty batch returns AE_BUILD_NOTHING.
    if (wal_fetch_frame(wal, lane, seq, &h, &payload, &len) != 0) {
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "ae_fetch_failed",
                         "[cluster] wal_fetch_frame failed follower=%u seq=%llu", node, (unsigned long long)seq);
      break;
    }
    // The length of the bytes in hand replaces the one in the header, because the entry header
    // made from it must agree with what is copied behind it.
    h.payload_len = len;
    uint64_t cost = uint64_t(WIRE_APPEND_ENTRY_HEADER_SIZE) + len;
    // Tested for a frame alone with the request head, so it catches a frame that no batch could
    // carry. Frames before it still go out; the build that then starts at this sequence returns
    // AE_BUILD_NOTHING.
    if (cost + WIRE_APPEND_ENTRIES_SIZE > cap) {
      free(payload);
      cluster->ae_frame_oversize_total.fetch_add(1);
      p->ae_oversize_total.fetch_add(1);
      ledger_log_message(LOG_LEVEL_ERROR, "cluster", "ae_frame_oversize",
                         "[cluster] REFUSING to replicate WAL frame seq=%llu to follower %u: payload %u B + headers "
                         "exceeds the AppendEntries limit %llu B (LEDGER_CONN_BUF). The follower would reject it and "
                         "close the connection on every attempt; this frame cannot replicate. See "
                         "ae_frame_oversize_total.",
                         (unsigned long long)seq, node, len, (unsigned long long)cap);
      break;
    }
    // The first frame is let through whatever the budget, otherwise a frame larger than a shrunken
    // budget would never move. With a budget of 1000 and frames costing 600, 300 and 200, the
    // total reaches 900, the third would make 1100, and two frames are sent. A budget of 0
    // switches this test off.
    if (budget != 0 && k != 0 && total + cost > budget) {
      free(payload);
      break;
    }
    fetched.headers[fetched.count] = h;
    fetched.payloads[fetched.count] = payload;
    fetched.lengths[fetched.count] = len;
    fetched.count++;
    total += cost;
  }
  if (fetched.count == 0) return AE_BUILD_NOTHING;

  // 5: the message, in the holder's buffer.
  uint64_t payload_len = WIRE_APPEND_ENTRIES_SIZE + total;
  // Computed in 64 bits and checked against the largest frame before it is narrowed to the 32-bit
  // capacity and header length below.
  uint64_t need = header_room + payload_len;
  if (need > WIRE_HEADER_SIZE + uint64_t(WIRE_MAX_PAYLOAD)) return AE_BUILD_NO_MEMORY;  // no frame could carry it
  // The buffer only grows, so a slot settles at the largest message it has carried and later
  // builds reuse it. If realloc fails, the old buffer and its capacity are still valid and stay
  // with the holder.
  if (*buffer_holder == nullptr || *capacity_holder < need) {
    uint8_t* grown = static_cast<uint8_t*>(realloc(*buffer_holder, size_t(need)));
    if (grown == nullptr) return AE_BUILD_NO_MEMORY;
    *buffer_holder = grown;
    *capacity_holder = uint32_t(need);
  }

  // 6: the request head.
  WireAppendEntries& r = out->request;
  uint32_t lanes = wal_lane_count(wal);
  r.term = term;
  // Sequence 0 means that nothing comes before the batch. A first of 0 must not wrap to the
  // largest number, and a prev_seq of 0 skips the term lookup below and leaves prev_term at 0.
  r.prev_seq = first == 0 ? 0 : first - 1;
  r.leader_commit = cluster->commit_index.load();
  r.first_seq = first;
  r.leader_id = cluster->node_id;
  r.entry_count = uint8_t(fetched.count);
  r.entry_bytes = uint32_t(total);
  r.lane = uint16_t(lane);
  // A lane count of 0 is stated as 1, so the receiver is not told of a log without lanes.
  r.lane_count = uint16_t(lanes != 0 ? lanes : 1);
  r.flags = APPEND_FLAG_PACKED | (wal_chain_mode(wal) != 0 ? APPEND_FLAG_CHAIN_TRAILER : 0);
  r.key_format = cluster_own_key_format(cluster);

  // 7: the previous entry's term, from the WAL or the snapshot that replaced it.
  if (r.prev_seq != 0) {
    uint64_t prev_term = 0;
    // The WAL is asked first. Only when it no longer yields the term does the snapshot count, and
    // its term is used solely for the very position the caller names in snap_seq.
    if (wal_fetch_term(wal, lane, r.prev_seq, &prev_term) == 0) {
      r.prev_term = prev_term;
    } else {
      uint64_t snap_index = 0, snap_term = 0;
      snapshot_position(cluster, &snap_index, &snap_term);
      if (r.prev_seq == snap_seq) {
        r.prev_term = snap_term;
      } else {
        uint64_t lane_snap = cluster_lane_snapshot_base(cluster, lane);
        // With a single lane that has no base of its own, the snapshot index serves as the lane's
        // base.
        if (lane_snap == 0 && lane == 0 && lanes == 1) lane_snap = snap_index;
        // Take one lane without a base, snap_index 500 and snap_floor 0. A prev_seq of 400 lies
        // behind the snapshot, so the caller is told to send snapshot 500; a prev_seq of 600 lies
        // past it, so the term is merely unresolved. A snapshot no newer than snap_floor is not
        // asked for.
        if (snap_index > snap_floor && r.prev_seq <= lane_snap) {
          // r refers into *out, so clearing *out would wipe the request as well; the copy saves it
          // for the caller.
          WireAppendEntries kept = r;
          *out = AeBuildOut{};
          out->request = kept;
          out->snapshot_index = snap_index;
          return AE_BUILD_NEEDS_SNAPSHOT;
        }
        out->first_seq = first;
        return AE_BUILD_PREV_UNRESOLVED;
      }
    }
  }

  // 8: the entries, each a header and the frame's payload.
  uint8_t* message = *buffer_holder;
  uint8_t* payload = message + header_room;
  cluster_ae_request_encode(&r, payload);
  uint64_t offset = WIRE_APPEND_ENTRIES_SIZE;
  for (uint32_t i = 0; i < fetched.count; i++) {
    WireAppendEntryHeader e;
    cluster_ae_entry_from_frame(&fetched.headers[i], &e);
    cluster_ae_entry_encode(&e, payload + offset);
    offset += WIRE_APPEND_ENTRY_HEADER_SIZE;
    // Frames without payload are skipped, since their pointer may be null and memcpy must not be
    // given one.
    if (fetched.lengths[i] != 0) memcpy(payload + offset, fetched.payloads[i], fetched.lengths[i]);
    offset += fetched.lengths[i];
  }

  // 9: the frame header, its CRC over header and payload.
  WireHeader& h = out->header;
  h = WireHeader{WIRE_MAGIC, WIRE_VERSION, MSG_APPEND_ENTRIES, WIRE_FLAG_FABRIC, uint32_t(payload_len), 0, 0, 0};
  uint8_t raw[WIRE_HEADER_SIZE];
  wire_header_encode(&h, raw);
  // The checksum is taken over the header as encoded with its last fields still zero, followed by
  // the payload, so it can only be computed once all the entries are in place.
  h.crc = wire_crc32(raw, payload, uint32_t(payload_len));
  // With no header room the message begins at the payload, and the caller finds the finished
  // header, CRC included, in out->header.
  if (header_room == WIRE_HEADER_SIZE) wire_header_encode(&h, message);

  // 10.
  out->buffer = message;
  out->first_seq = first;
  // The range really packed, which may end before the last that was asked for: first 10, last 19
  // and three frames fetched give last_seq 12. The sender's cursor has to follow this value.
  out->last_seq = first + fetched.count - 1;
  out->entry_count = fetched.count;
  out->entry_bytes = uint32_t(total);
  return AE_BUILD_OK;
}

// Builds into the slot's own buffer with the frame header in front, which is the layout
// ae_pipe_send writes out. The slot's description is replaced only on success, so after a failed
// build it still describes its former message.
int cluster_ae_build_slot(ClusterState* cluster, LedgerEngine* engine, uint32_t peer, AePipeSlot* slot, uint32_t lane,
                          uint64_t term, uint64_t first, uint64_t last, uint64_t budget, uint64_t cap,
                          uint64_t snap_seq, uint64_t snap_floor, AeBuildOut* out) {
  if (slot == nullptr || out == nullptr) return AE_BUILD_NOTHING;
  int rc = cluster_ae_build(cluster, engine, peer, lane, term, first, last, budget, cap, snap_seq, snap_floor,
                            &slot->buffer, &slot->capacity, WIRE_HEADER_SIZE, out);
  if (rc != AE_BUILD_OK) return rc;
  slot->header = out->header;
  slot->request = out->request;
  slot->first_seq = out->first_seq;
  slot->last_seq = out->last_seq;
  slot->entry_count = out->entry_count;
  slot->entry_bytes = out->entry_bytes;
  return rc;
}

// ---------------------------------------------------------------------------------------------------------------
// Payload cap and byte budget.

namespace {

// Takes the smaller of what the follower stated and what is configured, each first raised to
// AE_SAFE_PAYLOAD_CAP. A peer that has stated nothing holds 0 and so gets exactly the safe cap.
// The result is never below it, which the early return in cluster_ae_rebuild_for_send relies on.
uint32_t payload_cap_of(const ClusterState* c, uint32_t peer) {
  uint32_t stated = c->peers[peer].max_payload.load();
  if (stated < AE_SAFE_PAYLOAD_CAP) stated = AE_SAFE_PAYLOAD_CAP;
  uint32_t configured =
      c->raft_ae_max_payload_bytes > AE_SAFE_PAYLOAD_CAP ? c->raft_ae_max_payload_bytes : AE_SAFE_PAYLOAD_CAP;
  return stated < configured ? stated : configured;
}

}  // namespace

uint32_t cluster_peer_ae_payload_cap(ClusterState* cluster, uint32_t peer) {
  if (cluster == nullptr || peer >= LEDGER_MAX_NODES) return 0;
  return payload_cap_of(cluster, peer);
}

// A window of 0, or one wider than the room under the cap, means the whole room. Each shift step
// halves the result: 4,000,000 bytes of room, a window of 1,000,000 and shift 1 give 500,000,
// unless the floor is higher. The floor applies only while a shift is in force.
uint64_t cluster_ae_budget(uint64_t window_bytes, uint32_t cap, uint32_t shift) {
  uint64_t room = cap > WIRE_APPEND_ENTRIES_SIZE ? cap - WIRE_APPEND_ENTRIES_SIZE : 0;
  uint64_t budget = window_bytes != 0 && window_bytes <= room ? window_bytes : room;
  if (shift != 0) {
    // The shift is bounded here too, because shifting by the width of the type or more is
    // undefined in C++.
    budget >>= shift < AE_SHIFT_MAX ? shift : AE_SHIFT_MAX;
    if (budget < AE_BUDGET_FLOOR) budget = AE_BUDGET_FLOOR;
  }
  return budget;
}

uint64_t cluster_peer_ae_budget(ClusterState* cluster, uint32_t peer, uint32_t cap) {
  if (cluster == nullptr || peer >= LEDGER_MAX_NODES) return 0;
  return cluster_ae_budget(cluster->config.pipe_window_bytes, cap, cluster->peers[peer].shift.load());
}

// ---------------------------------------------------------------------------------------------------------------
// The peer connection the window runs on.

namespace {

// Passed to the dial as its cancel check, so that a node that is stopping need not sit out the
// connect timeout.
int stopping_check(void* user) { return static_cast<ClusterState*>(user)->cluster_stopping.load() != 0 ? 1 : 0; }

// A broken or abandoned stream is dropped without a word: its TLS state is discarded, not shut down.
void close_conn(ClusterPeer* p) {
  if (p->rpc_fd < 0) return;
  // The TLS state is dropped while the descriptor number still belongs to this connection; after
  // close the system may hand the same number to another one.
  ledger_tls_discard_fd(p->rpc_fd);
  close(p->rpc_fd);
  p->rpc_fd = -1;
}

// Dials the peer's fabric address: 0 with rpc_fd set and max_payload zeroed (the new follower has stated nothing
// yet), or -1 with stage 1 recorded.
int connect_conn(ClusterState* c, uint32_t peer, uint8_t msg_type) {
  ClusterPeer* p = &c->peers[peer];
  char addr[CLUSTER_ADDR_BYTES];
  // The address is copied under the main mutex and the mutex released before dialing, so a slow
  // peer does not hold up everything else that needs the lock.
  if (c->sync_ready) cluster_lock(c, __LINE__);
  memcpy(addr, p->fabric_addr, sizeof(addr));
  if (c->sync_ready) cluster_unlock(c);
  addr[sizeof(addr) - 1] = 0;
  ClusterDialCancel cancel{stopping_check, nullptr, c};
  int fd = connect_peer_ex(c, addr, c->repl_connect_timeout_ms, c->peer_rpc_io_timeout_ms, &cancel);
  if (fd < 0) {
    // Saved at once, since the logging below may change errno.
    int err = errno;
    p->rpc_fail_stage = CLUSTER_RPC_STAGE_CONNECT;
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "rpc_peer_failed",
                       "[cluster] peer rpc to node=%u FAILED at connect (msg_type=0x%02x errno=%d %s) — no "
                       "connection was established (pipelined AE)",
                       p->node_id, unsigned(msg_type), err, errno_text(err));
    return -1;
  }
  p->rpc_fd = fd;
  p->rpc_failed = 0;
  p->max_payload.store(0);
  return 0;
}

// Reads one answer (a valid header, at most 204 payload bytes, its CRC right) for slot: 0 with its length, or -1
// with the stage recorded and logged and the connection closed.
int read_answer(ClusterState* c, uint32_t peer, const AePipeSlot* slot, uint8_t* reply, uint32_t* reply_len) {
  ClusterPeer* p = &c->peers[peer];
  uint32_t stage = CLUSTER_RPC_STAGE_NONE;
  const char* what = "";
  int err = 0;
  WireHeader h{};
  if (p->rpc_fd < 0) {
    stage = CLUSTER_RPC_STAGE_RECV_HEADER;
    what = "recv_header (connection already closed)";
  } else if (recv_exact(p->rpc_fd, reply, WIRE_HEADER_SIZE) != 0) {
    err = errno;
    stage = CLUSTER_RPC_STAGE_RECV_HEADER;
    what = "recv_header";
  } else {
    wire_header_decode(reply, &h);
    if (!wire_hdr_valid(&h)) {
      stage = CLUSTER_RPC_STAGE_INVALID_HEADER;
      what = "invalid_header";
    } else if (h.payload_len > APPEND_REPLY_PAYLOAD_MAX) {
      // The length is bounded before the payload is read, because reply has room for
      // AE_REPLY_FRAME_MAX bytes and no more. The rest of an oversized answer stays unread, which
      // is one reason why a failure closes the stream.
      stage = CLUSTER_RPC_STAGE_RESP_TOO_LARGE;
      what = "resp_too_large";
    } else if (h.payload_len > 0 && recv_exact(p->rpc_fd, reply + WIRE_HEADER_SIZE, h.payload_len) != 0) {
      err = errno;
      stage = CLUSTER_RPC_STAGE_RECV_PAYLOAD;
      what = "recv_payload";
    } else if (wire_crc32(reply, reply + WIRE_HEADER_SIZE, h.payload_len) != h.crc) {
      // A damaged answer must not be used, and the stream it came on is no longer trusted.
      err = EBADMSG;
      stage = CLUSTER_RPC_STAGE_RECV_PAYLOAD;
      what = "recv_payload";
    }
  }
  if (stage == CLUSTER_RPC_STAGE_NONE) {
    *reply_len = WIRE_HEADER_SIZE + h.payload_len;
    p->rpc_fail_stage = CLUSTER_RPC_STAGE_NONE;
    return 0;
  }
  *reply_len = 0;
  p->rpc_fail_stage = stage;
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "rpc_peer_failed",
                     "[cluster] peer rpc to node=%u FAILED at %s (pipelined AE seq=%llu-%llu errno=%d %s)", p->node_id,
                     what, (unsigned long long)slot->first_seq, (unsigned long long)slot->last_seq, err,
                     errno_text(err));
  // After a failure the position in the stream is unknown or the stream is already broken, so
  // later answers could not be matched to their slots.
  close_conn(p);
  return -1;
}

}  // namespace

// Guards a message built for an earlier connection. The new follower may accept less than the old
// one, and sending the old bytes could fail the same way each time. A rebuild keeps the lane, term
// and first sequence but may end at an earlier last_seq, so the slot must be read again
// afterwards.
int cluster_ae_rebuild_for_send(ClusterState* cluster, LedgerEngine* engine, uint32_t peer, AePipeSlot* slot,
                                uint64_t snap_seq, uint64_t snap_floor) {
  if (cluster == nullptr || slot == nullptr || peer >= LEDGER_MAX_NODES) return -1;
  if (slot->header.payload_len <= AE_SAFE_PAYLOAD_CAP) return 0;
  ClusterPeer* p = &cluster->peers[peer];
  // Dialing comes before the cap is read because connect_conn sets max_payload to 0: on a fresh
  // connection the cap drops to the safe one, and a cap read earlier would belong to the old
  // connection.
  if (p->rpc_fd < 0 && connect_conn(cluster, peer, MSG_APPEND_ENTRIES) != 0) return -1;
  uint32_t cap = payload_cap_of(cluster, peer);
  if (cap >= slot->header.payload_len) return 0;
  cluster->ae_resend_rebuilt_total.fetch_add(1);
  p->ae_rebuilt_total.fetch_add(1);
  ledger_log_message(LOG_LEVEL_INFO, "cluster", "ae_resend_rebuilt",
                     "[cluster] follower=%u: AE seq=%llu-%llu of %u B rebuilt under the %u B cap of a new connection",
                     p->node_id, (unsigned long long)slot->first_seq, (unsigned long long)slot->last_seq,
                     slot->header.payload_len, cap);
  AeBuildOut out;
  return cluster_ae_build_slot(cluster, engine, peer, slot, slot->request.lane, slot->request.term, slot->first_seq,
                               slot->last_seq, cluster_peer_ae_budget(cluster, peer, cap), cap, snap_seq, snap_floor,
                               &out);
}

// ---------------------------------------------------------------------------------------------------------------
// The batch shift.

void cluster_ae_note_send_failure(ClusterPeer* peer, uint32_t stage) {
  if (peer == nullptr) return;
  // A refused dial or a garbled header says nothing about the request's size: only the other stages count.
  if (stage == CLUSTER_RPC_STAGE_CONNECT || stage == CLUSTER_RPC_STAGE_INVALID_HEADER ||
      stage > CLUSTER_RPC_STAGE_RECV_PAYLOAD) {
    // Such a failure also breaks the run: send, send, connect, send leaves the count at 1 and the
    // budget as it was.
    peer->consecutive_failures.store(0);
    return;
  }
  uint32_t failures = peer->consecutive_failures.load() + 1;
  if (failures < SHIFT_FAILURES) {
    peer->consecutive_failures.store(failures);
    return;
  }
  // The count restarts after each third failure, so every further halving needs three new ones. At
  // AE_SHIFT_MAX the count is still cleared but the shift stays.
  peer->consecutive_failures.store(0);
  uint32_t shift = peer->shift.load();
  if (shift >= AE_SHIFT_MAX) return;
  peer->shift.store(shift + 1);
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "ae_batch_shrink",
                     "[cluster] follower=%u: 3 consecutive AE failures — halving batch budget (shift %u->%u). A "
                     "sender that cannot make progress must shrink, not repeat an identical frame",
                     peer->node_id, shift, shift + 1);
}

// Returns the shift to build with and takes a cursor beyond the highest seen as proof of progress.
// With highest_cursor 100 and shift 2, sending from 100 again keeps shift 2, while sending from
// 101 records 101 and returns 0. A cursor that has moved back changes nothing.
uint32_t cluster_ae_shift_for_send(ClusterPeer* peer, uint64_t cursor) {
  if (peer == nullptr) return 0;
  if (cursor > peer->highest_cursor.load()) {
    peer->highest_cursor.store(cursor);
    if (peer->shift.load() != 0) {
      peer->shift.store(0);
      peer->consecutive_failures.store(0);
    }
  }
  return peer->shift.load();
}

void cluster_ae_restore_after_reply(ClusterPeer* peer, uint64_t next_seq, uint64_t progress_seq, int success) {
  if (peer == nullptr) return;
  // Progress counts even when success is 0. Clearing the shift here also makes the exchange below
  // return 0, so one recovery is not logged twice.
  if (next_seq > progress_seq && peer->shift.load() != 0) {
    peer->shift.store(0);
    peer->consecutive_failures.store(0);
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "ae_batch_restored",
                       "[cluster] follower=%u: cursor advanced to %llu — batch budget restored to full (the send was "
                       "classified a failure but the follower consumed it)",
                       peer->node_id, (unsigned long long)next_seq);
  }
  if (!success) return;
  uint32_t shift = peer->shift.exchange(0);
  peer->consecutive_failures.store(0);
  if (shift != 0)
    ledger_log_message(LOG_LEVEL_INFO, "cluster", "ae_batch_restored",
                       "[cluster] follower=%u: AE succeeded — batch budget restored to full", peer->node_id);
}

// ---------------------------------------------------------------------------------------------------------------
// The window.

const char* cluster_ae_pipe_reset_reason_name(uint32_t reason) {
  static constexpr const char* NAMES[] = {"term",        "log_reject",   "reject", "transport",
                                          "error_reply", "ack_mismatch", "chain",  "other"};
  // Ties the number of names to the number of reasons. Their order is not checked, so a new reason
  // must be put at the matching place in the table.
  static_assert(sizeof(NAMES) / sizeof(NAMES[0]) == CLUSTER_AE_RESET_REASONS);
  return reason < CLUSTER_AE_RESET_REASONS ? NAMES[reason] : "unknown";
}

// Returns the peer's window empty and ready, or null if it cannot be allocated. It is created on
// first use and zeroed, so its slot buffers start as null, which both realloc in the builder and
// free accept.
AePipe* cluster_ae_pipe_begin_cycle(ClusterState* cluster, uint32_t peer) {
  if (cluster == nullptr || peer >= LEDGER_MAX_NODES) return nullptr;
  ClusterPeer* p = &cluster->peers[peer];
  if (p->ae_pipe == nullptr) {
    p->ae_pipe = static_cast<AePipe*>(calloc(1, sizeof(AePipe)));
    if (p->ae_pipe == nullptr) return nullptr;
  }
  AePipe* pipe = p->ae_pipe;
  // Must run before head and inflight are cleared, since the reset uses them to find requests
  // still unanswered. resets is cleared afterwards because the reset itself may raise it.
  ae_pipe_reset(cluster, peer, pipe, AE_PIPE_RESET_OTHER, pipe->next_seq);
  pipe->head = 0;
  pipe->inflight = 0;
  pipe->resets = 0;
  pipe->stalled = 0;
  // A refusal outlives the cycle: the new one starts at depth one while refused is set, whereas a
  // depth limit caused only by too many resets ends here.
  pipe->depth_one = pipe->refused;
  return pipe;
}

// Frees the slot buffers before the pipe that holds their pointers. The connection is left alone,
// and the next cluster_ae_pipe_begin_cycle allocates a new window.
void cluster_ae_pipe_free(ClusterState* cluster, uint32_t peer) {
  if (cluster == nullptr || peer >= LEDGER_MAX_NODES) return;
  ClusterPeer* p = &cluster->peers[peer];
  if (p->ae_pipe == nullptr) return;
  for (AePipeSlot& slot : p->ae_pipe->slots)
    free(slot.buffer);
  free(p->ae_pipe);
  p->ae_pipe = nullptr;
  p->ae_inflight.store(0);
}

// Writes the slot's whole frame, dialing first if there is no connection. The window is not
// touched: after a 0 the caller still has to call cluster_ae_pipe_note_sent, or the answer would
// have no slot to be read against.
int ae_pipe_send(ClusterState* cluster, uint32_t peer, AePipeSlot* slot) {
  if (cluster == nullptr || slot == nullptr || slot->buffer == nullptr || peer >= LEDGER_MAX_NODES) return -1;
  ClusterPeer* p = &cluster->peers[peer];
  if (p->rpc_fd < 0 && connect_conn(cluster, peer, MSG_APPEND_ENTRIES) != 0) return -1;
  uint32_t len = WIRE_HEADER_SIZE + slot->header.payload_len;
  size_t off = 0;
  uint32_t interrupts = 0;
  int err = 0;
  while (off < len) {  // each turn moves bytes, counts an interruption or stops
    ssize_t n = ledger_tls_write_fd(p->rpc_fd, slot->buffer + off, len - off);
    // A result of -2 from the TLS layer sends the bytes over the plain socket instead.
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error rather than a SIGPIPE that
    // could end the process.
    if (n == -2) n = send(p->rpc_fd, slot->buffer + off, len - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR && ++interrupts < EINTR_RETRIES_MAX) continue;
    // A return of 0 sets no errno, so a fixed error is recorded in place of a stale one.
    err = n == 0 ? EPIPE : errno;
    break;
  }
  if (off == len) return 0;
  p->rpc_fail_stage = CLUSTER_RPC_STAGE_SEND;
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "rpc_peer_failed",
                     "[cluster] peer rpc to node=%u FAILED at send (msg_type=0x%02x req_len=%u errno=%d %s, "
                     "pipelined AE)",
                     p->node_id, unsigned(slot->header.msg_type), len, err, errno_text(err));
  // Part of the frame may already be out, and the follower would take the next request for the
  // rest of it, so the stream cannot be reused.
  close_conn(p);
  return -1;
}

void cluster_ae_pipe_note_sent(ClusterState* cluster, uint32_t peer, AePipe* pipe) {
  if (cluster == nullptr || pipe == nullptr || peer >= LEDGER_MAX_NODES || pipe->inflight >= AE_PIPE_SLOTS) return;
  // The slot just sent is the one after those in flight, so the caller must have built into this
  // same index. In a ring of eight, head 6 with 3 in flight gives slot 1.
  const AePipeSlot& slot = pipe->slots[(pipe->head + pipe->inflight) % AE_PIPE_SLOTS];
  pipe->inflight++;
  // Taken from the slot and not from the range requested, because a build or rebuild may have
  // packed fewer frames.
  pipe->next_seq = slot.last_seq + 1;
  cluster->peers[peer].ae_inflight.store(pipe->inflight);
}

// Answers arrive in the order of the requests on the one stream, so the next one belongs to the
// slot at head.
int cluster_ae_pipe_read_oldest(ClusterState* cluster, uint32_t peer, AePipe* pipe, uint8_t* reply,
                                uint32_t* reply_len) {
  if (reply_len != nullptr) *reply_len = 0;
  if (cluster == nullptr || pipe == nullptr || reply == nullptr || reply_len == nullptr || peer >= LEDGER_MAX_NODES ||
      pipe->inflight == 0)
    return -1;
  int rc = read_answer(cluster, peer, &pipe->slots[pipe->head], reply, reply_len);
  // The slot is retired even when the read failed. Any others are still counted in flight on a
  // closed connection until ae_pipe_reset clears them.
  pipe->head = (pipe->head + 1) % AE_PIPE_SLOTS;
  pipe->inflight--;
  cluster->peers[peer].ae_inflight.store(pipe->inflight);
  return rc;
}

// Empties the window after something went wrong; with nothing in flight it does little more than
// note a refusal. next_seq is left as it is, so the point to resume from is the caller's to set,
// and seq is used only in the log.
void ae_pipe_reset(ClusterState* cluster, uint32_t peer, AePipe* pipe, uint32_t reason, uint64_t seq) {
  if (cluster == nullptr || pipe == nullptr || peer >= LEDGER_MAX_NODES) return;
  // Recorded before the test for an empty window, because the refused request may have been the
  // last in flight and already retired by cluster_ae_pipe_read_oldest; the refusal has to stick
  // even then.
  if (reason == AE_PIPE_RESET_REJECT || reason == AE_PIPE_RESET_ERROR_REPLY) {
    pipe->depth_one = 1;
    pipe->refused = 1;
  }
  if (pipe->inflight == 0) return;
  ClusterPeer* p = &cluster->peers[peer];
  uint32_t discarded = pipe->inflight;
  uint64_t from_seq = pipe->slots[pipe->head].first_seq;
  // The follower answers every request it read: after a refusal the stream is still in step once those answers
  // are consumed. Any other reason leaves answers that no longer belong to anything, so the stream goes.
  bool drain = reason == AE_PIPE_RESET_LOG_REJECT || reason == AE_PIPE_RESET_REJECT ||
               reason == AE_PIPE_RESET_ERROR_REPLY || reason == AE_PIPE_RESET_CHAIN;
  bool closed = !drain;
  if (drain) {
    uint8_t answer[AE_REPLY_FRAME_MAX];
    for (uint32_t i = 0; i < discarded; i++) {
      uint32_t len = 0;
      // Drained answers are read in full and checked like any other, but their contents are
      // dropped, including any match_seq or term in them.
      if (read_answer(cluster, peer, &pipe->slots[(pipe->head + i) % AE_PIPE_SLOTS], answer, &len) != 0) {
        closed = true;  // the connection is gone: the answers still out die with it
        break;
      }
      cluster->ae_pipe_drained_total.fetch_add(1);
    }
  } else if (cluster->ae_abandon_hook != nullptr) {
    for (uint32_t i = 0; i < discarded; i++) {
      const AePipeSlot& slot = pipe->slots[(pipe->head + i) % AE_PIPE_SLOTS];
      cluster->ae_abandon_hook(cluster->ae_abandon_ctx, p->node_id, slot.first_seq, slot.last_seq);
    }
  } else {
    close_conn(p);
  }
  pipe->inflight = 0;
  pipe->stalled = 0;
  pipe->resets++;
  // The eighth reset in one cycle limits the window to depth one until the next cycle begins.
  if (pipe->resets > 7) pipe->depth_one = 1;
  if (reason < CLUSTER_AE_RESET_REASONS) cluster->ae_pipe_resets_total[reason].fetch_add(1);
  p->ae_pipe_resets.fetch_add(1);
  p->ae_inflight.store(0);
  const char* suffix = pipe->refused     ? " (depth 1 until a clean ack: the follower refused)"
                       : pipe->depth_one ? " (round continues at depth 1: too many resets)"
                                         : "";
  int level = reason == AE_PIPE_RESET_TERM || reason == AE_PIPE_RESET_LOG_REJECT ? LOG_LEVEL_INFO : LOG_LEVEL_WARN;
  ledger_log_message(level, "cluster", "ae_pipe_reset",
                     "[cluster] follower=%u AppendEntries window reset (why=%s): %u AE(s) in flight from seq=%llu "
                     "discarded at seq=%llu, %s; resuming from the last acked cursor%s",
                     p->node_id, cluster_ae_pipe_reset_reason_name(reason), discarded, (unsigned long long)from_seq,
                     (unsigned long long)seq, closed ? "connection closed" : "their answers read and dropped", suffix);
}

// Gives back the window memory of a node that does not lead, and returns how many windows it
// freed. A leader returns 0 at once, since its cycles would only allocate them again.
uint32_t cluster_release_idle_ae_pipes(ClusterState* cluster) {
  if (cluster == nullptr || !cluster->sync_ready) return 0;
  if (cluster->role.load() == RAFT_ROLE_LEADER) return 0;
  cluster_lock(cluster, __LINE__);
  uint32_t count = cluster->peer_count < LEDGER_MAX_NODES ? cluster->peer_count : LEDGER_MAX_NODES;
  // The main mutex is released before any rpc_mutex is tried, so this function never holds both
  // and adds no lock order of its own.
  cluster_unlock(cluster);
  uint32_t freed = 0;
  for (uint32_t i = 0; i < count; i++) {
    ClusterPeer* p = &cluster->peers[i];
    if (pthread_mutex_trylock(&p->rpc_mutex) != 0) continue;  // a cycle holds it: not idle
    if (p->ae_pipe != nullptr) {
      cluster_ae_pipe_free(cluster, i);
      freed++;
    }
    pthread_mutex_unlock(&p->rpc_mutex);
  }
  return freed;
}

// A null hook brings back the normal behaviour, in which a reset that does not drain closes the
// connection.
void cluster_test_set_ae_abandon_hook(ClusterState* cluster,
                                      void (*hook)(void* ctx, uint32_t node_id, uint64_t first_seq, uint64_t last_seq),
                                      void* ctx) {
  if (cluster == nullptr) return;
  cluster->ae_abandon_hook = hook;
  cluster->ae_abandon_ctx = ctx;
}

// Each counter is loaded on its own, so the figures may come from slightly different moments and
// need not add up. Peer rows beyond the count are left as the caller had them.
void cluster_metrics_fill_ae(const ClusterState* cluster, ClusterMetrics* out) {
  if (cluster == nullptr || out == nullptr) return;
  out->ae_frame_oversize_total = cluster->ae_frame_oversize_total.load();
  out->ae_resend_rebuilt_total = cluster->ae_resend_rebuilt_total.load();
  out->ae_pipe_drained_total = cluster->ae_pipe_drained_total.load();
  for (uint32_t r = 0; r < CLUSTER_AE_RESET_REASONS; r++)
    out->ae_pipe_resets_total[r] = cluster->ae_pipe_resets_total[r].load();
  uint32_t count = cluster->peer_count < CLUSTER_METRICS_PEERS ? cluster->peer_count : CLUSTER_METRICS_PEERS;
  // Bounded by both the metrics table and the peer table, as the index is used in each.
  for (uint32_t i = 0; i < count && i < LEDGER_MAX_NODES; i++) {
    const ClusterPeer& p = cluster->peers[i];
    out->peers[i].ae_pipe_inflight = p.ae_inflight.load();
    out->peers[i].ae_pipe_resets = p.ae_pipe_resets.load();
    out->peers[i].ae_payload_cap = payload_cap_of(cluster, i);
  }
}
