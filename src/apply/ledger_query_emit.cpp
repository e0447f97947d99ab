// The query-record emitter: the canonical producer of history records. It walks the committed log in commit order
// (lane 0, or every lane merged by global seq), turns every transfer step into one history record with
// balance-after values from its own shadow of the account balances, and appends them through the query append path,
// on a single lane through the "odb-qewrite" writer when it runs.
// Invariant: a frame is walked in two passes: the first decodes it, finds its in-frame duplicates and makes room in
// the shadow for every account it names; only when that succeeded does the second move the shadow and write. So a
// frame that cannot be walked whole is held (the cursor stays) and retried, never half emitted or half dropped. The
// cursor passes a frame only once its records were appended: with the writer, the writer alone moves it. It walks
// only the frames published between its start and its stop, whose history is its own (engine_history_by_emitter).
// Called by engine start/shutdown, the "odb-qemit" thread and the drains of readers that need history; boot's
// repairs (backfill, replay hooks) share its frame walk from ledger_query_emit_backfill.cpp.
#include "apply/ledger_query_emit.h"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "apply/ledger_emit_cert.h"
#include "apply/ledger_emit_walk.h"
#include "apply/ledger_frame_shadow.h"
#include "cluster/ledger_cluster.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_metrics.h"
#include "engine/ledger_engine_replica_apply.h"
#include "engine/ledger_engine_transfer.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_mem_plan.h"
#include "query/ledger_history_retention.h"
#include "query/ledger_query_append.h"
#include "store/ledger_transfer_convert.h"
#include "twophase/ledger_reserve_expiry.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

namespace {

constexpr const char* COMPONENT = "apply";
constexpr uint32_t EMIT_APPEND_BATCH = 256;
constexpr uint32_t EMIT_ROOM_SHORT = 8191;
constexpr uint32_t THREAD_FRAMES_PER_ROUND = 64;
constexpr uint32_t DIRECT_FETCHES_AFTER_MISS = 64;
constexpr uint64_t COST_WINDOW_NS = 29999999999ULL;
constexpr uint64_t STALL_LOG_INTERVAL_NS = 60000000000ULL;
constexpr uint32_t MEM_SLOT_EMIT_SHADOW = 6;
constexpr uint32_t EMIT_MAX_LANES = 16;
constexpr uint32_t PIPE_BUFFERS = 8;
constexpr uint32_t PIPE_ENTRIES = 256;
static_assert(PIPE_ENTRIES <= QUERY_APPEND_BATCH_MAX, "the writer appends a whole buffer in one call");

// Test seams: set only by tests, inert in the program.
std::atomic<uint32_t> g_test_shadow_slots{0};
std::atomic<uint32_t> g_test_fail_writer_starts{0};
std::atomic<int32_t> g_test_hold_writer{0};
std::atomic<QueryEmitHandOverFn> g_test_hand_over{nullptr};
std::atomic<void*> g_test_hand_over_ctx{nullptr};

void test_hand_over(LedgerEngine* engine, int stopping) {
  QueryEmitHandOverFn hook = g_test_hand_over.load();
  if (hook != nullptr) hook(engine, stopping, g_test_hand_over_ctx.load());
}

// One record handed to the writer: the decoded record, both sides' shadow slots as they stood right after it (key
// and the four balance words), and its frame's committed seq. The writer builds exactly what the serial path would.
struct PipeEntry {
  LedgerWalDecoded record;
  EmitShadowSlot debit;
  EmitShadowSlot credit;
  uint64_t seq;
};

struct PipeBuffer {
  PipeEntry entries[PIPE_ENTRIES];
  uint32_t count;
  uint64_t through_seq;  // every frame up to it has all its records in this buffer or an earlier one; 0 = none
};

}  // namespace

struct QueryEmitter;

// The hand-off between the drain (single producer, holding the drain mutex) and the writer (single consumer).
// Buffers [consumed, produced) belong to the writer; the one at produced % 8 is the producer's while fewer than 8
// are outstanding.
struct EmitPipe {
  QueryEmitter* owner = nullptr;
  PipeBuffer buffers[PIPE_BUFFERS];
  QueryAppendEntry slots[PIPE_ENTRIES];  // the writer's
  std::atomic<uint64_t> produced{0};
  std::atomic<uint64_t> consumed{0};
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable done;
  std::thread writer;
  bool running = false;
  bool serial = false;  // no writer: the drain writes its records itself
  bool stop = false;    // under the mutex
};

struct QueryEmitter {
  LedgerEngine* engine = nullptr;
  std::atomic<uint8_t> active{0};
  std::mutex drain_mutex;
  std::atomic<int32_t> unbounded_waiting{0};
  std::atomic<int32_t> install_active{0};
  EmitShadow shadow{};  // slots null until init and after shutdown
  std::atomic<uint64_t> cursor{0};
  std::atomic<uint64_t> cursor_copy{0};
  std::atomic<uint64_t> global_cursor{0};
  uint32_t lanes = 1;  // of the log the emitter walks, at most 16
  uint64_t lane_cursors[EMIT_MAX_LANES] = {};
  std::atomic<uint64_t> stalled_seq{0};
  std::atomic<int32_t> stall_flag{0};
  std::atomic<uint64_t> stall_count{0};
  std::atomic<uint64_t> stall_log_ns{0};
  WalLaneCursor* seq_cursor = nullptr;
  uint64_t seq_cursor_next = 0;  // the seq the open cursor returns next; 0 = closed
  uint32_t direct_left = 0;
  EmitPipe* pipe = nullptr;
  bool pipe_tried = false;  // the first single-lane drain made its one attempt
  std::thread thread;
  bool thread_started = false;
  std::atomic<int32_t> stop{0};
  // Counters.
  std::atomic<uint64_t> passes{0}, yields{0}, longest_wait_ns{0}, longest_drain_ns{0}, fetch_ns{0}, emit_ns{0},
      frames{0}, records{0}, cursor_hits{0}, cursor_opens{0}, writer_ns{0}, pipe_wait_ns{0};
};

namespace {

QueryEmitter* emitter_of(const LedgerEngine* engine) {
  return engine != nullptr && engine->emitter != nullptr && engine->emitter->active.load() != 0 ? engine->emitter
                                                                                                : nullptr;
}

void raise_max(std::atomic<uint64_t>& target, uint64_t value) {
  uint64_t cur = target.load();
  while (value > cur && !target.compare_exchange_weak(cur, value)) {
  }
}

uint32_t shadow_slots_for(uint64_t max_accounts) {
  uint32_t forced = g_test_shadow_slots.load();
  return forced != 0 ? forced : emit_shadow_slot_count(max_accounts);
}

// The frame's place in the merged order: its global seq, or its batch seq on a log without global seqs.
uint64_t frame_gseq(const WalFrameHeader& h) { return h.global_seq != 0 ? h.global_seq : h.batch_seq; }

// Makes sure key has a slot (the shadow grows past three quarters full): false when it cannot.
bool shadow_reserve(QueryEmitter* q, const EmitShadowKey& k) {
  uint32_t before = q->shadow.slot_count;
  bool ok = emit_shadow_reserve(&q->shadow, k);
  if (q->shadow.slot_count != before) {
    ledger_mem_note(MEM_SLOT_EMIT_SHADOW, uint64_t(q->shadow.slot_count) * sizeof(EmitShadowSlot));
  }
  return ok;
}

// Seeds the shadow from the live accounts; false when an account found no slot.
bool shadow_seed(QueryEmitter* q) {
  bool ok = emit_shadow_seed_from_accounts(q->engine, &q->shadow);
  ledger_mem_note(MEM_SLOT_EMIT_SHADOW, uint64_t(q->shadow.slot_count) * sizeof(EmitShadowSlot));
  return ok;
}

// Gives every account the frame names a shadow slot: false when the shadow cannot grow.
bool reserve_slots(QueryEmitter* q, std::vector<EmitItem>& items) {
  for (EmitItem& it : items) {
    if (it.skip != 0 || it.writable == 0) continue;
    const LedgerWalDecoded& r = it.record;
    it.debit = emit_walk_record_key(q->engine, r.debit_account_id, r.ledger_id, r.currency_id);
    it.credit = emit_walk_record_key(q->engine, r.credit_account_id, r.ledger_id, r.currency_id);
    if (!shadow_reserve(q, it.debit) || !shadow_reserve(q, it.credit)) return false;
  }
  return true;
}

uint64_t records_to_write(const std::vector<EmitItem>& items) {
  uint64_t n = 0;
  for (const EmitItem& it : items) {
    if (it.skip == 0 && it.writable != 0 && it.record.has_flags_timestamp != 0) n++;
  }
  return n;
}

void publish_cursor(QueryEmitter* q, uint64_t seq) {
  q->cursor.store(seq);
  q->cursor_copy.store(seq);
  q->global_cursor.store(seq);
}

// ---------------------------------------------------------------------------------------------------------------
// The writer pipe.

// Appends one buffer: every entry built as the serial path builds it, then one append. A record that cannot be
// built or appended revokes the emit certificate, so a later boot re-checks the segments.
void pipe_write_buffer(QueryEmitter* q, EmitPipe* pipe, PipeBuffer* b) {
  LedgerEngine* engine = q->engine;
  uint32_t n = 0;
  bool ok = true;
  for (uint32_t i = 0; i < b->count; i++) {
    const PipeEntry& e = b->entries[i];
    if (emit_walk_build_entry(engine, e.seq, &e.record, &e.debit, &e.credit, &pipe->slots[n]) == 0) {
      n++;
    } else {
      ok = false;
    }
  }
  if (n != 0 && ledger_query_append_flush_batch(engine, pipe->slots, n) != 0) ok = false;
  if (!ok) engine_emit_cert_revoke(engine);
}

void pipe_writer_main(QueryEmitter* q, EmitPipe* pipe) {
  pthread_setname_np(pthread_self(), "odb-qewrite");
  std::unique_lock<std::mutex> lock(pipe->mutex);
  for (;;) {
    while ((pipe->consumed.load() == pipe->produced.load() || g_test_hold_writer.load() != 0) && !pipe->stop) {
      pipe->work.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (pipe->consumed.load() == pipe->produced.load()) break;  // stopped with nothing left
    lock.unlock();
    uint64_t t0 = ledger_mono_ns();
    PipeBuffer* b = &pipe->buffers[pipe->consumed.load() % PIPE_BUFFERS];
    pipe_write_buffer(q, pipe, b);
    b->count = 0;
    // Only here does the cursor move: the frames it passes have their records appended.
    if (b->through_seq != 0) publish_cursor(q, b->through_seq);
    b->through_seq = 0;
    q->writer_ns.fetch_add(ledger_mono_ns() - t0);
    lock.lock();
    pipe->consumed.fetch_add(1);
    pipe->done.notify_all();
  }
}

// Waits until the writer has finished every buffer handed to it.
void pipe_wait_idle(EmitPipe* pipe) {
  std::unique_lock<std::mutex> lock(pipe->mutex);
  while (pipe->consumed.load() != pipe->produced.load())
    pipe->done.wait_for(lock, std::chrono::milliseconds(100));
}

// The producer's buffer, once fewer than 8 are outstanding.
PipeBuffer* pipe_current(QueryEmitter* q, EmitPipe* pipe) {
  if (pipe->produced.load() - pipe->consumed.load() >= PIPE_BUFFERS) {
    uint64_t t0 = ledger_mono_ns();
    std::unique_lock<std::mutex> lock(pipe->mutex);
    while (pipe->produced.load() - pipe->consumed.load() >= PIPE_BUFFERS) {
      pipe->done.wait_for(lock, std::chrono::milliseconds(100));
    }
    q->pipe_wait_ns.fetch_add(ledger_mono_ns() - t0);
  }
  return &pipe->buffers[pipe->produced.load() % PIPE_BUFFERS];
}

// Hands the producer's buffer to the writer, stamped with the frame it completes (0: a frame still going on).
void pipe_hand_over(QueryEmitter* q, EmitPipe* pipe, uint64_t through_seq) {
  pipe_current(q, pipe)->through_seq = through_seq;
  std::lock_guard<std::mutex> lock(pipe->mutex);
  pipe->produced.fetch_add(1);
  pipe->work.notify_one();
}

void pipe_push(QueryEmitter* q, EmitPipe* pipe, uint64_t seq, const LedgerWalDecoded& r, const EmitShadowSlot& d,
               const EmitShadowSlot& c) {
  PipeBuffer* b = pipe_current(q, pipe);
  if (b->count == PIPE_ENTRIES) {
    pipe_hand_over(q, pipe, 0);
    b = pipe_current(q, pipe);
  }
  PipeEntry& e = b->entries[b->count++];
  e.record = r;
  e.debit = d;
  e.credit = c;
  e.seq = seq;
}

// The first single-lane drain's pipe: with the writer thread configured it is started; a writer that cannot start
// leaves the pipe serial (the drain writes its own records), as does a configuration without it.
void pipe_open(QueryEmitter* q) {
  q->pipe_tried = true;
  auto* pipe = new (std::nothrow) EmitPipe();
  if (pipe == nullptr) return;  // no pipe: the drain writes its records itself
  pipe->owner = q;
  pipe->serial = true;
  if (q->engine->config.query_emit_writer_thread == 1) {
    uint32_t fail = g_test_fail_writer_starts.load();
    bool started = false;
    if (fail != 0) {
      g_test_fail_writer_starts.compare_exchange_strong(fail, fail - 1);
    } else {
      try {
        pipe->writer = std::thread(pipe_writer_main, q, pipe);
        started = true;
      } catch (...) {
      }
    }
    if (started) {
      pipe->running = true;
      pipe->serial = false;
    } else {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "emit_writer_unavailable",
                         "[qemit] could not start the emit writer thread; the drain writes its own records (serial "
                         "path)\n");
    }
  }
  q->pipe = pipe;
}

// Waits for the writer to finish every buffer, then stops it and frees the pipe.
void pipe_close(QueryEmitter* q) {
  EmitPipe* pipe = q->pipe;
  if (pipe == nullptr) return;
  if (pipe->running) {
    pipe_wait_idle(pipe);
    {
      std::lock_guard<std::mutex> lock(pipe->mutex);
      pipe->stop = true;
      pipe->work.notify_all();
    }
    pipe->writer.join();
    pipe->running = false;
  }
  delete pipe;
  q->pipe = nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Where a frame's records go.

struct RecordSink {
  EmitPipe* pipe = nullptr;           // the writer's pipe; null on the serial path
  QueryAppendEntry* batch = nullptr;  // the serial path's append batch (EMIT_APPEND_BATCH entries)
  bool room_known = false;            // with the pipe: room holds the last reading minus the records pushed since
  uint64_t room = 0;
};

bool emit_items(QueryEmitter* q, uint64_t seq, std::vector<EmitItem>& items, RecordSink* sink, uint64_t* written) {
  LedgerEngine* engine = q->engine;
  QueryAppendEntry* batch = sink->batch;
  uint32_t count = 0;
  bool ok = true;
  auto flush = [&] {
    if (count != 0 && ledger_query_append_flush_batch(engine, batch, count) != 0) ok = false;
    count = 0;
  };
  for (EmitItem& it : items) {
    if (it.skip != 0 || it.writable == 0) continue;
    const LedgerWalDecoded& r = it.record;
    idem_tally_record(engine, &r);
    EmitShadowSlot* d = emit_shadow_find_slot(q->shadow.slots, q->shadow.slot_count, it.debit);
    EmitShadowSlot* c = emit_shadow_find_slot(q->shadow.slots, q->shadow.slot_count, it.credit);
    if (d == nullptr || c == nullptr) {  // reserved in the first pass: cannot happen
      ok = false;
      continue;
    }
    emit_shadow_step(d, c, &r, 1);
    if (r.has_flags_timestamp == 0) continue;
    if (sink->pipe != nullptr) {
      pipe_push(q, sink->pipe, seq, r, *d, *c);
      (*written)++;
      continue;
    }
    int rc = emit_walk_build_entry(engine, seq, &r, d, c, &batch[count]);
    if (rc != 0) {
      ok = false;
      continue;
    }
    count++;
    (*written)++;
    if (count == EMIT_APPEND_BATCH) flush();
  }
  flush();
  return ok;
}

// ---------------------------------------------------------------------------------------------------------------
// Stalls.

// A node that follows a leader: its emit cursor caps its reclaim, so a stall there reaches the whole cluster. A
// node without peers leads itself.
bool node_is_follower(LedgerEngine* engine) {
  ClusterState* cluster = engine->runtime.cluster;
  return cluster_peer_count(cluster) > 0 && cluster_raft_role(cluster) == RAFT_ROLE_FOLLOWER;
}

void capacity_stall(QueryEmitter* q, uint64_t seq) {
  LedgerEngine* engine = q->engine;
  uint64_t before = q->stalled_seq.exchange(seq);
  q->stall_flag.store(1);
  if (before == 0) {
    q->stall_count.fetch_add(1);
    history_retention_kick(engine);
  }
  uint64_t now = ledger_mono_ns();
  uint64_t last = q->stall_log_ns.load();
  if (last != 0 && now - last < STALL_LOG_INTERVAL_NS) return;
  if (!q->stall_log_ns.compare_exchange_strong(last, now)) return;
  bool follower = node_is_follower(engine);
  ledger_log_message(
      LOG_LEVEL_ERROR, COMPONENT,
      follower ? "follower_emit_stalled_segment_table_full" : "emit_stalled_segment_table_full",
      "[qemit] the query segment table cannot take the records of committed frame %llu (max_segments=%u, no spare "
      "left): the emit drain HOLDS the frame -- nothing is dropped, the WAL keeps it -- and retries. History for "
      "committed transfers stops advancing until there is room, and while it is held commits, rollbacks and expiries "
      "are refused with ERR_CAPACITY too (the WAL ring is kept for the purge).%s %s Logged at most once a minute\n",
      (unsigned long long)seq, engine->segments != nullptr ? engine->segments->max_segments : 0,
      follower ? " THIS IS A FOLLOWER: its emit cursor caps its WAL reclaim, so once its ring fills it rejects "
                 "replication (APPEND_REJECT_SEGMENT_CAPACITY), stops acking, pins the leader's WAL reclaim and drops "
                 "out of quorum. max_segments must be equal on every node; raise it here and restart."
               : "",
      engine->config.history_retention_hours != 0
          ? "History retention has been asked for a pass now; if it cannot purge (nothing old enough, export behind, "
            "an open hold pinning the floor), only a restart with a larger max_segments helps."
          : "History retention is OFF, so nothing frees room: restart with a larger max_segments (ceiling 16384).");
}

// The shadow or the duplicate table cannot grow: the frame is held like a full segment table, so no record is
// dropped and no duplicate is written.
void memory_stall(QueryEmitter* q, uint64_t seq, WalkResult why) {
  uint64_t before = q->stalled_seq.exchange(seq);
  q->stall_flag.store(1);
  if (before == 0) q->stall_count.fetch_add(1);
  uint64_t now = ledger_mono_ns();
  uint64_t last = q->stall_log_ns.load();
  if (last != 0 && now - last < STALL_LOG_INTERVAL_NS) return;
  if (!q->stall_log_ns.compare_exchange_strong(last, now)) return;
  if (why == WALK_HOLD_SHADOW) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "emit_shadow_full",
                       "[qemit] the emitter's balance shadow is full (%u slots) and cannot grow; the drain holds "
                       "committed frame %llu (nothing is dropped, the WAL keeps it) and retries\n",
                       q->shadow.slot_count, (unsigned long long)seq);
  } else {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "frame_shadow_oom",
                       "[qemit] could not grow the in-frame duplicate table of committed frame %llu; the drain holds "
                       "the frame rather than risk a duplicate record, and retries\n",
                       (unsigned long long)seq);
  }
}

void clear_stall(QueryEmitter* q, uint64_t seq) {
  uint64_t was = q->stalled_seq.exchange(0);
  q->stall_flag.store(0);
  if (was == 0) return;
  q->stall_log_ns.store(0);
  ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "emit_stall_cleared",
                     "[qemit] the segment table has room again: frame %llu was emitted and the drain is moving\n",
                     (unsigned long long)seq);
}

// ---------------------------------------------------------------------------------------------------------------
// Frames.

// Frame g of lane 0: 0 with it (payload owned by the caller), -1 missing.
int fetch_frame(QueryEmitter* q, uint64_t g, WalFrameHeader* h, uint8_t** payload, uint32_t* len) {
  WalState* wal = q->engine->wal;
  if (q->direct_left == 0) {
    if (q->seq_cursor == nullptr) q->seq_cursor = static_cast<WalLaneCursor*>(calloc(1, sizeof(WalLaneCursor)));
    if (q->seq_cursor != nullptr && q->seq_cursor_next != g) {
      if (q->seq_cursor_next != 0) wal_seq_cursor_close(q->seq_cursor);
      memset(q->seq_cursor, 0, sizeof(*q->seq_cursor));
      q->seq_cursor_next = 0;
      if (wal_seq_cursor_open(wal, 0, g - 1, q->seq_cursor) == 0) {
        q->seq_cursor_next = g;
        q->cursor_opens.fetch_add(1);
      }
    }
    if (q->seq_cursor_next == g) {
      int rc = wal_seq_cursor_next(q->seq_cursor, h, payload, len);
      if (rc == 1 && h->batch_seq == g) {
        q->seq_cursor_next = g + 1;
        q->cursor_hits.fetch_add(1);
        return 0;
      }
      if (rc == 1) free(*payload);
      *payload = nullptr;
      wal_seq_cursor_close(q->seq_cursor);
      q->seq_cursor_next = 0;
      q->direct_left = DIRECT_FETCHES_AFTER_MISS;
    }
  } else {
    q->direct_left--;
  }
  return wal_fetch_frame(wal, 0, g, h, payload, len) == 0 ? 0 : -1;
}

enum FrameOutcome { FRAME_DONE = 0, FRAME_HELD = 1 };

// The segment table's room for the frame's records: true when they fit or the room is not short. With the pipe the
// room is re-read (the writer idle first, so the reading is exact) only once the running estimate is short.
bool frame_fits(QueryEmitter* q, const std::vector<EmitItem>& items, RecordSink* sink) {
  SegmentDirectory* segments = q->engine->segments;
  if (segments == nullptr) return true;
  uint64_t room;
  if (sink->pipe != nullptr) {
    if (!sink->room_known || sink->room <= EMIT_ROOM_SHORT) {
      pipe_wait_idle(sink->pipe);
      sink->room = segment_dir_append_room(segments);
      sink->room_known = true;
    }
    room = sink->room;
  } else {
    room = segment_dir_append_room(segments);
  }
  return room > EMIT_ROOM_SHORT || records_to_write(items) <= room;
}

// Walks one present frame; FRAME_HELD when it must be retried (the cursor stays). Both passes' checks come before
// anything moves: a held frame has changed neither the shadow nor the segments.
FrameOutcome emit_frame(QueryEmitter* q, uint64_t g, const WalFrameHeader& h, const uint8_t* payload, uint32_t len,
                        RecordSink* sink) {
  LedgerEngine* engine = q->engine;
  if (h.frame_type != WAL_FRAME_TYPE_DATA) return FRAME_DONE;
  int32_t kind = h.ledger_id;
  if (kind == TRANSFER_FRAME_KIND_NOOP ||
      (kind <= TRANSFER_FRAME_KIND_RESERVED_FIRST && kind >= TRANSFER_FRAME_KIND_RESERVED_LAST)) {
    return FRAME_DONE;
  }
  std::vector<EmitItem> items;
  FrameWalk w{engine, g, &items};
  WalkResult why = WALK_OK;
  if (!emit_walk_collect(&w, kind, payload, len, &why)) {
    memory_stall(q, g, why);
    return FRAME_HELD;
  }
  if (!reserve_slots(q, items)) {
    memory_stall(q, g, WALK_HOLD_SHADOW);
    return FRAME_HELD;
  }
  if (!frame_fits(q, items, sink)) {
    capacity_stall(q, g);
    return FRAME_HELD;
  }
  uint64_t t0 = ledger_mono_ns();
  uint64_t written = 0;
  if (!emit_items(q, g, items, sink, &written)) engine_emit_cert_revoke(engine);
  if (sink->pipe != nullptr) sink->room -= std::min(sink->room, written);
  q->emit_ns.fetch_add(ledger_mono_ns() - t0);
  q->records.fetch_add(written);
  return FRAME_DONE;
}

// Moves the cursor over frames that are done: through the writer when it runs, so the cursor never passes records
// still in the pipe.
void advance_cursor(QueryEmitter* q, RecordSink* sink, uint64_t seq) {
  if (sink->pipe != nullptr) {
    pipe_hand_over(q, sink->pipe, seq);
  } else {
    publish_cursor(q, seq);
  }
}

void warn_hole(uint32_t lane, uint64_t first, uint64_t last) {
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "emit_skipped_wal_hole",
                     "[qemit] lane=%u seq %llu..%llu was never written (the WAL ring could not roll, so these seqs "
                     "were allocated and abandoned); advancing the emit cursor to %llu. Without this the cursor pins "
                     "the WAL reclaim floor and the ring never recovers\n",
                     lane, (unsigned long long)first, (unsigned long long)last, (unsigned long long)last);
}

// Single lane: frames cursor + 1 .. limit of lane 0. The frames walked.
uint64_t drain_single(QueryEmitter* q, uint64_t bound, uint64_t limit, RecordSink* sink) {
  LedgerEngine* engine = q->engine;
  uint64_t walked = 0;
  for (uint64_t g = q->cursor.load() + 1; g <= limit && (bound == 0 || walked < bound);) {
    WalFrameHeader h{};
    uint8_t* payload = nullptr;
    uint32_t len = 0;
    uint64_t t0 = ledger_mono_ns();
    if (fetch_frame(q, g, &h, &payload, &len) != 0) {
      uint64_t next = wal_next_present_seq(engine->wal, 0, g);
      if (next <= g || next > limit + 1 || next == UINT64_MAX) break;
      warn_hole(0, g, next - 1);
      idem_tally_frame_begin(engine, next - 1);
      idem_tally_frame_done(engine, next - 1);
      advance_cursor(q, sink, next - 1);
      walked++;
      g = next;
      continue;
    }
    q->fetch_ns.fetch_add(ledger_mono_ns() - t0);
    idem_tally_frame_begin(engine, g);
    FrameOutcome out = emit_frame(q, g, h, payload, len, sink);
    free(payload);
    if (out == FRAME_HELD) break;
    if (q->stalled_seq.load() != 0) clear_stall(q, g);
    q->frames.fetch_add(1);
    advance_cursor(q, sink, g);
    idem_tally_frame_done(engine, g);
    walked++;
    g++;
  }
  return walked;
}

// One lane's next frame in the merge.
struct LaneHead {
  bool have = false;
  WalFrameHeader header{};
  uint8_t* payload = nullptr;
  uint32_t len = 0;
};

// Fetches the frame after the lane's cursor. Seqs the lane allocated and abandoned (a later segment is present)
// are passed over as on lane 0, or the lane would pin the walk for good.
void lane_fetch(QueryEmitter* q, uint32_t lane, LaneHead* head) {
  WalState* wal = q->engine->wal;
  head->have = false;
  head->payload = nullptr;
  uint64_t seq = q->lane_cursors[lane] + 1;
  uint64_t t0 = ledger_mono_ns();
  if (wal_fetch_frame(wal, lane, seq, &head->header, &head->payload, &head->len) != 0) {
    head->payload = nullptr;
    uint64_t next = wal_next_present_seq(wal, lane, seq);
    if (next <= seq || next == UINT64_MAX) return;
    warn_hole(lane, seq, next - 1);
    q->lane_cursors[lane] = next - 1;
    if (wal_fetch_frame(wal, lane, next, &head->header, &head->payload, &head->len) != 0) {
      head->payload = nullptr;
      return;
    }
  }
  head->have = true;
  q->fetch_ns.fetch_add(ledger_mono_ns() - t0);
}

// The lane whose next frame comes first in the merged order (ties to the lower lane); lanes when none has one.
uint32_t lane_lowest(const LaneHead* heads, uint32_t lanes) {
  uint32_t best = lanes;
  for (uint32_t l = 0; l < lanes; l++) {
    if (!heads[l].have) continue;
    if (best == lanes || frame_gseq(heads[l].header) < frame_gseq(heads[best].header)) best = l;
  }
  return best;
}

// Several lanes: every lane's frames after its cursor, merged by global seq, up to limit. The frames walked.
uint64_t drain_lanes(QueryEmitter* q, uint64_t bound, uint64_t limit, RecordSink* sink) {
  LedgerEngine* engine = q->engine;
  uint32_t lanes = q->lanes;
  LaneHead heads[EMIT_MAX_LANES];
  for (uint32_t l = 0; l < lanes; l++)
    lane_fetch(q, l, &heads[l]);
  uint64_t walked = 0;
  bool dry = false;
  while (bound == 0 || walked < bound) {
    uint32_t l = lane_lowest(heads, lanes);
    if (l == lanes) {
      dry = true;
      break;
    }
    LaneHead* head = &heads[l];
    uint64_t g = frame_gseq(head->header);
    if (g > limit) break;
    idem_tally_frame_begin(engine, g);
    if (emit_frame(q, g, head->header, head->payload, head->len, sink) == FRAME_HELD) break;
    if (q->stalled_seq.load() != 0) clear_stall(q, g);
    q->frames.fetch_add(1);
    q->lane_cursors[l] = head->header.batch_seq;
    // Raised, never lowered: a frame of another lane that lands late below it is still walked.
    raise_max(q->global_cursor, g);
    idem_tally_frame_done(engine, g);
    walked++;
    free(head->payload);
    lane_fetch(q, l, head);
  }
  // No lane has a frame at or below the limit: what is left up to it wrote no frame (metadata, wasted seqs).
  if (dry) raise_max(q->global_cursor, limit);
  for (uint32_t l = 0; l < lanes; l++)
    free(heads[l].payload);
  return walked;
}

// Drain under the mutex; bound = frames (0: none). The frames walked.
uint64_t drain_locked(QueryEmitter* q, uint64_t bound, uint64_t through) {
  LedgerEngine* engine = q->engine;
  if (q->shadow.slots == nullptr || q->install_active.load() != 0 || engine->wal == nullptr) return 0;
  // Only the frames whose history is the emitter's: published ones while it runs, none past its stop.
  uint64_t limit = std::min(through, engine_history_emitter_bound(engine, engine->published_batch_seq.load()));
  RecordSink sink;
  if (q->lanes < 2) {
    if (!q->pipe_tried) pipe_open(q);
    if (q->pipe != nullptr && !q->pipe->serial) sink.pipe = q->pipe;
  }
  std::vector<QueryAppendEntry> batch;
  if (sink.pipe == nullptr) {
    try {
      batch.resize(EMIT_APPEND_BATCH);
    } catch (...) {
      return 0;
    }
    sink.batch = batch.data();
  }
  uint64_t walked = q->lanes < 2 ? drain_single(q, bound, limit, &sink) : drain_lanes(q, bound, limit, &sink);
  // Whoever drained sees every record up to where the drain got.
  if (sink.pipe != nullptr) pipe_wait_idle(sink.pipe);
  return walked;
}

uint64_t drain_capped(QueryEmitter* q, uint64_t bound, uint64_t through) {
  uint64_t w0 = ledger_mono_ns();
  if (bound == 0) {
    q->unbounded_waiting.fetch_add(1);
    q->drain_mutex.lock();
    q->unbounded_waiting.fetch_sub(1);
  } else {
    if (q->unbounded_waiting.load() > 0) q->yields.fetch_add(1);
    for (int i = 0; i < 2000 && q->unbounded_waiting.load() > 0; i++) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    q->drain_mutex.lock();
  }
  uint64_t t0 = ledger_mono_ns();
  raise_max(q->longest_wait_ns, t0 - w0);
  uint64_t walked = drain_locked(q, bound, through);
  raise_max(q->longest_drain_ns, ledger_mono_ns() - t0);
  q->drain_mutex.unlock();
  return walked;
}

void thread_main(QueryEmitter* q) {
  pthread_setname_np(pthread_self(), "odb-qemit");
  uint64_t window_start = ledger_mono_ns();
  uint64_t w_frames = q->frames.load(), w_records = q->records.load(), w_fetch = q->fetch_ns.load(),
           w_emit = q->emit_ns.load();
  while (q->stop.load() == 0) {
    for (;;) {
      uint64_t walked = q->active.load() != 0 ? drain_capped(q, THREAD_FRAMES_PER_ROUND, UINT64_MAX) : 0;
      if (walked < THREAD_FRAMES_PER_ROUND || q->stop.load() != 0) break;
      sched_yield();
    }
    q->passes.fetch_add(1);
    uint64_t now = ledger_mono_ns();
    if (now - window_start > COST_WINDOW_NS) {
      uint64_t frames = q->frames.load() - w_frames, records = q->records.load() - w_records;
      uint64_t fetch = q->fetch_ns.load() - w_fetch, emit = q->emit_ns.load() - w_emit;
      if (frames != 0) {
        uint64_t wall = now - window_start, busy = fetch + emit;
        ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "emit_cost",
                           "[qemit] window=%llums busy=%llums (%llu%% of wall) fetch=%llums (%llu%% of busy) "
                           "emit=%llums (%llu%% of busy) frames=%llu records=%llu fetch_us_per_frame=%llu "
                           "emit_us_per_record=%llu\n",
                           (unsigned long long)(wall / 1000000), (unsigned long long)(busy / 1000000),
                           (unsigned long long)(busy * 100 / wall), (unsigned long long)(fetch / 1000000),
                           (unsigned long long)(busy != 0 ? fetch * 100 / busy : 0),
                           (unsigned long long)(emit / 1000000),
                           (unsigned long long)(busy != 0 ? emit * 100 / busy : 0), (unsigned long long)frames,
                           (unsigned long long)records, (unsigned long long)(fetch / 1000 / frames),
                           (unsigned long long)(records != 0 ? emit / 1000 / records : 0));
      }
      window_start = now;
      w_frames = q->frames.load();
      w_records = q->records.load();
      w_fetch = q->fetch_ns.load();
      w_emit = q->emit_ns.load();
    }
    uint32_t us = std::max<uint32_t>(q->engine->config.query_emit_interval_us, 100);
    // Sleeps in short steps so a stop is seen promptly.
    for (uint32_t slept = 0; slept < us && q->stop.load() == 0; slept += 1000) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint32_t>(1000, us - slept)));
    }
  }
  if (q->active.load() != 0) drain_capped(q, 0, UINT64_MAX);
}

// Several lanes: each lane's cursor is moved over the frames already at or below the emit cursor, so the first
// drain starts after them. A lane whose oldest frames were reclaimed starts at its oldest retained frame.
void lanes_skip_emitted(QueryEmitter* q, uint64_t emitted) {
  WalState* wal = q->engine->wal;
  for (uint32_t l = 0; l < q->lanes; l++) {
    uint64_t oldest = wal_oldest_retained_seq(wal, l);
    if (oldest > q->lane_cursors[l] + 1) q->lane_cursors[l] = oldest - 1;
    for (;;) {
      WalFrameHeader h{};
      uint8_t* payload = nullptr;
      uint32_t len = 0;
      if (wal_fetch_frame(wal, l, q->lane_cursors[l] + 1, &h, &payload, &len) != 0) break;
      free(payload);
      if (frame_gseq(h) > emitted) break;
      q->lane_cursors[l]++;
    }
  }
}

}  // namespace

int engine_query_emit_init(LedgerEngine* engine) {
  if (engine == nullptr) return -1;
  // A mirror engine replays for a checkpoint; the node's own emitter writes the history.
  if (engine->mirror != 0) return 0;
  // A stopped emitter stays allocated until the engine is freed (threads that outlive its shutdown may still ask
  // for its cursors), and a later start reuses it.
  QueryEmitter* q = engine->emitter;
  if (q != nullptr && q->active.load() != 0) return 0;
  bool fresh = q == nullptr;
  if (fresh) q = new (std::nothrow) QueryEmitter();
  if (q == nullptr) return -1;
  q->engine = engine;
  q->stop.store(0);
  q->stalled_seq.store(0);
  q->stall_flag.store(0);
  for (uint64_t& c : q->lane_cursors) c = 0;
  uint32_t lanes = engine->wal != nullptr ? wal_lane_count(engine->wal) : engine->config.wal_lane_count;
  q->lanes = std::clamp<uint32_t>(lanes, 1, EMIT_MAX_LANES);
  q->shadow.slot_count = shadow_slots_for(engine->config.max_accounts);
  q->shadow.slots = static_cast<EmitShadowSlot*>(calloc(q->shadow.slot_count, sizeof(EmitShadowSlot)));
  if (q->shadow.slots == nullptr) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "query_emit_init_failed",
                       "[query-emit] could not allocate the emitter's balance shadow (%u slots, %zu bytes); refusing "
                       "to start without the canonical query-record emitter\n",
                       q->shadow.slot_count, size_t(q->shadow.slot_count) * sizeof(EmitShadowSlot));
    q->shadow = EmitShadow{};
    if (fresh) delete q;
    return -1;
  }
  ledger_mem_note(MEM_SLOT_EMIT_SHADOW, uint64_t(q->shadow.slot_count) * sizeof(EmitShadowSlot));
  // The start cursor and the hand-over of history are one step: a path whose frame is published by now writes its
  // own records, every later frame is the emitter's. Paths that ask meanwhile wait for the move.
  {
    HistoryOwnerMove move(engine);
    uint64_t seq = move.published;
    publish_cursor(q, seq);
    idem_tally_reseed(engine, seq);
    if (q->lanes >= 2 && seq != 0 && engine->wal != nullptr) lanes_skip_emitted(q, seq);
    if (seq != 0 && !shadow_seed(q)) {
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "query_emit_init_failed",
                         "[query-emit] could not seed the emitter's balance shadow (%u slots); refusing to start "
                         "without the canonical query-record emitter\n",
                         q->shadow.slot_count);
      free(q->shadow.slots);
      q->shadow = EmitShadow{};
      if (fresh) delete q;
      return -1;  // the move puts history back with the paths
    }
    engine->emitter = q;
    q->active.store(1);
    move.to_emitter(seq);
  }
  test_hand_over(engine, 0);
  if (engine->config.query_emit_interval_us == 0) return 0;
  try {
    q->thread = std::thread(thread_main, q);
    q->thread_started = true;
  } catch (...) {
    // The drains still run on callers' threads.
  }
  return 0;
}

void engine_query_emit_shutdown(LedgerEngine* engine) {
  if (engine == nullptr || engine->emitter == nullptr) return;
  QueryEmitter* q = engine->emitter;
  if (q->active.load() == 0 && !q->thread_started) return;
  if (q->thread_started) {
    q->stop.store(1);
    q->thread.join();
    q->thread_started = false;
  }
  // The write paths write the history of the frames published after this point; the last drain covers every
  // frame published before it, and no further. So a restart, which starts at the then current seq, finds every
  // committed frame's records written once.
  uint64_t until = 0;
  {
    HistoryOwnerMove move(engine);
    until = move.published;
    move.to_stopped(until);
  }
  test_hand_over(engine, 1);
  if (q->active.load() != 0) drain_capped(q, 0, until);
  q->active.store(0);
  {
    std::lock_guard<std::mutex> hold(q->drain_mutex);
    pipe_close(q);
    if (q->seq_cursor != nullptr) {
      if (q->seq_cursor_next != 0) wal_seq_cursor_close(q->seq_cursor);
      free(q->seq_cursor);
      q->seq_cursor = nullptr;
    }
    free(q->shadow.slots);
    q->shadow = EmitShadow{};
    ledger_mem_note(MEM_SLOT_EMIT_SHADOW, 0);
  }
}

void engine_query_emit_free(LedgerEngine* engine) {
  if (engine == nullptr || engine->emitter == nullptr) return;
  engine_query_emit_shutdown(engine);
  delete engine->emitter;
  engine->emitter = nullptr;
}

void engine_query_emit_drain(LedgerEngine* engine) {
  QueryEmitter* q = emitter_of(engine);
  if (q != nullptr) drain_capped(q, 0, UINT64_MAX);
}

void engine_query_emit_drain_through(LedgerEngine* engine, uint64_t seq) {
  QueryEmitter* q = emitter_of(engine);
  if (q != nullptr) drain_capped(q, 0, seq);
}

uint64_t engine_query_emit_drain_bounded(LedgerEngine* engine, uint64_t frames) {
  QueryEmitter* q = emitter_of(engine);
  if (q == nullptr || frames == 0) return 0;
  return drain_capped(q, frames, UINT64_MAX);
}

int engine_query_emit_active(const LedgerEngine* engine) { return emitter_of(engine) != nullptr ? 1 : 0; }

uint64_t engine_query_emit_cursor(LedgerEngine* engine) {
  QueryEmitter* q = emitter_of(engine);
  if (q == nullptr) return 0;
  q->unbounded_waiting.fetch_add(1);
  std::lock_guard<std::mutex> hold(q->drain_mutex);
  q->unbounded_waiting.fetch_sub(1);
  return q->global_cursor.load();
}

uint32_t engine_query_emit_cursors(LedgerEngine* engine, uint64_t* out_global, uint64_t lane_cursors[16]) {
  QueryEmitter* q = emitter_of(engine);
  if (q == nullptr) return 0;
  q->unbounded_waiting.fetch_add(1);
  std::lock_guard<std::mutex> hold(q->drain_mutex);
  q->unbounded_waiting.fetch_sub(1);
  uint64_t global = q->global_cursor.load();
  if (out_global != nullptr) *out_global = global;
  if (lane_cursors != nullptr) {
    for (uint32_t i = 0; i < 16; i++) lane_cursors[i] = i < q->lanes && i < EMIT_MAX_LANES ? q->lane_cursors[i] : 0;
    if (q->lanes < 2) lane_cursors[0] = global;
  }
  return q->lanes;
}

uint64_t engine_query_emit_stalled_seq(const LedgerEngine* engine) {
  QueryEmitter* q = emitter_of(engine);
  return q != nullptr ? q->stalled_seq.load() : 0;
}

void engine_query_emit_reseed_at_install(LedgerEngine* engine, uint64_t label_seq, const uint64_t* lane_cursors,
                                         uint32_t lane_count) {
  QueryEmitter* q = emitter_of(engine);
  if (q == nullptr) return;
  q->unbounded_waiting.fetch_add(1);
  std::lock_guard<std::mutex> hold(q->drain_mutex);
  q->unbounded_waiting.fetch_sub(1);
  memset(q->shadow.slots, 0, size_t(q->shadow.slot_count) * sizeof(EmitShadowSlot));
  q->shadow.used = 0;
  (void)shadow_seed(q);
  // The installed state stands for every frame up to the label: the emitter takes the history of those after it,
  // the applies that record what history lacks keep those at or below it.
  {
    HistoryOwnerMove move(engine);
    move.to_emitter(label_seq);
  }
  publish_cursor(q, label_seq);
  idem_tally_reseed(engine, label_seq);
  q->stalled_seq.store(0);
  q->stall_flag.store(0);
  for (uint32_t i = 0; i < EMIT_MAX_LANES; i++)
    q->lane_cursors[i] = lane_cursors != nullptr && i < lane_count ? lane_cursors[i] : 0;
  engine->emit_cert->install_emit_cap.store(0);
}

void engine_query_emit_set_install_active(LedgerEngine* engine, int active) {
  if (engine == nullptr || engine->emitter == nullptr) return;
  engine->emitter->install_active.store(active != 0 ? 1 : 0);
}

void engine_query_emit_lock_figures(LedgerEngine* engine, uint64_t* lock_wait_ns_max, uint64_t* drain_yields,
                                    uint64_t* lock_hold_ns_max) {
  QueryEmitter* q = engine != nullptr ? engine->emitter : nullptr;
  *lock_wait_ns_max = q != nullptr ? q->longest_wait_ns.load() : 0;
  *drain_yields = q != nullptr ? q->yields.load() : 0;
  *lock_hold_ns_max = q != nullptr ? q->longest_drain_ns.load() : 0;
}

void engine_query_emit_get_metrics(LedgerEngine* engine, EngineMetrics* out) {
  QueryEmitter* q = engine != nullptr ? engine->emitter : nullptr;
  if (q == nullptr || out == nullptr) return;
  out->query_emit_fetch_ns = q->fetch_ns.load();
  out->query_emit_emit_ns = q->emit_ns.load();
  out->query_emit_frames = q->frames.load();
  out->query_emit_records = q->records.load();
  out->query_emit_fetch_cursor_frames = q->cursor_hits.load();
  out->query_emit_fetch_cursor_opens = q->cursor_opens.load();
  out->query_emit_writer_ns = q->writer_ns.load();
  out->query_emit_pipe_wait_ns = q->pipe_wait_ns.load();
  out->query_emit_capacity_stalls = q->stall_count.load();
  out->query_emit_capacity_stalled_seq = q->stalled_seq.load();
  out->query_emit_cursor_seq = q->global_cursor.load();
}

uint32_t engine_query_emit_shadow_slots(LedgerEngine* engine) {
  QueryEmitter* q = emitter_of(engine);
  return q != nullptr ? q->shadow.slot_count : 0;
}

void query_emit_test_fail_shadow_growths(uint32_t n) { emit_shadow_test_fail_growths(n); }
void query_emit_test_fail_dup_growths(uint32_t n) { frame_shadow_test_fail_growths(n); }
void query_emit_test_shadow_slots(uint32_t slots) { g_test_shadow_slots.store(slots); }
void query_emit_test_fail_writer_starts(uint32_t n) { g_test_fail_writer_starts.store(n); }
void query_emit_test_hold_writer(int hold) { g_test_hold_writer.store(hold != 0 ? 1 : 0); }
void query_emit_test_set_hand_over_hook(QueryEmitHandOverFn hook, void* ctx) {
  g_test_hand_over_ctx.store(ctx);
  g_test_hand_over.store(hook);
}

uint64_t query_emit_test_pipe_outstanding(LedgerEngine* engine) {
  QueryEmitter* q = emitter_of(engine);
  EmitPipe* pipe = q != nullptr ? q->pipe : nullptr;
  return pipe != nullptr ? pipe->produced.load() - pipe->consumed.load() : 0;
}

int query_emit_test_writer_running(LedgerEngine* engine) {
  QueryEmitter* q = emitter_of(engine);
  return q != nullptr && q->pipe != nullptr && q->pipe->running ? 1 : 0;
}
