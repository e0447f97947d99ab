// Each lane's running SHA3-256 hash chain over its frames: the step, the advance done by whoever appends a
// frame (the frame writer, boot replay), head queries from the current head or the ring of recent heads,
// seeding after a snapshot install and the rewind when a lane's tail is cut.
// Invariant: head and seq change only under the lane's chain version (odd while changing), so lock-free
// readers see a matching pair; a ring entry is trusted only when its seq reads the same before and after.
// Callers: frame_write and replay (advance), cluster and checkpoint threads (queries), tail cuts (rewind).
#include <sched.h>
#include <stdlib.h>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "wal/wal_internal.h"

// The step block holds the 32-byte previous head, three 8-byte fields and five 4-byte fields: 32 +
// 24 + 20 = 76.
static_assert(WAL_CHAIN_STEP_BYTES == 76);
static_assert(LEDGER_SHA3_256_BYTES == WAL_CHAIN_HEAD_BYTES);

namespace {

// Bounds the retries, so a reader racing a busy writer ends with a failure instead of spinning
// forever.
constexpr uint32_t SNAPSHOT_ATTEMPTS = 1000;

// Files a head under seq modulo the ring size, so a frame replaces the one exactly
// WAL_CHAIN_RING_ENTRIES before it. Seq 0 is not stored because 0 marks an entry as empty or being
// rewritten.
void ring_store(WalLane* lane, uint64_t seq, const uint8_t head[WAL_CHAIN_HEAD_BYTES]) {
  if (lane->chain_ring == nullptr || seq == 0) return;
  WalChainRingEntry& e = lane->chain_ring[seq % WAL_CHAIN_RING_ENTRIES];
  e.seq.store(0, std::memory_order_release);
  memcpy(e.head, head, WAL_CHAIN_HEAD_BYTES);
  e.seq.store(seq, std::memory_order_release);
}

// Consistent copy of (seq, known, head); false when none could be taken.
bool chain_snapshot(const WalLane* lane, uint64_t* seq, uint8_t* known, uint8_t head[WAL_CHAIN_HEAD_BYTES]) {
  for (uint32_t attempt = 0; attempt < SNAPSHOT_ATTEMPTS; attempt++) {
    uint64_t v = lane->chain_version.load(std::memory_order_acquire);
    if (v & 1) {
      sched_yield();
      continue;
    }
    *seq = lane->chain_seq;
    *known = lane->chain_known.load(std::memory_order_acquire);
    memcpy(head, lane->chain_head, WAL_CHAIN_HEAD_BYTES);
    std::atomic_thread_fence(std::memory_order_acquire);
    // An unchanged even version means no chain_set ran during the copy. On a mismatch the outputs
    // already hold mixed values, so callers must ignore them when this returns false.
    if (lane->chain_version.load(std::memory_order_acquire) == v) return true;
  }
  return false;
}

// Writers must be serialized by the caller. Two overlapping calls would take the version from 4 to
// 5 to 6, and readers would see an even number while both are still writing.
void chain_set(WalLane* lane, uint64_t seq, const uint8_t head[WAL_CHAIN_HEAD_BYTES], uint8_t known) {
  lane->chain_version.fetch_add(1, std::memory_order_acq_rel);
  // A null head leaves the stored bytes alone; pausing uses this, since clearing known is enough
  // to stop queries and advances.
  if (head != nullptr) memcpy(lane->chain_head, head, WAL_CHAIN_HEAD_BYTES);
  lane->chain_seq = seq;
  lane->chain_known.store(known, std::memory_order_release);
  lane->chain_version.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

// Hashes the previous head with the frame's identity fields, written little-endian at fixed
// offsets so that nodes of any byte order agree. Moving or adding a field changes every head from
// that frame on. The previous head is copied out first, so out_head may be the same buffer.
void wal_chain_step(uint32_t mode, const uint8_t prev_head[WAL_CHAIN_HEAD_BYTES], const WalFrameHeader* h,
                    const uint8_t* payload, uint32_t payload_len, uint8_t out_head[WAL_CHAIN_HEAD_BYTES]) {
  uint8_t block[WAL_CHAIN_STEP_BYTES];
  memcpy(block, prev_head, WAL_CHAIN_HEAD_BYTES);
  put_u64le(block + 32, h->batch_seq);
  put_u64le(block + 40, h->global_seq);
  put_u64le(block + 48, h->term);
  put_u32le(block + 56, uint32_t(h->ledger_id));
  put_u32le(block + 60, h->count);
  put_u32le(block + 64, payload_len);
  // Type sits in the low byte and lane above it: type 3 on lane 2 gives 0x0203.
  put_u32le(block + 68, uint32_t(h->frame_type) | (uint32_t(h->lane) << 8));
  // An empty payload counts as checksum 0 without touching the pointer, which may then be null.
  put_u32le(block + 72, payload_len == 0 ? 0 : wal_crc32(payload, payload_len));
  Sha3State state;
  ledger_sha3_init(&state);
  ledger_sha3_update(&state, block, sizeof(block));
  // Mode 2 binds the payload bytes themselves into the head; other modes cover the payload through
  // its length and CRC.
  if (mode == 2 && payload_len > 0) ledger_sha3_update(&state, payload, payload_len);
  ledger_sha3_final(&state, out_head);
}

// Reads chain_head directly, without a snapshot, so the caller must already exclude other writers
// of this lane. A paused lane is left as it is: a step from a stale head would give a wrong chain
// that looks valid.
void wal_chain_advance_locked(WalState* wal, WalLane* lane, const WalFrameHeader* header, const uint8_t* payload,
                              uint32_t payload_len) {
  if (wal == nullptr || lane == nullptr || wal->chain_mode == 0) return;
  if (!lane->chain_known.load(std::memory_order_acquire)) return;
  uint8_t next[WAL_CHAIN_HEAD_BYTES];
  wal_chain_step(wal->chain_mode, lane->chain_head, header, payload, payload_len, next);
  chain_set(lane, header->batch_seq, next, 1);
  ring_store(lane, header->batch_seq, next);
}

// Returns 1 with the lane's latest pair, or 0 with both outputs untouched when chaining is off,
// the lane is paused or no steady copy could be taken.
int wal_chain_head(WalState* wal, uint32_t lane_index, uint64_t* out_seq, uint8_t out_head[WAL_CHAIN_HEAD_BYTES]) {
  if (wal == nullptr || wal->chain_mode == 0 || lane_index >= wal->lane_count) return 0;
  uint64_t seq = 0;
  uint8_t known = 0;
  uint8_t head[WAL_CHAIN_HEAD_BYTES];
  if (!chain_snapshot(&wal->lanes[lane_index], &seq, &known, head) || !known) return 0;
  if (out_seq != nullptr) *out_seq = seq;
  if (out_head != nullptr) memcpy(out_head, head, WAL_CHAIN_HEAD_BYTES);
  return 1;
}

int wal_chain_head_at(WalState* wal, uint32_t lane_index, uint64_t seq, uint8_t out_head[WAL_CHAIN_HEAD_BYTES]) {
  if (wal == nullptr || wal->chain_mode == 0 || lane_index >= wal->lane_count) return 0;
  WalLane* lane = &wal->lanes[lane_index];
  uint64_t cur = 0;
  uint8_t known = 0;
  uint8_t head[WAL_CHAIN_HEAD_BYTES];
  if (!chain_snapshot(lane, &cur, &known, head) || !known || lane->chain_ring == nullptr) return 0;
  // The current head is tried before the ring, which also lets a lane at genesis answer for seq 0.
  if (cur == seq) {
    if (out_head != nullptr) memcpy(out_head, head, WAL_CHAIN_HEAD_BYTES);
    return 1;
  }
  // Unused ring entries carry seq 0, so looking up 0 would match an empty slot.
  if (seq == 0) return 0;
  WalChainRingEntry& e = lane->chain_ring[seq % WAL_CHAIN_RING_ENTRIES];
  if (e.seq.load(std::memory_order_acquire) != seq) return 0;
  memcpy(head, e.head, WAL_CHAIN_HEAD_BYTES);
  std::atomic_thread_fence(std::memory_order_acquire);
  // A writer may have reused the slot during the copy. The copy went to a local buffer, so
  // out_head stays untouched on this failure.
  if (e.seq.load(std::memory_order_acquire) != seq) return 0;
  if (out_head != nullptr) memcpy(out_head, head, WAL_CHAIN_HEAD_BYTES);
  return 1;
}

// Restarts the chain from a head obtained elsewhere and lifts a pause; the next frame advanced
// should be seq + 1.
void wal_chain_seed(WalState* wal, uint32_t lane_index, uint64_t seq, const uint8_t head[WAL_CHAIN_HEAD_BYTES]) {
  if (wal == nullptr || wal->chain_mode == 0 || lane_index >= wal->lane_count || head == nullptr) return;
  WalLane* lane = &wal->lanes[lane_index];
  chain_set(lane, seq, head, 1);
  ring_store(lane, seq, head);
}

void wal_chain_rewind(WalState* wal, uint32_t lane_index, uint64_t seq) {
  if (wal == nullptr || wal->chain_mode == 0 || lane_index >= wal->lane_count) return;
  WalLane* lane = &wal->lanes[lane_index];
  uint64_t cur = 0;
  uint8_t known = 0;
  uint8_t head[WAL_CHAIN_HEAD_BYTES];
  // A chain already at or below the cut has nothing to undo, and a paused one has no head to
  // restore.
  if (!chain_snapshot(lane, &cur, &known, head) || !known || cur <= seq) return;
  static const uint8_t zero[WAL_CHAIN_HEAD_BYTES] = {0};
  if (seq == 0) {
    chain_set(lane, 0, zero, 1);  // the whole lane went: back to genesis
    return;
  }
  if (wal_chain_head_at(wal, lane_index, seq, head) == 1) {
    chain_set(lane, seq, head, 1);
  } else {
    chain_set(lane, cur, nullptr, 0);  // that head left the ring: paused until seeded again
  }
}

// Returns how long lane 0 has been paused, in milliseconds, and logs a warning now and then. It
// keeps its own start time, so the duration counts from the first call that saw the pause, and
// that call returns 0.
uint64_t wal_chain_pause_observe(WalState* wal, uint64_t now_ms) {
  if (wal == nullptr || wal->chain_mode == 0 || wal->lane_count == 0) return 0;
  uint64_t seq = 0;
  uint8_t known = 0;
  uint8_t head[WAL_CHAIN_HEAD_BYTES];
  if (chain_snapshot(&wal->lanes[0], &seq, &known, head) && known) {
    wal->chain_pause_start_ms.store(0);
    wal->chain_pause_warned_ms.store(0);
    return 0;
  }
  uint64_t start = wal->chain_pause_start_ms.load();
  if (start == 0) {
    if (wal->chain_pause_start_ms.compare_exchange_strong(start, now_ms)) return 0;
    start = wal->chain_pause_start_ms.load();
  }
  // Guards the unsigned subtraction below against a clock value at or before the start.
  if (start >= now_ms) return 0;
  uint64_t paused = now_ms - start;
  uint64_t warned = wal->chain_pause_warned_ms.load();
  // Warns from 300000 ms on, then at most every 1800000 ms: a pause first seen at 1000000 warns
  // from 1300000 and, if that call came on time, again from 3100000. The exchange lets one of
  // several concurrent callers log.
  if (paused > 299999 && (warned == 0 || now_ms - warned >= 1800000) &&
      wal->chain_pause_warned_ms.compare_exchange_strong(warned, now_ms)) {
    WAL_LOG(LOG_LEVEL_WARN, "wal_chain_paused",
            "[WAL] lane 0 hash chain has been paused for %llu s: the leader cannot verify this node's log "
            "(divergence oracle off here) until a snapshot install or a restart from a checkpoint with a chain base "
            "re-seeds it (metrics: wal_chain_valid=0, wal_chain_paused_seconds)",
            (unsigned long long)(paused / 1000));
  }
  return paused;
}

void wal_chain_pause(WalState* wal, uint32_t lane_index) {
  if (wal == nullptr || wal->chain_mode == 0 || lane_index >= wal->lane_count) return;
  WalLane* lane = &wal->lanes[lane_index];
  chain_set(lane, lane->chain_seq, nullptr, 0);
}

// Feeds one replayed frame into the chain; frames must arrive in lane order, as continuity is
// checked just for the first.
void wal_chain_replay_frame(WalState* wal, uint32_t lane_index, const uint8_t header[WAL_FRAME_HEADER_SIZE],
                            const uint8_t* payload, uint32_t payload_len, bool first_of_lane) {
  if (wal == nullptr || wal->chain_mode == 0 || lane_index >= wal->lane_count) return;
  WalLane* lane = &wal->lanes[lane_index];
  WalFrameHeader h;
  wal_frame_header_decode(header, WAL_FRAME_HEADER_SIZE, &h);
  // The first frame must directly follow the seeded head: after a seed at 500 it has to be 501,
  // and on a fresh lane 1. A lane already paused skips this test, so it does not warn twice.
  if (first_of_lane && lane->chain_known.load() && h.batch_seq != lane->chain_seq + 1) {
    WAL_LOG(LOG_LEVEL_WARN, "chain_base_missing",
            "[WAL] lane %u replay starts at seq %llu with no chain base for it; chain paused until next snapshot",
            lane_index, (unsigned long long)h.batch_seq);
    wal_chain_pause(wal, lane_index);
    return;
  }
  wal_chain_advance_locked(wal, lane, &h, payload, payload_len);
}

// Puts lanes at genesis: seq 0, zero head, known. Fields are written without the chain version, so
// this must finish before other threads read them. On -1, rings of earlier lanes stay allocated
// for wal_chain_free.
int wal_chain_alloc(WalState* wal) {
  if (wal->chain_mode == 0) return 0;
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    WalLane* lane = &wal->lanes[l];
    lane->chain_ring = new (std::nothrow) WalChainRingEntry[WAL_CHAIN_RING_ENTRIES]();
    if (lane->chain_ring == nullptr) return -1;
    memset(lane->chain_head, 0, sizeof(lane->chain_head));
    lane->chain_seq = 0;
    lane->chain_known.store(1);
  }
  return 0;
}

// Walks all WAL_MAX_LANES slots, not just lane_count, so unused lanes must hold a null ring.
// Clearing the pointers makes a second call harmless.
void wal_chain_free(WalState* wal) {
  for (uint32_t l = 0; l < WAL_MAX_LANES; l++) {
    delete[] wal->lanes[l].chain_ring;
    wal->lanes[l].chain_ring = nullptr;
  }
}
