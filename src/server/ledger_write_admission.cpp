// Write admission: sheds write load at the door by the replication-lag guard and, for the batch writes the latency
// objective covers, the resource ceiling, the WAL queue depth and the engine-shared adaptive limiter.
// Invariant: a write that took a limiter place is released exactly once (finish_elapsed here, or slo_limiter_cancel
// by the caller); ceiling tokens a write took are given back when a later guard refuses it.
// Entry points: server_write_slo_try_enter(), server_write_slo_reject_response(), server_write_slo_finish_elapsed().
#include <stdio.h>
#include <string.h>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_resource_ceiling.h"
#include "planning/ledger_slo_limiter.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"
#include "server/ledger_wire_payload.h"
#include "wal/wal.h"

// server_write_slo_finish_elapsed picks a bucket with the server's bounds and counts it in the
// limiter's histogram, so both must have the same number of buckets.
static_assert(SLO_LATENCY_BUCKETS == SERVER_LATENCY_BUCKETS);

namespace {

// The reasons are string literals, so the pointer handed out through *reason stays valid for the
// whole run and is never freed.
constexpr const char* LAG_REASON =
    "replication lag admission rejected: a quorum of voters is too far behind (write_admit_max_peer_lag)";
constexpr const char* CEILING_REASON =
    "resource ceiling admission rejected: the node is shedding to protect its WAL ring, checkpoints or dedup tier "
    "(autotune AT-6; see autotune_resource_ceiling_*)";
// Used when no reason was set, which is the case for refusals by the WAL queue and by the adaptive
// limiter.
constexpr const char* DEFAULT_REASON = "write latency SLO admission rejected";

constexpr uint64_t LAG_REPORT_INTERVAL_NS = 5000000000ULL;
constexpr uint64_t NOT_QUEUEING_REPORT_GAP_NS = 59999999999ULL;  // a report needs more than this since the last
// The characters of the laggard list without its NUL; the buffer in lag_report is one byte larger.
constexpr size_t LAGGARD_LIST_MAX = 255;

// The writes that start new work: only these are held to the latency objective (commits and rollbacks finish work
// already admitted, so shedding them would only strand reservations).
uint32_t objective_item_size(uint8_t id) {
  // The result serves two questions: a nonzero value is the record size for container_count, and 0
  // means the objective guards do not apply to this message.
  switch (id) {
    case MSG_TRANSFER_BATCH:
    case MSG_RESERVE_BATCH:
      return WIRE_TRANSFER_RECORD_SIZE;
    case MSG_TIERED_TRANSFER_BATCH:
    case MSG_TIERED_RESERVE_BATCH:
      return WIRE_TIERED_RECORD_SIZE;
    default:
      return 0;
  }
}

// The count of a well-formed batch container of item_size records, 0 when it is malformed.
uint32_t container_count(const uint8_t* payload, uint32_t payload_len, uint32_t item_size) {
  if (payload == nullptr || payload_len < WIRE_BATCH_COUNT_SIZE) return 0;
  uint32_t count = get_u32le(payload);
  if (count == 0 || count > WIRE_BATCH_MAX) return 0;
  // The sum is formed in 64 bits, and bytes beyond the container are accepted, as in the batch
  // decoders.
  if (uint64_t(payload_len) < WIRE_BATCH_COUNT_SIZE + uint64_t(count) * item_size) return 0;
  return count;
}

// A setting of 0 means derive the limit: an eighth of max_inflight_batches, but at least 64. 511
// gives 64, 512 gives 64 and 1024 gives 128.
uint32_t effective_max_inflight(const NodeConfig& cfg) {
  if (cfg.write_slo_max_inflight != 0) return cfg.write_slo_max_inflight;
  return cfg.max_inflight_batches <= 511 ? 64 : cfg.max_inflight_batches / 8;
}

// The same scheme with half of max_inflight_batches and a floor of 128: 255 gives 128, 256 gives
// 128 and 1000 gives 500. The result is never 0, so an empty queue cannot be refused.
uint64_t effective_wal_queue_max(const NodeConfig& cfg) {
  if (cfg.write_slo_wal_queue_max != 0) return cfg.write_slo_wal_queue_max;
  return cfg.max_inflight_batches < 256 ? 128 : cfg.max_inflight_batches / 2;
}

// Batches queued on the WAL lanes; a lane count the log cannot have is read as lane 0 alone.
uint64_t wal_queue_depth(LedgerEngine* engine) {
  WalState* wal = engine->wal;
  // Without a WAL the depth is 0, and the queue guard then lets the write pass.
  if (wal == nullptr) return 0;
  uint32_t lanes = wal_lane_count(wal);
  if (lanes == 0 || lanes > WAL_MAX_LANES) lanes = 1;
  uint64_t sum = 0;
  for (uint32_t lane = 0; lane < lanes; lane++)
    sum += wal_lane_queued_batches(wal, lane);
  return sum;
}

// Called for refusals by the ceiling, the queue and the limiter. Lag refusals are counted in the
// server's own counter and do not mark pressure on the limiter.
void note_objective_refusal(WriteSloLimiter* lim, uint64_t now_ns) {
  if (lim == nullptr) return;
  lim->objective_refusals.fetch_add(1);
  lim->last_pressure_ns.store(now_ns);
}

// Claims a report slot: true for the caller that moves the last report time from a value at least min_gap_ns back
// (or never set) to now; every other caller loses.
bool claim_report(std::atomic<uint64_t>* last_ns, uint64_t now_ns, uint64_t min_gap_ns) {
  uint64_t last = last_ns->load();
  // Testing now_ns <= last first keeps the unsigned subtraction from wrapping when another thread
  // has stored a later time. With a gap of 5 s and a last report at 10 s, a caller at 14 s loses
  // and one at 15 s may claim.
  if (last != 0 && (now_ns <= last || now_ns - last < min_gap_ns)) return false;
  // Of several callers that read the same last time only one can exchange it, so one interval
  // yields one report without a lock.
  return last_ns->compare_exchange_strong(last, now_ns);
}

// Called for every lag refusal but logs at most once per interval; the refusals in between are
// only counted, so a flood of them does not flood the log.
void lag_report(LedgerServer* server, const ClusterLagView& view, uint32_t bound, uint64_t total) {
  if (!claim_report(&server->admit_lag_last_report_ns, ledger_mono_ns(), LAG_REPORT_INTERVAL_NS)) {
    server->admit_lag_suppressed.fetch_add(1);
    return;
  }
  // Reads and clears in one step, so a refusal counted by another thread meanwhile goes into the
  // next report and is not lost.
  uint64_t suppressed = server->admit_lag_suppressed.exchange(0);
  char laggards[LAGGARD_LIST_MAX + 1] = {};
  size_t used = 0;
  // laggard_count may exceed the number of entries the view stores, so the loop is held to the
  // array's size.
  uint32_t listed = view.laggard_count < CLUSTER_LAG_LAGGARDS_MAX ? view.laggard_count : CLUSTER_LAG_LAGGARDS_MAX;
  for (uint32_t i = 0; i < listed && used < LAGGARD_LIST_MAX; i++) {
    int n = snprintf(laggards + used, sizeof(laggards) - used, "%snode%u lag=%llu", i == 0 ? "" : ", ",
                     view.laggard_node[i], static_cast<unsigned long long>(view.laggard_lag[i]));
    if (n < 0) break;
    // snprintf returns the length it wanted, not what it wrote. With 10 bytes left and a
    // 20-character entry, 9 characters and the NUL fit, so used grows by 9, reaches 255 and ends
    // the loop. Adding 20 would move the next write outside the buffer.
    used += size_t(n) < sizeof(laggards) - used ? size_t(n) : sizeof(laggards) - 1 - used;
  }
  ledger_log_message(
      LOG_LEVEL_WARN, "server", "write_admit_lag_rejected",
      "%s shedding client writes: replication quorum lag %llu exceeds write_admit_max_peer_lag %u (%s; quorum_lag=%llu "
      "evicted_voter_lag=%llu max_voter_lag=%llu voters=%u%s%s). Laggard(s) past the bound: %s. %llu more "
      "rejection(s) since the last report; total %llu\n",
      server_log_label(server), static_cast<unsigned long long>(view.admission_lag), bound,
      view.admission_lag == view.quorum_lag ? "a majority of voters is behind"
                                            : "an evicted voter owed its vote is behind",
      static_cast<unsigned long long>(view.quorum_lag), static_cast<unsigned long long>(view.non_voter_lag),
      static_cast<unsigned long long>(view.max_peer_lag), view.phased_entries, view.joint ? " joint" : "",
      view.quorum_undetermined ? " quorum-unreachable" : "", used != 0 ? laggards : "(none named)",
      static_cast<unsigned long long>(suppressed), static_cast<unsigned long long>(total));
}

}  // namespace

// Returns 1 to let the write go on and 0 to refuse it. *admitted is a separate answer: it is 1
// only when a limiter place was taken, and only then does the caller owe a release. Writes the
// objective does not cover return 1 with *admitted at 0.
int server_write_slo_try_enter(LedgerServer* server, const WireHeader* header, const uint8_t* payload,
                               uint8_t* admitted, const char** reason) {
  if (admitted != nullptr) *admitted = 0;
  if (reason != nullptr) *reason = nullptr;
  // With no server, engine or header there is nothing to judge by, so the write is let through and
  // no place is taken.
  if (server == nullptr || server->engine == nullptr || header == nullptr) return 1;
  LedgerEngine* engine = server->engine;
  const NodeConfig& cfg = engine->config;
  const uint8_t id = header->msg_type;
  const bool internal = (header->flags & WIRE_FLAG_FABRIC) != 0;

  // 1. Replication lag.
  const uint32_t lag_bound = cfg.write_admit_max_peer_lag;
  // This guard covers whatever server_msg_is_write accepts, not just the four batch types below,
  // so a message the objective guards leave alone can still be refused for lag. A bound of 0 turns
  // it off.
  if (lag_bound != 0 && !internal && server_msg_is_write(id)) {
    ClusterLagView view;
    cluster_admit_lag_view(engine->runtime.cluster, lag_bound, 1, &view);
    // A lag equal to the bound still passes: with a bound of 100, 100 is admitted and 101 refused.
    if (view.admission_lag > lag_bound) {
      // fetch_add returns the value before the addition, so the 1 is added again to make the
      // reported total include this refusal.
      uint64_t total = server->admit_lag_rejections.fetch_add(1) + 1;
      lag_report(server, view, lag_bound, total);
      if (reason != nullptr) *reason = LAG_REASON;
      return 0;
    }
  }

  // 2. The objective guards.
  const uint32_t item_size = objective_item_size(id);
  if (cfg.write_latency_slo_ms == 0 || strcmp(cfg.write_slo_mode, "off") == 0 || internal || item_size == 0) return 1;
  WriteSloLimiter* lim = server->limiter;
  const uint64_t now = ledger_mono_ns();

  // 3. Resource ceiling: a malformed container still costs one item, so it cannot slip through for free.
  EngineWriteCeiling* ceiling = ledger_engine_write_ceiling(engine);
  // Read once and kept: the refunds below must use the rate the tokens were taken at, even if the
  // ceiling changes meanwhile. A nonzero rate also implies that ceiling is not null.
  const uint32_t rate = ceiling != nullptr ? ceiling->rate_ops.load(std::memory_order_relaxed) : 0;
  uint32_t cost = 0;
  if (rate != 0) {
    cost = container_count(payload, header->payload_len, item_size);
    if (cost == 0) cost = 1;
    // The whole batch is charged at once, one token per item, so a 500-item batch costs 500. A
    // refusal here needs no refund; only the guards after a successful charge give tokens back.
    if (!rc_bucket_admit(&ceiling->bucket_tat, now, cost, double(rate))) {
      ceiling->refusals.fetch_add(1);
      note_objective_refusal(lim, now);
      if (reason != nullptr) *reason = CEILING_REASON;
      return 0;
    }
  }

  // 4. WAL queue depth.
  if (wal_queue_depth(engine) >= effective_wal_queue_max(cfg)) {
    // The write is not going ahead, so its tokens go back; otherwise refused writes would use up
    // the ceiling's budget for others. *reason stays null and the reply falls back to the default
    // text.
    if (rate != 0) rc_bucket_refund(&ceiling->bucket_tat, cost, double(rate));
    note_objective_refusal(lim, now);
    return 0;
  }

  // 5. Adaptive limit, with the bounds of the current settings.
  slo_limiter_set_bounds(lim, effective_max_inflight(cfg), uint64_t(cfg.write_latency_slo_ms) * 1000000ULL);
  // The bounds are refreshed just before this call, so changed settings take effect with the next
  // write. The limiter comes last, so no later guard can refuse a write that already holds a
  // place.
  if (slo_limiter_admit(lim)) {
    if (admitted != nullptr) *admitted = 1;
    return 1;
  }
  if (rate != 0) rc_bucket_refund(&ceiling->bucket_tat, cost, double(rate));
  note_objective_refusal(lim, now);
  return 0;
}

// Builds the refusal in one of two shapes: a normal batch reply with every item marked
// ERR_DEADLINE_EXCEEDED, or a plain error with text when the message is no known batch, its
// container is malformed or the reply buffer is too small. Returns 0 if not even a header and four
// bytes fit.
uint32_t server_write_slo_reject_response(uint8_t msg_type, const uint8_t* payload, uint32_t payload_len,
                                          uint8_t* reply, uint32_t reply_cap, const char* reason) {
  if (reply == nullptr || reply_cap < WIRE_HEADER_SIZE + 4) return 0;
  uint32_t item_size = 0, result_size = 0;
  switch (msg_type) {
    case MSG_TRANSFER_BATCH:
    case MSG_RESERVE_BATCH:
      item_size = WIRE_TRANSFER_RECORD_SIZE;
      result_size = WIRE_TRANSFER_RESULT_SIZE;
      break;
    case MSG_COMMIT_BATCH:
    case MSG_ROLLBACK_BATCH:
      // Commits and rollbacks send 32-byte ids but are answered with full transfer results, so
      // item and result sizes are chosen separately.
      item_size = WIRE_TRANSFER_ID_SIZE;
      result_size = WIRE_TRANSFER_RESULT_SIZE;
      break;
    case MSG_TIERED_TRANSFER_BATCH:
    case MSG_TIERED_RESERVE_BATCH:
      item_size = WIRE_TIERED_RECORD_SIZE;
      result_size = WIRE_TIERED_RESULT_SIZE;
      break;
    case MSG_TIERED_COMMIT_BATCH:
    case MSG_TIERED_ROLLBACK_BATCH:
      item_size = WIRE_TRANSFER_ID_SIZE;
      result_size = WIRE_TIERED_RESULT_SIZE;
      break;
    default:
      break;
  }
  // A batch write is answered item by item, so the client retries exactly the refused items.
  uint32_t count = item_size != 0 ? container_count(payload, payload_len, item_size) : 0;
  // Three refused commits take 4 + 3 x (4 + 96) = 304 bytes. For an unknown type count is 0, and
  // the test below skips this path.
  uint64_t len = WIRE_BATCH_COUNT_SIZE + uint64_t(count) * (4 + result_size);
  if (count != 0 && WIRE_HEADER_SIZE + len <= reply_cap) {
    uint8_t* out = reply + WIRE_HEADER_SIZE;
    put_u32le(out, count);
    for (uint32_t i = 0; i < count; i++)
      put_u32le(out + WIRE_BATCH_COUNT_SIZE + 4 * i, ERR_DEADLINE_EXCEEDED);
    uint8_t* records = out + WIRE_BATCH_COUNT_SIZE + 4 * count;
    if (result_size == WIRE_TIERED_RESULT_SIZE) {
      // Everything but the status stays zero, including the identity and the index, so an item is
      // recognised by its position in the reply.
      TieredTransferResult refused = {};
      refused.status = ERR_DEADLINE_EXCEEDED;
      wire_encode_tiered_result(&refused, records);
    } else {
      TransferResult refused = {};
      refused.status = ERR_DEADLINE_EXCEEDED;
      wire_encode_result(&refused, records);
    }
    // The refused records are all identical, so the first is encoded once and its bytes are copied
    // to the others.
    for (uint32_t i = 1; i < count; i++)
      memcpy(records + size_t(i) * result_size, records, result_size);
    // The payload already lies behind the header space in reply, so the capacity passed on is what
    // remains after the header.
    return resp_ok_payload_inplace_cap(reply, uint32_t(len), reply_cap - WIRE_HEADER_SIZE);
  }
  // The text is cut to what the caller's buffer holds.
  char text[WIRE_ERROR_TEXT_MAX + 1];
  snprintf(text, sizeof(text), "%s", reason != nullptr ? reason : DEFAULT_REASON);
  size_t room = reply_cap - WIRE_HEADER_SIZE - 4;
  // resp_error takes no capacity, so the text must be shortened beforehand. A room of 10 keeps ten
  // characters and a room of 0 leaves an empty text; the size check at the top keeps the
  // subtraction from wrapping.
  if (room < sizeof(text)) text[room] = 0;
  return resp_error(reply, ERR_DEADLINE_EXCEEDED, text);
}

// To be called once for a write that got *admitted = 1, with its measured latency. It updates the
// statistics first and then gives the place back.
void server_write_slo_finish_elapsed(LedgerServer* server, uint64_t latency_ns) {
  if (server == nullptr || server->engine == nullptr) return;
  WriteSloLimiter* lim = server->limiter;
  if (lim == nullptr) return;
  LedgerEngine* engine = server->engine;
  const uint32_t target_ms = engine->config.write_latency_slo_ms;

  // 1.-3. Statistics of the admitted write.
  lim->last_admitted_ns.store(latency_ns);
  uint64_t max = lim->max_admitted_ns.load();
  // A failed exchange reloads max, so the loop ends either when this latency is stored or when
  // another thread has stored one at least as large.
  while (latency_ns > max && !lim->max_admitted_ns.compare_exchange_weak(max, latency_ns)) {
  }
  // A latency exactly on the target does not count as over it, and a target of 0 counts nothing.
  if (target_ms != 0 && latency_ns > uint64_t(target_ms) * 1000000ULL) lim->over_target.fetch_add(1);
  uint32_t bucket = 0;
  // Bounds are inclusive, and the last bucket takes everything above the bounds before it, because
  // the search stops there without a comparison.
  while (bucket + 1 < SERVER_LATENCY_BUCKETS && latency_ns > SERVER_E2E_BUCKET_LE_NS[bucket])
    bucket++;
  lim->admitted_hist[bucket].fetch_add(1);
  lim->admitted_sum_ns.fetch_add(latency_ns);

  // 4. Release into the limiter; report what it says about the target.
  const uint64_t now = ledger_mono_ns();
  SloLimiterOutcome verdict = slo_limiter_complete(lim, now, latency_ns, cluster_current_term(engine->runtime.cluster));
  if (verdict == SLO_NOT_QUEUEING) {
    // claim_report accepts a gap equal to its minimum, so the added 1 turns "more than 59999999999
    // ns" into at least 60 s between two reports.
    if (claim_report(&lim->last_not_queueing_report_ns, now, NOT_QUEUEING_REPORT_GAP_NS + 1)) {
      ledger_log_message(
          LOG_LEVEL_WARN, "server", "write_slo_not_queueing",
          "[admit] admitted writes are over write_latency_slo_ms=%u with few in flight and nothing refused (limit %u): "
          "there is no admission queue to shorten. The latency is the commit path itself (replication round trip, "
          "disk, stalls) -- or clients sending too few writes at once for admission to matter. The guard holds rather "
          "than refuse load the node can carry; if it is the commit path, raise write_latency_slo_ms above it. See "
          "server_write_slo_unreachable (logged at most once a minute)\n",
          target_ms, slo_limiter_limit(lim));
    }
  } else if (verdict == SLO_REVERTED) {
    // Unlike the report above, this one has no time limit of its own: each SLO_REVERTED verdict is
    // logged.
    ledger_log_message(LOG_LEVEL_WARN, "server", "write_slo_unreachable",
                       "[admit] write_latency_slo_ms=%u is below what this node delivers: %s, so it was undone and "
                       "the limit is held at %u in flight. Shedding cannot reach this target here (replication round "
                       "trip, disk, CPU); raise write_latency_slo_ms or add capacity. See "
                       "server_write_slo_unreachable\n",
                       target_ms,
                       lim->last_revert_reason.load() == 2 ? "a cut did not lower the latency of the writes admitted "
                                                             "under it"
                                                           : "cutting the write admission limit cost throughput "
                                                             "instead of latency",
                       slo_limiter_limit(lim));
  }
}
