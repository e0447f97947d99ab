// Start-up reports on the configuration record: posture warnings, the huge-page check, the summary of held
// secrets and the boxed banner. The thread-plan warnings come from the planning layer (it owns the CPU budget)
// through ConfigThreadWarnings; the dedup_backend "auto" resolution reads the run tier and lives in dedup/.
// Invariant: the reports only read the record and never print key material.
// Called by the daemon after validation, and by engine open through the planning entry ledger_config_warn().
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "foundation/ledger_assert.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_config_internal.h"
#include "foundation/ledger_log.h"

#ifndef OBRIDB_VERSION
// A build that defines OBRIDB_VERSION beforehand replaces this fallback. The value must be a
// string, because ledger_config_print hands it to a %s in the banner title.
#define OBRIDB_VERSION "0.0.1-preview"
#endif

namespace {

// Every log call in these reports passes this one component name; the separate event name that
// follows it tells the checks apart.
constexpr const char* CONFIG_COMPONENT = "config";
// The role value that makes this node count as a voter in the two-voter check. Because it is 0, a
// record whose node_role was left zero is counted as a voter as well.
constexpr uint8_t NODE_ROLE_VOTER = 0;

// An empty string is how the record expresses "not configured" for text settings. The first byte
// is read without a null test, so the argument must point at real storage.
bool text_set(const char* text) { return text[0] != '\0'; }

// Segment bytes times segment count; a product past 64 bits saturates instead of wrapping to a small ring.
uint64_t wal_ring_bytes(const NodeConfig* cfg) {
  // With 64 segments of 67108864 bytes the result is 4294967296, or 4 GiB. A zero in either factor
  // gives 0, which the ring checks exclude before they compare anything.
  uint64_t ring = 0;
  if (__builtin_mul_overflow(cfg->wal_segment_bytes, uint64_t(cfg->wal_segment_count), &ring)) return UINT64_MAX;
  return ring;
}

// The write-latency limiter's admission ceiling and WAL queue limit, derived from max_inflight_batches when 0.
struct SloLimits {
  uint32_t ceiling;
  // The two auto flags record that the number beside them was derived and not configured, so the
  // posture log can mark it "(auto)".
  bool ceiling_auto;
  uint32_t wal_queue;
  bool wal_queue_auto;
};

// The posture log and the banner both call this, so the two outputs cannot show different limits
// for one record. A configured non-zero value passes through unchanged; only a 0 is replaced by a
// figure worked out from max_inflight_batches.
SloLimits slo_limits(const NodeConfig* cfg) {
  SloLimits limits;
  limits.ceiling_auto = cfg->write_slo_max_inflight == 0;
  // The derived ceiling is an eighth of the in-flight batches with a floor of 64. The two branches
  // meet at 512: 511 takes the floor, 512 / 8 is also 64, and 4096 gives 512.
  limits.ceiling = !limits.ceiling_auto              ? cfg->write_slo_max_inflight
                   : cfg->max_inflight_batches < 512 ? 64
                                                     : cfg->max_inflight_batches / 8;
  limits.wal_queue_auto = cfg->write_slo_wal_queue_max == 0;
  // The derived queue limit is half the in-flight batches once that half reaches 256, and 128
  // below it. So 511 halves to 255 and yields 128, 512 yields 256, and 4096 yields 2048.
  limits.wal_queue = !limits.wal_queue_auto                ? cfg->write_slo_wal_queue_max
                     : cfg->max_inflight_batches / 2 > 255 ? cfg->max_inflight_batches / 2
                                                           : 128;
  return limits;
}

// The word inside the first "[...]" of a kernel setting line (the active choice); 0 when it is 1..31 characters.
int thp_active_word(const char* text, char* word, size_t size) {
  // The output is emptied before any parsing, so a caller that ignores a -1 result still holds a
  // terminated string. This needs size to be at least 1.
  word[0] = '\0';
  const char* open = strchr(text, '[');
  if (open == nullptr) return -1;
  // The search starts after the opening bracket, so a stray closing bracket earlier in the line
  // cannot produce a negative length.
  const char* close = strchr(open + 1, ']');
  if (close == nullptr) return -1;
  size_t len = size_t(close - open - 1);
  // Rejecting len >= size leaves room for the terminator. A word that is too long is refused and
  // not cut short, since a truncated word could compare equal to a different setting. For "always
  // [madvise] never", len is 7 and the word is "madvise".
  if (len == 0 || len >= size) return -1;
  memcpy(word, open + 1, len);
  word[len] = '\0';
  return 0;
}

// Banner layout: a 61-column box interior; items put the label at a fixed column and right-align the value to the
// box's inner edge, keeping at least two spaces between them (a value too long for that runs past the edge).
constexpr int BANNER_ITEM_COLUMNS = 57;  // the interior minus the four-space item indent
// This floor also stops the gap from going negative. A negative width given to %*s means
// left-justify with the absolute width, so an overlong value would be followed by a wide stretch
// of blanks and not two spaces.
constexpr int BANNER_MIN_GAP = 2;
constexpr const char* BANNER_TOP = "┌─────────────────────────────────────────────────────────────┐\n";
constexpr const char* BANNER_RULE = "├─────────────────────────────────────────────────────────────┤\n";
constexpr const char* BANNER_BOTTOM = "└─────────────────────────────────────────────────────────────┘\n";

// Columns a UTF-8 text takes on a terminal (one per code point; the banner uses no wide characters).
int display_width(const char* text) {
  int width = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
    // UTF-8 continuation bytes have the bit form 10xxxxxx, so masking with 0xC0 gives 0x80 for
    // them and they are skipped. The sign "×" is the bytes C3 97: C3 is counted, 97 is not, and
    // the width is 1 where strlen would say 2.
    if ((*p & 0xC0) != 0x80) width++;
  }
  return width;
}

// Formats the value first, because its width must be known before the padding can be chosen. The
// format attribute lets the compiler check the arguments against fmt at each call, so a changed
// field type in the record shows up as a warning here.
__attribute__((format(printf, 2, 3))) void banner_item(const char* label, const char* fmt, ...) {
  char value[192];
  va_list args;
  va_start(args, fmt);
  // A value longer than 191 bytes is cut to fit and still terminated, so a long path can lose its
  // tail in the banner but cannot overrun the buffer.
  vsnprintf(value, sizeof(value), fmt, args);
  va_end(args);
  // For the label "level" and the value "info" the gap is 57 - 5 - 4 = 48, which puts the last
  // character of the value in column 57 of the item area. Widths and not byte counts are
  // subtracted, otherwise rows holding "×" or "–" would shift left.
  int gap = BANNER_ITEM_COLUMNS - display_width(label) - display_width(value);
  if (gap < BANNER_MIN_GAP) gap = BANNER_MIN_GAP;
  // An empty string printed with a width of gap produces exactly gap spaces. No closing border is
  // printed, so an overlong value only lengthens its own row.
  printf("│    %s%*s%s\n", label, gap, "", value);
}

// Takes any non-zero value as on, so both plain flags and the bool results of the heartbeat
// helpers can be passed.
const char* on_off(uint32_t flag) { return flag ? "on" : "off"; }

double ns_to_ms(uint64_t ns) { return double(ns) / 1e6; }

}  // namespace

// Runs a fixed sequence of independent checks, each of which reads the record and logs at most
// once for its condition. Nothing is returned and no check stops the next, so one record can
// produce many lines. The numbers in the comments follow the order of the output; the two
// callbacks in threads are called in the middle to keep the planning layer's messages in their
// place in that sequence.
void ledger_config_warn_postures(const NodeConfig* cfg, const ConfigThreadWarnings* threads) {
  if (cfg == nullptr) return;
  // A null record has already returned, so this contract applies only when there is something to
  // report. Both callbacks are called unconditionally further down, while context is merely handed
  // back to them and may be whatever they expect.
  LEDGER_ASSERT(threads != nullptr && threads->thread_inventory != nullptr && threads->cpu_budget != nullptr);
  const ConfigPeerCensus peers = ledger_config_peer_census(cfg);
  const bool has_peer = peers.configured > 0;
  // Computed once for checks 8 and 9, so both judge the same ring. If the product saturates, the
  // ring looks enormous and neither check reports it as too small.
  const uint64_t ring_bytes = wal_ring_bytes(cfg);
  const uint64_t mib = 1024ULL * 1024ULL;

  // 1, 2: full-copy join trusting a single voter.
  if (cfg->join_full_sync && cfg->join_sync_single_voter_on_gap) {
    // This check and the next both need join_full_sync, because the two settings only matter while
    // history is copied from other voters. They test different settings, so both can be logged for
    // one record.
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "join_sync_single_voter_on_gap",
                       "[config] WARN: join_sync_single_voter_on_gap=1: a history partition every other voter answers "
                       "GAP for is adopted from the one voter that holds it, checked against the installed dedup set "
                       "but by no second digest. Turn it off once the join has finished.");
  }
  if (cfg->join_full_sync && cfg->join_sync_verify_voters == 1) {
    ledger_log_message(
        LOG_LEVEL_WARN, CONFIG_COMPONENT, "join_sync_single_voter",
        "[config] WARN: join_sync_verify_voters=1: a joining node trusts ONE voter's digest of each history partition, "
        "so a single voter with a wrong history hands it to the joiner unchecked. Keep the default 2.");
  }
  // 3
  if (cfg->checkpoint_prune_sample > 1) {
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "checkpoint_prune_sample_ignored",
                       "[config] WARN: checkpoint_prune_sample=%u is ignored: the checkpoint prune looks up every "
                       "identity before pruning it (sampled verification is a test-only mode).",
                       cfg->checkpoint_prune_sample);
  }
  // 4: the vote fence delays the first election after boot or failover.
  const uint64_t vote_fence_ms = 2ULL * cfg->raft_heartbeat_ms + cfg->cluster_clock_skew_max_ms;
  // The 2ULL factor makes the sum 64 bits wide, so large 32-bit settings cannot wrap and hide the
  // condition. With a heartbeat of 50 ms and a skew of 200 ms the fence is 2 * 50 + 200 = 300 ms;
  // an election minimum of 300 is reported, 301 is not.
  if (vote_fence_ms >= cfg->raft_election_min_ms) {
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "vote_fence_vs_election_min",
                       "[config] WARN: the vote fence 2*raft_heartbeat_ms + cluster_clock_skew_max_ms (%llu ms) >= "
                       "raft_election_min_ms (%u ms): voters refuse (pre-)votes that long after boot and after each "
                       "heartbeat, so the first election after a cold start (and failover) is delayed by up to the "
                       "fence. Raise raft_election_min_ms or lower the heartbeat/skew.",
                       (unsigned long long)vote_fence_ms, cfg->raft_election_min_ms);
  }
  // 5
  if (cfg->leader_step_down_ms != 0 && cfg->leader_step_down_ms <= cfg->raft_election_max_ms) {
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "step_down_vs_election_max",
                       "[config] WARN: leader_step_down_ms (%u ms) <= raft_election_max_ms (%u ms): a leader would "
                       "demote itself over a contact gap shorter than its followers' election timeout. Keep it a few "
                       "election timeouts long (default %u ms) or 0 to disable.",
                       cfg->leader_step_down_ms, cfg->raft_election_max_ms, 1000u);
  }
  // 6: the reaper must outpace a reserve-heavy workload or overdue holds pile up in the resident tier.
  const uint64_t expiry_floor_per_s = 50000;
  const uint64_t expiry_ceiling = ledger_config_reserve_expiry_ceiling_per_s(cfg);
  if (expiry_ceiling < expiry_floor_per_s) {
    ledger_log_message(
        LOG_LEVEL_WARN, CONFIG_COMPONENT, "reserve_expiry_ceiling_low",
        "[config] WARN: the reserve-expiry reaper can expire only ~%llu holds/s with this configuration "
        "(reserve_expiry_batch_max=%u, reserve_expiry_batch_pause_us=%u, reserve_expiry_max_per_cycle=%u, effective "
        "interval %llu ns). Below %llu/s a reserve-heavy workload can leave overdue holds faster than they are "
        "expired; open holds are never evicted, so they fill the resident dedup tier and every admission is then "
        "refused. Raise the batch, lower the pause, or set reserve_expiry_max_per_cycle = 0.",
        (unsigned long long)expiry_ceiling, ledger_config_reserve_expiry_batch(cfg), cfg->reserve_expiry_batch_pause_us,
        cfg->reserve_expiry_max_per_cycle, (unsigned long long)ledger_config_reserve_expiry_interval_ns(cfg),
        (unsigned long long)expiry_floor_per_s);
  }
  // 7 needs the CPU budget that 13 reports; the planning layer resolves it once for both.
  const uint32_t event_threads = threads->thread_inventory(cfg, has_peer, threads->context);
  // 8: the ring must hold about two snapshot intervals of frames, or reclaim can never free anything.
  if (cfg->snapshot_interval_batches != 0 && cfg->wal_segment_bytes != 0 && cfg->wal_segment_count != 0) {
    // ring / (2 * interval), divided in two steps so a huge interval cannot wrap the divisor to 0.
    const uint64_t bytes_per_batch = ring_bytes / 2 / cfg->snapshot_interval_batches;
    // For a 4 GiB ring, half is 2147483648 bytes. An interval of 65536 batches leaves 32768 bytes
    // per batch and passes; 65537 leaves 32767 and is reported. The limit of just under 32 KiB
    // sits a little above the measured 29882 bytes per batch quoted in the message.
    if (bytes_per_batch <= 32767) {
      ledger_log_message(
          LOG_LEVEL_WARN, CONFIG_COMPONENT, "wal_ring_vs_snapshot_interval",
          "WAL ring (%llu MiB = %u x %llu bytes) leaves only %llu bytes per batch across the ~2 snapshot intervals it "
          "must retain (snapshot_interval_batches=%llu). A 20K TPS tiered workload measured 29882 bytes/batch, so this "
          "ring cannot reach its own next checkpoint: reclaim frees nothing, the ring fills, and commits stop with "
          "ERR_DISK_WRITE. Raise wal_segment_count / wal_segment_bytes, or lower snapshot_interval_batches. obridbd "
          "checks the batch trigger only every ~10 s, so the real interval is max(snapshot_interval_batches, batches "
          "committed in ~10 s); it WARNs wal_ring_vs_checkpoint_tick once if the ring cannot hold that.",
          (unsigned long long)(ring_bytes / mib), cfg->wal_segment_count, (unsigned long long)cfg->wal_segment_bytes,
          (unsigned long long)bytes_per_batch, (unsigned long long)cfg->snapshot_interval_batches);
    }
  }
  // 9: without the ring release, a follower's lag allowance must fit in the ring.
  const uint64_t frame_bytes_estimate = 32768;
  // A non-zero release percentage means the ring can let a lagging follower go, so the size of the
  // allowance no longer decides whether commits stop. Without peers there is no follower to hold
  // anything.
  if (has_peer && cfg->wal_ring_peer_release_pct == 0 && ring_bytes != 0) {
    const uint64_t ring_batches = ring_bytes / frame_bytes_estimate;
    // The pointer doubles as the decision: it stays null when the allowance fits, and otherwise
    // supplies the verb for the message.
    const char* relation = nullptr;
    // Zero means no limit on the lag, so it must be tested before the numeric comparison, where it
    // would look like the smallest allowance of all. For a ring of 131072 batches, an allowance of
    // 131072 fits and 131073 exceeds it.
    if (cfg->wal_max_peer_lag_entries == 0) {
      relation = "is unbounded against";
    } else if (ring_batches < cfg->wal_max_peer_lag_entries) {
      relation = "exceeds";
    }
    if (relation != nullptr) {
      ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "wal_peer_hold_exceeds_ring",
                         "wal_ring_peer_release_pct=0 and wal_max_peer_lag_entries=%llu batches (x ~%llu bytes/batch) "
                         "%s the WAL ring (%llu MiB): a stopped or stuck follower will fill the ring, rollover will be "
                         "refused with ERR_CAPACITY and the whole cluster stops committing. Re-enable "
                         "wal_ring_peer_release_pct or lower wal_max_peer_lag_entries below %llu.",
                         (unsigned long long)cfg->wal_max_peer_lag_entries, (unsigned long long)frame_bytes_estimate,
                         relation, (unsigned long long)(ring_bytes / mib), (unsigned long long)ring_batches);
    }
  }
  // 10: each index tier takes its weight of the same budget, so the weights must not add past 100.
  const uint32_t weight_account_history =
      cfg->index_memory_pct_account_history ? cfg->index_memory_pct_account_history : 30;
  // A weight of 0 stands for its default, here 30, and not for an empty tier. The defaults 30 + 30
  // + 40 add up to exactly 100, so raising one weight without lowering another is enough to go
  // over: a timestamp weight of 40 alone gives 110.
  const uint32_t weight_timestamp = cfg->index_memory_pct_timestamp ? cfg->index_memory_pct_timestamp : 30;
  const uint32_t weight_facet_time = cfg->index_memory_pct_facet_time ? cfg->index_memory_pct_facet_time : 40;
  const uint32_t weight_total = weight_account_history + weight_timestamp + weight_facet_time;
  if (weight_total > 100) {
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "index_memory_weights_over_100",
                       "[config] index memory weights total %u%% (account_history=%u timestamp=%u facet_time=%u) — the "
                       "three tiers are sized independently from the same budget, so they will together commit more "
                       "than index_memory_budget_bytes / index_memory_pct allows",
                       weight_total, weight_account_history, weight_timestamp, weight_facet_time);
  }
  // 11, 12: archive retention.
  const bool archive_limits = cfg->wal_archive_retention_hours != 0 || cfg->wal_archive_max_bytes != 0;
  // This check and the next cover opposite mismatches, limits without an archive and an archive
  // without limits, so at most one of them is logged. Either limit on its own counts as a
  // retention policy.
  if (!cfg->wal_archive_enabled && archive_limits) {
    ledger_log_message(
        LOG_LEVEL_WARN, CONFIG_COMPONENT, "archive_retention_noop",
        "[config] wal_archive_retention_hours/max_bytes set but wal_archive_enabled=0 — retention sweep will not run");
  }
  if (cfg->wal_archive_enabled && !archive_limits) {
    ledger_log_message(
        LOG_LEVEL_WARN, CONFIG_COMPONENT, "archive_unbounded",
        "[config] wal_archive_enabled=1 with no retention policy (wal_archive_retention_hours=0, "
        "wal_archive_max_bytes=0): the local archive grows without bound unless wal_archive_command drains it");
  }
  // 13, then the unseen cgroup limit.
  threads->cpu_budget(cfg, has_peer, event_threads, threads->context);
  // 14
  if (cfg->max_connections == 0) {
    ledger_log_message(
        LOG_LEVEL_WARN, CONFIG_COMPONENT, "security_posture",
        "[config] WARN: max_connections=0 (unlimited) with server_event_threads=%u. A connection flood can exhaust "
        "file descriptors and per-connection memory%s. Set max_connections > 0 for production deployments.",
        event_threads, event_threads == 0 ? " and spawn unbounded pthreads" : "");
  }
  // 15
  if (cfg->async_flush && cfg->replica_count == 0) {
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "durability_posture",
                       "[config] WARN: async_flush=1 in single-node mode. A power failure after pwrite but before "
                       "fdatasync will lose acknowledged writes. This is a lab/perf-only profile.");
  }
  // 16
  if (cfg->wal_chain_mode == 0) {
    ledger_log_message(
        LOG_LEVEL_WARN, CONFIG_COMPONENT, "chain_off_posture",
        "[config] WARN: wal_chain_mode=0. The WAL hash chain -- the replication divergence oracle -- is off, and "
        "wal_chain_mode is fixed per data directory: turning it on later means wiping this node's data and re-seeding "
        "it from a peer that runs the chain. Cluster feature history-purge requires the chain: activation is refused "
        "with it off, and a node with history-purge active refuses to start with wal_chain_mode=0.");
  }
  // 17
  if (cfg->dedup_hot_hard_limit_entries != 0 && cfg->dedup_hot_target_entries == 0) {
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "dedup_backpressure_posture",
                       "[config] WARN: dedup_hot_hard_limit_entries is set but dedup_hot_target_entries=0, so "
                       "auto-eviction never runs and the backpressure guard never engages — the hard limit has no "
                       "effect. Set dedup_hot_target_entries>0 to activate it.");
  }
  // 18: an exposed client listener in cleartext and without authentication.
  if (cfg->security_allow_non_loopback_bind && cfg_bind_host_is_wildcard_or_non_loopback(cfg->node_addr) &&
      !cfg->network_tls_enabled && !cfg->network_require_authenticated_clients) {
    // All four parts of the condition must hold, so turning on either TLS or required client
    // authentication silences this message. The address printed is the one that was tested, which
    // shows the operator which setting exposed the port.
    ledger_log_message(
        LOG_LEVEL_WARN, CONFIG_COMPONENT, "security_posture",
        "[config] WARN: non-loopback bind (%s) with TLS OFF and no required client authentication. The full ledger — "
        "balances, transfers, directory — is readable in cleartext by anyone who can reach this port (and by on-path "
        "observers). Set network_tls_enabled=1 and network_require_authenticated_clients=1 for any exposed deployment.",
        cfg->node_addr);
  }
  // 19: learners are promoted automatically only with a declared need.
  if (has_peer && !text_set(cfg->topology_group) && peers.learners > 0) {
    ledger_log_message(
        LOG_LEVEL_WARN, CONFIG_COMPONENT, "topology_posture",
        "[config] WARN: %u learner peer(s) configured with no topology_group. Auto-promotion requires a declared need "
        "-- a topology policy, or the evicted_voter tag set by follower_evict -- so these learners can NEVER be "
        "promoted to voter automatically, however caught up they are. They will serve reads and replicate, but will "
        "not take over for a failed voter. Set topology_group (and topology_policy) if these are meant to be standbys.",
        peers.learners);
  }
  // 20, 21: run tier sizing and the legacy scanner.
  const bool run_tier = strcmp(cfg->dedup_backend, "run") == 0;
  // When "auto" was resolved to the run tier, dedup_backend also reads "run"; the auto_resolved
  // flag tells that apart from an operator's explicit choice, and only the explicit choice is
  // warned about. Queue slots of 0 mean the default size.
  if (run_tier && !cfg->dedup_backend_auto_resolved && cfg->dedup_index_queue_slots == 0) {
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "dedup_posture",
                       "[config] WARN: dedup_backend=\"run\" with dedup_index_queue_slots at its default (1M). Under "
                       "sustained high ingest this queue overflows, the backend latches backpressure, and the cluster "
                       "stops committing without recovering. Size it for the offered rate (8388608 was sufficient at "
                       "~14k TPS delivered) if this node will carry sustained load.");
  }
  // This applies to an automatic choice of the run tier as well, unlike the check before it. A
  // target of 0 means automatic eviction does not run, so the choice of scanner is not reported
  // then.
  if (run_tier && !cfg->dedup_eviction_wal_index && cfg->dedup_hot_target_entries != 0) {
    ledger_log_message(
        LOG_LEVEL_WARN, CONFIG_COMPONENT, "dedup_legacy_scanner",
        "[config] WARN: dedup_eviction_wal_index=0 selects the legacy dedup scanner. It never proves a coverage "
        "prefix, so the checkpoint never prunes the durable idempotency index (partition_idx.dat): it grows with every "
        "committed transfer until checkpoints can no longer load it and wedge. A checkpoint cut from this node's "
        "resident index also delegates nothing to the cold tier, so losing the tier is not detected at boot. Use the "
        "default D1 indexer (dedup_eviction_wal_index=1) for anything long-running.");
  }
  // 22: loopback peers without mTLS are open to any local process.
  if (has_peer && !cfg->network_mtls_required && !ledger_config_cluster_transport_exposed(cfg, nullptr, 0)) {
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "cluster_posture",
                       "[config] WARN: loopback-only cluster (peer_count=%u) without mTLS: fabric/heartbeat peers are "
                       "unauthenticated, so any local process can inject replication traffic. Fine for single-host "
                       "dev/test; a multi-host cluster requires network_mtls_required=1.",
                       cfg->peer_count);
  }
  // 23
  if (cfg->audit_log_enabled && cfg->audit_watermark_interval_ns != 0 && !text_set(cfg->audit_watermark_anchor_path)) {
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "audit_posture",
                       "[config] WARN: the audit high-water anchor lives beside the audit log, so a local attacker "
                       "with write access to the audit directory can delete the log, watermark, AND '.hw' anchor "
                       "together — a wholesale deletion no local-only scheme can detect. Set "
                       "audit_watermark_anchor_path to a SEPARATE, independently-protected volume (off-host / WORM / "
                       "restricted-permission mount) so the anchor survives such a deletion and verify fails closed.");
  }
  // 24
  if (cfg->credential_refresh_fail_closed_after_ns == 0 &&
      (text_set(cfg->oidc_jwks_url) || text_set(cfg->api_key_file))) {
    // Reported for an external key set or an API key file, since each can go stale when its
    // refresh fails. A record that also names an OIDC issuer gets the more specific key-revocation
    // message further down, because that check tests the same zero deadline.
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "security_posture",
                       "[config] WARN: credential_refresh_fail_closed_after_ns=0 with an external credential source "
                       "configured. Last-known-good credentials are served indefinitely on refresh failure, so a "
                       "revoked/rotated key stays accepted while the source is unreachable. Set a finite value to fail "
                       "closed after a bounded staleness window.");
  }
  // 25
  if (has_peer && cfg->replica_count != peers.voters) {
    ledger_log_message(
        LOG_LEVEL_WARN, CONFIG_COMPONENT, "cluster_posture",
        "[config] WARN: replica_count=%u but static peer roles imply %u voter peer(s). Learners do not count toward "
        "quorum; set replica_count to the number of configured voter peers for fresh bootstrap/perf profiles. If this "
        "node is restarting from an existing cluster_config.dat, the persisted config remains authoritative.",
        cfg->replica_count, peers.voters);
  }
  // 26: the write-latency limiter as it will run.
  if (cfg->write_latency_slo_ms != 0 && strcmp(cfg->write_slo_mode, "off") != 0) {
    const SloLimits limits = slo_limits(cfg);
    // Logged as information and not as a warning, because an enabled limiter is a normal state.
    // The derived limits are shown since the record itself may hold 0 for them, and "(auto)" marks
    // those cases.
    ledger_log_message(
        LOG_LEVEL_INFO, CONFIG_COMPONENT, "latency_slo_posture",
        "[config] write latency SLO guard enabled: target=%u ms mode=%s limit ceiling=%u%s wal_queue_max=%u%s. The "
        "admission limit adapts below the ceiling; transfer and reserve writes past it are rejected with "
        "ERR_DEADLINE_EXCEEDED before mutation/WAL (commit/rollback never are).",
        cfg->write_latency_slo_ms, cfg->write_slo_mode, limits.ceiling, limits.ceiling_auto ? "  (auto)" : "",
        limits.wal_queue, limits.wal_queue_auto ? "  (auto)" : "");
  }
  // 27
  if (cfg->network_tls_enabled && cfg->network_require_authenticated_clients && !text_set(cfg->network_tls_crl_file)) {
    ledger_log_message(
        LOG_LEVEL_WARN, CONFIG_COMPONENT, "tls_crl_posture",
        "[config] WARN: TLS + auth_required is on but network_tls_crl_file is empty. A compromised client certificate "
        "stays valid until its scheduled expiry. Publish a CRL (openssl ca -gencrl) and set "
        "network_tls_crl_file=/etc/obridb/clients.crl, then kill -HUP obridbd to reload after every revocation.");
  }
  // 28
  if (cfg->follower_evict_ms != 0) {
    ledger_log_message(LOG_LEVEL_INFO, CONFIG_COMPONENT, "cluster_posture",
                       "[config] follower_evict_ms=%u — leader will auto-demote voters unseen for > %u ms to learner "
                       "via single-server reconfig (membership retained; learners are never evicted).",
                       cfg->follower_evict_ms, cfg->follower_evict_ms);
  }
  // 29: two voters have a quorum of two, so either outage stalls commits.
  const uint32_t voters = (cfg->node_role == NODE_ROLE_VOTER ? 1u : 0u) + peers.voters;
  // This node is added to the voting peers before the comparison, so one voter with one voting
  // peer gives 1 + 1 = 2. A learner that has two voting peers reaches 2 as well, and the message
  // then describes the cluster it follows.
  if (voters == 2) {
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "cluster_posture",
                       "[config] WARN: 2-voter cluster. Quorum is 2, so any single voter outage stalls commits until "
                       "reconfig or eviction shrinks the topology. Prefer 3+ voters for availability.");
  }
  // 30
  if (cfg->replica_count != 0 && !cfg->cluster_linearizable_reads) {
    ledger_log_message(
        LOG_LEVEL_WARN, CONFIG_COMPONENT, "read_posture",
        "[config] WARN: cluster_linearizable_reads = false. Leader reads use a time-based quorum lease; a "
        "paused/deposed leader can serve stale reads within the lease window. Set cluster_linearizable_reads = true "
        "for Raft §6.4 ReadIndex confirmation on every read (one extra heartbeat round on cache miss). See "
        "docs/architecture/replication-model.md#two-read-modes.");
  }
  // 31, 32: OIDC without an audience check or with fail-open key refresh.
  if (text_set(cfg->oidc_issuer) && !text_set(cfg->oidc_audiences)) {
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "jwt_audience_unset",
                       "[config] WARN: oidc_issuer is set but oidc_audiences is empty. JWT audience is NOT validated, "
                       "so any token from the issuer — including one minted for a different service — is accepted. Set "
                       "oidc_audiences to the value your IdP issues for this deployment.");
  }
  // Independent of the audience check above, so an issuer with neither an audience nor a deadline
  // produces both lines.
  if (text_set(cfg->oidc_issuer) && cfg->credential_refresh_fail_closed_after_ns == 0) {
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "jwks_fail_open",
                       "[config] WARN: credential_refresh_fail_closed_after_ns = 0 with an OIDC issuer set. If JWKS "
                       "refresh keeps failing after a key is revoked, tokens signed by the revoked key are honored "
                       "indefinitely. Set a conservative non-zero deadline (e.g. a few hours) to bound it.");
  }
  // 33
  if (cfg->audit_log_enabled && cfg->wal_chain_mode < 2) {
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "wal_chain_posture",
                       "[config] WARN: audit_log_enabled=1 but wal_chain_mode=%u. The WAL hash chain binds payloads by "
                       "CRC32 (mode 1) — an accidental-divergence oracle, NOT cryptographic tamper-evidence (CRC32 is "
                       "forgeable). For an auditor/compliance posture set wal_chain_mode=2 so the full payload is "
                       "folded into SHA3-256 and the chain head is tamper-evident.",
                       cfg->wal_chain_mode);
  }
  // 34: nothing bounds the durable indexes before the host runs out of memory.
  if (cfg->pending_index_max_slots == 0 && cfg->idem_slab_max_slots == 0 && cfg->memory_limit_bytes == 0 &&
      cfg->memory_budget_bytes == 0 && cfg->memory_budget_pct == 0) {
    // Five settings must all be 0 before this is logged. Any one of them set is taken as a
    // deliberate bound, and the check does not judge whether that bound is large enough.
    ledger_log_message(
        LOG_LEVEL_WARN, CONFIG_COMPONENT, "index_growth_posture",
        "[config] WARN: pending/idem index caps are all 0 (unbounded), memory_limit_bytes=0 and no memory budget. A "
        "sustained stream of distinct transfers can grow the durable idempotency/pending indexes until the host "
        "OOM-kills the daemon. Set memory_budget_pct (e.g. 80) or memory_budget_bytes so new transfers are refused "
        "before that, and/or memory_limit_bytes, and/or size pending_index_max_slots / idem_slab_max_slots to your "
        "capacity plan; monitor obridb_idempotency_live_entries.");
  }
  // 35, 36: an export lease that nothing bounds holds WAL reclaim.
  const uint32_t export_release_default_pct = 50;
  // The two default percentages are used only as advice in the messages below; no comparison uses
  // them. They have to be kept equal to the real defaults by hand, or the advice goes stale.
  const uint32_t peer_release_default_pct = 70;
  // A zero TTL means leases are off and no exporter can hold the log back, so the hold limit is
  // irrelevant then.
  if (cfg->export_lease_ttl_ms != 0 && cfg->export_lease_max_hold_batches == 0) {
    ledger_log_message(
        LOG_LEVEL_WARN, CONFIG_COMPONENT, "export_lease_hold_posture",
        "[config] WARN: export_lease_ttl_ms=%u (leases ON) with export_lease_max_hold_batches=0 (unbounded). The TTL "
        "only expires a consumer that STOPS renewing; one that keeps paging without advancing its position holds the "
        "WAL reclaim floor indefinitely and the WAL grows until the ring is exhausted and writes stall. Set "
        "export_lease_max_hold_batches to the furthest behind a healthy consumer should ever be (past it the hold is "
        "released at ERROR and its unconsumed frames become reclaimable); monitor obridb_export_lease_forced_expiries "
        "and WAL retained bytes.",
        cfg->export_lease_ttl_ms);
    // Nested on purpose: a non-zero ring release still frees the log at some fill level, so only
    // the milder message above applies. With both bounds at 0 the two messages appear together,
    // the second naming the effect on the whole cluster.
    if (cfg->wal_ring_export_release_pct == 0) {
      ledger_log_message(
          LOG_LEVEL_WARN, CONFIG_COMPONENT, "export_hold_unbounded",
          "[config] WARN: export_lease_ttl_ms=%u with BOTH wal_ring_export_release_pct=0 and "
          "export_lease_max_hold_batches=0: nothing releases a live exporter's WAL hold. It is replicated, so a "
          "stalled exporter fills the WAL ring on every node and the whole cluster stops committing. Set "
          "wal_ring_export_release_pct (default %u) or export_lease_max_hold_batches.",
          cfg->export_lease_ttl_ms, export_release_default_pct);
    }
  }
  // 37
  if (cfg->wal_ring_export_release_pct != 0 && cfg->wal_ring_peer_release_pct != 0 &&
      cfg->wal_ring_export_release_pct >= cfg->wal_ring_peer_release_pct) {
    ledger_log_message(
        LOG_LEVEL_WARN, CONFIG_COMPONENT, "export_release_above_peer_release",
        "[config] WARN: wal_ring_export_release_pct=%u is not below wal_ring_peer_release_pct=%u. Export lag can then "
        "fill the ring up to the point where lagging followers are released to snapshot install. Set "
        "wal_ring_export_release_pct below wal_ring_peer_release_pct (defaults %u < %u).",
        cfg->wal_ring_export_release_pct, cfg->wal_ring_peer_release_pct, export_release_default_pct,
        peer_release_default_pct);
  }
  // 38, 39: history retention that can never purge, or that purges unexported history.
  if (cfg->history_retention_hours != 0 && cfg->history_purge_requires_export && cfg->export_lease_ttl_ms == 0) {
    // This check and the next split on history_purge_requires_export, so a record gets at most one
    // of them. Here the gate is on but no lease can record an export position, which means the
    // purge waits for something that never arrives.
    ledger_log_message(
        LOG_LEVEL_WARN, CONFIG_COMPONENT, "history_retention_no_export_gate",
        "[config] WARN: history_retention_hours=%u with history_purge_requires_export=1 but export leases are OFF "
        "(export_lease_ttl_ms=0). No export position can be recorded, so NO history will be purged and the segment "
        "table still fills. Enable export_lease_ttl_ms and give the exporter a lease key, or set "
        "history_purge_requires_export=0 to purge by age alone (unexported history is then lost).",
        cfg->history_retention_hours);
  }
  // Reported for every age-only retention setting, even an intended one, because the deletion
  // cannot be undone from this node.
  if (cfg->history_retention_hours != 0 && !cfg->history_purge_requires_export) {
    ledger_log_message(LOG_LEVEL_WARN, CONFIG_COMPONENT, "history_retention_age_only",
                       "[config] WARN: history_retention_hours=%u with history_purge_requires_export=0: transaction "
                       "history older than the window is DELETED from this node whether or not it was exported. "
                       "Lookups of it answer ERR_HISTORY_PURGED.",
                       cfg->history_retention_hours);
  }
}

// Takes the text of the two kernel settings as arguments and reads no files itself. Returns 1 when
// the warning was logged and 0 otherwise. A missing or unparsable enabled text counts as nothing
// to report.
int ledger_thp_posture_warn(int thp_disabled, const char* enabled, const char* defrag) {
  if (thp_disabled || enabled == nullptr) return 0;
  char enabled_word[32];
  // Only the bracketed word is compared. "[always] madvise never" is reported, while "always
  // [madvise] never" contains the same word but is not the active choice and returns 0.
  if (thp_active_word(enabled, enabled_word, sizeof(enabled_word)) != 0 || strcmp(enabled_word, "always") != 0) {
    return 0;
  }
  char defrag_word[32];
  // The defrag setting only adds detail, so failing to read it must not suppress the warning; the
  // message then says "unknown". The null test comes first because the parser does not accept a
  // null text.
  if (defrag == nullptr || thp_active_word(defrag, defrag_word, sizeof(defrag_word)) != 0) {
    ledger_config_copy_text(defrag_word, sizeof(defrag_word), "unknown");
  }
  ledger_log_message(
      LOG_LEVEL_WARN, CONFIG_COMPONENT, "thp_enabled_always",
      "[config] WARN: transparent huge pages are enabled=always (defrag=%s) on this host and memory_thp_disable is "
      "off. With THP always, huge-page faults and khugepaged collapse drive kernel compaction; under sustained load "
      "that reclaim/compaction work lands on the WAL write path (6 h soak, THP always / defrag madvise: compact_stall "
      "22.7K/h, 98%% failing, with tens of GB free). Prefer the host setting enabled=madvise and defrag=defer (or "
      "defer+madvise); if the host cannot be changed, set memory_thp_disable=1\n",
      defrag_word);
  return 1;
}

// Returns a bit mask of the configured secrets and, if a buffer is given, writes their names as a
// comma-separated list. The mask is complete even when the buffer is missing or too small, so
// decisions belong on the mask and the text is for display. A null record gives 0 and an empty
// list.
uint32_t ledger_config_secrets_held(const NodeConfig* cfg, char* out, size_t size) {
  const bool have_out = out != nullptr && size > 0;
  if (have_out) out[0] = '\0';
  if (cfg == nullptr) return 0;
  // Names only: the summary is logged and feeds the core-dump policy, so no key byte may reach it.
  const struct {
    // Each bit is a distinct power of two, so the values can be combined with OR. A TLS key file
    // together with an API key file gives 2 | 8 = 10. A new entry needs an unused bit.
    uint32_t bit;
    // For the two file settings this means that a path is configured; the file itself is not
    // opened here.
    bool held;
    const char* name;
  } secrets[] = {
      {1, cfg->storage_encryption_enabled != 0, "storage encryption key"},
      {2, text_set(cfg->network_tls_key_file), "TLS private key"},
      {4, text_set(cfg->audit_watermark_hmac_key_hex), "audit watermark HMAC key"},
      {8, text_set(cfg->api_key_file), "API key file"},
  };
  uint32_t held = 0;
  size_t used = 0;
  // Kept apart from have_out so that listing can stop early while the loop goes on collecting
  // bits.
  bool listing = have_out;
  for (const auto& secret : secrets) {
    if (!secret.held) continue;
    held |= secret.bit;
    if (!listing) continue;
    const char* separator = used > 0 ? ", " : "";
    const size_t need = strlen(separator) + strlen(secret.name);
    // The extra 1 is the terminator. "TLS private key" takes 15 bytes and ", API key file" takes
    // 14, so both need a buffer of 30. With 29 bytes the list ends after the first name and the
    // mask is still 10.
    if (used + need + 1 > size) {
      listing = false;  // stop at the first name that does not fit, so the list never skips one
      continue;
    }
    // The length test above ensures that this write is never cut, which is why used can advance by
    // need without looking at the return value.
    snprintf(out + used, size - used, "%s%s", separator, secret.name);
    used += need;
  }
  return held;
}

// Writes the banner section by section to standard output. Rows go through banner_item for
// alignment, while titles that carry their own values are printed directly. Many rows add a short
// note when the value is 0, because 0 often selects a special behaviour and not a quantity.
void ledger_config_print(const NodeConfig* cfg) {
  if (cfg == nullptr) return;
  char size_a[32];
  char size_b[32];

  fputs(BANNER_TOP, stdout);
  printf("│  LEDGER ENGINE v%s  —  Node %u  %s\n", OBRIDB_VERSION, cfg->node_id, cfg->node_addr);

  fputs(BANNER_RULE, stdout);
  fputs("│  CAPACITY\n", stdout);
  banner_item("max_accounts", "%llu", (unsigned long long)cfg->max_accounts);
  banner_item("max_transfers", "%llu", (unsigned long long)cfg->max_transfers);
  banner_item("partitions", "%u", cfg->partition_count);
  banner_item("hot_ring_slots", "%u", cfg->hot_ring_slots);
  banner_item("pending_idx_init", "%u", cfg->pending_index_initial_slots);
  banner_item("pending_idx_max", "%u", cfg->pending_index_max_slots);
  banner_item("idem_slab_grow_pct", "%u%%", cfg->idem_slab_grow_pct);
  banner_item("idem_slab_max", "%u", cfg->idem_slab_max_slots);
  // size_a is reused by several rows. That works because banner_item has copied the text into its
  // own buffer and printed it before the next fmt_bytes call overwrites it.
  banner_item("wal_segments", "%u × %s", cfg->wal_segment_count, fmt_bytes(cfg->wal_segment_bytes, size_a));
  banner_item("virtual_reservation", "%s", fmt_bytes(cfg->virtual_reservation, size_a));

  fputs(BANNER_RULE, stdout);
  fputs("│  BATCH\n", stdout);
  banner_item("window", "%llu ns (%.3f ms)", (unsigned long long)cfg->batch_window_ns, ns_to_ms(cfg->batch_window_ns));
  banner_item("max_count", "%u", cfg->batch_max_count);
  banner_item("query_emit_interval", "%u us%s", cfg->query_emit_interval_us,
              cfg->query_emit_interval_us == 0 ? "  (read-driven)" : "");

  fputs(BANNER_RULE, stdout);
  fputs("│  WAL\n", stdout);
  banner_item("group_max_batches", "%u", cfg->wal_group_max_batches);
  // When the auto flag is set, the number shown is the one in the record, and the note points to
  // the autotune_applied log for the value in use.
  banner_item("group_flush", "%llu ns (%.1f us)%s", (unsigned long long)cfg->wal_group_flush_ns,
              double(cfg->wal_group_flush_ns) / 1e3,
              cfg->wal_group_flush_ns_auto ? "  auto: autotune_applied has it" : "");
  banner_item("max_payload_bytes", "%u", cfg->wal_max_payload_bytes);
  banner_item("pinned_wal_segments", "%u", cfg->pinned_wal_segments);
  banner_item("pinned_txn_segments", "%u", cfg->pinned_txn_segments);
  banner_item("backend", "%s", cfg->wal_backend);
  banner_item("direct_io", "%s", text_set(cfg->wal_direct_io) ? cfg->wal_direct_io : "off");
  banner_item("async_flush", "%s", on_off(cfg->async_flush));
  banner_item("allow_async_ack_loss", "%s", on_off(cfg->allow_single_node_async_ack_loss));
  banner_item("archive_enabled", "%s", on_off(cfg->wal_archive_enabled));
  banner_item("archive_fail_closed", "%s", on_off(cfg->wal_archive_fail_closed));
  banner_item("archive_max_backlog", "%u%s", cfg->wal_archive_max_backlog,
              cfg->wal_archive_max_backlog == 0 ? "  (auto)" : "");
  banner_item("archive_backpressure", "%u ms%s", cfg->wal_archive_backpressure_timeout_ms,
              cfg->wal_archive_backpressure_timeout_ms == 0 ? "  (wait)" : "");
  banner_item("archive_pace_bytes", "%llu", (unsigned long long)cfg->wal_archive_copy_pace_bytes);
  banner_item("archive_pace_ns", "%llu ns", (unsigned long long)cfg->wal_archive_copy_pace_ns);
  banner_item("archive_dir", "%s", text_set(cfg->wal_archive_dir) ? cfg->wal_archive_dir : "(data_dir/wal_archive)");
  banner_item("lane_count", "%u", cfg->wal_lane_count);

  fputs(BANNER_RULE, stdout);
  printf("│  REPLICATION  (peers: %u)\n", cfg->peer_count);
  // The effective state comes from helpers and not from the raw flags, so the row shows what the
  // heartbeat connection will use.
  const bool heartbeat_tls = ledger_config_heartbeat_tls_effective(cfg);
  const bool heartbeat_mtls = ledger_config_heartbeat_mtls_effective(cfg);
  // The cast makes the argument match %u, since a port type narrower than int would otherwise be
  // promoted to a signed int.
  banner_item("fabric_port", "%u", unsigned(cfg->fabric_port));
  banner_item("heartbeat_port", "%u", unsigned(cfg->heartbeat_port));
  banner_item("heartbeat_transport", "%s  tls=%s mtls=%s",
              text_set(cfg->heartbeat_transport) ? cfg->heartbeat_transport : "tcp", on_off(heartbeat_tls),
              on_off(heartbeat_mtls));
  banner_item("reconnect/io_timeout", "%u ms / %u ms", cfg->heartbeat_reconnect_ms, cfg->heartbeat_io_timeout_ms);
  banner_item("election", "%u – %u ms", cfg->raft_election_min_ms, cfg->raft_election_max_ms);
  banner_item("heartbeat", "%u ms", cfg->raft_heartbeat_ms);
  banner_item("ae_pipeline_depth", "%u%s", cfg->raft_ae_pipeline_depth,
              cfg->raft_ae_pipeline_depth <= 1 ? "  (synchronous)" : "");
  banner_item("ae_max_payload", "%u%s", cfg->raft_ae_max_payload_bytes,
              cfg->raft_ae_max_payload_bytes == 204800 ? "  (legacy)" : "");
  // Zero is not passed to fmt_bytes, because "0 B" would suggest that there is no buffer when the
  // kernel in fact chooses the size.
  if (cfg->fabric_socket_buffer_bytes != 0) {
    banner_item("fabric_sockbuf", "%s", fmt_bytes(cfg->fabric_socket_buffer_bytes, size_a));
  } else {
    banner_item("fabric_sockbuf", "auto (kernel autotuning)");
  }
  banner_item("startup_election_grace", "%u ms", cfg->raft_startup_election_grace_ms);
  banner_item("quorum_ack_timeout", "%u ms", cfg->quorum_ack_timeout_ms);
  banner_item("follower_evict", "%u ms%s", cfg->follower_evict_ms,
              cfg->follower_evict_ms == 0 ? "  (0 disables auto-evict)" : "");
  banner_item("snapshot_batches", "%llu", (unsigned long long)cfg->snapshot_interval_batches);

  fputs(BANNER_RULE, stdout);
  fputs("│  CLIENT\n", stdout);
  // The limits are derived even when the limiter is off, so the row then shows "off" followed by
  // the values that would apply. The auto note on that row refers to the latency target and not to
  // these two limits.
  const SloLimits limits = slo_limits(cfg);
  banner_item("query_port", "%u", unsigned(cfg->query_port));
  banner_item("request_timeout", "%u ms", cfg->client_request_timeout_ms);
  banner_item("conn_max_lifetime", "%u ms%s", cfg->client_max_lifetime_ms,
              cfg->client_max_lifetime_ms == 0 ? "  (0 disables)" : "");
  banner_item("write_latency_slo", "%u ms %s ceiling %u wal_queue %u%s", cfg->write_latency_slo_ms,
              cfg->write_latency_slo_ms == 0 ? "off" : cfg->write_slo_mode, limits.ceiling, limits.wal_queue,
              cfg->write_latency_slo_ms_auto ? "  auto: autotune_applied has it" : "");
  banner_item("read_catchup", "%u ms", cfg->read_catchup_timeout_ms);
  banner_item("proxy_forward", "%u ms", cfg->proxy_forward_timeout_ms);
  banner_item("proxy_workers", "%u", cfg->proxy_worker_count);
  banner_item("proxy_batch_window", "%llu ns (%.3f ms)", (unsigned long long)cfg->proxy_batch_window_ns,
              ns_to_ms(cfg->proxy_batch_window_ns));
  banner_item("proxy_batch_max", "%u", cfg->proxy_batch_max_count);
  banner_item("proxy_chunk_gather", "%u ms", cfg->proxy_chunk_gather_ms);

  // On/off only: the banner goes to standard output and into logs, so neither keys nor key paths appear.
  fputs(BANNER_RULE, stdout);
  fputs("│  SECURITY\n", stdout);
  banner_item("allow_non_loopback", "%s", on_off(cfg->security_allow_non_loopback_bind));
  banner_item("private_ingress", "%s", on_off(cfg->security_private_ingress_only));
  banner_item("storage_encryption", "%s", on_off(cfg->storage_encryption_enabled));
  banner_item("network_tls", "%s", on_off(cfg->network_tls_enabled));
  banner_item("network_mtls", "%s", on_off(cfg->network_mtls_required));
  banner_item("require_auth_clients", "%s", on_off(cfg->network_require_authenticated_clients));

  fputs(BANNER_RULE, stdout);
  fputs("│  LOGGING\n", stdout);
  banner_item("level", "%s", cfg->log_level);
  banner_item("format", "%s", cfg->log_format);

  fputs(BANNER_RULE, stdout);
  fputs("│  TTL\n", stdout);
  // An hour is 3.6e12 nanoseconds, so 86400000000000 ns is printed as 24.0 h. The raw count stays
  // beside it because one decimal place hides small differences.
  banner_item("hot_ring", "%llu ns (%.1f h)", (unsigned long long)cfg->hot_ring_ttl_ns,
              double(cfg->hot_ring_ttl_ns) / 3.6e12);

  fputs(BANNER_RULE, stdout);
  printf("│  ARENA  (watermark %u%%  quantum %s)\n", cfg->arena_watermark_pct,
         fmt_bytes(cfg->arena_growth_quantum, size_b));
  // The interval is rounded to whole seconds, so a setting under half a second appears as 0 s.
  printf("│  COMPACTION  (threshold %u%%  interval %.0f s)\n", cfg->compaction_threshold_pct,
         double(cfg->compaction_interval_ns) / 1e9);
  fputs("│\n", stdout);
  fputs(BANNER_BOTTOM, stdout);
  // Standard output is often fully buffered when it is redirected to a file. Flushing here makes
  // the banner visible at start-up and not only when the buffer fills or the process ends.
  fflush(stdout);
}

// Writes into the caller's buffer and returns that same pointer, so a call can sit inside an
// argument list. Two results needed at the same time must have two buffers. A null buffer gives an
// empty string and nothing is written.
const char* fmt_bytes(uint64_t n, char* buf) {
  if (buf == nullptr) return "";
  // The buffer size is assumed and not passed, so each caller must supply at least 32 bytes. Even
  // the largest 64-bit value prints as "16777216.0 TiB", well inside that.
  const size_t size = 32;
  const double kib = 1024.0;
  // Each range ends one below the next power of 1024, so the first value of a unit prints as 1.0:
  // 1023 gives "1023 B", 1024 gives "1.0 KiB" and 67108864 gives "64.0 MiB". Byte counts stay
  // integers and show no decimal place.
  if (n < 1024ULL) {
    snprintf(buf, size, "%llu B", (unsigned long long)n);
  } else if (n <= 1048575ULL) {
    snprintf(buf, size, "%.1f KiB", double(n) / kib);
  } else if (n <= 1073741823ULL) {
    snprintf(buf, size, "%.1f MiB", double(n) / (kib * kib));
  } else if (n <= 1099511627775ULL) {
    snprintf(buf, size, "%.1f GiB", double(n) / (kib * kib * kib));
  } else {
    snprintf(buf, size, "%.1f TiB", double(n) / (kib * kib * kib * kib));
  }
  return buf;
}
