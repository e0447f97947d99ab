// WAL transfer batches: the -2 batch frame and the one-record frame, lane choice, and the submit-and-wait step
// with its acknowledgement-durability check.
// Invariant: no builder hands out a partial batch; a sequence the lane's durability contract does not cover is
// never acknowledged unless OBRIDB_ENFORCE_ACK_DURABILITY begins with '0' (observe only), and a frame the WAL wait
// returned is never reported as not written: it is acknowledged once covered, or the engine halts.
// Called by the plain batch, durable rejections and (later) the two-phase and tiered paths.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "engine/ledger_engine_admit_gate.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_fault_seams.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_watchdog.h"
#include "twophase/ledger_engine_transfer_internal.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

namespace {

// Passed to the staging gate each time a thread that gave up its place for a WAL wait or an
// acknowledgement hold comes back.
constexpr uint32_t RESUME_BOUND_MS = 100;
// Largest packed record, in bytes, that the one-record frame takes. A longer one makes the builder
// return null; it does not fall back to the batch frame.
constexpr size_t ONE_RECORD_MAX = 160;

// Per thread: where this thread's last batch went into the log, read back by its own caller.
thread_local WalSubmitEpoch tl_wal_submit_epoch = {};

// Environment switches, read once per process (-1 unread, else 0/1); the self-test fires once per process.
std::atomic<int> g_enforce_ack{-1};
std::atomic<int> g_false_ack_selftest{-1};
std::atomic<uint8_t> g_selftest_claimed{0};

// Returns the cached 0 or 1, reading the environment on first use. Unset or empty text gives
// unset_value; otherwise the first character decides, so "1" and "10" are on while "true" is off.
// Threads racing on the first read all return what the winning exchange stored.
int read_switch(std::atomic<int>* cache, const char* name, int unset_value) {
  int v = cache->load(std::memory_order_acquire);
  if (v >= 0) return v;
  const char* text = getenv(name);
  int on = (text == nullptr || text[0] == 0) ? unset_value : (text[0] == '1' ? 1 : 0);
  cache->compare_exchange_strong(v, on);
  return cache->load(std::memory_order_acquire);
}

// Acknowledgements are enforced unless the switch explicitly begins with '0'.
int enforce_ack_durability() {
  // This does not go through read_switch because the default is reversed: unset, empty, "1" and
  // "yes" all enforce here, whereas read_switch would turn "yes" into 0.
  int v = g_enforce_ack.load(std::memory_order_acquire);
  if (v >= 0) return v;
  const char* text = getenv("OBRIDB_ENFORCE_ACK_DURABILITY");
  int on = (text != nullptr && text[0] == '0') ? 0 : 1;
  g_enforce_ack.compare_exchange_strong(v, on);
  return g_enforce_ack.load(std::memory_order_acquire);
}

// Picks the lane from the route, so equal routes share a lane while the lane count stays the same.
// With 3 lanes, route 7 goes to lane 1. With fewer than two lanes the route is ignored.
void choose_lane(LedgerEngine* engine, WalSubmitBatch* batch, uint32_t route) {
  uint32_t lanes = wal_lane_count(engine->wal);
  if (lanes < 2) {
    batch->lane = 0;
    batch->global_seq = 0;
    return;
  }
  batch->lane = uint16_t(route % lanes);
  // Reserved by the lane when it orders the batch (wal_set_global_seq_source): one taken here could reach the
  // lane after a later one and run the global seq backwards along it.
  batch->global_seq = 0;
}

// Shared last step of the builders, run once the payload is complete. The ledger_id field holds
// the frame kind for a multi-record frame and the real ledger id for a one-record frame. The term
// is the one in force at build time, not at submit.
void set_header_fields(LedgerEngine* engine, WalSubmitBatch* batch, int32_t kind, uint32_t count, uint32_t len,
                       uint32_t route) {
  batch->frame_type = WAL_FRAME_TYPE_DATA;
  batch->ledger_id = kind;
  batch->count = count;
  batch->payload_len = len;
  batch->term = engine_admission_term(engine);
  choose_lane(engine, batch, route);
}

// Lock-free maximum. A failed exchange reloads cur, so the loop ends as soon as another thread has
// stored a value at least as large as v.
void raise_max(std::atomic<uint64_t>* slot, uint64_t v) {
  uint64_t cur = slot->load();
  while (v > cur && !slot->compare_exchange_weak(cur, v)) {
  }
}

// Test seam: set only by engine_test_set_ack_hold.
std::atomic<EngineAckUncoveredHookFn> g_ack_uncovered_hook{nullptr};
std::atomic<void*> g_ack_uncovered_hook_ctx{nullptr};
// Zero means no override, in which case the wait uses ENGINE_ACK_HOLD_BOUND_NS.
std::atomic<uint64_t> g_ack_hold_bound_ns{0};

// Holds an acknowledgement until the lane's durability watermark covers seq: true once it does, false when the
// bound passed (or the engine halted meanwhile). The WAL has no wait on its durable seq, so this looks every
// 100 us to 1 ms; the thread gives up its staging-gate place while it waits.
bool hold_until_covered(LedgerEngine* engine, uint32_t lane, uint64_t seq, uint64_t bound_ns) {
  uint64_t deadline = ledger_mono_ns() + bound_ns;
  int suspended = engine_stage_gate_suspend(engine);
  bool covered = false;
  long pause_ns = 100000;
  for (;;) {
    // Verdicts 0 and 1 both count as covered, so under async flush a written frame ends the hold
    // before it is fsynced. Classifying comes ahead of the halt and deadline tests, so coverage
    // gained during the last sleep still counts.
    covered = engine_ack_durability_classify(engine, lane, seq, nullptr, nullptr) != 2;
    if (covered || engine_halted(engine) != 0 || ledger_mono_ns() >= deadline) break;
    struct timespec ts = {0, pause_ns};
    nanosleep(&ts, nullptr);
    // The pause runs 100, 200, 400, 800 us and then stays at 1.6 ms, because 800 us is still under
    // the limit when it is doubled.
    if (pause_ns < 1000000) pause_ns *= 2;
  }
  // Every way out of the loop passes here, so the suspend above is matched on success, timeout and
  // halt alike.
  engine_stage_gate_resume_wait(engine, suspended, RESUME_BOUND_MS);
  return covered;
}

}  // namespace

void engine_test_set_ack_hold(EngineAckUncoveredHookFn hook, void* ctx, uint64_t bound_ns) {
  // The context goes in before the hook. The classifier loads the hook first, so a thread that
  // sees the new hook also sees its context.
  g_ack_uncovered_hook_ctx.exchange(ctx);
  g_ack_uncovered_hook.exchange(hook);
  g_ack_hold_bound_ns.store(bound_ns);
}

// Puts the switches back to unread, so the next batch reads the environment again and the
// self-test may fire once more.
void engine_wal_ack_switches_reset_for_test(void) {
  g_enforce_ack.store(-1);
  g_false_ack_selftest.store(-1);
  g_selftest_claimed.store(0);
}

// Builds one frame from count parallel entries in two passes: the first validates and measures,
// the second packs. Each record is stored as a 2-byte little-endian length followed by its bytes,
// so records of 100 and 120 bytes make a payload of 102 + 122 = 224. The caller owns the result
// and releases it with wal_batch_free; null means nothing was built.
WalSubmitBatch* engine_wal_build_transfer_batch_n(LedgerEngine* engine, const TransferRequest* const* records,
                                                  const uint8_t* const* identities, const uint32_t* phases,
                                                  const uint32_t* statuses, const uint64_t* stamps, uint32_t count) {
  if (engine == nullptr || engine->wal == nullptr || records == nullptr || identities == nullptr || phases == nullptr ||
      statuses == nullptr || stamps == nullptr || count == 0 || count > ENGINE_BATCH_MAX) {
    return nullptr;
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (records[i] == nullptr || identities[i] == nullptr) return nullptr;
    size_t len = ledger_wal_record_len(records[i]);
    // The length has to fit the 16-bit prefix, and a zero length is treated as a record that
    // cannot be packed.
    if (len == 0 || len > 65535) return nullptr;
    total += 2 + len;
  }
  if (total > 0xFFFFFFFFull) return nullptr;
  WalSubmitBatch* batch = wal_batch_alloc(engine->wal, uint32_t(total));
  if (batch == nullptr) return nullptr;
  uint8_t* out = batch->payload;
  for (uint32_t i = 0; i < count; i++) {
    // The buffer was sized from the first pass, so the requests must not change until packing is
    // done.
    size_t len = ledger_wal_record_len(records[i]);
    put_u16le(out, uint16_t(len));
    size_t packed = 0;
    if (ledger_wal_record_pack(records[i], uint8_t(phases[i]), statuses[i], stamps[i], out + 2, len, identities[i],
                               &packed) != 0 ||
        packed != len) {
      // One record that fails to pack, or packs to a different length than measured, discards the
      // whole frame.
      wal_batch_free(engine->wal, batch);
      return nullptr;
    }
    out += 2 + len;
  }
  // The first four bytes of the first identity pick the lane for every record in the frame. If
  // they read as 5 and there are 4 lanes, the frame goes to lane 1.
  set_header_fields(engine, batch, TRANSFER_FRAME_KIND_BATCH, count, uint32_t(total), get_u32le(identities[0]));
  return batch;
}

WalSubmitBatch* engine_wal_build_transfer_batch(LedgerEngine* engine, const TransferRequest* request, uint32_t phase,
                                                uint32_t status, uint64_t stamp, const uint8_t* identity) {
  if (engine == nullptr || engine->wal == nullptr || request == nullptr || identity == nullptr) return nullptr;
  // The one-record frame puts the ledger id in the header field where a batch frame has its kind,
  // so ids outside 1..ACCOUNT_LEDGER_MAX_CLIENT travel as a batch of one.
  if (request->ledger_id == 0 || request->ledger_id > ACCOUNT_LEDGER_MAX_CLIENT) {
    const TransferRequest* records[1] = {request};
    const uint8_t* ids[1] = {identity};
    return engine_wal_build_transfer_batch_n(engine, records, ids, &phase, &status, &stamp, 1);
  }
  size_t len = ledger_wal_record_len(request);
  if (len == 0 || len > ONE_RECORD_MAX) return nullptr;
  WalSubmitBatch* batch = wal_batch_alloc(engine->wal, uint32_t(len));
  if (batch == nullptr) return nullptr;
  size_t packed = 0;
  if (ledger_wal_record_pack(request, uint8_t(phase), status, stamp, batch->payload, len, identity, &packed) != 0 ||
      packed != len) {
    wal_batch_free(engine->wal, batch);
    return nullptr;
  }
  // There is no length prefix in this form: the payload is the record itself and payload_len is
  // its length.
  set_header_fields(engine, batch, int32_t(request->ledger_id), 1, uint32_t(len), get_u32le(identity));
  return batch;
}

// Frames records that are already packed, with the same length-prefixed layout as the transfer
// batch. The bytes are copied, so the caller may reuse its buffers after return. item_count goes
// into the header as given and is not compared with count, the number of records copied.
WalSubmitBatch* engine_wal_build_batched_records_routed(LedgerEngine* engine, int32_t kind, uint32_t item_count,
                                                        const uint8_t* const* records, const uint32_t* lengths,
                                                        uint32_t count, uint32_t route) {
  if (engine == nullptr || engine->wal == nullptr || records == nullptr || lengths == nullptr || count == 0 ||
      count > ENGINE_BATCH_MAX) {
    return nullptr;
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (records[i] == nullptr || lengths[i] == 0 || lengths[i] > 65535) return nullptr;
    total += 2 + lengths[i];
  }
  if (total > 0xFFFFFFFFull) return nullptr;
  WalSubmitBatch* batch = wal_batch_alloc(engine->wal, uint32_t(total));
  if (batch == nullptr) return nullptr;
  uint8_t* out = batch->payload;
  for (uint32_t i = 0; i < count; i++) {
    put_u16le(out, uint16_t(lengths[i]));
    memcpy(out + 2, records[i], lengths[i]);
    out += 2 + lengths[i];
  }
  set_header_fields(engine, batch, kind, item_count, uint32_t(total), route);
  return batch;
}

// Route 0 puts these frames on lane 0 whatever the lane count.
WalSubmitBatch* engine_wal_build_batched_records(LedgerEngine* engine, int32_t kind, uint32_t item_count,
                                                 const uint8_t* const* records, const uint32_t* lengths,
                                                 uint32_t count) {
  return engine_wal_build_batched_records_routed(engine, kind, item_count, records, lengths, count, 0);
}

// Returns 0 when seq is durable, 1 when it is merely written and async flush accepts that, and 2
// when it is not covered. With durable 40 and written 50, seq 38 gives 0, 45 gives 1 under async
// flush but 2 without it, and 55 gives 2. A null engine or unknown lane gives 2 with both outputs
// zero.
int engine_ack_durability_classify(LedgerEngine* engine, uint32_t lane, uint64_t seq, uint64_t* watermark_out,
                                   uint64_t* durable_out) {
  uint64_t durable = 0;
  uint64_t watermark = 0;
  int verdict = 2;
  if (engine != nullptr && engine->wal != nullptr && lane < wal_lane_count(engine->wal)) {
    durable = wal_lane_durable_seq(engine->wal, lane);
    watermark = durable;
    if (seq <= durable) {
      verdict = 0;
    } else if (wal_async_flush(engine->wal)) {
      uint64_t written = wal_lane_written_seq(engine->wal, lane);
      watermark = written;
      verdict = seq <= written ? 1 : 2;
    }
  }
  // The test hook can force a verdict to 2 but cannot clear one, and the reported watermarks keep
  // their real values.
  EngineAckUncoveredHookFn hook = g_ack_uncovered_hook.load(std::memory_order_acquire);
  if (hook != nullptr && hook(engine, lane, seq, g_ack_uncovered_hook_ctx.load(std::memory_order_acquire)) != 0) {
    verdict = 2;
  }
  if (watermark_out != nullptr) *watermark_out = watermark;
  if (durable_out != nullptr) *durable_out = durable;
  return verdict;
}

uint64_t engine_wal_submit_wait_batch(LedgerEngine* engine, WalSubmitBatch* batch, uint32_t* status_out,
                                      uint64_t* in_log_seq_out) {
  EngineWalSubmit submit{};
  engine_wal_submit_batch(engine, batch, &submit);
  return engine_wal_wait_batch(engine, batch, &submit, status_out, in_log_seq_out);
}

// First half of the submit-and-wait pair. It gives up the thread's staging-gate place, which
// engine_wal_wait_batch takes back, so each submit needs its wait on the same batch, even when the
// WAL refused it. On null input it leaves a zeroed submit, and the wait then rejects the same
// input with ERR_CONFIG.
void engine_wal_submit_batch(LedgerEngine* engine, WalSubmitBatch* batch, EngineWalSubmit* submit) {
  *submit = EngineWalSubmit{};
  if (engine == nullptr || batch == nullptr || engine->wal == nullptr) return;
  submit->start_ns = ledger_mono_ns();
  // Copied before the submit because the lane may assign its own number while ordering the batch;
  // this keeps just what the batch already carried.
  submit->reserved_gseq = batch->global_seq;
  submit->suspended = engine_stage_gate_suspend(engine);
  engine_stage_gate_note_wal_wait(engine);
  // Read ahead of wal_submit so that an install landing while the frame is in flight shows up
  // later as a changed generation in engine_wal_frame_log_current.
  submit->install_generation = engine->write.install_generation.load(std::memory_order_acquire);
  submit->refused = wal_submit(engine->wal, batch) != 0 ? 1 : 0;
}

// Returns the sequence with OK, or 0 with an error status. A 0 does not by itself mean the frame
// is absent from the log: when the hold expires, in_log_seq_out carries its sequence. The batch
// stays with the caller in every case.
uint64_t engine_wal_wait_batch(LedgerEngine* engine, WalSubmitBatch* batch, const EngineWalSubmit* submit,
                               uint32_t* status_out, uint64_t* in_log_seq_out) {
  uint32_t scratch_status = 0;
  uint32_t* status = status_out != nullptr ? status_out : &scratch_status;
  if (in_log_seq_out != nullptr) *in_log_seq_out = 0;
  if (engine == nullptr || batch == nullptr || engine->wal == nullptr) {
    *status = ERR_CONFIG;
    return 0;
  }
  TransferPathCounters& c = engine->write.counters;
  uint64_t start = submit->start_ns;
  uint64_t reserved_gseq = submit->reserved_gseq;
  // A refused batch is not waited on; it takes the failure path below as sequence 0.
  uint64_t seq = submit->refused != 0 ? 0 : wal_wait(engine->wal, batch);
  engine_stage_gate_resume_wait(engine, submit->suspended, RESUME_BOUND_MS);
  engine_wal_note_submit(batch, submit->install_generation);
  uint64_t waited = ledger_mono_ns() - start;
  ledger_stall_note(STALL_WAL_WAIT, waited);
  c.wal_wait_ns_total.fetch_add(waited, std::memory_order_relaxed);
  c.wal_wait_count.fetch_add(1, std::memory_order_relaxed);
  if (seq == 0) {
    if (reserved_gseq != 0) wal_note_wasted_gseq(engine->wal, reserved_gseq);
    uint32_t wal_status = wal_batch_result(batch);
    // A failure without a reason from the WAL still has to surface as an error, since status 0
    // beside sequence 0 would tell the caller nothing.
    if (wal_status == 0) {
      wal_status = ERR_DISK_WRITE;
      c.wal_batch_fail_noreason_total.fetch_add(1, std::memory_order_relaxed);
    }
    *status = wal_status;
    return 0;
  }
  uint32_t lane = batch->lane;
  // Coverage is judged in the lane's own numbering when the batch has one, while publishing and
  // the return value use seq.
  uint64_t lane_seq = batch->batch_seq != 0 ? batch->batch_seq : seq;
  uint64_t watermark = 0, durable = 0;
  int verdict = 0;
  if (lane < wal_lane_count(engine->wal))
    verdict = engine_ack_durability_classify(engine, lane, lane_seq, &watermark, &durable);
  int enforce = enforce_ack_durability();
  bool selftest = false;
  if (read_switch(&g_false_ack_selftest, "OBRIDB_FALSE_ACK_SELFTEST", 0) != 0) {
    uint8_t expected = 0;
    // The exchange lets a single batch per process claim the self-test. That batch takes the
    // uncovered path whatever its verdict; if it is really covered, the hold ends at its first
    // look.
    selftest = g_selftest_claimed.compare_exchange_strong(expected, 1);
  }
  // Verdict 1 is acknowledged without a hold; the counters record how far acknowledgements run
  // ahead of fsync. Sequence 45 with durable 40 is 5 ahead, and the subtraction cannot wrap
  // because verdict 1 implies a sequence above durable.
  if (verdict == 1 && !selftest) {
    c.wal_ack_ahead_of_local_fsync_total.fetch_add(1, std::memory_order_relaxed);
    if (wal_single_node(engine->wal) || engine->config.allow_single_node_async_ack_loss) {
      c.wal_ack_no_durable_copy_total.fetch_add(1, std::memory_order_relaxed);
    }
    raise_max(&c.wal_ack_ahead_of_local_fsync_max, lane_seq - durable);
  } else if (verdict == 2 || selftest) {
    c.wal_false_ack_blocked_total.fetch_add(1, std::memory_order_relaxed);
    // The self-test or the test hook can bring a covered sequence here, so the gap is clamped to 0
    // instead of wrapping.
    uint64_t gap = lane_seq > watermark ? lane_seq - watermark : 0;
    uint64_t min = c.wal_false_ack_gap_min.load();
    // A stored minimum of 0 stands for no sample yet, so the first gap replaces it.
    while ((min == 0 || min > gap) && !c.wal_false_ack_gap_min.compare_exchange_weak(min, gap)) {
    }
    uint64_t max = c.wal_false_ack_gap_max.load();
    while (gap > max) {
      if (c.wal_false_ack_gap_max.compare_exchange_weak(max, gap)) {
        // After a successful exchange max still holds the previous value, so this counts growth
        // and leaves out the first sample.
        if (max != 0) c.wal_false_ack_gap_changes_total.fetch_add(1, std::memory_order_relaxed);
        break;
      }
    }
    bool async = wal_async_flush(engine->wal) && watermark != durable;
    ledger_log_message(
        LOG_LEVEL_WARN, "wal", "ack_before_durable",
        "[P0-A] %s seq=%llu on lane=%u: above the %s watermark %s=%llu (durable_seq=%llu). The WAL wait returned a "
        "sequence its durability contract does not cover; a restart could lose it (gap=%llu, seen %llu..%llu -- a "
        "CONSTANT gap is a post-failover sequence-space mismatch, a GROWING one is a stalled write/fsync)%s%s\n",
        enforce ? "refusing to acknowledge" : "ACKNOWLEDGING ANYWAY", (unsigned long long)lane_seq, lane,
        wal_async_flush(engine->wal) ? "async_flush" : "fdatasync", async ? "pwritten_seq" : "durable_seq",
        (unsigned long long)watermark, (unsigned long long)durable, (unsigned long long)gap,
        (unsigned long long)c.wal_false_ack_gap_min.load(), (unsigned long long)c.wal_false_ack_gap_max.load(),
        selftest ? " [SELFTEST: condition forced]" : "",
        !enforce ? " [OBSERVE-ONLY: OBRIDB_ENFORCE_ACK_DURABILITY=0]"
        : wal_async_flush(engine->wal) ? " [ENFORCING: acknowledgement held until pwritten_seq covers the frame]"
                                   : " [ENFORCING: acknowledgement held until durable_seq covers the frame]");
    // The frame is in the log and may already be durable: it can be acknowledged late, never taken back.
    uint64_t hold_ns = g_ack_hold_bound_ns.load() != 0 ? g_ack_hold_bound_ns.load() : ENGINE_ACK_HOLD_BOUND_NS;
    // In observe-only mode the hold is skipped and the batch goes on to be acknowledged after the
    // warning.
    if (enforce && !hold_until_covered(engine, lane, lane_seq, hold_ns)) {
      engine_halt_fmt(engine, "engine", "ack_hold_expired",
                      "[engine] seq=%llu on lane=%u: WAL wait returned but the durability watermark did not cover it "
                      "within %llums; the frame is in the log, so it can be neither acknowledged nor undone. "
                      "Halted: a restart re-derives the state from the log",
                      (unsigned long long)lane_seq, lane, (unsigned long long)(hold_ns / 1000000ULL));
      // Hands over the sequence although the call returns 0, so the caller can tell a frame in the
      // log from one that was never written.
      if (in_log_seq_out != nullptr) *in_log_seq_out = seq;
      *status = ERR_WAL_TIMEOUT;
      return 0;
    }
  }
  // Reached just for batches about to be acknowledged; failed waits and expired holds return
  // earlier and publish nothing.
  engine_publish_batch_seq(engine, seq);
  *status = OK;
  uint64_t halt_at = ledger_fault_halt_at_batch();
  // The batch that reaches the threshold is still returned as OK, because its acknowledgement is
  // already settled; the halt affects what follows.
  if (halt_at != 0 && seq >= halt_at) {
    engine_halt_fmt(engine, "engine", "fault_halt_at_batch",
                    "[engine] test switch OBRIDB_FAULT_HALT_AT_BATCH=%llu reached at batch seq=%llu; engine halted",
                    (unsigned long long)halt_at, (unsigned long long)seq);
  }
  return seq;
}

// Commits one request from start to finish: build, submit, wait, free. A null request or a failed
// build gives ERR_CAPACITY. The in-log sequence is not passed on, so on ERR_WAL_TIMEOUT a caller
// must not take the 0 to mean the frame was not written.
uint64_t engine_wal_commit(LedgerEngine* engine, const TransferRequest* request, uint32_t phase, uint32_t status,
                           uint64_t stamp, uint32_t* status_out, const uint8_t* identity) {
  uint32_t scratch_status = 0;
  uint32_t* out = status_out != nullptr ? status_out : &scratch_status;
  if (engine == nullptr || engine->wal == nullptr) {
    *out = ERR_DISK_WRITE;
    return 0;
  }
  WalSubmitBatch* batch =
      request != nullptr ? engine_wal_build_transfer_batch(engine, request, phase, status, stamp, identity) : nullptr;
  if (batch == nullptr) {
    *out = ERR_CAPACITY;
    return 0;
  }
  uint64_t seq = engine_wal_submit_wait_batch(engine, batch, out);
  // The batch is released whether or not the wait succeeded; the lane and generation needed later
  // were already saved per thread by engine_wal_note_submit.
  wal_batch_free(engine->wal, batch);
  return seq;
}

// Overwrites the thread's previous entry, including after a failed wait, so a caller has to read
// it back on the same thread before its next batch.
void engine_wal_note_submit(const WalSubmitBatch* batch, uint64_t install_generation) {
  if (batch == nullptr) return;
  tl_wal_submit_epoch.lane = batch->lane;
  tl_wal_submit_epoch.lane_generation = batch->submit_generation;
  tl_wal_submit_epoch.install_generation = install_generation;
}

// A thread that has not yet waited on a batch gets an all-zero epoch.
void engine_wal_last_submit(WalSubmitEpoch* out) {
  if (out != nullptr) *out = tl_wal_submit_epoch;
}

// Returns 1 while the log the frame went into is still the current one. Both the engine's install
// generation and the lane's reset generation must match: a frame noted at lane generation 7 gives
// 0 once the lane reports 8. Null input or a lane out of range also gives 0.
int engine_wal_frame_log_current(LedgerEngine* engine, const WalSubmitEpoch* epoch) {
  if (engine == nullptr || epoch == nullptr || engine->wal == nullptr || epoch->lane >= WAL_MAX_LANES) return 0;
  if (engine->write.install_generation.load(std::memory_order_acquire) != epoch->install_generation) return 0;
  return wal_lane_reset_generation(engine->wal, epoch->lane) == epoch->lane_generation ? 1 : 0;
}
