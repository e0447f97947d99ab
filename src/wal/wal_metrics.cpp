// The WAL's sync and write latency histograms and its metrics snapshot.
// Invariant: every counter is an atomic that only grows (except through the named test seams); snapshots
// read each value atomically without locks, so a snapshot is not a consistent cut.
// Callers: the frame writer and the sync paths record; the engine's metrics gathering reads.
#include <sys/resource.h>

#include "wal/wal_internal.h"

namespace {

// Inclusive upper bounds in nanoseconds, from 100 µs to 1 s. They must stay in ascending order,
// because the lookup returns the first bound that is not below the sample; the last bucket has no
// bound of its own.
constexpr uint64_t BOUNDS[WAL_LATENCY_BUCKETS - 1] = {
    100000ULL,    500000ULL,    1000000ULL,   2500000ULL,   5000000ULL,    10000000ULL,  20000000ULL,
    25000000ULL,  50000000ULL,  100000000ULL, 250000000ULL, 500000000ULL, 1000000000ULL};
// Equal to the fifth bound and compared with a strict greater-than, so a write of exactly 5000000
// ns lands in bucket 4 and is not slow, while 5000001 ns lands in bucket 5 and is.
constexpr uint64_t SLOW_WRITE_NS = 5000000ULL;

void record(WalLatencyHistogram& h, uint64_t ns) {
  h.buckets[wal_latency_bucket(ns)].fetch_add(1, std::memory_order_relaxed);
  h.total_ns.fetch_add(ns, std::memory_order_relaxed);
  wal_atomic_raise(h.max_ns, ns);
}

}  // namespace

// 300000 ns exceeds the 100000 bound but not 500000, giving index 1; 2 s exceeds them all and gets
// the last index. The result is always a valid bucket index, so record uses it unchecked.
uint32_t wal_latency_bucket(uint64_t ns) {
  for (uint32_t i = 0; i < WAL_LATENCY_BUCKETS - 1; i++)
    if (ns <= BOUNDS[i]) return i;
  return WAL_LATENCY_BUCKETS - 1;
}

void wal_fsync_latency_record(WalState* wal, uint64_t ns) {
  if (wal != nullptr) record(wal->sync_latency, ns);
}

// With has_csw at 0 the switch counts are ignored, though a slow write is still counted. The units
// differ: one slow write with 3 involuntary switches adds 3 to write_slow_inv and 1 to
// write_slow_preempted.
void wal_pwrite_latency_record(WalState* wal, uint64_t ns, int has_csw, uint64_t involuntary, uint64_t voluntary) {
  if (wal == nullptr) return;
  record(wal->write_latency, ns);
  if (ns > SLOW_WRITE_NS) {
    wal->write_slow.fetch_add(1, std::memory_order_relaxed);
    if (has_csw) {
      wal->write_slow_inv.fetch_add(involuntary, std::memory_order_relaxed);
      wal->write_slow_vol.fetch_add(voluntary, std::memory_order_relaxed);
      if (involuntary > 0) wal->write_slow_preempted.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Buckets come out cumulative: stored counts 2, 0, 5 are reported as 2, 2, 7. The count is the
// same running sum, so it matches the last bucket even while syncs are being recorded. A null WAL
// yields zeros, since out is cleared first.
void wal_fsync_latency_snapshot(const WalState* wal, WalFsyncLatency* out) {
  if (out == nullptr) return;
  *out = WalFsyncLatency{};
  if (wal == nullptr) return;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < WAL_LATENCY_BUCKETS; i++) {
    sum += wal->sync_latency.buckets[i].load(std::memory_order_relaxed);
    out->buckets[i] = sum;
  }
  out->count = sum;
  out->total_ns = wal->sync_latency.total_ns.load(std::memory_order_relaxed);
  out->max_ns = wal->sync_latency.max_ns.load(std::memory_order_relaxed);
}

// Same cumulative form as the sync snapshot. The maximum is not read here, because
// wal_pwrite_window_max_take hands it out and resets it.
void wal_pwrite_latency_snapshot(const WalState* wal, WalPwriteLatency* out) {
  if (out == nullptr) return;
  *out = WalPwriteLatency{};
  if (wal == nullptr) return;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < WAL_LATENCY_BUCKETS; i++) {
    sum += wal->write_latency.buckets[i].load(std::memory_order_relaxed);
    out->buckets[i] = sum;
  }
  out->count = sum;
  out->total_ns = wal->write_latency.total_ns.load(std::memory_order_relaxed);
  out->slow_writes = wal->write_slow.load(std::memory_order_relaxed);
  out->slow_involuntary = wal->write_slow_inv.load(std::memory_order_relaxed);
  out->slow_voluntary = wal->write_slow_vol.load(std::memory_order_relaxed);
  out->slow_preempted = wal->write_slow_preempted.load(std::memory_order_relaxed);
}

// Reading and zeroing in one atomic exchange keeps a sample recorded in between from being lost.
// Each call returns the largest write since the previous call, so two independent readers would
// split the window between them.
uint64_t wal_pwrite_window_max_take(WalState* wal) {
  return wal != nullptr ? wal->write_latency.max_ns.exchange(0) : 0;
}

// The kernel counts are running totals for the calling thread, so the switches of one write are
// the difference between two reads made on the thread that does the write. On failure the outputs
// are left unwritten.
int wal_read_thread_csw(uint64_t* involuntary, uint64_t* voluntary) {
  struct rusage ru;
  if (getrusage(RUSAGE_THREAD, &ru) != 0) return -1;
  *involuntary = uint64_t(ru.ru_nivcsw);
  *voluntary = uint64_t(ru.ru_nvcsw);
  return 0;
}

bool wal_pwrite_csw_supported(void) {
  uint64_t a = 0, b = 0;
  return wal_read_thread_csw(&a, &b) == 0;
}

// Mean cost by integer division: 1000 reads in 450300 ns give 450. A count of 0 returns early to
// avoid dividing by zero.
uint64_t wal_pwrite_csw_probe_cost_ns(uint32_t n) {
  if (n == 0) return 0;
  uint64_t a = 0, b = 0;
  uint64_t t0 = ledger_mono_ns();
  for (uint32_t i = 0; i < n; i++) wal_read_thread_csw(&a, &b);
  return (ledger_mono_ns() - t0) / n;
}

void wal_pwrite_latency_test_note(WalState* wal, uint64_t ns, uint64_t involuntary, uint64_t voluntary) {
  wal_pwrite_latency_record(wal, ns, 1, involuntary, voluntary);
}

// Clears the write figures only; sync_latency keeps its values. The stores are independent, so a
// write recorded meanwhile can survive in some counters and not in others.
void wal_pwrite_latency_test_reset(WalState* wal) {
  for (auto& b : wal->write_latency.buckets) b.store(0);
  wal->write_latency.total_ns.store(0);
  wal->write_latency.max_ns.store(0);
  wal->write_slow.store(0);
  wal->write_slow_inv.store(0);
  wal->write_slow_vol.store(0);
  wal->write_slow_preempted.store(0);
}

namespace {
// Test seam: set only by tests, read for every WAL.
std::atomic<int64_t> g_test_queued_batches{-1};
}  // namespace

// The forced count is looked at before the arguments, so with an override set even a null WAL or a
// lane out of range reports it.
uint32_t wal_lane_queued_batches(const WalState* wal, uint32_t lane) {
  int64_t forced = g_test_queued_batches.load(std::memory_order_relaxed);
  if (forced >= 0) return uint32_t(forced);
  if (wal == nullptr || lane >= WAL_MAX_LANES) return 0;
  return wal->lanes[lane].pending_count.load(std::memory_order_relaxed);
}

// Any negative count removes the override, while 0 is a real override that makes every lane look
// empty.
void wal_test_set_lane_queued_batches(int64_t count) { g_test_queued_batches.store(count < 0 ? -1 : count); }

void wal_get_writer_figures(WalState* wal, WalWriterFigures* out) {
  *out = WalWriterFigures{};
  if (wal == nullptr) return;
  out->writer_busy_ns = wal->counters.writer_busy_ns.load();
  out->writer_window_ns = wal->counters.linger_ns.load();
  out->writer_snapshots = wal->counters.writer_loops.load();
  out->local_term_refused = wal->counters.term_refused.load();
  out->failed_kept = wal->counters.failed_kept_reports.load();
}

uint64_t wal_rollover_refused_total(WalState* wal) {
  return wal == nullptr ? 0 : wal->counters.rollover_failures.load();
}

void wal_get_metrics(WalState* wal, WalMetrics* out) {
  if (wal == nullptr || out == nullptr) return;
  memset(out, 0, sizeof(*out));
  const WalCounters& c = wal->counters;
  out->appends = c.appends.load();
  out->items = c.items.load();
  out->bytes = c.bytes.load();
  out->fsync_alerts = c.fsync_alerts.load();
  out->write_errors = c.write_errors.load();
  out->disk_full = c.disk_full.load();
  out->eio = c.eio.load();
  const WalLane& l0 = wal->lanes[0];
  out->lane0_assigned_seq = l0.next_seq.load();
  out->lane0_durable_seq = l0.durable_seq.load();
  out->lane0_written_seq = l0.written_seq.load();
  out->lane0_active_segment_id = l0.active_segment_id.load();
  out->lane0_active_offset = l0.active_offset.load();
  out->lane0_pending = l0.pending_count.load();
  out->wait_ns = c.wait_ns.load();
  out->wait_count = c.wait_count.load();
  out->groups = c.groups.load();
  out->grouped_batches = c.grouped_batches.load();
  out->largest_group = c.largest_group.load();
  out->archive[0] = c.archived.load();
  out->archive[1] = c.archived_bytes.load();
  out->archive[2] = c.archive_failures.load();
  out->archive[3] = c.archive_inflight.load();
  out->archive[4] = c.archive_inflight_max.load();
  out->archive[5] = c.archive_bp_waits.load();
  out->archive[6] = c.archive_bp_timeouts.load();
  out->archive[7] = c.archive_superseded.load();
  out->archive[8] = c.archive_retracted.load();
  out->archive[9] = c.ring_compactions.load();
  out->archive[10] = c.archive_reslotted.load();
  out->archive_pruned_segments = c.archive_pruned.load();
  out->iouring_fallbacks = c.iouring_fallbacks.load();
  out->iouring_degraded = wal->iouring_degraded.load();
  out->archive_backlog_bound = wal->archive_backlog_bound;
  // One byte per value, lowest first: requested 2, effective 1, fallback 0 and async_flush 1 pack
  // to 0x01000102. A value above 255 would spill into its neighbour.
  out->backend_word = uint32_t(wal->backend_requested) | (uint32_t(wal->backend_effective) << 8) |
                      (uint32_t(wal->backend_fallback) << 16) | (uint32_t(wal->async_flush) << 24);
  out->unhealthy = wal->unhealthy.load();
  out->unhealthy_status = wal->unhealthy_status.load();
  out->lane_count = wal->lane_count;
  for (uint32_t l = 0; l < WAL_MAX_LANES; l++) {
    const WalLane& lane = wal->lanes[l];
    // Submits are copied for every lane slot, the other figures only below lane_count; the rest
    // keep the zeros from the memset.
    out->lane_submits[l] = lane.submits.load();
    if (l >= wal->lane_count) continue;
    out->lane_assigned_seq[l] = lane.next_seq.load();
    out->lane_durable_seq[l] = lane.durable_seq.load();
    out->lane_written_seq[l] = lane.written_seq.load();
    out->lane_pending[l] = lane.pending_count.load();
    out->lane_active_segment_id[l] = lane.active_segment_id.load();
    out->lane_active_offset[l] = lane.active_offset.load();
  }
  out->dio_mode = wal->dio_mode;
  out->dio_active = wal->dio_active.load() && wal->dio_mode == WAL_DIO_O_DIRECT ? 1 : 0;
  out->dio_fallback = wal->dio_fallback != WAL_DIO_FALLBACK_NONE ? 1 : 0;
  out->dio_fallback_reason = wal->dio_fallback;
  out->dio_alignment = wal->dio_align;
  out->dio_writes = c.dio_writes.load();
  out->dio_bytes = c.dio_bytes.load();
  out->dio_tail_rewrites = c.dio_tail_rewrites.load();
  out->dio_tail_rewrite_bytes = c.dio_tail_rewrite_bytes.load();
  out->dio_buffered_tail_bytes = c.dio_buffered_tail_bytes.load();
  for (uint32_t l = 0; l < wal->lane_count && l < WAL_MAX_LANES; l++) {
    // These sums start from 0 only because out was cleared above.
    out->dio_cache_hits += wal->lanes[l].cache_hits.load();
    out->dio_cache_misses += wal->lanes[l].cache_misses.load();
  }
}
