// The daemon's periodic metric log lines on standard error: the "[metrics]" summary, the engine timing lines and
// the per-listener server lines, every tenth tick of the main loop.
// Invariant: the switch is asked afresh before each line, and no average divides by a zero count.
// Called by the main loop on the main thread; the counters are lifetime totals read without locks.
#include "programs/obridbd/obridbd_metric_lines.h"

#include <stdio.h>
#include <string.h>

#include "node/ledger_engine_metrics.h"
#include "server/ledger_server.h"
#include "wal/wal.h"

namespace {

// The caller must rule out a zero count. For example, 4500000 ns over 3 calls give 1500.0 us.
double average_us(uint64_t total_ns, uint64_t count) { return double(total_ns) / double(count) / 1000.0; }
// Converting to double before dividing keeps the fraction: 2500000 ns give 2.5 ms.
double total_ms(uint64_t total_ns) { return double(total_ns) / 1000000.0; }

}  // namespace

// Prints nothing for a null record or with the switch off. The casts match %llu on platforms where
// uint64_t is a different type, such as unsigned long.
void print_metrics_summary_line(const EngineMetrics* m) {
  if (m == nullptr || !obridb_metrics_log_enabled()) return;
  fprintf(stderr, "[metrics] committed=%llu pending=%llu duplicates=%llu batch_seq=%llu\n",
          (unsigned long long)m->transfers_total, (unsigned long long)m->pending_reservations,
          (unsigned long long)m->duplicates_total, (unsigned long long)m->current_batch_seq);
}

// Each line has its own condition, so an operation that has never run leaves its line out instead
// of printing a zero average. Because the totals cover the whole lifetime, a recent slowdown moves
// an average only gradually.
void print_engine_timing_metrics(const EngineMetrics* m) {
  if (m == nullptr) return;
  struct AverageLine {
    const char* name;
    uint64_t ns_total, count;
  };
  const AverageLine averages[] = {
      {"transfer", m->transfer_ns_total, m->transfer_count},
      {"reserve", m->reserve_ns_total, m->reserve_count},
      {"commit", m->commit_ns_total, m->commit_count},
      {"rollback", m->rollback_ns_total, m->rollback_count},
  };
  for (const AverageLine& line : averages) {
    // The count is tested first: it protects the division in average_us() and spares the
    // environment lookup for unused operations.
    if (line.count != 0 && obridb_metrics_log_enabled()) {
      fprintf(stderr, "[engine-metrics] avg %s total = %.1fus\n", line.name, average_us(line.ns_total, line.count));
    }
  }
  if (m->wal_wait_count != 0 && obridb_metrics_log_enabled()) {
    fprintf(stderr, "[engine-metrics] avg wal wait = %.1fus (%llu waits)\n",
            average_us(m->wal_wait_ns_total, m->wal_wait_count), (unsigned long long)m->wal_wait_count);
  }
  // The average is items per batch: 250 items in 100 batches print as 2.5.
  if (m->leader_ingress_batches_total != 0 && obridb_metrics_log_enabled()) {
    fprintf(stderr, "[leader-ingress] batches=%llu avg_items=%.1f\n",
            (unsigned long long)m->leader_ingress_batches_total,
            double(m->leader_ingress_batch_items_total) / double(m->leader_ingress_batches_total));
  }
  const WalMetrics& wal = m->wal;
  if (wal.wait_count != 0 && obridb_metrics_log_enabled()) {
    // backend_word: requested in bits 0-7, in use in 8-15, the fallback flag in 16-23.
    uint32_t requested = wal.backend_word & 0xFFu;
    // For example, 0x010102 means backend 2 was requested, backend 1 is in use and the fallback
    // flag is set.
    uint32_t in_use = (wal.backend_word >> 8) & 0xFFu;
    uint32_t fallback = ((wal.backend_word >> 16) & 0xFFu) != 0 ? 1u : 0u;
    // A non-zero wait count does not prove that any group was written, so this division needs its
    // own zero test.
    double average_group = wal.groups != 0 ? double(wal.grouped_batches) / double(wal.groups) : 0.0;
    fprintf(stderr,
            "[wal-metrics] backend=%s requested=%s fallback=%u avg submit wait = %.1fus depth=%llu active_seg=%llu "
            "bytes=%llu groups=%llu avg_group=%.1f max_group=%llu\n",
            wal_backend_name(in_use), wal_backend_name(requested), fallback, average_us(wal.wait_ns, wal.wait_count),
            (unsigned long long)wal.lane0_pending, (unsigned long long)wal.lane0_active_segment_id,
            (unsigned long long)wal.lane0_active_offset, (unsigned long long)wal.groups, average_group,
            (unsigned long long)wal.largest_group);
  }
  const ClusterMetrics& cluster = m->cluster;
  // Nothing is divided here, so this line depends on the switch alone and appears even with zero
  // peers.
  if (obridb_metrics_log_enabled()) {
    fprintf(stderr,
            "[cluster-metrics] role=%u leader=%u commit_index=%llu apply_index=%llu proxy=%llu quorum_timeouts=%llu "
            "peers=%u\n",
            cluster.role, cluster.leader_id, (unsigned long long)cluster.commit_index,
            (unsigned long long)cluster.apply_index, (unsigned long long)cluster.proxy_forwards_total,
            (unsigned long long)cluster.quorum_timeouts_total, cluster.peer_count);
  }
  // Traffic in one direction is enough for the line, and the idle direction shows 0.0. With 4
  // sends carrying 10 entries and nothing received, the averages are 2.5 and 0.0.
  if ((cluster.append_send_total != 0 || cluster.append_recv_total != 0) && obridb_metrics_log_enabled()) {
    double send_entries = cluster.append_send_total != 0
                              ? double(cluster.append_send_entries_total) / double(cluster.append_send_total)
                              : 0.0;
    double recv_entries = cluster.append_recv_total != 0
                              ? double(cluster.append_recv_entries_total) / double(cluster.append_recv_total)
                              : 0.0;
    fprintf(stderr, "[append-metrics] send=%llu avg_entries=%.1f recv=%llu avg_entries=%.1f\n",
            (unsigned long long)cluster.append_send_total, send_entries, (unsigned long long)cluster.append_recv_total,
            recv_entries);
  }
}

// The name becomes the tag in brackets that tells the listeners' lines apart. A null server, such
// as a listener that was not started, prints nothing.
void print_server_metrics(const char* name, LedgerServer* server) {
  if (name == nullptr || server == nullptr) return;
  static ServerMetrics metrics;  // main thread only; 4.9 KB kept off the stack
  // The static record is shared by all calls, so clearing it keeps one listener's figures from
  // showing up under the next one's name.
  memset(&metrics, 0, sizeof metrics);
  server_get_metrics(server, &metrics);
  const uint64_t* v = metrics.v;
  // The (count, ns) dispatch pairs are kept for identifiers 65, 21, 24, 25, 26, 6, ...: transfer is pair 1,
  // reserve 2, commit 3, rollback 4, get-balance 5.
  auto dispatch_count = [v](uint32_t pair) { return v[SM_MSG_DISPATCH + 2 * pair]; };
  // A pair's nanoseconds sit directly after its count: commit, pair 3, has its count at
  // SM_MSG_DISPATCH + 6 and its time at SM_MSG_DISPATCH + 7.
  auto dispatch_ns = [v](uint32_t pair) { return v[SM_MSG_DISPATCH + 2 * pair + 1]; };
  // These positions must match the order in which the server stores its pairs; a mismatch would
  // print figures under the wrong operation without any error.
  constexpr uint32_t PAIR_TRANSFER = 1, PAIR_RESERVE = 2, PAIR_COMMIT = 3, PAIR_ROLLBACK = 4, PAIR_BALANCE = 5;

  if (obridb_metrics_log_enabled()) {
    fprintf(stderr,
            "[%s] req=%llu recv=%.1fms crc=%.1fms dispatch=%.1fms send=%.1fms xfer=%llu reserve=%llu commit=%llu "
            "rollback=%llu balance=%llu\n",
            name, (unsigned long long)v[SM_REQUESTS], total_ms(v[SM_RECV_NS]), total_ms(v[SM_CRC_NS]),
            total_ms(v[SM_DISPATCH_NS]), total_ms(v[SM_SEND_NS]), (unsigned long long)dispatch_count(PAIR_TRANSFER),
            (unsigned long long)dispatch_count(PAIR_RESERVE), (unsigned long long)dispatch_count(PAIR_COMMIT),
            (unsigned long long)dispatch_count(PAIR_ROLLBACK), (unsigned long long)dispatch_count(PAIR_BALANCE));
  }
  if (dispatch_count(PAIR_TRANSFER) != 0 && obridb_metrics_log_enabled()) {
    fprintf(stderr, "[%s] avg transfer dispatch = %.1fus\n", name,
            average_us(dispatch_ns(PAIR_TRANSFER), dispatch_count(PAIR_TRANSFER)));
  }
  // Both counters are lifetime totals, so after the first rejection or pressure event this line
  // keeps appearing, even once active is back to 0.
  if ((v[SM_SLO_REJECTIONS] != 0 || v[SM_SLO_PRESSURE_EVENTS] != 0) && obridb_metrics_log_enabled()) {
    fprintf(stderr, "[%s] write_slo rejected=%llu pressure=%llu inflight=%llu last=%.1fms max=%.1fms active=%llu\n",
            name, (unsigned long long)v[SM_SLO_REJECTIONS], (unsigned long long)v[SM_SLO_PRESSURE_EVENTS],
            (unsigned long long)v[SM_SLO_INFLIGHT], total_ms(v[SM_SLO_LAST_NS]), total_ms(v[SM_SLO_MAX_NS]),
            (unsigned long long)v[SM_SLO_PRESSURE_ACTIVE]);
  }
  struct DispatchLine {
    const char* what;
    uint32_t pair;
  };
  // Transfer is absent because its average is printed above, ahead of the write_slo line. Each
  // remaining operation is left out while its count is zero, which also protects the division.
  const DispatchLine lines[] = {
      {"reserve", PAIR_RESERVE}, {"commit", PAIR_COMMIT}, {"rollback", PAIR_ROLLBACK}, {"balance", PAIR_BALANCE}};
  for (const DispatchLine& line : lines) {
    if (dispatch_count(line.pair) != 0 && obridb_metrics_log_enabled()) {
      fprintf(stderr, "[%s] avg %s dispatch = %.1fus\n", name, line.what,
              average_us(dispatch_ns(line.pair), dispatch_count(line.pair)));
    }
  }
}
