// Node compatibility: what a peer's control frames state about its protocol versions, idempotency key format,
// history retention and query segment table, judged against this node's, and which features every voter supports.
// Invariant: a peer of another key format is refused on every frame (it would derive other duplicate-detection keys
// as leader); the other differences only report, once per change, with the remedy.
// Callers: the control-frame receive path, log replication's source choice, feature activation, history retention.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_wire.h"
#include "store/ledger_segment.h"

namespace {

using M = ClusterCtrlMsg;

// Drops that come less than 10000 ms after the last logged one are counted instead of logged, so a
// peer stuck on a refused version cannot flood the log.
constexpr uint64_t VERSION_WARN_WINDOW_MS = 10000;
constexpr uint64_t FEATURE_CHAIN_BIT = 0x08;  // advertised only while the WAL chain is on

// Per process: the build's feature set is the same for every engine in it.
std::atomic<uint64_t> g_build_features{0};
// Per process, as the warning's window is: the last line's monotonic time (0 none yet) and the drops since.
std::atomic<uint64_t> g_version_warn_ms{0};
std::atomic<uint64_t> g_version_suppressed{0};

// The monotonic clock does not jump when the wall clock is set, so the warning window can neither
// stick shut nor reopen early through a time change.
uint64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000ULL + uint64_t(ts.tv_nsec) / 1000000ULL;
}

// The key-format verdict for a peer entry, taken under the main mutex; the line it asks for is logged after.
enum KeyFormatLine { KEY_LINE_NONE, KEY_LINE_UNSTATED, KEY_LINE_MISMATCH, KEY_LINE_AGREES };

// Returns 1 to accept the node and 0 to refuse it. Without an engine or before sync_ready there is
// no verdict to give, so it accepts. Otherwise it records the code in the peer entry under the
// mutex, picks at most one log line by comparing with what was last reported for that peer, and
// logs after the unlock.
int note_key_format(ClusterState* c, uint32_t node_id, uint8_t code, bool source) {
  if (c == nullptr || c->engine == nullptr || !c->sync_ready) return 1;
  const uint8_t own = cluster_own_key_format(c);
  // A replication source that states nothing is accepted here, before the peer entry is touched,
  // so its silence does not overwrite the code that entry already holds.
  if (source && code == IDENTITY_KEY_FORMAT_NOT_STATED) return 1;
  KeyFormatLine line = KEY_LINE_NONE;
  int accept = 1;
  cluster_lock(c, __LINE__);
  int at = cluster_peer_index_locked(c, node_id);
  // Without a peer entry there is nowhere to remember that a line was logged, so the verdict is
  // given silently: an unstated or equal code passes, a different one is refused.
  if (at < 0) {
    cluster_unlock(c);
    return code == IDENTITY_KEY_FORMAT_NOT_STATED || code == own ? 1 : 0;
  }
  ClusterPeer& p = c->peers[at];
  // key_format_code follows the latest statement on every pass, while key_format_logged holds the
  // last one reported. Keeping them apart is what lets a repeated frame be judged again without
  // being logged again.
  p.key_format_code = code;
  if (code == IDENTITY_KEY_FORMAT_NOT_STATED) {
    // Silence has its own marker in key_format_logged, so the warning appears once and a code
    // stated later still counts as a change. accept stays 1.
    if (p.key_format_logged != CLUSTER_KEY_FORMAT_UNSTATED_LOGGED) {
      p.key_format_logged = CLUSTER_KEY_FORMAT_UNSTATED_LOGGED;
      line = KEY_LINE_UNSTATED;
    }
  } else if (code == p.key_format_logged) {
    accept = code == own ? 1 : 0;  // judged and reported already
  } else if (code != own) {
    // Storing the refused code sends this peer's next frame with the same code into the branch
    // above, which refuses it without a second line.
    p.key_format_logged = code;
    line = KEY_LINE_MISMATCH;
    accept = 0;
  } else {
    // A stated format before this one was another: the refusal ends, and that is worth a line.
    uint8_t before = p.key_format_logged;
    // The line is due only when the format reported before was a different stated one. A peer
    // whose first statement agrees (before is 0), or that was unstated until now, was not being
    // refused, so it is recorded quietly.
    if (before != 0 && before != CLUSTER_KEY_FORMAT_UNSTATED_LOGGED) line = KEY_LINE_AGREES;
    p.key_format_logged = code;
  }
  cluster_unlock(c);
  switch (line) {
    case KEY_LINE_UNSTATED:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "key_format_unstated",
                         "[cluster] node_id=%u does not state its idempotency key format (a build before the field): "
                         "treated as compatible. Every node must use this node's %s; a node of the other format "
                         "re-derives every retry's duplicate-detection key wrongly once it leads\n",
                         node_id, cluster_key_format_text(own));
      break;
    case KEY_LINE_MISMATCH:
      ledger_log_message(LOG_LEVEL_ERROR, "cluster", "key_format_mismatch",
                         "[cluster] refusing node_id=%u: its idempotency key format is %s, this node's (node_id=%u) "
                         "is %s. Its votes, heartbeats, AppendEntries and snapshot installs are refused and it is no "
                         "JOIN-FULL source: as leader it would post again every retry of a transfer the cluster "
                         "acknowledged. Set use_iso20022_ref_size on it to the value of the cluster's data; if its "
                         "store holds the other format (it refuses to start once set), wipe it and rejoin it\n",
                         node_id, cluster_key_format_text(code), c->node_id, cluster_key_format_text(own));
      break;
    case KEY_LINE_AGREES:
      ledger_log_message(LOG_LEVEL_WARN, "cluster", "key_format_agrees",
                         "[cluster] node_id=%u now states this node's idempotency key format (%s): no longer "
                         "refused\n",
                         node_id, cluster_key_format_text(own));
      break;
    case KEY_LINE_NONE:
      break;
  }
  return accept;
}

}  // namespace

// Both bounds are the same constant because one control version is spoken. A caller may pass null
// for a bound it does not need.
void cluster_ctrl_version_range(uint32_t* min_out, uint32_t* max_out) {
  if (min_out != nullptr) *min_out = CLUSTER_CTRL_VERSION;
  if (max_out != nullptr) *max_out = CLUSTER_CTRL_VERSION;
}

// Any nonzero setting selects ISO 20022 and zero selects SHA3. The result is always a stated
// format, so it can be compared directly with a peer's code.
uint8_t cluster_own_key_format(ClusterState* cluster) {
  if (cluster == nullptr) return IDENTITY_KEY_FORMAT_ISO20022;  // the setting's default
  return cluster->config.use_iso20022_ref_size != 0 ? IDENTITY_KEY_FORMAT_ISO20022 : IDENTITY_KEY_FORMAT_SHA3;
}

// The text carries the setting and its value, so the log lines that embed it also tell the
// operator what to configure.
const char* cluster_key_format_text(uint8_t code) {
  switch (code) {
    case IDENTITY_KEY_FORMAT_ISO20022:
      return "iso20022 (use_iso20022_ref_size = 1)";
    case IDENTITY_KEY_FORMAT_SHA3:
      return "sha3 (use_iso20022_ref_size = 0)";
    case IDENTITY_KEY_FORMAT_NOT_STATED:
      return "not stated";
    default:
      return "unknown";
  }
}

// Reports a dropped control frame, at most once per window for the whole process, whichever peer
// sent it. The frame has already been refused, so its fields are read just to be printed.
void ctrl_version_drop_warn(const char* transport, uint32_t transport_peer,
                            const uint8_t frame[CLUSTER_CTRL_MSG_SIZE]) {
  if (frame == nullptr) return;
  uint64_t now = monotonic_ms();
  uint64_t last = g_version_warn_ms.load();
  // With the last line at 5000 ms, a drop at 12000 is 7000 ms later and is counted, while one at
  // 15000 has reached 10000 and may log. If several threads find the window open together, the
  // compare-exchange lets one of them log and the others count themselves as suppressed.
  if ((last != 0 && now - last < VERSION_WARN_WINDOW_MS) || !g_version_warn_ms.compare_exchange_strong(last, now)) {
    g_version_suppressed.fetch_add(1);
    return;
  }
  // Reading and clearing in one atomic step means a drop counted at the same moment lands either
  // in this line's total or in the next one's, and is not lost between them.
  uint64_t suppressed = g_version_suppressed.exchange(0);
  uint32_t magic = get_u32le(frame + M::CTRL_MAGIC);
  char peer_text[32] = "";
  if (transport_peer != 0) snprintf(peer_text, sizeof(peer_text), " transport_peer=%u", transport_peer);
  uint32_t lowest = 0, highest = 0;
  cluster_ctrl_version_range(&lowest, &highest);
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "ctrl_version_mismatch",
                     "[cluster] drop ctrl msg (%s) from node_id=%u%s: %s magic=0x%08x version=%u, accepted "
                     "versions=%u..%u -- a cluster member may run at most one release older or newer than this one; "
                     "%llu more dropped since the last warning\n",
                     transport != nullptr ? transport : "?", get_u32le(frame + M::SENDER_ID), peer_text,
                     magic == CLUSTER_CTRL_MAGIC ? "peer" : "bad", magic, unsigned(frame[M::CTRL_VERSION]), lowest,
                     highest, (unsigned long long)suppressed);
}

// Clearing the stored time reopens the window, so the next dropped frame logs at once. The
// suppressed count is returned either way and reset only on request.
uint64_t cluster_test_open_ctrl_version_warn(int clear_count) {
  g_version_warn_ms.store(0);
  return clear_count != 0 ? g_version_suppressed.exchange(0) : g_version_suppressed.load();
}

// Passes source as false, so a frame that states no format is recorded in the peer entry and
// warned about once.
int cluster_peer_note_key_format(ClusterState* cluster, uint32_t node_id, uint8_t code) {
  return note_key_format(cluster, node_id, code, false);
}

// Passes source as true, so an unstated format is accepted without a record or a warning. A stated
// one is judged and recorded exactly as for a control frame.
int cluster_note_source_key_format(ClusterState* cluster, uint32_t node_id, uint8_t code) {
  return note_key_format(cluster, node_id, code, true);
}

// The stated value is hours plus one, which leaves 0 free for "not stated". With own_hours 24 a
// peer agrees by stating 25, and with 0 (forever) by stating 1. The sum is taken in 64 bits
// because own_hours at the 32-bit maximum would otherwise wrap to 0.
int cluster_history_retention_differs(uint32_t own_hours, uint32_t stated) {
  return stated != 0 && uint64_t(stated) != uint64_t(own_hours) + 1 ? 1 : 0;
}

// A zero on either side means that table is not known, which is not reported as a difference.
int cluster_segment_table_differs(uint32_t own_max, uint32_t own_records, uint32_t peer_max, uint32_t peer_records) {
  if (own_max == 0 || own_records == 0 || peer_max == 0 || peer_records == 0) return 0;
  return own_max != peer_max || own_records != peer_records ? 1 : 0;
}

// The roll percentage is turned into a record count, so nodes compare the segment size that
// results. A null cluster yields 0 and 0, which cluster_segment_table_differs takes as unknown.
void cluster_own_segment_table(ClusterState* cluster, uint32_t* max_segments, uint32_t* records_per_segment) {
  uint32_t max = 0, records = 0;
  if (cluster != nullptr) {
    max = cluster->config.max_segments;
    records = segment_roll_records_for_pct(cluster->config.segment_roll_pct);
  }
  if (max_segments != nullptr) *max_segments = max;
  if (records_per_segment != nullptr) *records_per_segment = records;
}

// Compares retention and segment table with this node's and reports differences without refusing
// the frame. The comparisons run before the lock, the lock covers just the peer's last-seen
// values, and the logging follows the unlock.
void cluster_msg_check_segment_table(ClusterState* cluster, const uint8_t frame[CLUSTER_CTRL_MSG_SIZE]) {
  if (cluster == nullptr || frame == nullptr || !cluster->sync_ready) return;
  const uint32_t sender = get_u32le(frame + M::SENDER_ID);
  const uint32_t own_hours = cluster->config.history_retention_hours;
  const uint32_t stated_retention = get_u32le(frame + M::RETENTION_HOURS_CODE);
  uint32_t own_max = 0, own_records = 0;
  cluster_own_segment_table(cluster, &own_max, &own_records);
  const uint32_t peer_max = get_u32le(frame + M::SEG_MAX_SEGMENTS);
  const uint32_t peer_records = get_u32le(frame + M::SEG_RECORDS_PER_SEGMENT);
  const bool retention_differs = cluster_history_retention_differs(own_hours, stated_retention) != 0;
  const bool table_differs = cluster_segment_table_differs(own_max, own_records, peer_max, peer_records) != 0;
  bool log_retention = false, log_table = false;
  cluster_lock(cluster, __LINE__);
  int at = cluster_peer_index_locked(cluster, sender);
  // A sender without a peer entry is skipped: with nowhere to store what was reported, each of its
  // frames would log again.
  if (at >= 0) {
    ClusterPeer& p = cluster->peers[at];
    if (retention_differs) {
      // With own retention at 24 hours, a peer stating 49 logs once and its further 49s are
      // silent. A change to 73 differs from the stored code and logs again.
      log_retention = p.retention_code_seen != stated_retention;
      p.retention_code_seen = stated_retention;
    } else if (stated_retention != 0) {
      p.retention_code_seen = 0;  // agrees again: a later difference is a change worth its line
    }
    if (table_differs) {
      // A change in either number makes a new line due, even when the product of the two stays the
      // same.
      log_table = p.seg_max_seen != peer_max || p.seg_records_seen != peer_records;
      p.seg_max_seen = peer_max;
      p.seg_records_seen = peer_records;
    } else if (peer_max != 0 && peer_records != 0 && own_max != 0 && own_records != 0) {
      // The memory is cleared only when both tables are fully known and agree. A frame that leaves
      // its table unstated keeps the old values, so the same difference is not reported again
      // after it.
      p.seg_max_seen = 0;
      p.seg_records_seen = 0;
    }
  }
  cluster_unlock(cluster);
  if (log_retention) {
    // This counts reported changes, not frames, because log_retention is set once per new value.
    cluster->history_retention_mismatch_total.fetch_add(1);
    // Cannot wrap: log_retention implies that the stated code was nonzero.
    const uint32_t peer_hours = stated_retention - 1;
    // Zero hours means forever, so it has to rank above every number. With own 24 and peer 48 or
    // 0, this node purges sooner. With own 0 and peer 48, the peer does.
    const bool this_sooner = peer_hours == 0 || (own_hours != 0 && peer_hours >= own_hours);
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "history_retention_config_mismatch",
                       "[cluster] node_id=%u has history_retention_hours=%u, this node (node_id=%u) has %u (0 = "
                       "forever). %s The same history read then answers differently by node -- rows on one, "
                       "ERR_HISTORY_PURGED on another. Set history_retention_hours equal on every node.\n",
                       sender, peer_hours, cluster->node_id, own_hours,
                       this_sooner ? "THIS node purges history sooner." : "The PEER purges history sooner.");
  }
  if (log_table) {
    cluster->segment_table_mismatch_total.fetch_add(1);
    // Widened before multiplying, since the product of two 32-bit counts can exceed 32 bits and
    // would then name the wrong side as the smaller.
    const uint64_t peer_total = uint64_t(peer_max) * peer_records;
    const uint64_t own_total = uint64_t(own_max) * own_records;
    const char* verdict = peer_total < own_total   ? "The PEER holds less history and fills first."
                          : own_total < peer_total ? "THIS node holds less history and fills first."
                                                   : "Same total, different shape.";
    ledger_log_message(LOG_LEVEL_WARN, "cluster", "segment_table_config_mismatch",
                       "[cluster] node_id=%u's query segment table differs from this node's: it has max_segments=%u "
                       "x %u records/segment (segment_roll_pct) = %llu records, this node (node_id=%u) has "
                       "max_segments=%u x %u = %llu. %s Set max_segments and segment_roll_pct equal on every node "
                       "(raise followers first, leader last): a follower whose table fills first rejects "
                       "replication (APPEND_REJECT_SEGMENT_CAPACITY) and drops out of quorum.\n",
                       sender, peer_max, peer_records, (unsigned long long)peer_total, cluster->node_id, own_max,
                       own_records, (unsigned long long)own_total, verdict);
  }
}

// Stamps the table into a control frame that is already built, hence the check for its magic. On
// -1 the buffer is unchanged. A zero in either field makes the receiver's comparison treat the
// table as unknown.
int cluster_frame_set_segment_table(uint8_t* frame, uint32_t len, uint32_t max_segments, uint32_t records) {
  if (frame == nullptr || len < CLUSTER_CTRL_MSG_SIZE || get_u32le(frame + M::CTRL_MAGIC) != CLUSTER_CTRL_MAGIC)
    return -1;
  put_u32le(frame + M::SEG_MAX_SEGMENTS, max_segments);
  put_u32le(frame + M::SEG_RECORDS_PER_SEGMENT, records);
  return 0;
}

int cluster_frame_set_key_format(uint8_t* frame, uint32_t len, uint8_t code) {
  if (frame == nullptr || len < CLUSTER_CTRL_MSG_SIZE || get_u32le(frame + M::CTRL_MAGIC) != CLUSTER_CTRL_MAGIC)
    return -1;
  frame[M::KEY_FORMAT_CODE] = code;
  return 0;
}

void cluster_set_build_features(uint64_t supported_mask) { g_build_features.store(supported_mask); }

// The build's mask is shared by the process, but the chain bit depends on this cluster's
// configuration, so it is removed per call. A null cluster gets the unfiltered mask.
uint64_t cluster_advertised_features(ClusterState* cluster) {
  uint64_t mask = g_build_features.load();
  if (cluster != nullptr && cluster->config.wal_chain_mode == 0) mask &= ~FEATURE_CHAIN_BIT;
  return mask;
}

uint32_t cluster_common_wire_version(ClusterState* cluster) {
  (void)cluster;  // one version spoken: it is the common one whatever the peers advertise
  return WIRE_VERSION;
}

uint32_t cluster_common_ctrl_version(ClusterState* cluster) {
  (void)cluster;
  return CLUSTER_CTRL_VERSION;
}

// Returns the lowest of own and the peers' versions, with each peer's value first raised to floor.
// With floor 2, own 5 and versions 4 and 0, the 0 counts as 2 and the result is 2. No versions
// gives own, which is not itself raised.
uint32_t cluster_version_common(uint32_t floor, uint32_t own, const uint32_t* versions, uint32_t count) {
  uint32_t common = own;
  for (uint32_t i = 0; versions != nullptr && i < count; i++) {
    uint32_t v = versions[i] > floor ? versions[i] : floor;
    if (v < common) common = v;
  }
  return common;
}

// Returns 1 only when this node and everyone it must count on advertise all bits of mask. Doubt
// counts as no, so a voter that has not been heard from holds the feature back.
int cluster_all_voters_support(ClusterState* cluster, uint64_t mask) {
  if (mask == 0) return 1;
  const bool self_ok = (mask & ~cluster_advertised_features(cluster)) == 0;
  // Before sync_ready the peer entries cannot be read under the mutex, so yes is possible only for
  // a node that has no peers.
  if (cluster == nullptr || !cluster->sync_ready) return self_ok && cluster_has_peers(cluster) == 0 ? 1 : 0;
  cluster_lock(cluster, __LINE__);
  // Both the persisted configuration and a valid one from the log are checked, because a voter
  // named in either may take part in a quorum around the change.
  const ClusterConfig* configs[2] = {&cluster->persisted_config,
                                     cluster->log_config_valid ? &cluster->log_config : nullptr};
  bool any_members = configs[0]->member_count != 0 || (configs[1] != nullptr && configs[1]->member_count != 0);
  bool ok = self_ok;
  if (any_members) {
    for (const ClusterConfig* config : configs) {
      for (uint32_t i = 0; ok && config != nullptr && i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++) {
        const ClusterMember* m = &config->members[i];
        if (cluster_member_role(m) != CLUSTER_ROLE_VOTER) continue;
        uint32_t id = cluster_member_node_id(m);
        if (id == cluster->node_id) continue;  // this node: self_ok
        int at = cluster_peer_index_locked(cluster, id);
        ok = at >= 0 && (cluster->peers[at].supported_features & mask) == mask;  // unheard voters fail
      }
    }
    // The peer table is checked as well, whatever the role, so a peer that neither configuration
    // names still has to support the mask unless it is marked removed.
    for (uint32_t i = 0; ok && i < cluster->peer_count && i < LEDGER_MAX_NODES; i++) {
      const ClusterPeer& p = cluster->peers[i];
      if (!p.removed) ok = (p.supported_features & mask) == mask;
    }
  } else {
    // With no members in either configuration there is no list of voters to check, so the answer
    // is yes only if no peer is known or configured.
    ok = ok && cluster->peer_count == 0 && cluster->config.peer_count == 0;
  }
  cluster_unlock(cluster);
  return ok ? 1 : 0;
}
