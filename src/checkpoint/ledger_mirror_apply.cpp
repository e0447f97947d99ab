// The checkpoint mirror's apply of committed frames: the serial replay callback, the parallel window (records split
// out of up to 256 transfer frames, ordered through 16-bit conflict keys) and the "odb-mpar" worker pool.
// Invariant: two records that share a key are linked in frame order and never run together; a worker marks no
// frame applied; after the first failure no record is applied but every record is still released.
// Called by the committed-WAL checkpoint's replay and the warm mirror's feed and flush.
#include "checkpoint/ledger_mirror_apply.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "apply/ledger_apply_metadata.h"
#include "apply/ledger_apply_transfer.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_admit_gate.h"
#include "engine/ledger_pending_index.h"
#include "foundation/ledger_endian.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_pidx_checkpoint.h"
#include "wal/ledger_wal_record.h"

// ---------------------------------------------------------------------------------------------------------------
// Serial apply.

namespace {

// The caller runs this only while failed_frames is still 0, so the load figures describe the
// mirror at the first refusal and later refusals leave them alone.
void note_first_failure(MirrorApplyContext* ctx, LedgerStatus status, uint64_t seq, uint32_t frame_type) {
  LedgerEngine* mirror = ctx->mirror;
  ctx->first_failure_status = int32_t(status);
  ctx->first_failure_seq = seq;
  ctx->first_failure_frame_type = frame_type;
  ctx->first_failure_resident = engine_partition_live_total(mirror);
  ctx->first_failure_insert_full = mirror->partition_index.insert_failures.load();
  uint64_t used = 0, tombstones = 0, occupied = 0, capacity = 0, probe = 0;
  uint32_t partition = 0;
  // With no slabs allocated there is nothing to scan, and the sprig figures stay 0.
  if (mirror->partition_index.slabs != nullptr) {
    pidx_store_worst_sprig(&mirror->partition_index, &used, &tombstones, &occupied, &capacity, &partition, &probe);
  }
  ctx->first_failure_sprig_used = uint32_t(std::min<uint64_t>(used, UINT32_MAX));
  ctx->first_failure_sprig_capacity = uint32_t(std::min<uint64_t>(capacity, UINT32_MAX));
}

// false when the identity budget stops the replay before this transfer frame.
bool within_identity_budget(MirrorApplyContext* ctx, uint32_t items) {
  // An estimate of 0 means the real count was not read yet. While the estimate has room, each
  // frame adds its item count as if every item were a new identity, which avoids counting the
  // partitions per frame.
  if (ctx->identity_budget == 0) return true;
  if (ctx->resident_estimate != 0 && ctx->resident_estimate + items <= ctx->identity_budget) {
    ctx->resident_estimate += items;
    return true;
  }
  // The estimate only grows (removals are not seen): re-read the real count before refusing.
  uint64_t live = engine_partition_live_total(ctx->mirror);
  // With a budget of 100, an estimate of 90 and 20 items, the cheap test fails at 110. If the real
  // count is 70, the frame fits at 90 and the estimate restarts from there; at 85 it would need
  // 105 and the replay stops.
  if (ctx->identity_budget < live + items) {
    ctx->budget_reached = 1;
    ctx->budget_resident_seen = live;
    return false;
  }
  // The floor of 1 keeps the estimate away from 0, which would read as not yet known. On an empty
  // mirror it overcounts by one, which at worst brings the next real count forward.
  ctx->resident_estimate = std::max<uint64_t>(live, 1) + items;
  return true;
}

}  // namespace

// Handles one replayed frame and reports only through the context, since it returns nothing. A
// refused or corrupt frame is counted and the replay goes on with the next one; only the budget
// and the deadline stop it.
void checkpoint_mirror_apply_frame(const WalFrameHeader* header, const uint8_t* payload, uint32_t length,
                                   void* context) {
  auto* ctx = static_cast<MirrorApplyContext*>(context);
  if (header == nullptr || ctx == nullptr || ctx->mirror == nullptr) return;
  uint64_t seq = header->global_seq != 0 ? header->global_seq : header->batch_seq;
  // Both stop flags are sticky: once one is set, every later frame is ignored, so the applied run
  // ends at the stop instead of resuming behind a gap.
  if (seq == 0 || seq > ctx->target_seq || ctx->budget_reached != 0 || ctx->deadline_reached != 0) return;
  if (ctx->deadline_ns != 0 && ledger_mono_ns() >= ctx->deadline_ns) {
    ctx->deadline_reached = 1;
    return;
  }
  LedgerEngine* mirror = ctx->mirror;
  // The budget is checked for transfer frames only, before the apply touches the mirror, so a
  // frame that does not fit is left out whole.
  if (header->frame_type == WAL_FRAME_TYPE_DATA && !within_identity_budget(ctx, header->count)) return;

  LedgerStatus status = ERR_CORRUPTION;
  switch (header->frame_type) {
    case WAL_FRAME_TYPE_METADATA:
      status = engine_apply_metadata_wal_frame(mirror, header, payload, length);
      break;
    case WAL_FRAME_TYPE_CONFIG:
      status = engine_apply_config_wal_frame_nonproducer(mirror, header, payload, length);
      break;
    case WAL_FRAME_TYPE_DATA:
      // The frame position holds for this one apply and is cleared right after it, so nothing that
      // runs later picks up an old seq.
      engine_idem_frame_pos_set(seq);
      status = engine_apply_wal_frame_internal(mirror, header->batch_seq, 0, header->ledger_id, payload, length,
                                               TRANSFER_APPLY_STATE_ONLY, 0, nullptr);
      engine_idem_frame_pos_set(0);
      partition_index_grow_pending(&mirror->partition_index);
      break;
    default:
      break;  // no frame type this apply knows: counted corrupt
  }

  // A corrupt frame is only counted; it does not fill the first-failure fields, which are kept for
  // frames the apply refused.
  if (status == ERR_CORRUPTION) {
    ctx->corrupt_frames++;
  } else if (status != OK) {
    if (ctx->failed_frames == 0) note_first_failure(ctx, status, seq, header->frame_type);
    ctx->failed_frames++;
  } else {
    // Only a successful frame is published and marked applied. The term and highest seq below move
    // for refused and corrupt frames too, so they tell how far the replay got, not what was
    // applied.
    engine_publish_batch_seq(mirror, seq);
    engine_apply_mark_applied(mirror, seq);
    ctx->applied_frames++;
  }
  ctx->last_term = header->term;
  ctx->highest_seq = std::max(ctx->highest_seq, seq);
  // The lane comes from the frame header and indexes a fixed array, so a lane of 16 or more is
  // skipped.
  if (header->lane < MIRROR_APPLY_LANES) {
    uint64_t& lane_high = ctx->lane_highest_batch_seq[header->lane];
    lane_high = std::max(lane_high, header->batch_seq);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Conflict keys.

uint16_t mirror_par_key(uint64_t word_high, uint64_t word_low, uint64_t domain) {
  // Both words are mixed and only the low 16 bits kept. Equal ids under one domain always give
  // equal keys, so no real conflict is missed; different ids may collide, which only orders two
  // records that could have run together.
  uint64_t s = word_high ^ domain;
  s ^= s >> 33;
  s *= 0xFF51AFD7ED558CCDULL;
  s ^= s >> 33;
  s *= 0xC4CEB9FE1A85EC53ULL;
  s ^= word_low ^ (s >> 33);
  s ^= s >> 33;
  s *= 0xFF51AFD7ED558CCDULL;
  s ^= s >> 33;
  s *= 0xC4CEB9FE1A85EC53ULL;
  s ^= s >> 33;
  return uint16_t(s);
}

namespace {

// Only the first 16 bytes of the id are read, the second eight as the high word. Ids that differ
// further on share a key, which costs parallelism but not correctness.
uint16_t key_of(const uint8_t* id, uint64_t domain) { return mirror_par_key(get_u64le(id + 8), get_u64le(id), domain); }

// Keys must be distinct within a record. With a key listed twice, mirror_par_window_add would find
// the record itself as that key's last writer and link it to itself, and it would then wait
// forever for its own completion.
void key_add(ParallelApplyKeyScratch* k, uint16_t key) {
  for (uint32_t i = 0; i < k->key_count; i++)
    if (k->keys[i] == key) return;
  if (k->key_count < MIRROR_PAR_MAX_KEYS) k->keys[k->key_count++] = key;
}

// A plain record: identity, debit account, credit account. false when it does not decode.
bool scratch_plain(ParallelApplyKeyScratch* k, const uint8_t* record, uint32_t length, int32_t ledger_id,
                   uint32_t index) {
  // The decode serves only to find keys and the phase. The scratch keeps a pointer into the
  // payload, not a copy, so the payload has to outlive the node built from it.
  LedgerWalDecoded r;
  if (ledger_wal_record_decode(record, length, ledger_id, &r) != OK) return false;
  *k = ParallelApplyKeyScratch{record, length, ledger_id, index, 0, {}, uint8_t(r.phase == PHASE_PENDING ? 1 : 0)};
  key_add(k, key_of(r.transfer_id, MIRROR_PAR_KEY_DOMAIN_IDENTITY));
  key_add(k, key_of(r.debit_account_id, MIRROR_PAR_KEY_DOMAIN_ACCOUNT));
  key_add(k, key_of(r.credit_account_id, MIRROR_PAR_KEY_DOMAIN_ACCOUNT));
  return true;
}

// Splits a u16-length list: the element at *at, advancing past it; false on a zero length or an overrun.
bool next_element(const uint8_t* payload, uint32_t len, uint32_t* at, const uint8_t** element, uint32_t* size) {
  // Needs *at <= len, since the subtraction is unsigned. For len 10 and *at 0, a size of 8 fits
  // exactly and moves *at to 10, while a size of 9 is refused.
  if (len - *at < 2) return false;
  uint32_t n = get_u16le(payload + *at);
  if (n == 0 || n > len - *at - 2) return false;
  *element = payload + *at + 2;
  *size = n;
  *at += 2 + n;
  return true;
}

// A tiered pair (the whole group or -1 payload): both records decode and carry one identity. Applied as one node.
bool scratch_pair(ParallelApplyKeyScratch* k, const uint8_t* group, uint32_t length, uint32_t index) {
  if (length < 4) return false;
  uint32_t at = 0;
  LedgerWalDecoded r[2];
  for (int i = 0; i < 2; i++) {
    const uint8_t* element;
    uint32_t size;
    if (!next_element(group, length, &at, &element, &size)) return false;
    if (ledger_wal_record_decode(element, size, 0, &r[i]) != OK) return false;
  }
  // Bytes left after the second record, or two different identities, disqualify the pair. The
  // shared identity is why one identity key is enough and at most five keys arise.
  if (at != length || memcmp(r[0].transfer_id, r[1].transfer_id, 32) != 0) return false;
  // The pair counts as one reserve even when both of its records are pending.
  uint8_t reserve = r[0].phase == PHASE_PENDING || r[1].phase == PHASE_PENDING ? 1 : 0;
  *k = ParallelApplyKeyScratch{group, length, TRANSFER_FRAME_KIND_TIERED_PAIR, index, 0, {}, reserve};
  key_add(k, key_of(r[0].transfer_id, MIRROR_PAR_KEY_DOMAIN_IDENTITY));
  for (int i = 0; i < 2; i++) {
    key_add(k, key_of(r[i].debit_account_id, MIRROR_PAR_KEY_DOMAIN_ACCOUNT));
    key_add(k, key_of(r[i].credit_account_id, MIRROR_PAR_KEY_DOMAIN_ACCOUNT));
  }
  return true;
}

// The frame's records into the scratch: their count, or -1 when the frame is not parallelisable.
int64_t split_frame(ParallelApplyWindow* w, const WalFrameHeader* header, const uint8_t* payload, uint32_t length) {
  int32_t kind = header->ledger_id;
  if (payload == nullptr && length != 0) return -1;
  uint32_t at = 0, n = 0;
  const uint8_t* element;
  uint32_t size;
  switch (kind) {
    case TRANSFER_FRAME_KIND_NOOP:
      return length == 8 ? 0 : -1;
    case TRANSFER_FRAME_KIND_TIERED_PAIR:
      if (!scratch_pair(&w->scratch[0], payload, length, 0)) return -1;
      return 1;
    case TRANSFER_FRAME_KIND_BATCH:
      if (length == 0) return -1;
      while (at < length) {
        // Running past the window's capacity or the header's count gives the frame up before a
        // scratch entry is written beyond its array.
        if (n >= MIRROR_PAR_MAX_RECORDS || n >= header->count) return -1;
        if (!next_element(payload, length, &at, &element, &size)) return -1;
        if (!scratch_plain(&w->scratch[n], element, size, 0, n)) return -1;
        n++;
      }
      return n;
    case TRANSFER_FRAME_KIND_GROUPS: {  // an empty one is a frame with no records
      uint64_t records = 0;
      while (at < length) {
        if (n >= MIRROR_PAR_MAX_RECORDS) return -1;
        if (!next_element(payload, length, &at, &element, &size)) return -1;
        if (!scratch_pair(&w->scratch[n], element, size, n)) return -1;
        // The header counts records while n counts pairs: a frame with a count of 6 may hold three
        // groups, which become three nodes with indexes 0, 1 and 2.
        records += 2;
        if (records > header->count) return -1;
        n++;
      }
      return n;
    }
    default:
      // Any other value is the ledger id of a single record, except this band of reserved kinds,
      // which is left to the serial apply.
      if (kind <= TRANSFER_FRAME_KIND_RESERVE_EXPIRE && kind >= TRANSFER_FRAME_KIND_RESERVED_LAST) return -1;
      if (header->count == 0 || !scratch_plain(&w->scratch[0], payload, length, kind, 0)) return -1;
      return 1;
  }
}

template <typename T>
T* alloc_array(size_t n) {
  // The trailing parentheses zero the array. The writer table depends on it: its generations start
  // at 0, which never equals a live one.
  return new (std::nothrow) T[n]();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Window.

ParallelApplyWindow* mirror_par_window_create(void) {
  auto* w = new (std::nothrow) ParallelApplyWindow();
  if (w == nullptr) return nullptr;
  w->frames = alloc_array<ParallelApplyFrame>(MIRROR_PAR_MAX_FRAMES);
  w->nodes = alloc_array<ParallelApplyNode>(MIRROR_PAR_MAX_RECORDS);
  w->scratch = alloc_array<ParallelApplyKeyScratch>(MIRROR_PAR_MAX_RECORDS);
  w->ready = alloc_array<std::atomic<uint32_t>>(MIRROR_PAR_MAX_RECORDS);
  w->last_writer = alloc_array<uint32_t>(MIRROR_PAR_KEY_SLOTS);
  w->writer_generation = alloc_array<uint32_t>(MIRROR_PAR_KEY_SLOTS);
  w->generation = 1;
  // Any failed allocation drops the whole window. The destroy copes with the partly built one,
  // because absent arrays are null and frame_count is still 0.
  if (w->frames == nullptr || w->nodes == nullptr || w->scratch == nullptr || w->ready == nullptr ||
      w->last_writer == nullptr || w->writer_generation == nullptr) {
    mirror_par_window_destroy(w);
    return nullptr;
  }
  return w;
}

void mirror_par_window_reset(ParallelApplyWindow* w) {
  if (w == nullptr) return;
  for (uint32_t i = 0; i < w->frame_count; i++) {
    free(w->frames[i].payload);
    w->frames[i] = ParallelApplyFrame{};
  }
  w->frame_count = 0;
  w->record_count = 0;
  w->reserve_records = 0;
  w->base_seq = 0;
  // Advancing the generation makes every writer entry stale at once, without clearing 65536 slots
  // per window. Node contents stay behind but their record pointers are dead, as the payloads were
  // just freed.
  w->generation++;
  if (w->generation == 0) {
    // A wrapped generation would meet writers stamped one full cycle ago.
    memset(w->writer_generation, 0, sizeof(uint32_t) * MIRROR_PAR_KEY_SLOTS);
    w->generation = 1;
  }
}

void mirror_par_window_destroy(ParallelApplyWindow* w) {
  if (w == nullptr) return;
  if (w->frames != nullptr) {
    for (uint32_t i = 0; i < w->frame_count; i++)
      free(w->frames[i].payload);
  }
  delete[] w->frames;
  delete[] w->nodes;
  delete[] w->scratch;
  delete[] w->ready;
  delete[] w->last_writer;
  delete[] w->writer_generation;
  delete w;
}

// Ownership of the payload passes only with a result of 1; after 0 or -1 the caller still holds
// it. Every refusal comes before the window's counts change, so a refused frame leaves no trace in
// them.
int mirror_par_window_add(ParallelApplyWindow* w, LedgerEngine* engine, const WalFrameHeader* header, uint8_t* payload,
                          uint32_t length, uint64_t frame_seq, uint64_t published_seq, int64_t reserve_budget) {
  if (w == nullptr || header == nullptr || frame_seq == 0) return 0;
  if (header->frame_type != WAL_FRAME_TYPE_DATA) return 0;
  int64_t split = split_frame(w, header, payload, length);
  if (split < 0) return 0;
  uint32_t records = uint32_t(split);
  if (w->frame_count >= MIRROR_PAR_MAX_FRAMES) return -1;
  uint32_t reserves = 0;
  for (uint32_t i = 0; i < records; i++)
    reserves += w->scratch[i].reserve;
  bool records_full = uint64_t(w->record_count) + records > MIRROR_PAR_MAX_RECORDS;
  bool holds_full = reserve_budget >= 0 && int64_t(w->reserve_records) + int64_t(reserves) > reserve_budget;
  // Running the window makes room only if it holds something, so a frame that does not fit an
  // empty window goes to the serial apply. With a reserve budget of 10 and 8 reserves held, a
  // frame bringing 3 is put off.
  if (records_full || holds_full) return w->frame_count > 0 ? -1 : 0;

  uint32_t slot = w->frame_count++;
  ParallelApplyFrame& f = w->frames[slot];
  f.header = *header;
  f.global_seq = header->global_seq;
  f.payload = payload;
  f.payload_len = length;
  f.frame_seq = frame_seq;
  // Each frame's base is the seq of the frame before it, as if that one had just been published.
  // With 40 published and frames 41, 42 and 43 added, the bases are 40, 41 and 42.
  f.base_seq = slot == 0 ? published_seq : w->base_seq;
  w->base_seq = frame_seq;
  w->engine = engine;
  // Every record of the frame is judged against the state before the window.
  engine_apply_frame_entry_capture(engine, frame_seq, &f.entry);

  for (uint32_t i = 0; i < records; i++) {
    const ParallelApplyKeyScratch& k = w->scratch[i];
    uint32_t id = w->record_count++;
    ParallelApplyNode& node = w->nodes[id];
    node.record = k.record;
    node.length = k.length;
    node.ledger_id = k.ledger_id;
    node.index = k.index;
    node.frame_slot = slot;
    node.successor_count = 0;
    uint32_t predecessors = 0;
    // A record is linked only to the latest holder of each key. If records 0, 1 and 2 share a key,
    // the links are 0 to 1 and 1 to 2, which already keeps 2 behind 0. Two records sharing two
    // keys get two links and a predecessor count of 2, matching the two decrements a worker makes.
    for (uint32_t j = 0; j < k.key_count; j++) {
      uint16_t key = k.keys[j];
      if (w->writer_generation[key] == w->generation) {
        ParallelApplyNode& writer = w->nodes[w->last_writer[key]];
        // A writer meets each of its keys' next writers at most once, so five places always suffice.
        writer.successors[writer.successor_count++] = id;
        predecessors++;
      }
      w->last_writer[key] = id;
      w->writer_generation[key] = w->generation;
    }
    // A run counts these down to 0, so a window can be run once and must then be reset and
    // refilled.
    node.predecessors.store(predecessors, std::memory_order_relaxed);
  }
  w->reserve_records += reserves;
  return 1;
}

uint32_t mirror_par_window_frames(const ParallelApplyWindow* w) { return w != nullptr ? w->frame_count : 0; }

const ParallelApplyFrame* mirror_par_window_frame(const ParallelApplyWindow* w, uint32_t i) {
  return w != nullptr && i < w->frame_count ? &w->frames[i] : nullptr;
}

uint32_t mirror_par_window_records(const ParallelApplyWindow* w) { return w != nullptr ? w->record_count : 0; }

int mirror_par_window_orders(const ParallelApplyWindow* w, uint32_t a, uint32_t b) {
  if (w == nullptr || a >= w->record_count || b >= w->record_count || a >= b) return 0;
  // Each node is marked before it is pushed and so is pushed at most once, which is why a stack of
  // record_count entries cannot overflow.
  uint8_t* seen = static_cast<uint8_t*>(calloc(w->record_count, 1));
  uint32_t* stack = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * w->record_count));
  int found = 0;
  if (seen != nullptr && stack != nullptr) {
    uint32_t depth = 0;
    stack[depth++] = a;
    seen[a] = 1;
    while (depth > 0 && found == 0) {
      const ParallelApplyNode& n = w->nodes[stack[--depth]];
      for (uint32_t i = 0; i < n.successor_count; i++) {
        uint32_t s = n.successors[i];
        if (s == b) {
          found = 1;
          break;
        }
        // Links only point forward: nothing past b can lead back to it.
        if (s < b && seen[s] == 0) {
          seen[s] = 1;
          stack[depth++] = s;
        }
      }
    }
  }
  free(seen);
  free(stack);
  return found;
}

// ---------------------------------------------------------------------------------------------------------------
// Run and workers.

namespace {

void apply_node(ParallelApplyWindow* w, LedgerEngine* engine, uint32_t id) {
  // After a failure the record is skipped, but the caller still releases its successors and counts
  // it done; otherwise the other workers would wait for it endlessly.
  if (w->error_flag.load(std::memory_order_acquire) != 0) return;
  const ParallelApplyNode& n = w->nodes[id];
  const ParallelApplyFrame& f = w->frames[n.frame_slot];
  // Set again for every record, because consecutive nodes on one worker may belong to different
  // frames.
  engine_idem_frame_pos_set(f.frame_seq);
  pc_stamp_seq_set(1, f.base_seq);
  // The record sees the seq the serial apply hands its records: the frame's seq (the frame position).
  LedgerStatus st =
      engine_apply_wal_record_in_frame(engine, &f.entry, f.frame_seq, n.index, n.ledger_id, n.record, n.length);
  if (st == OK) return;
  std::lock_guard<std::mutex> guard(w->error_mutex);
  // Records already running when the flag goes up may fail as well, so the lowest frame seq wins.
  // Within one frame, the failure recorded first stays.
  if (w->error_flag.load(std::memory_order_relaxed) == 0 || f.frame_seq < w->first_error_seq) {
    w->first_error = st;
    w->first_error_seq = f.frame_seq;
  }
  w->error_flag.store(1, std::memory_order_release);
}

constexpr uint32_t SPINS_BEFORE_YIELD = 256;

// Run by the pool threads and by the calling thread alike. It returns once its claimed position
// lies past the end, or once every record is done.
void mpar_work(ParallelApplyWindow* w, LedgerEngine* engine) {
  ApplyThreadContext* ctx = engine_apply_thread_context();
  ctx->parallel_worker = 1;
  const uint32_t total = w->record_count;
  for (;;) {
    // A position is claimed before it is known to be filled. In a chain of three records only slot
    // 0 is ever filled: one worker runs all three, while another waits on slot 1 until
    // records_done reaches 3.
    uint32_t pos = w->queue_head.fetch_add(1, std::memory_order_acq_rel);
    if (pos >= total) break;
    uint32_t id;
    uint32_t spins = 0;
    bool finished = false;
    while ((id = w->ready[pos].load(std::memory_order_acquire)) == MIRROR_PAR_EMPTY) {
      // A node followed directly never reaches the queue: its slot stays empty until everything is done.
      if (w->records_done.load(std::memory_order_acquire) >= total) {
        finished = true;
        break;
      }
      __builtin_ia32_pause();
      if (++spins >= SPINS_BEFORE_YIELD) {
        sched_yield();
        spins = 0;
      }
    }
    if (finished) break;
    while (id != MIRROR_PAR_EMPTY) {
      apply_node(w, engine, id);
      ParallelApplyNode& n = w->nodes[id];
      uint32_t next = MIRROR_PAR_EMPTY;
      for (uint32_t i = 0; i < n.successor_count; i++) {
        uint32_t s = n.successors[i];
        // Only the worker that takes the count from 1 to 0 goes on, so a node is started exactly
        // once. The acquire-release order lets it see what all the predecessors wrote.
        if (w->nodes[s].predecessors.fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
        if (next == MIRROR_PAR_EMPTY) {
          // The first freed successor is run next by this same worker, without a trip through the
          // queue; any others are queued for whoever claims their slot.
          next = s;
        } else {
          // The slot is reserved first and filled second, and a worker already waiting on it picks
          // the node up. Each node is queued at most once, so the tail stays within the array.
          uint32_t at = w->queue_tail.fetch_add(1, std::memory_order_acq_rel);
          w->ready[at].store(s, std::memory_order_release);
        }
      }
      // Counted only after the successors are released, so a full count means that nothing can
      // still be queued.
      w->records_done.fetch_add(1, std::memory_order_acq_rel);
      id = next;
    }
  }
  // The calling thread works here too, so the per-record settings are cleared before it returns to
  // other work.
  engine_idem_frame_pos_set(0);
  pc_stamp_seq_set(0, 0);
  ctx->parallel_worker = 0;
}

void* mpar_thread(void* arg) {
  pthread_setname_np(pthread_self(), "odb-mpar");
  auto* pool = static_cast<ParallelApplyPool*>(arg);
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> guard(pool->mutex);
    pool->started++;
  }
  pool->work_done.notify_all();
  for (;;) {
    ParallelApplyWindow* window;
    LedgerEngine* engine;
    {
      std::unique_lock<std::mutex> lock(pool->mutex);
      // Comparing generations instead of trusting the wake-up means that a post made before this
      // thread sleeps is not lost, and a spurious wake does not run a window twice.
      pool->work_posted.wait(lock, [&] { return pool->stop || pool->posted_generation != seen; });
      if (pool->stop) return nullptr;
      seen = pool->posted_generation;
      window = pool->window;
      engine = pool->engine;
    }
    mpar_work(window, engine);
    std::lock_guard<std::mutex> guard(pool->mutex);
    if (--pool->busy == 0) pool->work_done.notify_all();
  }
}

}  // namespace

ParallelApplyPool* mirror_par_pool_create(uint32_t parallelism) {
  if (parallelism <= 1) return nullptr;
  auto* pool = new (std::nothrow) ParallelApplyPool();
  if (pool == nullptr) return nullptr;
  // The caller takes part in each run, so it is left out of the count: a parallelism of 8 starts 7
  // threads, and 100 is capped at 63.
  uint32_t want = std::min<uint32_t>(parallelism, MIRROR_PAR_MAX_THREADS + 1) - 1;
  for (uint32_t i = 0; i < want; i++) {
    // A thread that cannot be started ends the loop, and the pool works with those it has.
    if (pthread_create(&pool->threads[pool->thread_count], nullptr, mpar_thread, pool) != 0) break;
    pool->thread_count++;
  }
  if (pool->thread_count == 0) {
    delete pool;
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(pool->mutex);
  pool->work_done.wait(lock, [&] { return pool->started == pool->thread_count; });
  return pool;
}

void mirror_par_pool_destroy(ParallelApplyPool* pool) {
  if (pool == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(pool->mutex);
    // Set under the mutex, so a worker that is about to sleep cannot miss it. The joins must
    // finish before the delete, as the workers use the pool's mutex until they return.
    pool->stop = true;
  }
  pool->work_posted.notify_all();
  for (uint32_t i = 0; i < pool->thread_count; i++)
    pthread_join(pool->threads[i], nullptr);
  delete pool;
}

LedgerStatus mirror_par_window_run(ParallelApplyPool* pool, ParallelApplyWindow* w, LedgerEngine* engine,
                                   uint64_t* out_error_seq) {
  if (out_error_seq != nullptr) *out_error_seq = 0;
  // A window of frames without records, such as no-ops, succeeds without waking the pool.
  if (w == nullptr || w->record_count == 0) return OK;
  if (engine == nullptr) return ERR_CONFIG;
  const uint32_t total = w->record_count;
  w->queue_head.store(0);
  w->queue_tail.store(0);
  w->records_done.store(0);
  w->error_flag.store(0);
  w->first_error = OK;
  w->first_error_seq = 0;
  for (uint32_t i = 0; i < total; i++)
    w->ready[i].store(MIRROR_PAR_EMPTY, std::memory_order_relaxed);
  uint32_t tail = 0;
  // Nodes without predecessors seed the queue in frame order. The tail must be stored before any
  // worker starts, because workers append behind it.
  for (uint32_t i = 0; i < total; i++)
    if (w->nodes[i].predecessors.load(std::memory_order_relaxed) == 0) w->ready[tail++].store(i);
  w->queue_tail.store(tail);

  if (pool != nullptr) {
    {
      std::lock_guard<std::mutex> guard(pool->mutex);
      pool->window = w;
      pool->engine = engine;
      // Every pool thread is expected to report back, even one that finds no work left. The wait
      // below therefore ends only when no worker can still touch the window, and the caller may
      // then reset it.
      pool->busy = pool->thread_count;
      pool->posted_generation++;
    }
    pool->work_posted.notify_all();
    mpar_work(w, engine);
    std::unique_lock<std::mutex> lock(pool->mutex);
    pool->work_done.wait(lock, [&] { return pool->busy == 0; });
  } else {
    mpar_work(w, engine);
  }
  if (w->error_flag.load() == 0) return OK;
  if (out_error_seq != nullptr) *out_error_seq = w->first_error_seq;
  // After a failure the window is partly applied: independent records of later frames may have
  // run, and records of earlier frames may have been skipped. The returned seq names the failing
  // frame, not a clean cut.
  return w->first_error;
}
