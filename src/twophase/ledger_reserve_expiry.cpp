// Reservation expiry: the kind -5 record codec, the record apply every node runs, the leader's deadline queue
// (a 16,384-bucket wheel of 50 ms spans with an overdue and a far list) and the reaper pass that takes overdue holds
// out of it and writes them as waves of expiry frames, each frame submitted by its own thread, applied in seq order.
// Invariant: a record changes state only while the entry still carries its reserve seq and deadline and the hold's
// debit pending covers the amount, so a resolution logged first always wins and every node answers alike; the
// queue lock is a leaf (never held while a partition lock is taken).
// Called by the "odb-ttl" thread (pass), engine open and shutdown (attach, free), the committed-frame apply.
#include "twophase/ledger_reserve_expiry.h"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_account_snapshot.h"
#include "engine/ledger_balance_arith.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_admit_gate.h"
#include "engine/ledger_engine_metrics.h"
#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "query/ledger_query_append.h"
#include "query/ledger_txn_presence.h"
#include "query/ledger_txn_scan.h"
#include "store/ledger_transfer_convert.h"
#include "twophase/ledger_engine_twopc.h"
#include "twophase/ledger_multileg.h"
#include "twophase/ledger_twopc_internal.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

// ---------------------------------------------------------------------------------------------------------------
// The queue.

namespace {

// The wheel holds one list per 50 ms span, counted from the queue's base. Because 16,384 spans of
// 50 ms make 819,200 ms, deadlines up to about 13 minutes 39 seconds ahead have a bucket of their
// own; later ones wait in the far list.
constexpr uint32_t RXQ_WHEEL_BUCKETS = 16384;
constexpr uint64_t RXQ_BUCKET_MS = 50;
constexpr uint64_t RXQ_SPAN_MS = RXQ_WHEEL_BUCKETS * RXQ_BUCKET_MS;  // 819,200
constexpr uint32_t RXQ_FIRST_CAPACITY = 64;
// Attempts on the queue lock before the waiting thread gives up its time slice.
constexpr uint32_t RXQ_LOCK_SPINS = 65;
// Buckets checked for stale items on each pass. At 28 a pass the cursor needs 586 passes to go
// once round the 16,384 buckets, so resolved holds leave the queue gradually, without one long
// scan.
constexpr uint32_t RXQ_COMPACT_PER_PASS = 28;
// An item whose entry is in the middle of another phase change is looked at again 250 ms later, by
// when that change may have finished.
constexpr uint64_t RX_IN_FLIGHT_RETRY_NS = 250000000ULL;
constexpr uint64_t RX_WARN_EVERY_NS = 60000000000ULL;
constexpr uint32_t RX_FAIL_WARN_FROM = 3;
constexpr uint32_t RX_GROWTH_WARN_FROM = 3;
// Floor for the shrinking frame. A configured batch smaller than 16 is used as it is, since the
// result is also capped by the configured size.
constexpr uint32_t RX_MIN_HALVED_RECORDS = 16;
constexpr uint32_t RX_MAX_HALVINGS = 6;
// Size of the fixed frame array in the pass; the configured number of frames in flight is cut down
// to it.
constexpr uint32_t RX_MAX_FRAMES = 32;
constexpr size_t RX_THREAD_STACK_BYTES = 4u << 20;
constexpr uint32_t SITE_RESERVE_EXPIRE = 5;  // "leader_reserve_expire"
constexpr uint64_t NS_PER_MS = 1000000ULL;

// A queued item is only a hint that this id may be due. It is copied, not linked to the partition
// entry, so the hold may have been resolved, replaced or queued twice by the time the item is
// taken; gather decides from the entry itself.
struct RxItem {
  uint8_t id[32];
  uint64_t deadline;
};

// A growable array that owns its malloc'd storage but has no destructor: whoever holds the struct
// must pass it to vec_free. It is moved with realloc and plain struct copies, so RxItem has to
// stay trivially copyable.
struct RxVec {
  RxItem* items;
  uint32_t count;
  uint32_t capacity;
};

}  // namespace

// Fields fall into three groups. The lists, the base and the active flag with its term are changed
// under the spin lock; the atomics are published for readers that take no lock; the streak and
// warning times are plain because one pass runs at a time.
struct ReserveExpiryQueue {
  std::atomic<int32_t> lock{0};
  // Zero while this node is not leading. Pushes are then ignored, and the next pass as leader
  // rebuilds the queue from the partitions.
  int32_t active = 0;
  uint64_t term = 0;
  // Start of the span held by the bucket at base_index, a multiple of 50. The two advance
  // together, one bucket per 50 ms, and an item whose physical time is below base_ms goes to the
  // overdue list.
  uint64_t base_ms = 0;
  uint32_t base_index = 0;
  // Items across the overdue, far and wheel lists. Every move between lists has to keep this in
  // step, because depth is published from it.
  uint64_t queued = 0;
  // The next bucket to compact, an index into the wheel array and so independent of base_index.
  // The pass uses it without the lock.
  uint32_t compaction_cursor = 0;
  RxVec overdue{};
  RxVec far{};
  // Buckets start with no storage and allocate on their first item, so an idle wheel costs one
  // small struct per bucket.
  RxVec wheel[RXQ_WHEEL_BUCKETS] = {};
  // Published figures.
  std::atomic<uint64_t> depth{0};
  std::atomic<uint64_t> overdue_backlog{0};
  std::atomic<uint64_t> oldest_overdue_age_ns{0};
  std::atomic<uint64_t> last_pass_overdue{0};
  std::atomic<uint64_t> frames_total{0};
  std::atomic<uint64_t> emit_failures_total{0};
  std::atomic<uint8_t> backlog_growing{0};
  // Number of passes in a row whose backlog was larger than the one before; compared with
  // RX_GROWTH_WARN_FROM in publish.
  uint32_t growth_streak = 0;  // the pass's own (pass_running serialises it)
  uint64_t previous_backlog = 0;
  uint64_t growth_warn_ns = 0;
  std::atomic<uint32_t> cause{0};
  // Consecutive passes with a failed frame. It sets the size of the next frames and is left alone
  // when leadership is lost, so the back-off carries over to a later term.
  std::atomic<uint32_t> failed_passes{0};
  uint64_t failing_warn_ns = 0;
  // Zero until a pass has recorded an outcome; the stats call then shows the configured batch size
  // instead.
  std::atomic<uint32_t> next_records{0};
  // Held at 1 for the length of a pass. It guards the plain pass fields above, which the queue
  // lock does not cover.
  std::atomic<uint8_t> pass_running{0};
};

namespace {

// Test seam: set only by tests, null in the program.
std::atomic<ReserveExpiryThreadStartFn> g_thread_start_hook{nullptr};
std::atomic<void*> g_thread_start_ctx{nullptr};

// A spin lock with a fallback to the scheduler. The weak exchange may fail even when the lock is
// free, which costs one more turn of the loop. Acquire here pairs with the release in rxq_unlock,
// so the holder sees the lists as the last holder left them. It is not recursive, hence the
// _locked helpers that expect it to be held.
void rxq_lock(ReserveExpiryQueue* q) {
  for (;;) {
    for (uint32_t i = 0; i < RXQ_LOCK_SPINS; i++) {
      int32_t expected = 0;
      if (q->lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
      __builtin_ia32_pause();
    }
    sched_yield();
  }
}
void rxq_unlock(ReserveExpiryQueue* q) { q->lock.store(0, std::memory_order_release); }

// False when the vector cannot grow: the item is dropped and a sweep finds its hold again.
bool vec_push(RxVec* v, const RxItem& item) {
  if (v->count == v->capacity) {
    // Capacity goes 0, 64, 128 and so on. Doubling 2^31 wraps to 0 in 32 bits, and the test on the
    // next line turns that into a refusal instead of a shrinking realloc.
    uint32_t grown = v->capacity == 0 ? RXQ_FIRST_CAPACITY : v->capacity * 2;
    if (grown <= v->capacity) return false;
    auto* items = static_cast<RxItem*>(realloc(v->items, size_t(grown) * sizeof(RxItem)));
    // A failed realloc leaves the old block alive and still owned by v, so the items already
    // queued are kept and only the new one is lost.
    if (items == nullptr) return false;
    v->items = items;
    v->capacity = grown;
  }
  v->items[v->count++] = item;
  return true;
}

void vec_free(RxVec* v) {
  free(v->items);
  *v = RxVec{};
}

// Detaches the vector (queue lock held): the caller owns and frees what it took.
RxVec vec_take_locked(ReserveExpiryQueue* q, RxVec* v) {
  RxVec taken = *v;
  *v = RxVec{};
  // Clamped at zero so that a miscount could not wrap the unsigned total round to a huge depth.
  q->queued -= taken.count <= q->queued ? taken.count : q->queued;
  return taken;
}

// Chooses the list by the physical milliseconds of the deadline. With base_ms 1000 and base_index
// 16380, a deadline at 1260 ms is (1260 - 1000) / 50 = 5 buckets on, and (5 + 16380) % 16384 lands
// in bucket 1. The comparison with base_ms comes first because the subtraction is unsigned and
// would wrap for an earlier deadline.
void rxq_place_locked(ReserveExpiryQueue* q, const RxItem& item) {
  uint64_t m = ledger_hlc_physical_ms(item.deadline);
  RxVec* v;
  if (m < q->base_ms) {
    v = &q->overdue;
  } else if (m - q->base_ms < RXQ_SPAN_MS) {
    v = &q->wheel[((m - q->base_ms) / RXQ_BUCKET_MS + q->base_index) % RXQ_WHEEL_BUCKETS];
  } else {
    v = &q->far;
  }
  // Counted only when stored, so an item dropped for lack of memory does not inflate the depth.
  if (vec_push(v, item)) q->queued++;
}

// Metrics read the depth without taking the lock, so each locked change that alters queued is
// followed by this store before the lock is released.
void rxq_publish_depth_locked(ReserveExpiryQueue* q) { q->depth.store(q->queued, std::memory_order_relaxed); }

void rxq_clear_locked(ReserveExpiryQueue* q) {
  vec_free(&q->overdue);
  vec_free(&q->far);
  for (RxVec& v : q->wheel)
    vec_free(&v);
  // base_ms, base_index, term and active are left as they were; rebuild sets them afresh, and
  // deactivate and free set active themselves.
  q->queued = 0;
  q->compaction_cursor = 0;
  rxq_publish_depth_locked(q);
}

// The single way in for new and returning items. It must be called without the queue lock. When
// the queue is inactive the items are dropped without a trace, which loses nothing lasting because
// rebuild walks the partitions again.
void rxq_push_all(ReserveExpiryQueue* q, const RxItem* items, size_t n) {
  if (n == 0) return;
  rxq_lock(q);
  if (q->active != 0) {
    for (size_t i = 0; i < n; i++)
      rxq_place_locked(q, items[i]);
  }
  rxq_publish_depth_locked(q);
  rxq_unlock(q);
}

// Rounds down to a bucket start, for example 12,345 ms to 12,300 ms. base_ms has to sit on such a
// boundary for the span arithmetic to line up.
uint64_t floor_bucket(uint64_t ms) { return ms - ms % RXQ_BUCKET_MS; }

// Phases in which a post, a void or the reservation itself is still under way. The outcome is
// open, so such an entry is neither expired nor forgotten.
bool phase_in_flight(uint8_t phase) {
  return phase == PHASE_COMMITTING || phase == PHASE_ROLLING_BACK || phase == PHASE_RESERVING;
}

// Whether a queued item still stands for an open reservation (partition lock held).
bool entry_worth_keeping(const PartitionEntry* e) {
  return e != nullptr && (phase_in_flight(e->phase) || (e->phase == PHASE_PENDING && e->deadline != 0));
}

// The partition follows from the id and the partition count alone, so queue items need not carry
// it.
uint32_t partition_of(LedgerEngine* engine, const uint8_t* id) {
  return partition_id_from_digest(id, engine->partition_index.partition_count);
}

// Probes each item under its partition's lock and keeps those `keep` approves.
template <typename Keep>
void filter_by_entry(LedgerEngine* engine, std::vector<RxItem>* items, Keep keep) {
  // The lock is taken and released for each item, so one long list does not hold up traffic on a
  // partition. The answer can therefore be out of date as soon as it is given; it serves to thin
  // the queue, not to decide an expiry.
  PartitionIndex* index = &engine->partition_index;
  size_t kept = 0;
  for (size_t i = 0; i < items->size(); i++) {
    const RxItem& item = (*items)[i];
    uint32_t p = partition_of(engine, item.id);
    partition_lock(&index->slabs[p]);
    // keep is called with the lock held and has to accept a null entry, which the probe gives for
    // an id that is no longer there.
    bool k = keep(partition_probe(index, item.id, p));
    partition_unlock(&index->slabs[p]);
    // Compacts in place. kept never passes i, so the item being written has already been judged.
    if (k) (*items)[kept++] = item;
  }
  items->resize(kept);
}

// Every used entry `want` approves, collected one partition at a time and pushed once that lock is given up.
// Stops early when the reaper is asked to stop; the number pushed.
template <typename Want>
uint64_t walk_partitions(LedgerEngine* engine, ReserveExpiryQueue* q, Want want) {
  PartitionIndex* index = &engine->partition_index;
  uint64_t pushed = 0;
  std::vector<RxItem> found;
  for (uint32_t p = 0; p < index->partition_count; p++) {
    // Checked once per partition so that shutdown does not have to wait for a walk over the whole
    // index.
    if (engine->threads.reaper_stop.load(std::memory_order_acquire) != 0) break;
    // Keeps the vector's storage from one partition to the next, which saves allocating it again
    // while a lock is held.
    found.clear();
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    for (uint32_t s = 0; s < slab->sprig_count; s++) {
      const PartitionSprig& sprig = slab->sprigs[s];
      for (uint32_t i = 0; i < sprig.slots; i++) {
        const PartitionEntry& e = sprig.table[i];
        if (e.state != PARTITION_SLOT_USED || !want(e)) continue;
        RxItem item;
        memcpy(item.id, e.id, 32);
        item.deadline = e.deadline;
        found.push_back(item);
      }
    }
    partition_unlock(slab);
    // Pushed after the partition lock is released, which keeps lock holds short and takes no queue
    // lock inside the walk's critical section.
    rxq_push_all(q, found.data(), found.size());
    pushed += found.size();
  }
  return pushed;
}

// Takes the whole list out, filters it without the queue lock and puts the survivors back. The
// detour is needed because the filter takes partition locks, which may not be taken under the
// queue lock. Items that the hook adds in the meantime go to the emptied list and stay there.
void compact_vector(LedgerEngine* engine, ReserveExpiryQueue* q, RxVec* v) {
  rxq_lock(q);
  RxVec taken = vec_take_locked(q, v);
  rxq_unlock(q);
  if (taken.count == 0) {
    // A list with no items may still own storage, for example a current bucket that take_due has
    // emptied, so it is freed here as well.
    vec_free(&taken);
    return;
  }
  std::vector<RxItem> items(taken.items, taken.items + taken.count);
  vec_free(&taken);
  filter_by_entry(engine, &items, entry_worth_keeping);
  // Survivors are placed again from their deadlines, so an item from the far list moves to a wheel
  // bucket if its time has come within the span.
  rxq_push_all(q, items.data(), items.size());
}

}  // namespace

// Installed in the partition index to learn of each deadline. It takes no lock but the queue's, so
// it may run while its caller holds a partition lock. A zero deadline means the reservation does
// not expire and nothing is queued.
void rxq_deadline_hook(void* user, const uint8_t* id, uint32_t partition, uint64_t deadline) {
  (void)partition;
  auto* engine = static_cast<LedgerEngine*>(user);
  ReserveExpiryQueue* q = engine != nullptr ? engine->reserve_expiry : nullptr;
  if (q == nullptr || id == nullptr || deadline == 0) return;
  RxItem item;
  memcpy(item.id, id, 32);
  item.deadline = deadline;
  rxq_push_all(q, &item, 1);
}

// May be called again on an engine that has a queue: the queue and its contents are kept and the
// hook is simply set again. A new queue starts inactive, so the hook's items are dropped until the
// first pass as leader rebuilds it. Answers -1 for a null engine or failed allocation.
int engine_reserve_expiry_queue_attach(LedgerEngine* engine) {
  if (engine == nullptr) return -1;
  if (engine->reserve_expiry == nullptr) {
    engine->reserve_expiry = new (std::nothrow) ReserveExpiryQueue();
    if (engine->reserve_expiry == nullptr) return -1;
  }
  // The user pointer is set before the hook that reads it; free takes them away in the opposite
  // order.
  engine->partition_index.deadline_user = engine;
  engine->partition_index.deadline_hook = rxq_deadline_hook;
  return 0;
}

// Does not wait for a running pass or a hook call already in progress, so the reaper and the
// writers must have stopped before it is called. Calling it again finds no queue and does nothing.
void engine_reserve_expiry_queue_free(LedgerEngine* engine) {
  if (engine == nullptr) return;
  // A hook installed by someone else is left in place.
  if (engine->partition_index.deadline_hook == rxq_deadline_hook) {
    engine->partition_index.deadline_hook = nullptr;
    engine->partition_index.deadline_user = nullptr;
  }
  ReserveExpiryQueue* q = engine->reserve_expiry;
  if (q == nullptr) return;
  rxq_lock(q);
  q->active = 0;
  // RxVec has no destructor, so the lists' storage has to be released here; delete alone would
  // leak it.
  rxq_clear_locked(q);
  rxq_unlock(q);
  engine->reserve_expiry = nullptr;
  delete q;
}

// ---------------------------------------------------------------------------------------------------------------
// The record codec.

size_t reserve_expire_record_encode(const ReserveExpiryItem* item, uint8_t* out, size_t capacity) {
  using R = ReserveExpireRecord;
  // Zero is the answer for every refusal, including a buffer that is too small.
  // submit_expiry_frame treats it as a failure of the whole frame.
  if (item == nullptr || out == nullptr || item->leg_count > 2 || item->txn_id_len > R::TXN_ID_MAX) return 0;
  // The record has three possible lengths: without legs, with one leg and with two. The length
  // alone tells the decoder whether the leg fields are there, and submit_expiry_frame works out
  // the same lengths beforehand, so the two must change together.
  size_t len = item->leg_count == 0 ? R::NO_LEGS_BYTES : R::LEGS + item->leg_count * R::LEG_BYTES;
  if (capacity < len) return 0;
  // Clears the unused part of the transaction id and any gap between fields, so equal items always
  // encode to equal bytes.
  memset(out, 0, len);
  memcpy(out + R::TRANSFER_ID, item->transfer_id, 32);
  put_u32le(out + R::PARTITION, item->partition);
  put_u64le(out + R::RESERVE_SEQ, item->reserve_seq);
  put_u64le(out + R::DEADLINE, item->deadline);
  put_u64le(out + R::EXPIRY_TIME, item->expiry_time);
  // The short form ends here. It is written when the leader found no live hold for the id; each
  // node then finds the amounts from its own history record.
  if (item->leg_count == 0) return len;
  out[R::LEG_COUNT] = item->leg_count;
  out[R::HOLD_FLAGS] = item->hold_flags;
  out[R::TXN_ID_LEN] = item->txn_id_len;
  put_u32le(out + R::LEDGER_ID, item->ledger_id);
  put_u32le(out + R::CURRENCY_ID, item->currency_id);
  put_u32le(out + R::SOURCE_ID, item->source_id);
  memcpy(out + R::TXN_ID, item->txn_id, item->txn_id_len);
  for (uint32_t leg = 0; leg < item->leg_count; leg++) {
    uint8_t* at = out + R::LEGS + leg * R::LEG_BYTES;
    memcpy(at + R::LEG_DEBIT, item->legs[leg].debit_account, 16);
    memcpy(at + R::LEG_CREDIT, item->legs[leg].credit_account, 16);
    // The signed amount travels as its 64-bit pattern and the decoder casts it back, so a negative
    // value would survive the round trip.
    put_u64le(at + R::LEG_AMOUNT, uint64_t(item->legs[leg].amount));
  }
  return len;
}

// Checks length and counts before reading the fields that depend on them. On a refusal after the
// memset, out may be partly filled and must not be used. The legs describe what the leader saw;
// the apply takes its amounts from the node's own hold or history.
LedgerStatus reserve_expire_record_decode(const uint8_t* bytes, size_t len, ReserveExpiryItem* out) {
  using R = ReserveExpireRecord;
  if (bytes == nullptr || out == nullptr) return ERR_CORRUPTION;
  if (len != R::NO_LEGS_BYTES && len != R::ONE_LEG_BYTES && len != R::TWO_LEGS_BYTES) return ERR_CORRUPTION;
  memset(out, 0, sizeof(*out));
  memcpy(out->transfer_id, bytes + R::TRANSFER_ID, 32);
  out->partition = get_u32le(bytes + R::PARTITION);
  out->reserve_seq = get_u64le(bytes + R::RESERVE_SEQ);
  out->deadline = get_u64le(bytes + R::DEADLINE);
  out->expiry_time = get_u64le(bytes + R::EXPIRY_TIME);
  // leg_count stays 0 from the memset, which is how a caller recognises the short form.
  if (len == R::NO_LEGS_BYTES) return OK;
  uint8_t legs = bytes[R::LEG_COUNT];
  // The count byte must agree with the record's length; this is what keeps the leg loop inside
  // both the input and the two-element legs array.
  if (legs != (len - R::LEGS) / R::LEG_BYTES) return ERR_CORRUPTION;
  // Bounds the copy into the fixed-size txn_id below.
  if (bytes[R::TXN_ID_LEN] > R::TXN_ID_MAX) return ERR_CORRUPTION;
  out->leg_count = legs;
  out->hold_flags = bytes[R::HOLD_FLAGS];
  out->txn_id_len = bytes[R::TXN_ID_LEN];
  out->ledger_id = get_u32le(bytes + R::LEDGER_ID);
  out->currency_id = get_u32le(bytes + R::CURRENCY_ID);
  out->source_id = get_u32le(bytes + R::SOURCE_ID);
  memcpy(out->txn_id, bytes + R::TXN_ID, out->txn_id_len);
  for (uint32_t leg = 0; leg < legs; leg++) {
    const uint8_t* at = bytes + R::LEGS + leg * R::LEG_BYTES;
    memcpy(out->legs[leg].debit_account, at + R::LEG_DEBIT, 16);
    memcpy(out->legs[leg].credit_account, at + R::LEG_CREDIT, 16);
    out->legs[leg].amount = int64_t(get_u64le(at + R::LEG_AMOUNT));
  }
  return OK;
}

// A frame payload is a run of records, each preceded by its length in two little-endian bytes.
// Passing a null out only validates the frame. With out given, at most max records are stored, but
// those beyond it are still decoded and checked.
LedgerStatus reserve_expire_frame_decode(const uint8_t* payload, size_t len, uint32_t count, ReserveExpiryItem* out,
                                         uint32_t max, uint32_t* decoded) {
  if (decoded != nullptr) *decoded = 0;
  if (payload == nullptr && len != 0) return ERR_CORRUPTION;
  size_t at = 0;
  for (uint32_t i = 0; i < count; i++) {
    // at never exceeds len here, so the unsigned subtraction cannot wrap.
    if (len - at < 2) return ERR_CORRUPTION;
    size_t record_len = get_u16le(payload + at);
    at += 2;
    if (record_len == 0 || record_len > len - at) return ERR_CORRUPTION;
    ReserveExpiryItem scratch;
    ReserveExpiryItem* into = out != nullptr && i < max ? &out[i] : &scratch;
    if (reserve_expire_record_decode(payload + at, record_len, into) != OK) return ERR_CORRUPTION;
    at += record_len;
  }
  // Bytes left over after the last record mean that count and payload disagree, and the whole
  // frame is refused.
  if (at != len) return ERR_CORRUPTION;
  // Reports the records in the frame, not the number stored. A caller whose max is below count has
  // to compare the two. On any failure it stays 0.
  if (decoded != nullptr) *decoded = count;
  return OK;
}

// ---------------------------------------------------------------------------------------------------------------
// The apply.

namespace {

// A record that matched an open reservation whose hold cannot be released here. Every node answers it alike
// (nothing changes), but it means this node's balances or hold index disagree with the log: counted and logged,
// at most once a minute after the first.
void note_unreleasable(LedgerEngine* engine, const ReserveExpiryItem* item, uint64_t seq, const char* why) {
  TransferPathCounters& c = engine->write.counters;
  // The total counts every occurrence, including those whose log line is held back below.
  uint64_t n = c.reserve_expire_unreleasable_total.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t now = ledger_mono_ns();
  uint64_t last = c.reserve_expire_unreleasable_warn_ns.load(std::memory_order_relaxed);
  if (last != 0 && now - last < RX_WARN_EVERY_NS) return;
  // Several threads may find the minute over at once; the exchange lets one of them log and sends
  // the rest away.
  if (!c.reserve_expire_unreleasable_warn_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  ledger_log_message(LOG_LEVEL_WARN, "2pc", "reserve_expire_unreleasable",
                     "[2pc] expiry record at seq %llu matched an open reservation (partition %u, reserve seq %llu) "
                     "but %s; the hold is left as it is on this node (reserve_expire_unreleasable_total=%llu). "
                     "Compare this node's balances with a healthy peer's and run the consistency check.\n",
                     (unsigned long long)seq, unsigned(item->partition), (unsigned long long)item->reserve_seq, why,
                     (unsigned long long)n);
}

// Decides whether an expiry still applies, from logged values and the entry alone, never from the
// local clock. If a post or void came first, the phase is no longer pending. If the same id was
// reserved again, say at seq 57 after seq 40, a record carrying 40 fails on the seq. The last test
// refuses a record that claims to have expired the hold before its deadline. Call it with the
// partition lock held.
bool record_matches_entry(const PartitionEntry* e, const ReserveExpiryItem* item) {
  return e != nullptr && e->state == PARTITION_SLOT_USED && e->phase == PHASE_PENDING &&
         e->seq == item->reserve_seq && e->deadline == item->deadline && item->expiry_time >= e->deadline;
}

// Runs after the locks are released, on copies of the accounts made under them. An append that
// fails does not undo the expiry; the query indexes are marked stale instead, so that they are not
// taken as complete.
void append_expiry_record(LedgerEngine* engine, const ReserveExpiryItem* item, const TransferRequest* request,
                          const AccountRecord* debit, const AccountRecord* credit, uint64_t seq, uint32_t index) {
  QueryAppendEntry entry{};
  bool failed = ledger_query_append_init_phase(engine, &entry, request, item->transfer_id, debit, credit,
                                               item->expiry_time, seq, item->partition, PHASE_EXPIRED, OK,
                                               index) != 0;
  // An entry that was initialised but is not marked valid has nothing to flush and does not count
  // as a failure.
  if (!failed && entry.valid != 0) failed = ledger_query_append_flush_batch(engine, &entry, 1) != 0;
  if (failed) ledger_query_state_invalidate(engine);
  // The append may have stamped the identity's outcome; an expiry answers status 0.
  PartitionIndex* pidx = &engine->partition_index;
  PartitionSlab* pslab = &pidx->slabs[item->partition];
  partition_lock(pslab);
  PartitionEntry* e = partition_probe(pidx, item->transfer_id, item->partition);
  // The lock was given up since the identity was marked, so the phase and seq are compared again;
  // an entry that now belongs to a later event is left alone.
  if (e != nullptr && e->phase == PHASE_EXPIRED && e->seq == seq) e->kind = 0;
  partition_unlock(pslab);
}

// Under the partition and slab locks, after the release: the identity EXPIRED at the frame's seq and index, the
// coverage indexer told, the hold gone.
void mark_expired_locked(LedgerEngine* engine, PartitionEntry* e, const ReserveExpiryItem* item, uint64_t seq,
                         uint32_t index) {
  // Must come before e->seq is overwritten, because it compares the frame with the reservation's
  // own seq.
  if (seq > e->seq) e->flags = 0;
  e->phase = PHASE_EXPIRED;
  e->seq = seq;
  // The record's place in the frame, which together with the seq names the expiry.
  e->result = int32_t(index);
  e->kind = 0;
  // With the deadline gone and the phase final, queue items for this id are dropped at their next
  // probe, and a repeated expiry record no longer matches.
  e->deadline = 0;
  LedgerWalDecoded note{};
  memcpy(note.transfer_id, item->transfer_id, 32);
  note.phase = PHASE_EXPIRED;
  note.index = index;
  note.expiry_marker = 1;
  note.expiry_value = item->reserve_seq;  // as the log visitor reports it: the reservation the expiry ends
  engine_dedup_index_note_expired(engine, &note, seq);
  (void)pc_del(engine, item->transfer_id);  // answers OK for a present hold; only a test fault refuses
}

// 1 when the history records of an applied expiry are to be appended, per apply type; marks the query indexes
// stale where a replay cannot tell whether they are there.
bool expiry_wants_history(LedgerEngine* engine, int apply_type, uint64_t seq, const uint8_t id[32]) {
  // When the history is written from the log by the emitter for this seq, a record appended here
  // would be a duplicate.
  if (engine_history_by_emitter(engine, seq)) return false;
  if (apply_type == RESERVE_EXPIRE_APPLY_REPLAY) {
    // A replay appends only what the segments lack; when they cannot be read it cannot tell, so the indexes are
    // marked stale instead of risking a second record.
    // The expiry's records carry the expiry frame's seq, so presence at that seq tells.
    int found = engine->segments != nullptr ? engine_has_txn_record_phase_at_seq(engine, seq, PHASE_EXPIRED, id) : -1;
    if (found < 0) ledger_query_state_invalidate(engine);
    // Only a definite absence asks for an append. Found means that it is there already, and a
    // negative answer has just been handled by marking the indexes stale.
    return found == 0;
  }
  if (apply_type == RESERVE_EXPIRE_APPLY_MARK_STALE) {
    ledger_query_state_invalidate(engine);
    return false;
  }
  return apply_type != RESERVE_EXPIRE_APPLY_NO_RECORD;
}

}  // namespace

// Releases a hold made of two transfers, a position and a settlement, as one change across up to
// four accounts. Both legs are released or neither is. Answers 0 whether the record was applied,
// out of date or unreleasable, since the frame as a whole must go on; ERR_CONFIG is for null
// arguments.
int engine_apply_reserve_expire_tiered(LedgerEngine* engine, const ReserveExpiryItem* item, uint64_t seq,
                                       uint32_t index, int apply_type) {
  if (engine == nullptr || item == nullptr) return ERR_CONFIG;
  PartitionIndex* pidx = &engine->partition_index;
  if (pidx->slabs == nullptr) return 0;
  const uint8_t* id = item->transfer_id;
  // 1: the held pair.
  TransferRequest position, settlement;
  uint32_t partition = UINT32_MAX;
  // The pair is loaded before this function takes any lock, so it may be out of date by the time
  // it is used. The entry is therefore compared with the record again under the partition lock
  // further down.
  if (engine_load_tiered_pending_reqs(engine, &position, &settlement, &partition, id) != 0) return 0;
  // Starting from UINT32_MAX, a partition that was not filled in falls through to the one named in
  // the record.
  if (partition >= pidx->partition_count) partition = item->partition;
  if (partition >= pidx->partition_count) return 0;
  // 2: still the open tiered reservation the record was decided against.
  PartitionSlab* pslab = &pidx->slabs[partition];
  partition_lock(pslab);
  PartitionEntry* e = partition_probe(pidx, id, partition);
  if (!record_matches_entry(e, item) || engine_is_tiered_pending_txn(engine, e, id) == 0) {
    partition_unlock(pslab);
    return 0;
  }
  // 3: the four accounts, the transition validated, both debit legs' holds released.
  AccountDirectory* dir = &engine->accounts;
  // Each transfer brings its own ledger and currency, so the two legs may lie in different
  // currencies.
  AccountKey keys[4] = {engine_key_from_id(position.debit_account_id, position.ledger_id, position.currency_id),
                        engine_key_from_id(position.credit_account_id, position.ledger_id, position.currency_id),
                        engine_key_from_id(settlement.debit_account_id, settlement.ledger_id, settlement.currency_id),
                        engine_key_from_id(settlement.credit_account_id, settlement.ledger_id, settlement.currency_id)};
  uint32_t slabs[4];
  for (uint32_t i = 0; i < 4; i++)
    slabs[i] = ledger_account_slab_id(dir, &keys[i]);
  // Two accounts can share a slab. Duplicates are removed so that no slab is locked twice by this
  // thread.
  uint32_t slab_count = sort_dedup_sids(slabs, 4);
  // Lock order is partition first, then account slabs, as in the plain apply; keep it when adding
  // steps here.
  acct_n_slabs_lock(dir, slabs, slab_count);
  AccountRecord* accounts[4];
  bool all = true;
  for (uint32_t i = 0; i < 4; i++) {
    // The slab id is worked out again from the key, because the slabs array was rearranged above
    // and its positions no longer match the keys.
    accounts[i] =
        ledger_account_slab_find(ledger_account_slab_at(dir, ledger_account_slab_id(dir, &keys[i])), &keys[i]);
    all = all && accounts[i] != nullptr;
  }
  MultilegTransfer transfer;
  MultilegLegRef legs[4];
  engine_build_tiered_multileg_from_pair_reqs(&position, &settlement, &transfer);
  engine_fill_tiered_leg_refs(&transfer, accounts, legs);
  // The chain stops at its first failure: the transition is applied only when all four accounts
  // exist and validation has passed. A null result means that the release has already taken place,
  // so from here on the identity must be marked expired under the same locks.
  const char* refused = !all ? "an account of the hold is missing"
                        : engine_validate_multileg_pending_transition_locked(&transfer, legs, 4, 0) != OK ||
                                engine_multileg_apply_pending_transition(engine, legs, 4, 0, 0) != OK
                            ? "the debit accounts' pending debits do not cover the hold"
                            : nullptr;
  if (refused != nullptr) {
    acct_n_slabs_unlock(dir, slabs, slab_count);
    partition_unlock(pslab);
    note_unreleasable(engine, item, seq, refused);
    return 0;
  }
  // 4: the record seqs, the identity final, the hold gone; the images kept for the history records.
  for (uint32_t i = 0; i < 4; i++) {
    bool seen = false;
    for (uint32_t j = 0; j < i; j++)
      seen = seen || accounts[j] == accounts[i];
    // The four slots may name the same account more than once, for example when one account is the
    // credit side of both legs. Its record seq is raised once, not once per slot.
    if (!seen) engine_seq_bump(engine, accounts[i], SITE_RESERVE_EXPIRE);
  }
  // Done while the slabs are still locked, so nobody can see the balances released with the
  // reservation still open.
  mark_expired_locked(engine, e, item, seq, index);
  AccountRecord images[4];
  // Copied after the release and the seq bumps, so the history shows the accounts as this expiry
  // left them, whatever other threads do after the unlock.
  for (uint32_t i = 0; i < 4; i++)
    images[i] = *accounts[i];
  acct_n_slabs_unlock(dir, slabs, slab_count);
  partition_unlock(pslab);
  // 5: the hot ring answers the retry.
  engine_hot_slot_mark_final(engine, id, PHASE_EXPIRED, seq, index);
  // 6: the position and settlement history records, then the identity's status back to 0.
  if (expiry_wants_history(engine, apply_type, seq, id)) {
    // A tiered expiry writes two history records and so takes two consecutive positions within the
    // frame.
    engine_append_tiered_history(engine, &position, &settlement, id, images, item->expiry_time, seq, partition,
                                 PHASE_EXPIRED, OK, item->history_pos, item->history_pos + 1);
    engine_expire_restamp(engine, id, partition, seq, OK);
  }
  // 7: counts.
  TransferPathCounters& c = engine->write.counters;
  c.reservations_expired_total.fetch_add(1, std::memory_order_relaxed);
  engine_gauge_down(c.pending_reservations);
  return 0;
}

// Entry point for each decoded expiry record; it hands tiered holds on. The order of checks
// matters: the record must match the open reservation, then the hold must be identified, then both
// accounts found and the pending debit shown to cover the amount. Nothing is changed until all of
// that holds, and a record that fails a check leaves balances and identity as they were and
// answers 0.
int engine_apply_reserve_expire_default(LedgerEngine* engine, const ReserveExpiryItem* item, uint64_t seq,
                                        uint32_t index, int apply_type) {
  if (engine == nullptr || item == nullptr) return ERR_CONFIG;
  PartitionIndex* pidx = &engine->partition_index;
  // 1-2: the reservation must still be the one the record was decided against.
  if (pidx->slabs == nullptr || item->partition >= pidx->partition_count) return 0;
  const uint8_t* id = item->transfer_id;
  PartitionSlab* pslab = &pidx->slabs[item->partition];
  partition_lock(pslab);
  PartitionEntry* e = partition_probe(pidx, id, item->partition);
  if (!record_matches_entry(e, item)) {
    partition_unlock(pslab);
    return 0;
  }
  // 3: tiered holds have their own release (a hold flagged tiered is never released as a plain one).
  PendingCacheEntry hold;
  // The snapshot is a copy taken under the partition lock, so its amounts belong to the
  // reservation that was just matched.
  pc_snapshot(&hold, engine, id);
  if ((hold.live != 0 && (hold.flags & PC_FLAG_TIERED) != 0) || engine_is_tiered_pending_txn(engine, e, id) != 0) {
    // Released before the hand-over because the tiered apply locks the partition itself. The entry
    // may change in between, and that function compares the record with it again.
    partition_unlock(pslab);
    return engine_apply_reserve_expire_tiered(engine, item, seq, index, apply_type);
  }
  // 4: what the hold moves, from the hold or else the reservation's history record.
  TransferRequest request;
  if (hold.live != 0) {
    // Only the release uses these values. The legs carried in the record are not consulted, so a
    // frame cannot release an amount that this node did not hold.
    engine_fill_req_from_pce(&hold, &request);
  } else {
    TxnSegmentRecord record;
    // Without a live hold, for instance when it is no longer in the hold index, the reservation's
    // own history record supplies accounts and amount. With neither there is nothing to say how
    // much to release.
    if (!twopc_pending_record(engine, e, id, &record)) {
      partition_unlock(pslab);
      note_unreleasable(engine, item, seq, "neither a hold nor a history record names it");
      return 0;
    }
    ledger_transfer_create_from_txn_record(&record, &request);
  }
  int64_t amount = int64_t(request.amount);
  // 5: both accounts, and a pending debit that covers the hold.
  AccountDirectory* dir = &engine->accounts;
  AccountKey dk = engine_key_from_id(request.debit_account_id, request.ledger_id, request.currency_id);
  AccountKey ck = engine_key_from_id(request.credit_account_id, request.ledger_id, request.currency_id);
  uint32_t debit_slab = ledger_account_slab_id(dir, &dk);
  uint32_t credit_slab = ledger_account_slab_id(dir, &ck);
  ledger_account_slabs_lock(dir, debit_slab, credit_slab);
  AccountRecord* debit = ledger_account_slab_find(ledger_account_slab_at(dir, debit_slab), &dk);
  AccountRecord* credit = ledger_account_slab_find(ledger_account_slab_at(dir, credit_slab), &ck);
  // Both accounts are required although only the debit side carries the pending amount, because
  // the credit account's seq and history image are part of the outcome. The null tests come first
  // and keep the coverage check from seeing a missing account.
  const char* refused = debit == nullptr || credit == nullptr ? "an account of the hold is missing"
                        : !ledger_pending_can_release_i64(debit, amount)
                            ? "the debit account's pending debits do not cover the hold"
                            : nullptr;
  if (refused != nullptr) {
    ledger_account_slabs_unlock(dir, debit_slab, credit_slab);
    partition_unlock(pslab);
    note_unreleasable(engine, item, seq, refused);
    return 0;
  }
  // 6: release, record seqs, the identity final, the hold gone.
  ledger_pending_apply_release_i64(debit, amount);
  engine_seq_bump(engine, debit, SITE_RESERVE_EXPIRE);
  // A transfer from an account to itself must raise that account's seq once.
  if (credit != debit) engine_seq_bump(engine, credit, SITE_RESERVE_EXPIRE);
  mark_expired_locked(engine, e, item, seq, index);
  // Images for the history record, taken while the slabs are still locked.
  AccountRecord debit_copy = *debit;
  AccountRecord credit_copy = *credit;
  ledger_account_slabs_unlock(dir, debit_slab, credit_slab);
  partition_unlock(pslab);
  // 7: the hot ring answers the retry.
  engine_hot_slot_mark_final(engine, id, PHASE_EXPIRED, seq, index);
  // 8: the history record, unless the emitter writes it from the log.
  if (expiry_wants_history(engine, apply_type, seq, id)) {
    // The timestamp comes from the record's expiry time, not from this node's clock, so the
    // history says the same on every node.
    append_expiry_record(engine, item, &request, &debit_copy, &credit_copy, seq, item->history_pos);
  }
  // 9: counts.
  engine->write.counters.reservations_expired_total.fetch_add(1, std::memory_order_relaxed);
  engine_gauge_down(engine->write.counters.pending_reservations);
  return 0;
}

// Puts the identity's status back after a history append. The phase and seq test makes it a no-op
// once the entry has moved on to something else. The status is kept in a single byte.
void engine_expire_restamp(LedgerEngine* engine, const uint8_t id[32], uint32_t partition, uint64_t seq,
                           uint32_t status) {
  if (engine == nullptr || id == nullptr) return;
  PartitionIndex* pidx = &engine->partition_index;
  if (pidx->slabs == nullptr || partition >= pidx->partition_count) return;
  PartitionSlab* pslab = &pidx->slabs[partition];
  partition_lock(pslab);
  PartitionEntry* e = partition_probe(pidx, id, partition);
  if (e != nullptr && e->state == PARTITION_SLOT_USED && e->phase == PHASE_EXPIRED && e->seq == seq) {
    e->kind = uint8_t(status);
  }
  partition_unlock(pslab);
}

// ---------------------------------------------------------------------------------------------------------------
// Frames.

namespace {

// The difference between the first two states decides what flush_wave reports. Not attempted means
// that the leader's term could not be pinned, which is put down to leadership. Failed means that
// it was pinned but no confirmed seq came back, which counts as a WAL failure and shrinks later
// frames.
enum RxFrameState : int { RX_NOT_ATTEMPTED = 0, RX_FAILED = 1, RX_COMMITTED = 2 };

// Checked before each submit, so a closed or halted engine shows up as a failed frame without
// touching the WAL.
bool engine_writable(LedgerEngine* engine) {
  return engine->wal != nullptr && engine->wal_opened.load(std::memory_order_acquire) != 0 &&
         engine_halted(engine) == 0;
}

// Encodes the items as one kind -5 frame on lane 0, submits it and waits; the committed seq, or 0.
uint64_t submit_expiry_frame(LedgerEngine* engine, const ReserveExpiryItem* items, uint32_t n) {
  // Summed in 64 bits and then checked, because the batch takes a 32-bit length. Two bytes are
  // added per record for its length prefix.
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; i++)
    total +=
        2 + (items[i].leg_count == 0 ? ReserveExpireRecord::NO_LEGS_BYTES
                                     : ReserveExpireRecord::LEGS + items[i].leg_count * ReserveExpireRecord::LEG_BYTES);
  if (n == 0 || total > 0xFFFFFFFFull) return 0;
  WalSubmitBatch* batch = wal_batch_alloc(engine->wal, uint32_t(total));
  if (batch == nullptr) return 0;
  if (batch->capacity < total) {
    wal_batch_free(engine->wal, batch);
    return 0;
  }
  uint8_t* out = batch->payload;
  for (uint32_t i = 0; i < n; i++) {
    // The room offered is what remains of total after the two prefix bytes, so a record longer
    // than was counted is refused and cannot run over the end.
    size_t len = reserve_expire_record_encode(&items[i], out + 2, size_t(batch->payload + total - out - 2));
    if (len == 0) {
      wal_batch_free(engine->wal, batch);
      return 0;
    }
    put_u16le(out, uint16_t(len));
    out += 2 + len;
  }
  batch->frame_type = WAL_FRAME_TYPE_DATA;
  batch->ledger_id = TRANSFER_FRAME_KIND_RESERVE_EXPIRE;
  batch->count = n;
  batch->payload_len = uint32_t(total);
  // The frame carries the term that the caller admitted it under, which is why run_frame pins the
  // term before coming here.
  batch->term = engine_admission_term(engine);
  batch->lane = 0;
  batch->global_seq = 0;  // several lanes: taken by the lane where it orders the frame
  uint32_t status = OK;
  uint64_t in_log_seq = 0;
  uint64_t seq = engine_wal_submit_wait_batch(engine, batch, &status, &in_log_seq);
  // The batch is freed on every path once it has been allocated, whatever the WAL answered.
  wal_batch_free(engine->wal, batch);
  // A frame in the log but unconfirmed has halted the engine: the replay after restart applies it.
  return seq != 0 && status == OK && in_log_seq == 0 ? seq : 0;
}

// A committed frame in its settle turn: every record applied in order as the leader's own, the seq applied.
void apply_expiry_frame(LedgerEngine* engine, const ReserveExpiryItem* items, uint32_t n, uint64_t seq) {
  // Waits for this seq's turn first, so that the expiry's changes fall in log order among the
  // other frames being settled. The two calls after the loop close that turn, so they must run
  // even when no record changed anything.
  engine_unc_settle_turn(engine, seq);
  uint32_t history_pos = 0;
  for (uint32_t i = 0; i < n; i++) {
    // A copy, because history_pos is worked out here and the caller's array is const. The position
    // is counted apart from the index i, since a tiered record writes two history records and a
    // plain one writes one.
    ReserveExpiryItem item = items[i];
    item.history_pos = history_pos;
    history_pos = reserve_expire_history_position(history_pos, &item);
    engine_apply_reserve_expire_default(engine, &item, seq, i, RESERVE_EXPIRE_APPLY_RECORD);
  }
  engine_note_frame_settled(engine, seq);
  engine_apply_mark_applied(engine, seq);  // resolves the midstage pin when the apply loop waits on this seq
}

}  // namespace

// Commits up to RESERVE_EXPIRE_EMIT_MAX records in one frame and applies them before returning.
// The answer is the frame's seq, or 0 if nothing was confirmed. A seq does not mean that each hold
// was released: a record overtaken by a post or void is in the log but has no effect.
uint64_t engine_reserve_expire_emit_batch(LedgerEngine* engine, const ReserveExpiryItem* items, uint32_t n) {
  if (engine == nullptr || items == nullptr || n == 0 || n > RESERVE_EXPIRE_EMIT_MAX) return 0;
  if (!engine_writable(engine)) return 0;
  uint64_t seq = submit_expiry_frame(engine, items, n);
  if (seq != 0) apply_expiry_frame(engine, items, n, seq);
  return seq;
}

uint64_t engine_reserve_expire_emit_one(LedgerEngine* engine, const ReserveExpiryItem* item) {
  return engine_reserve_expire_emit_batch(engine, item, 1);
}

// ---------------------------------------------------------------------------------------------------------------
// The pass.

namespace {

// An item to go back to the queue when the pass ends. backlog is 1 for a hold that was overdue but
// not expired, which the metrics count, and 0 for one that is not due yet or is in the middle of
// another change.
struct RxRequeue {
  RxItem item;
  uint8_t backlog;
};

struct RxPass;

// One frame of a wave and the buffers for it. items, ids and holds are parallel arrays of
// records_per_frame elements, reused from wave to wave. state and seq are written by the thread
// that runs the frame and become visible to the others through the wave's mutex.
struct RxFrame {
  RxPass* pass;
  ReserveExpiryItem* items;
  uint8_t (*ids)[32];
  PendingCacheEntry* holds;
  uint32_t count;
  int state;
  uint64_t seq;
  // Set by the pass's thread before the frame starts. It is cleared again if the thread cannot be
  // started, so that nobody waits for it.
  uint8_t ordered;  // takes part in the wave's seq-ordered apply
  uint8_t applied;
  uint8_t deferred;  // its thread could not be started: run afterwards on the pass's thread
  pthread_t thread;
};

// State of one pass, far too large for comfort on a stack and so allocated on the heap. The first
// part belongs to the pass's own thread; the members from mutex onwards coordinate the frame
// threads while a wave runs.
struct RxPass {
  LedgerEngine* engine;
  ReserveExpiryQueue* q;
  uint64_t now;
  uint32_t records_per_frame;
  uint32_t frames_per_wave;
  // gather fills frames from index 0 upwards without gaps; flush_wave relies on that when it
  // counts them.
  uint32_t current;  // the frame being filled
  RxFrame frames[RX_MAX_FRAMES];
  ReserveExpiryItem* merge;
  uint64_t expired;
  uint64_t gathered;  // items in the current wave
  uint64_t overdue;
  uint32_t cause;
  bool failed;
  bool committed;
  std::vector<RxRequeue> requeue;
  // The wave's ordering.
  std::mutex mutex;
  std::condition_variable cv;
  uint32_t arrived;
  // Frames that will call wave_wait_turn in this wave. It counts the pass's own frame as well as
  // the threads that were started.
  uint32_t participants;
  bool starting_done;
};

// The first real cause is kept for the whole pass. Unstamped reservations are the weakest
// explanation, so any other cause replaces it.
void set_cause(RxPass* p, uint32_t cause) {
  if (p->cause == RESERVE_EXPIRY_CAUSE_NONE || p->cause == RESERVE_EXPIRY_CAUSE_UNSTAMPED) p->cause = cause;
}

void requeue(RxPass* p, const uint8_t* id, uint64_t deadline, bool backlog) {
  RxRequeue r{};
  memcpy(r.item.id, id, 32);
  r.item.deadline = deadline;
  r.backlog = backlog ? 1 : 0;
  p->requeue.push_back(r);
}

// Orders by partition and then by id, which puts records of one partition side by side and copies
// of one id next to each other.
bool item_order(const ReserveExpiryItem& a, const ReserveExpiryItem& b) {
  if (a.partition != b.partition) return a.partition < b.partition;
  return memcmp(a.transfer_id, b.transfer_id, 32) < 0;
}

// An id can be queued more than once, by the hook, a rebuild and a sweep. Since the partition
// follows from the id, its copies are neighbours after the sort, and the first is kept. Returns
// the new count; slots beyond it hold leftovers.
uint32_t sort_unique(ReserveExpiryItem* items, uint32_t n) {
  std::sort(items, items + n, item_order);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (kept != 0 && memcmp(items[kept - 1].transfer_id, items[i].transfer_id, 32) == 0) continue;
    if (kept != i) items[kept] = items[i];
    kept++;
  }
  return kept;
}

// Copies each item's hold (one index lock for the frame).
void fill_holds(LedgerEngine* engine, RxFrame* f) {
  for (uint32_t i = 0; i < f->count; i++)
    memcpy(f->ids[i], f->items[i].transfer_id, 32);
  pc_snapshot_many(engine, f->ids, f->count, f->holds);
  for (uint32_t i = 0; i < f->count; i++) {
    const PendingCacheEntry& h = f->holds[i];
    ReserveExpiryItem& it = f->items[i];
    it.leg_count = 0;
    // No live hold leaves leg_count at 0, and the record is written in its short form.
    if (h.live == 0) continue;
    it.hold_flags = h.flags;
    it.ledger_id = h.ledger_id;
    it.currency_id = h.currency_id;
    it.source_id = h.source_id;
    // A length beyond the field's limit is written as no transaction id at all, because the
    // encoder would otherwise refuse the record and with it the frame.
    it.txn_id_len = h.txn_id_len <= ReserveExpireRecord::TXN_ID_MAX ? h.txn_id_len : 0;
    memset(it.txn_id, 0, sizeof(it.txn_id));
    memcpy(it.txn_id, h.txn_id, it.txn_id_len);
    it.leg_count = 1;
    memcpy(it.legs[0].debit_account, h.debit_account, 16);
    memcpy(it.legs[0].credit_account, h.credit_account, 16);
    it.legs[0].amount = h.amount;
    if (ledger_pc_entry_is_tiered(&h) != 0) {
      it.leg_count = 2;
      memcpy(it.legs[1].debit_account, h.second_debit_account, 16);
      memcpy(it.legs[1].credit_account, h.second_credit_account, 16);
      it.legs[1].amount = h.second_amount;
    }
  }
}

// Waits until every frame of the wave that takes part has been submitted, then until every committed frame with
// a smaller seq has been applied.
void wave_wait_turn(RxPass* p, RxFrame* f) {
  std::unique_lock<std::mutex> lock(p->mutex);
  p->arrived++;
  p->cv.notify_all();
  // Seqs are known only after submission, so nobody may apply until all have one. If this frame
  // got seq 101 while a slower one is about to get 99, applying at once would put them in the
  // wrong order.
  p->cv.wait(lock, [&] { return p->starting_done && p->arrived == p->participants; });
  // A frame without a commit has nothing to apply, but it had to arrive above or the others would
  // wait for it for ever.
  if (f->state != RX_COMMITTED) return;
  p->cv.wait(lock, [&] {
    for (uint32_t i = 0; i < p->frames_per_wave; i++) {
      const RxFrame& g = p->frames[i];
      // Holds this frame back only for committed frames with a smaller seq that are still
      // unapplied. Failed frames and those outside the order do not count, and the smallest seq
      // has nobody to wait for, so the wave always moves on.
      if (&g != f && g.ordered != 0 && g.state == RX_COMMITTED && g.seq < f->seq && g.applied == 0) return false;
    }
    return true;
  });
}

// Called for frames that did not commit as well; waiters look at the state first, so that does no
// harm.
void wave_note_applied(RxPass* p, RxFrame* f) {
  std::lock_guard<std::mutex> lock(p->mutex);
  f->applied = 1;
  p->cv.notify_all();
}

// Submits one frame and applies it if it committed. flush_wave enters the cut before any thread
// starts; a wave thread adopts it and the pass's own thread enters again, and both leave at the
// end. The pin covers the submit only and is given back before the wait for the other frames.
void run_frame(RxFrame* f, bool wave_thread) {
  RxPass* p = f->pass;
  LedgerEngine* engine = p->engine;
  if (wave_thread) {
    engine_cut_adopt(engine);
  } else {
    engine_cut_enter(engine);
  }
  f->state = RX_NOT_ATTEMPTED;
  if (engine_leader_admission_term_pin(engine) != 0) {
    // Failure is assumed until a seq proves otherwise, so an engine that is not writable is
    // counted like a refused frame.
    f->state = RX_FAILED;
    if (engine_writable(engine)) {
      f->seq = submit_expiry_frame(engine, f->items, f->count);
      if (f->seq != 0) f->state = RX_COMMITTED;
    }
    engine_admission_term_adopt(0);
  }
  if (f->ordered != 0) wave_wait_turn(p, f);
  if (f->state == RX_COMMITTED) apply_expiry_frame(engine, f->items, f->count, f->seq);
  if (f->ordered != 0) wave_note_applied(p, f);
  engine_cut_exit(engine);
}

void* frame_thread_main(void* arg) {
  run_frame(static_cast<RxFrame*>(arg), true);
  return nullptr;
}

bool start_frame_thread(RxFrame* f, uint32_t frame_number) {
  ReserveExpiryThreadStartFn hook = g_thread_start_hook.load(std::memory_order_acquire);
  // A nonzero answer from the test hook stands for a thread that could not be started.
  if (hook != nullptr && hook(frame_number, g_thread_start_ctx.load(std::memory_order_acquire)) != 0) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // 4 MiB. If the size is not accepted, the thread starts with the default stack, as the result is
  // not looked at.
  pthread_attr_setstacksize(&attr, RX_THREAD_STACK_BYTES);
  bool started = pthread_create(&f->thread, &attr, frame_thread_main, f) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

// Writes the frames gathered so far as one wave and takes in their outcomes.
void flush_wave(RxPass* p) {
  uint32_t n = 0;
  // The first empty frame ends the wave.
  while (n < p->frames_per_wave && p->frames[n].count > 0)
    n++;
  p->current = 0;
  p->gathered = 0;
  if (n == 0) return;
  uint32_t r = p->records_per_frame;
  // With 100 records per frame and frames of 100, 100 and 30 that contain 5 duplicates, the merge
  // keeps 225 records and deals them out as 100, 100 and 25. An id then occurs once in the wave,
  // so no two frames compete for the same hold. Enough duplicates can leave fewer frames than
  // before, even a single one, which is why n is counted again.
  if (n > 1) {
    // Disjoint ranges per frame: all items in (partition, id) order, dealt out again r per frame.
    uint32_t total = 0;
    for (uint32_t f = 0; f < n; f++) {
      memcpy(&p->merge[total], p->frames[f].items, size_t(p->frames[f].count) * sizeof(ReserveExpiryItem));
      total += p->frames[f].count;
      // Cleared before dealing out, so that a frame left over after duplicates are removed is
      // empty when the next wave is counted.
      p->frames[f].count = 0;
    }
    total = sort_unique(p->merge, total);
    n = 0;
    for (uint32_t at = 0; at < total; at += r, n++) {
      uint32_t take = std::min(r, total - at);
      memcpy(p->frames[n].items, &p->merge[at], size_t(take) * sizeof(ReserveExpiryItem));
      p->frames[n].count = take;
    }
  } else {
    p->frames[0].count = sort_unique(p->frames[0].items, p->frames[0].count);
  }
  LedgerEngine* engine = p->engine;
  for (uint32_t f = 0; f < n; f++) {
    RxFrame* fr = &p->frames[f];
    fr->pass = p;
    fr->state = RX_NOT_ATTEMPTED;
    fr->seq = 0;
    fr->ordered = 0;
    fr->applied = 0;
    fr->deferred = 0;
    fill_holds(engine, fr);
  }
  // Entered before the threads start and left after they are joined, so the cut spans every frame
  // of the wave.
  engine_cut_enter(engine);
  if (n == 1) {
    run_frame(&p->frames[0], false);
  } else {
    {
      std::lock_guard<std::mutex> lock(p->mutex);
      p->arrived = 0;
      // The pass's own thread takes part with frame 0, hence the count starts at 1.
      p->participants = 1;
      p->starting_done = false;
      p->frames[0].ordered = 1;
    }
    for (uint32_t f = 1; f < n; f++) {
      RxFrame* fr = &p->frames[f];
      {
        std::lock_guard<std::mutex> lock(p->mutex);
        fr->ordered = 1;
        // Counted before the thread is created, because the thread may arrive before
        // pthread_create returns here.
        p->participants++;
      }
      if (!start_frame_thread(fr, f)) {
        // Only frames whose thread runs are waited for; this one runs later, outside the wave's order.
        std::lock_guard<std::mutex> lock(p->mutex);
        fr->ordered = 0;
        fr->deferred = 1;
        p->participants--;
      }
    }
    {
      std::lock_guard<std::mutex> lock(p->mutex);
      // Tells the waiting frames that the number of participants is final.
      p->starting_done = true;
      p->cv.notify_all();
    }
    run_frame(&p->frames[0], false);
    for (uint32_t f = 1; f < n; f++) {
      // Only started threads have a valid handle; deferred frames are skipped here.
      if (p->frames[f].deferred == 0) pthread_join(p->frames[f].thread, nullptr);
    }
    // Run after the whole wave has been joined, one at a time and in frame order. By then every
    // ordered frame has been applied, so these need no turn of their own.
    for (uint32_t f = 1; f < n; f++) {
      if (p->frames[f].deferred != 0) run_frame(&p->frames[f], false);
    }
  }
  engine_cut_exit(engine);
  bool committed = false;
  for (uint32_t f = 0; f < n; f++) {
    RxFrame* fr = &p->frames[f];
    if (fr->state == RX_COMMITTED) {
      // Counts the records committed, which can exceed the holds released if some were resolved
      // first.
      p->expired += fr->count;
      p->q->frames_total.fetch_add(1, std::memory_order_relaxed);
      committed = true;
    } else {
      if (fr->state == RX_FAILED) {
        p->q->emit_failures_total.fetch_add(1, std::memory_order_relaxed);
        p->failed = true;
        set_cause(p, RESERVE_EXPIRY_CAUSE_WAL);
      } else {
        // Leadership loss does not mark the pass as failed, so it neither shrinks the next frames
        // nor adds to the failure streak.
        set_cause(p, RESERVE_EXPIRY_CAUSE_LEADERSHIP);
      }
      // Nothing of this frame was confirmed, so all its holds go back as backlog and are looked at
      // again in a later pass.
      for (uint32_t i = 0; i < fr->count; i++)
        requeue(p, fr->items[i].transfer_id, fr->items[i].deadline, true);
    }
    fr->count = 0;
  }
  if (committed) {
    p->committed = true;
    uint32_t pause_us = engine->config.reserve_expiry_batch_pause_us;
    if (pause_us == 0) {
      sched_yield();
    } else {
      // Split because tv_nsec must stay below one second: 1,500,000 us becomes 1 s and 500,000,000
      // ns. The pause leaves room for other writers between waves and is skipped when nothing
      // committed.
      struct timespec pause = {time_t(pause_us / 1000000), long(pause_us % 1000000) * 1000L};
      nanosleep(&pause, nullptr);
    }
  }
}

// Stores the pass's figures for the metrics and watches the trend. From an empty start, backlogs
// of 10, 20 and 30 raise the streak to 3 and set the growing flag. An equal or smaller backlog
// ends the streak but leaves the flag on; it is cleared when the backlog reaches zero or
// leadership is lost.
void publish(RxPass* p, uint64_t backlog, uint64_t oldest_deadline) {
  ReserveExpiryQueue* q = p->q;
  uint64_t now_ms = ledger_hlc_physical_ms(p->now);
  uint64_t oldest_ms = oldest_deadline != 0 ? ledger_hlc_physical_ms(oldest_deadline) : 0;
  // Zero when nothing is overdue or when the deadline lies in the current millisecond or later,
  // which also keeps the unsigned difference from wrapping.
  uint64_t age_ns = oldest_deadline != 0 && now_ms > oldest_ms ? (now_ms - oldest_ms) * NS_PER_MS : 0;
  q->overdue_backlog.store(backlog, std::memory_order_relaxed);
  q->oldest_overdue_age_ns.store(age_ns, std::memory_order_relaxed);
  q->last_pass_overdue.store(p->overdue, std::memory_order_relaxed);
  q->cause.store(p->cause, std::memory_order_relaxed);
  if (backlog == 0) {
    q->growth_streak = 0;
    // The exchange makes the all-clear appear once, and only after the flag had been raised.
    if (q->backlog_growing.exchange(0) != 0) {
      ledger_log_message(LOG_LEVEL_INFO, "engine", "reserve_expiry_backlog_cleared",
                         "[reserve-expiry] the overdue-reservation backlog has drained (this pass expired %llu)\n",
                         (unsigned long long)p->expired);
    }
  } else if (backlog > q->previous_backlog) {
    q->growth_streak++;
    if (q->growth_streak >= RX_GROWTH_WARN_FROM) {
      q->backlog_growing.store(1);
      uint64_t mono = ledger_mono_ns();
      if (q->growth_warn_ns == 0 || mono - q->growth_warn_ns >= RX_WARN_EVERY_NS) {
        q->growth_warn_ns = mono;
        ledger_log_message(
            LOG_LEVEL_WARN, "engine", "reserve_expiry_backlog_growing",
            "[reserve-expiry] WARN: %llu overdue reservation(s) were left unexpired by the last reaper pass, and "
            "that backlog has grown for %u consecutive passes (oldest %llus past its deadline; this pass expired "
            "%llu). Cause: %s. Open holds are never evicted from the resident dedup tier: a backlog that keeps "
            "growing ends with every admission refused (ERR_CAPACITY). Metrics: reserve_expiry_overdue_backlog, "
            "reserve_expiry_oldest_overdue_age_ns.\n",
            (unsigned long long)backlog, q->growth_streak, (unsigned long long)(age_ns / 1000000000ULL),
            (unsigned long long)p->expired, reserve_expiry_cause_text(p->cause));
      }
    }
  } else {
    q->growth_streak = 0;
  }
  q->previous_backlog = backlog;
}

// Records per frame after `failing` consecutive failing passes: halved per pass, never below 16 nor above r.
uint32_t records_after_failures(uint32_t r, uint32_t failing) {
  // With r at 1000, one failing pass gives 500, three give 125 and six give 15, which is raised to
  // 16. With r at 10 the answer stays 10. The shift is limited to 6, so a long streak cannot shift
  // by more bits than the type has.
  uint32_t halved = r >> std::min(failing, RX_MAX_HALVINGS);
  return std::min(r, std::max(RX_MIN_HALVED_RECORDS, halved));
}

// 6: a leader that has not applied its log yet only reports what is overdue.
void report_not_ready(RxPass* p) {
  ReserveExpiryQueue* q = p->q;
  uint64_t now_ms = ledger_hlc_physical_ms(p->now);
  uint64_t backlog = 0;
  uint64_t oldest_ms = 0;
  rxq_lock(q);
  backlog = q->overdue.count;
  // The overdue list is not sorted, so its age is approximated: everything in it lies before
  // base_ms, and the last millisecond before it stands for the oldest.
  if (q->overdue.count != 0) oldest_ms = q->base_ms - 1;
  uint64_t start = q->base_ms;
  // Counts buckets whose 50 ms have passed completely and moves nothing. The bucket now running is
  // left out, so the figure can lag by up to one span.
  for (uint32_t k = 0; k < RXQ_WHEEL_BUCKETS && now_ms >= start + RXQ_BUCKET_MS; k++, start += RXQ_BUCKET_MS) {
    const RxVec& v = q->wheel[(q->base_index + k) % RXQ_WHEEL_BUCKETS];
    // Buckets are visited in time order, so the first one with items gives the oldest time, to the
    // nearest bucket start.
    if (v.count != 0 && oldest_ms == 0) oldest_ms = start;
    backlog += v.count;
  }
  rxq_unlock(q);
  if (backlog != 0) p->cause = RESERVE_EXPIRY_CAUSE_NOT_READY;
  publish(p, backlog, oldest_ms != 0 ? ledger_hlc_encode(oldest_ms, 0) : 0);
}

// 7: the due items, the queue's base moved up to now.
std::vector<RxItem> take_due(ReserveExpiryQueue* q, uint64_t now) {
  std::vector<RxItem> due;
  auto take = [&](RxVec* v) {
    RxVec t = vec_take_locked(q, v);
    due.insert(due.end(), t.items, t.items + t.count);
    vec_free(&t);
  };
  uint64_t now_ms = ledger_hlc_physical_ms(now);
  rxq_lock(q);
  // The clock has gone back by more than a bucket or forward by the whole wheel or more, so the
  // buckets no longer describe the time ahead. Everything is taken and the wheel starts again at
  // now; items that are not yet due return through the re-queue list and are placed by the new
  // base.
  if (now_ms + RXQ_BUCKET_MS < q->base_ms || now_ms >= q->base_ms + RXQ_SPAN_MS) {
    for (RxVec& v : q->wheel)
      take(&v);
    take(&q->far);
    q->base_ms = floor_bucket(now_ms);
    q->base_index = 0;
  } else {
    // Takes each bucket whose span is completely over. With base_ms 1000 and now at 1120 ms, the
    // buckets starting at 1000 and 1050 are taken and base_ms ends at 1100.
    while (now_ms >= q->base_ms + RXQ_BUCKET_MS) {
      take(&q->wheel[q->base_index]);
      q->base_ms += RXQ_BUCKET_MS;
      q->base_index = (q->base_index + 1) % RXQ_WHEEL_BUCKETS;
      // The far list is dealt out again once per turn of the wheel. That is often enough: an item
      // goes there when it is at least 819,200 ms ahead of the base, and the index returns to 0
      // after at most that long, so it cannot fall due while still in the list.
      if (q->base_index == 0) {
        RxVec far = vec_take_locked(q, &q->far);
        for (uint32_t i = 0; i < far.count; i++)
          rxq_place_locked(q, far.items[i]);
        vec_free(&far);
      }
    }
    RxVec* current = &q->wheel[q->base_index];
    uint32_t kept = 0;
    for (uint32_t i = 0; i < current->count; i++) {
      // The running bucket is only partly due, so its items are compared one by one, by the full
      // clock value and not by milliseconds. A move to the overdue list leaves queued as it is,
      // because the item is still in the queue.
      if (current->items[i].deadline <= now) {
        if (vec_push(&q->overdue, current->items[i])) continue;
        q->queued--;  // could not move: dropped, the sweep finds it again
        continue;
      }
      current->items[kept++] = current->items[i];
    }
    // Shrinks the bucket but keeps its storage for items still to come in this span.
    current->count = kept;
  }
  // Taken last, so that it also brings along what the running bucket has just moved there.
  take(&q->overdue);
  rxq_publish_depth_locked(q);
  rxq_unlock(q);
  return due;
}

// Answers false as soon as one buffer cannot be had. What was allocated by then stays in the
// frames for free_frames to release.
bool alloc_frames(RxPass* p) {
  uint32_t r = p->records_per_frame;
  for (uint32_t f = 0; f < p->frames_per_wave; f++) {
    RxFrame* fr = &p->frames[f];
    fr->items = static_cast<ReserveExpiryItem*>(calloc(r, sizeof(ReserveExpiryItem)));
    fr->ids = static_cast<uint8_t(*)[32]>(calloc(r, 32));
    fr->holds = static_cast<PendingCacheEntry*>(calloc(r, sizeof(PendingCacheEntry)));
    if (fr->items == nullptr || fr->ids == nullptr || fr->holds == nullptr) return false;
  }
  p->merge = static_cast<ReserveExpiryItem*>(calloc(size_t(r) * p->frames_per_wave, sizeof(ReserveExpiryItem)));
  return p->merge != nullptr;
}

void free_frames(RxPass* p) {
  // Goes over the whole array, not just the frames in use. The rest hold null pointers, because
  // the pass was created zeroed, and free accepts null.
  for (uint32_t f = 0; f < RX_MAX_FRAMES; f++) {
    free(p->frames[f].items);
    free(p->frames[f].ids);
    free(p->frames[f].holds);
    p->frames[f].items = nullptr;
    p->frames[f].ids = nullptr;
    p->frames[f].holds = nullptr;
  }
  free(p->merge);
  p->merge = nullptr;
}

// 9: sorts each taken item into the waves, the re-queue list or nothing.
void gather(RxPass* p, const std::vector<RxItem>& due) {
  LedgerEngine* engine = p->engine;
  PartitionIndex* index = &engine->partition_index;
  uint32_t cap = engine->config.reserve_expiry_max_per_cycle;
  bool gathering = true;
  for (const RxItem& item : due) {
    if (gathering && engine->threads.reaper_stop.load(std::memory_order_acquire) != 0) {
      gathering = false;
      set_cause(p, RESERVE_EXPIRY_CAUSE_SHUTDOWN);
    }
    uint32_t partition = partition_of(engine, item.id);
    PartitionSlab* slab = &index->slabs[partition];
    partition_lock(slab);
    const PartitionEntry* e = partition_probe(index, item.id, partition);
    if (e == nullptr) {
      partition_unlock(slab);
      continue;
    }
    if (phase_in_flight(e->phase)) {
      uint64_t retry = 0;
      // If the retry time cannot be formed, the entry's own deadline is used, and if that is zero
      // the queued one, so the item never goes back without a time.
      if (ledger_hlc_add_duration_ns(p->now, RX_IN_FLIGHT_RETRY_NS, &retry) != 0) retry = e->deadline;
      partition_unlock(slab);
      requeue(p, item.id, retry != 0 ? retry : item.deadline, false);
      continue;
    }
    if (e->phase != PHASE_PENDING || e->deadline == 0) {
      partition_unlock(slab);
      continue;
    }
    uint64_t deadline = e->deadline;
    if (deadline > p->now) {
      partition_unlock(slab);
      requeue(p, item.id, deadline, false);
      continue;
    }
    uint64_t reserve_seq = e->seq;
    partition_unlock(slab);
    p->overdue++;
    // Without a seq there is no generation to name in the record, so the hold waits in the backlog
    // until it has one.
    if (reserve_seq == 0) {
      if (p->cause == RESERVE_EXPIRY_CAUSE_NONE) p->cause = RESERVE_EXPIRY_CAUSE_UNSTAMPED;
      requeue(p, item.id, deadline, true);
      continue;
    }
    // With a cap of 500, 400 records already expired and 100 in the current wave, the next hold
    // goes to the backlog. Zero means no cap. Holds whose frames failed are not counted as
    // expired, so they do not use up the allowance.
    if (gathering && cap != 0 && p->expired + p->gathered >= cap) {
      gathering = false;
      set_cause(p, RESERVE_EXPIRY_CAUSE_CAPPED);
    }
    if (!gathering) {
      requeue(p, item.id, deadline, true);
      continue;
    }
    RxFrame* fr = &p->frames[p->current];
    // Holds the values read under the lock. They make up the record's claim, and the apply
    // compares them again at commit time, so a change in between turns the record into a no-op.
    // Accounts and amounts are added later by fill_holds.
    ReserveExpiryItem* w = &fr->items[fr->count++];
    memset(w, 0, sizeof(*w));
    memcpy(w->transfer_id, item.id, 32);
    w->partition = partition;
    w->reserve_seq = reserve_seq;
    w->deadline = deadline;
    // now is not earlier than the deadline, as tested above, which the apply requires of every
    // record.
    w->expiry_time = p->now;
    p->gathered++;
    if (fr->count == p->records_per_frame) {
      p->current++;
      // A full wave is written at once, so the buffers never need to hold more than one;
      // flush_wave sets current back to 0.
      if (p->current == p->frames_per_wave) flush_wave(p);
    }
  }
  // Writes the last, partly filled wave. With nothing gathered it returns at once.
  flush_wave(p);
}

// 10: one re-queue item per id (backlog first), stale backlog dropped; the rest pushed back.
void settle_requeue(RxPass* p, uint64_t* backlog, uint64_t* oldest) {
  std::vector<RxRequeue>& list = p->requeue;
  std::sort(list.begin(), list.end(), [](const RxRequeue& a, const RxRequeue& b) {
    int c = memcmp(a.item.id, b.item.id, 32);
    if (c != 0) return c < 0;
    // If an id is listed both as backlog and as waiting, the backlog entry comes first and wins,
    // so the hold is counted. Among equals the earliest deadline wins.
    if (a.backlog != b.backlog) return a.backlog > b.backlog;
    return a.item.deadline < b.item.deadline;
  });
  std::vector<RxItem> keep;
  *backlog = 0;
  *oldest = 0;
  PartitionIndex* index = &p->engine->partition_index;
  for (size_t i = 0; i < list.size(); i++) {
    // Compares with the previous list element rather than the last one kept, so when an id was
    // dropped as stale its other copies are skipped as well.
    if (i != 0 && memcmp(list[i - 1].item.id, list[i].item.id, 32) == 0) continue;
    const RxRequeue& r = list[i];
    if (r.backlog != 0) {
      uint32_t partition = partition_of(p->engine, r.item.id);
      partition_lock(&index->slabs[partition]);
      // A hold may have been posted, voided or expired since it was listed; counting it would
      // report a backlog that is not there.
      bool live = entry_worth_keeping(partition_probe(index, r.item.id, partition));
      partition_unlock(&index->slabs[partition]);
      if (!live) continue;
      ++*backlog;
      if (*oldest == 0 || r.item.deadline < *oldest) *oldest = r.item.deadline;
    }
    keep.push_back(r.item);
  }
  rxq_push_all(p->q, keep.data(), keep.size());
}

// Runs on each pass of a node that is not leading, and does little once the queue is empty. The
// failure count is kept on purpose, and term needs no reset because an inactive queue is always
// rebuilt.
void deactivate(ReserveExpiryQueue* q) {
  rxq_lock(q);
  if (q->active != 0) {
    q->active = 0;
    rxq_clear_locked(q);
  }
  rxq_unlock(q);
  q->overdue_backlog.store(0);
  q->oldest_overdue_age_ns.store(0);
  q->backlog_growing.store(0);
  q->growth_streak = 0;
  q->previous_backlog = 0;
}

void rebuild(LedgerEngine* engine, ReserveExpiryQueue* q, uint64_t term, uint64_t now) {
  rxq_lock(q);
  rxq_clear_locked(q);
  q->term = term;
  q->base_ms = floor_bucket(ledger_hlc_physical_ms(now));
  q->base_index = 0;
  // Set before the walk, so a deadline reported by the hook while the walk is under way is not
  // lost. The walk may then add the same hold again, which sort_unique and settle_requeue put
  // right.
  q->active = 1;
  rxq_unlock(q);
  uint64_t pushed = walk_partitions(engine, q, [](const PartitionEntry& e) {
    // Entries in the middle of a change are included, since they may turn out to be open
    // reservations.
    return e.deadline != 0 && e.phase != PHASE_POSTED && e.phase != PHASE_VOIDED && e.phase != PHASE_EXPIRED;
  });
  ledger_log_message(LOG_LEVEL_INFO, "engine", "reserve_expiry_queue_rebuilt",
                     "[reserve-expiry] deadline queue rebuilt for term %llu: %llu open reservation(s) with a "
                     "deadline\n",
                     (unsigned long long)term, (unsigned long long)pushed);
}

void compact(LedgerEngine* engine, ReserveExpiryQueue* q) {
  for (uint32_t i = 0; i < RXQ_COMPACT_PER_PASS; i++) {
    compact_vector(engine, q, &q->wheel[q->compaction_cursor]);
    q->compaction_cursor = (q->compaction_cursor + 1) % RXQ_WHEEL_BUCKETS;
    // The far list has its turn once for each full round of the wheel.
    if (q->compaction_cursor == 0) compact_vector(engine, q, &q->far);
  }
}

// 11: the failure streak, its warning and its recovery line.
void note_failures(RxPass* p) {
  ReserveExpiryQueue* q = p->q;
  uint32_t r = ledger_config_reserve_expiry_batch(&p->engine->config);
  // One failed frame makes the whole pass count as failing, even if other frames committed. A pass
  // that neither failed nor committed anything leaves the streak as it was, so an idle spell does
  // not end the back-off.
  if (p->failed) {
    uint32_t failing = q->failed_passes.fetch_add(1) + 1;
    // Published for the stats; run_pass derives the size it uses from failed_passes in the same
    // way.
    q->next_records.store(records_after_failures(r, failing));
    uint64_t mono = ledger_mono_ns();
    if (failing >= RX_FAIL_WARN_FROM && (q->failing_warn_ns == 0 || mono - q->failing_warn_ns >= RX_WARN_EVERY_NS)) {
      q->failing_warn_ns = mono;
      ledger_log_message(LOG_LEVEL_WARN, "engine", "reserve_expiry_frames_failing",
                         "[reserve-expiry] WARN: reserve-expire frames have failed to commit on %u consecutive passes "
                         "(across leadership changes): %s. The reaper backs off and halves its frame (now %u "
                         "records) until one commits. Overdue holds stay open meanwhile; see "
                         "reserve_expiry_emit_failures_total.\n",
                         failing, reserve_expiry_cause_text(RESERVE_EXPIRY_CAUSE_WAL),
                         records_after_failures(r, failing));
    }
  } else if (p->committed) {
    if (q->failed_passes.exchange(0) >= RX_FAIL_WARN_FROM) {
      ledger_log_message(LOG_LEVEL_INFO, "engine", "reserve_expiry_frames_recovered",
                         "[reserve-expiry] expire frames are committing again\n");
    }
    q->next_records.store(r);
  }
}

// The pass proper, with pass_running held by the caller. Answers 1 if a frame failed and 0
// otherwise, including when memory ran out. Each early return has to delete p, and once frames
// were allocated, free_frames must come first.
int64_t run_pass(LedgerEngine* engine, ReserveExpiryQueue* q, uint64_t now, int swept) {
  ClusterState* cluster = engine->runtime.cluster;
  // The parentheses zero the plain members, including the buffer pointers in every frame and the
  // counters.
  RxPass* p = new (std::nothrow) RxPass();
  if (p == nullptr) return 0;
  p->engine = engine;
  p->q = q;
  p->now = now;
  // 3-4: a queue for this term, and the holds it missed.
  uint64_t term = cluster_current_term(cluster);
  rxq_lock(q);
  // A new term needs a fresh queue even if this node led before: holds may have come and gone
  // while the queue was not being fed.
  bool stale = q->active == 0 || q->term != term;
  rxq_unlock(q);
  if (stale) {
    rebuild(engine, q, term, now);
  } else if (swept != 0) {
    // Picks up overdue holds that the queue lost, for example when a push ran out of memory.
    // Unstamped and changing entries are left out. A hold that is already queued is added a second
    // time, and the duplicate goes away in the wave or the re-queue list.
    walk_partitions(engine, q, [now](const PartitionEntry& e) {
      return e.phase == PHASE_PENDING && e.deadline != 0 && e.deadline <= now && e.seq != 0;
    });
  }
  // 5: drop what no longer stands for an open reservation.
  compact(engine, q);
  // 6
  if (cluster_leader_admission_ready(cluster) == 0) {
    report_not_ready(p);
    delete p;
    return 0;
  }
  // 7-8
  std::vector<RxItem> due = take_due(q, now);
  if (due.empty()) {
    // Nothing was taken, so the backlog is zero and a raised growth flag is cleared.
    publish(p, 0, 0);
    note_failures(p);
    delete p;
    return 0;
  }
  uint32_t r = ledger_config_reserve_expiry_batch(&engine->config);
  p->records_per_frame = records_after_failures(r, q->failed_passes.load());
  p->frames_per_wave = std::min(ledger_config_reserve_expiry_inflight(&engine->config), RX_MAX_FRAMES);
  if (!alloc_frames(p)) {
    free_frames(p);
    // The items are no longer in the queue at this point; without this they would wait for a sweep
    // or a rebuild.
    rxq_push_all(q, due.data(), due.size());
    delete p;
    return 0;
  }
  // 9-12
  gather(p, due);
  uint64_t backlog = 0;
  uint64_t oldest = 0;
  // Must run before publish, which needs its counts, and after gather, which has added the last
  // failed frames to the list.
  settle_requeue(p, &backlog, &oldest);
  note_failures(p);
  publish(p, backlog, oldest);
  free_frames(p);
  int64_t answer = p->failed ? 1 : 0;
  delete p;
  return answer;
}

}  // namespace

int64_t engine_reserve_expiry_pass(LedgerEngine* engine, uint64_t now_hlc, int swept) {
  if (engine == nullptr || engine->reserve_expiry == nullptr || engine->partition_index.slabs == nullptr) return 0;
  ReserveExpiryQueue* q = engine->reserve_expiry;
  // 1: only the leader expires; a follower keeps no queue.
  if (cluster_is_leader_or_standalone(engine->runtime.cluster) == 0) {
    deactivate(q);
    return 0;
  }
  // 2: one pass at a time.
  uint8_t idle = 0;
  // A second caller returns at once instead of waiting; the running pass does the work.
  if (!q->pass_running.compare_exchange_strong(idle, 1)) return 0;
  int64_t answer = run_pass(engine, q, now_hlc, swept);
  q->pass_running.store(0);
  return answer;
}

// The pass with the sweep for lost holds switched on. It costs a walk over all partitions.
int64_t engine_reserve_expiry_reaper_sweep(LedgerEngine* engine, uint64_t now_hlc) {
  return engine_reserve_expiry_pass(engine, now_hlc, 1);
}

uint32_t engine_reserve_expiry_failed_passes(const LedgerEngine* engine) {
  if (engine == nullptr || engine->reserve_expiry == nullptr) return 0;
  return engine->reserve_expiry->failed_passes.load(std::memory_order_relaxed);
}

int engine_reserve_expiry_backlog_growing(const LedgerEngine* engine) {
  if (engine == nullptr || engine->reserve_expiry == nullptr) return 0;
  return engine->reserve_expiry->backlog_growing.load(std::memory_order_relaxed);
}

// The texts are string literals for the log and other readers, so the caller does not free them.
const char* reserve_expiry_cause_text(uint32_t cause) {
  switch (cause) {
    case RESERVE_EXPIRY_CAUSE_CAPPED:
      return "reserve_expiry_max_per_cycle caps each pass -- set it to 0 (no cap) unless the reaper must be throttled";
    case RESERVE_EXPIRY_CAUSE_WAL:
      return "the WAL refused or failed the expire frame (WAL unhealthy, quorum lost, or a capacity gate); the reaper "
             "backs off and retries -- see reserve_expiry_emit_failures_total";
    case RESERVE_EXPIRY_CAUSE_LEADERSHIP:
      return "leadership moved during the pass; the new leader's reaper takes over";
    case RESERVE_EXPIRY_CAUSE_NOT_READY:
      return "this leader has not applied its committed log yet (admission not ready), and expiring ahead of an "
             "inherited commit would lose it";
    case RESERVE_EXPIRY_CAUSE_UNSTAMPED:
      return "reservations whose generation is not durable yet (batch_seq 0): reserves stuck between their WAL "
             "submit and their back-patch";
    case RESERVE_EXPIRY_CAUSE_SHUTDOWN:
      return "the node is shutting down";
    default:
      return "unknown";
  }
}

// Without a queue only the expired total is written and the other fields keep what the caller put
// there. The figures are read one by one, so they can come from two neighbouring passes.
void engine_reserve_expiry_get_metrics(LedgerEngine* engine, EngineMetrics* out) {
  if (engine == nullptr || out == nullptr) return;
  out->reservations_expired_total = engine->write.counters.reservations_expired_total.load();
  ReserveExpiryQueue* q = engine->reserve_expiry;
  if (q == nullptr) return;
  out->reserve_expiry_overdue_backlog = q->overdue_backlog.load();
  out->reserve_expiry_oldest_overdue_age_ns = q->oldest_overdue_age_ns.load();
  out->reserve_expiry_last_pass_overdue = q->last_pass_overdue.load();
  out->reserve_expiry_frames_total = q->frames_total.load();
  out->reserve_expiry_emit_failures_total = q->emit_failures_total.load();
  out->reserve_expiry_backlog_growing = q->backlog_growing.load();
  out->reserve_expiry_queue_depth = q->depth.load();
}

void engine_reserve_expiry_stats(LedgerEngine* engine, ReserveExpiryStats* out) {
  if (out == nullptr) return;
  // Cleared first, so a missing engine or queue reads as all zeros.
  memset(out, 0, sizeof(*out));
  if (engine == nullptr) return;
  out->unreleasable_total = engine->write.counters.reserve_expire_unreleasable_total.load();
  ReserveExpiryQueue* q = engine->reserve_expiry;
  if (q == nullptr) return;
  out->queue_depth = q->depth.load();
  out->overdue_backlog = q->overdue_backlog.load();
  out->last_pass_overdue = q->last_pass_overdue.load();
  out->frames_total = q->frames_total.load();
  out->emit_failures_total = q->emit_failures_total.load();
  out->cause = q->cause.load();
  out->failed_passes = q->failed_passes.load();
  uint32_t next = q->next_records.load();
  out->next_records_per_frame = next != 0 ? next : ledger_config_reserve_expiry_batch(&engine->config);
  // active is a plain field guarded by the queue lock, unlike the atomics read above.
  rxq_lock(q);
  out->active = uint8_t(q->active);
  rxq_unlock(q);
}

void reserve_expiry_test_set_thread_start(ReserveExpiryThreadStartFn hook, void* ctx) {
  // The context goes in before the hook, so a thread that sees the new hook also finds its
  // context.
  g_thread_start_ctx.store(ctx);
  g_thread_start_hook.store(hook);
}
