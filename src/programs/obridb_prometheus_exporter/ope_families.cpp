// The labelled families and latency histograms of the exposition: each read from the snapshot into the
// ScrapeState and written from it, in the sample formats and orders the families fix.
// Invariant: every table below is the fixed vocabulary of its family, in output order; a family with nothing to
// show writes nothing, except the header lines of the first thirteen per-peer families.
// Called by the scrape (ope_scrape.cpp) through ope_family_read/ope_family_write and the ope_write_* sections.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "programs/obridb_prometheus_exporter/ope_readers.h"
#include "programs/obridb_prometheus_exporter/ope_scrape_state.h"

namespace {

using ull = unsigned long long;

// The position is the first index of ScrapeState::responses and the index of op_e2e. The same text
// forms the snapshot key and the op label, so changing a name changes what is read as well as what
// is written.
const char* const SERVER_OP_CLASS_NAMES[OPE_OP_CLASSES] = {"transfer", "tiered",      "reserve", "commit",
                                                           "rollback", "get_balance", "other"};

// The position is the second index of ScrapeState::responses. read_responses finds it by comparing
// the whole name and the writer turns it back into the label, so names must stay unique.
const char* const SERVER_STATUS_LABEL_NAMES[OPE_STATUS_LABELS] = {
    "ok",
    "ok_duplicate",
    "limit",
    "tier",
    "capacity",
    "currency_mismatch",
    "control_forbidden",
    "control_not_reg",
    "invalid_txn_id",
    "not_found",
    "wrong_phase",
    "account_closed",
    "quorum_timeout",
    "wal_timeout",
    "partition_full",
    "unknown_ledger",
    "invariant_violated",
    "corruption",
    "disk_write",
    "config",
    "insufficient_ctrl_bal",
    "query_unavailable",
    "control_duplicate",
    "unknown_currency",
    "source_unknown",
    "source_inactive",
    "debit_account_inactive",
    "credit_account_inactive",
    "dr_position_inactive",
    "cr_position_inactive",
    "dr_settlement_inactive",
    "cr_settlement_inactive",
    "debit_not_allowed",
    "credit_not_allowed",
    "currency_inactive",
    "permission",
    "wire_parse",
    "wrong_mode",
    "deadline_exceeded",
    "reserve_expired",
    "export_range_reclaimed",
    "upstream_rejected",
    "amount_exceeds_max",
    "history_purged",
    "account_conflict",
    "reserved_45",
    "reserved_46",
    "export_group_conflict",
    "reconfig_no_quorum",
    "other",
};

// Each name is both the middle of the key "auth_rejections_<name>_total" and the reason label, and
// its position is the index into ScrapeState::auth.
const char* const LEDGER_AUTH_REJECT_REASON_NAMES[OPE_AUTH_REASONS] = {
    "malformed",     "api_key",     "bearer",      "auth_type",         "role",
    "tls_handshake", "client_cert", "fabric_peer", "export_lease_owner"};

// "term" must stay first: ope_family_read reads slot 0 under a key spelled out in full and takes
// the family's presence from it, then loops over the rest from index 1.
const char* const AE_RESET_REASONS[OPE_AE_RESET_REASONS] = {"term",        "log_reject",   "reject", "transport",
                                                            "error_reply", "ack_mismatch", "chain",  "other"};

// The bucket names as the snapshot keys spell them. They pair by position with the le strings
// below, so "70ms" stands beside "0.07"; inserting a bound means changing both tables at the same
// place.
const char* const SERVER_E2E_BUCKET_NAMES[OPE_E2E_BUCKETS] = {
    "1us",  "5us",   "10us",  "50us",  "100us", "500us", "1ms", "5ms", "10ms", "25ms", "50ms",
    "70ms", "100ms", "250ms", "500ms", "1s",    "2s",    "5s",  "10s", "30s",  "inf"};
// Bounds in seconds, the unit of the metric names, kept as text so the le label is identical in
// each scrape. "+Inf" must stay last, because ope_write_latency_main takes the last bucket as a
// count.
const char* const SERVER_E2E_BUCKET_LE_STR[OPE_E2E_BUCKETS] = {
    "0.000001", "0.000005", "0.00001", "0.00005", "0.0001", "0.0005", "0.001", "0.005", "0.01", "0.025", "0.05",
    "0.07",     "0.1",      "0.25",    "0.5",     "1",      "2",      "5",     "10",    "30",   "+Inf"};

// The WAL histograms have bounds of their own, such as "2500us", and so cannot go through
// write_present_buckets, which uses the end-to-end table.
const char* const WAL_FSYNC_BUCKET_NAMES[OPE_WAL_BUCKETS] = {
    "100us", "500us", "1ms", "2500us", "5ms", "10ms", "20ms", "25ms", "50ms", "100ms", "250ms", "500ms", "1s", "inf"};
// Seconds for the names above, position by position: "2500us" is "0.0025".
const char* const WAL_FSYNC_BUCKET_LE_STR[OPE_WAL_BUCKETS] = {
    "0.0001", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.02", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "+Inf"};

// Checkpoint bounds in milliseconds; -1 is the open bound.
const long long le_ms[OPE_CHECKPOINT_BUCKETS] = {10, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 30000, 60000, -1};

// One per-peer metric: where its value is found in the snapshot and how it is announced in the
// output.
struct PeerFamily {
  const char* name;
  const char* type;  // null: an untyped family without HELP or TYPE
  // The end of the key "cluster_peer_<slot>_<key_field>"; it often differs from the metric name,
  // as with ae_send_count and obridb_cluster_peer_ae_send_total.
  const char* key_field;
  const char* help;
};
// The row number is also the index into OpePeer::value, used by read_peers to store and by
// write_peers to print. Reordering rows moves both together and changes the output order.
const PeerFamily PEER_FAMILIES[OPE_PEER_FAMILIES] = {
    {"obridb_cluster_peer_last_durable_seq", "gauge", "last_durable_seq",
     "Highest log sequence the peer reported durable."},
    {"obridb_cluster_peer_last_applied_seq", "gauge", "last_applied_seq",
     "Highest log sequence the peer reported applied."},
    {"obridb_cluster_peer_next_index", "gauge", "next_index", "Next log sequence the leader sends to the peer."},
    {"obridb_cluster_peer_lag_seq", "gauge", "lag_seq", "How many log entries the peer is behind this node."},
    {"obridb_cluster_peer_alive", "gauge", "alive", "1 while the peer answers, else 0."},
    {"obridb_cluster_peer_ae_send_total", "counter", "ae_send_count",
     "Per-peer AppendEntries RPC attempts (sum across peers equals obridb_cluster_append_send_total)."},
    {"obridb_cluster_peer_ae_send_items_total", "counter", "ae_send_items",
     "Per-peer log entries carried by AppendEntries RPCs."},
    {"obridb_cluster_peer_ae_send_fail_total", "counter", "ae_send_fail_count",
     "Per-peer AppendEntries RPCs that could not be sent or got no answer."},
    {"obridb_cluster_peer_ae_reject_total", "counter", "ae_reject_count",
     "Per-peer AppendEntries RPCs the peer rejected."},
    {"obridb_cluster_peer_ae_ack_total", "counter", "ae_ack_count",
     "Per-peer AppendEntries RPCs the peer acknowledged."},
    {"obridb_cluster_peer_ae_pipe_inflight", "gauge", "ae_pipe_inflight",
     "Per-peer AppendEntries sent and not yet answered (0 at raft_ae_pipeline_depth 1)."},
    {"obridb_cluster_peer_ae_pipe_resets_total", "counter", "ae_pipe_resets",
     "Per-peer pipelined AppendEntries windows discarded."},
    {"obridb_cluster_peer_ae_payload_cap_bytes", "gauge", "ae_payload_cap",
     "Per-peer AppendEntries payload cap in use (raft_ae_max_payload_bytes bounded by the peer's advertised receive "
     "limit; 204800 for a peer that advertised none)."},
    {"obridb_cluster_peer_lane_count_mismatch", nullptr, "lane_count_mismatch", nullptr},
    {"obridb_cluster_peer_removed", nullptr, "removed", nullptr},
};

struct DigestFamily {
  const char* name;
  const char* help;
};
// The order must match the values array in ope_family_write, which is indexed by the same number.
// The digest is split into halves because Prometheus samples are doubles, which hold integers
// exactly only up to 2^53.
const DigestFamily bm[6] = {
    {"obridb_identity_phase_digest_bucket_lo",
     "Low 32 bits of the identity-phase digest of one 2^16-seq bucket (bucket = batch_seq >> 16) at "
     "obridb_identity_phase_digest_seq."},
    {"obridb_identity_phase_digest_bucket_hi", "High 32 bits of the per-bucket identity-phase digest."},
    {"obridb_identity_phase_digest_bucket_count", "Identities folded into the bucket's digest."},
    {"obridb_identity_phase_digest_bucket_pending", "Of the bucket's identities: PENDING holds."},
    {"obridb_identity_phase_digest_bucket_expired", "Of the bucket's identities: EXPIRED holds."},
    {"obridb_identity_phase_digest_bucket_transient",
     "Identities in the bucket skipped for a local stage in flight; not comparable while non-zero."},
};

// field ends the metric name and key is the name inside the snapshot's group object. The two can
// differ: obridb_history_export_group_members_expected is read from "expected".
struct ExportGroupFamily {
  const char* field;
  const char* help;
  const char* key;
};
// The row number is the index into OpeExportGroupRow::value for both the reader and the writer.
const ExportGroupFamily fams[OPE_EXPORT_GROUP_FIELDS] = {
    {"members_expected", "N of the group's current generation.", "expected"},
    {"members_present", "Current-generation members registered.", "present"},
    {"members_acked_term", "Members that acked this leader this term.", "acked_term"},
    {"stale_members", "Members registered at an older partition count.", "stale"},
    {"generation", "The group's generation.", "generation"},
    {"min_acked_seq", "Lowest durable credit over present members.", "min_acked_seq"},
    {"credit_seq", "The group's purge credit (0 = not credited).", "credit_seq"},
    {"reason", "Why the group is or is not credited (WIRE_EXPORT_GROUP_*, 1 = credited).", "reason"},
    {"stalled", "1 once the group has not credited for 3 purge passes.", "stalled"},
};

// Call once per metric and before its samples, as the text format asks. The help text goes out
// unescaped, so it must hold no line feed or backslash.
void header(OpeOutput* out, const char* name, const char* help, const char* type) {
  appendf(out, "# HELP %s %s\n", name, help);
  appendf(out, "# TYPE %s %s\n", name, type);
}

// The metrics are in base seconds while the snapshot counts nanoseconds: 1500000000 becomes 1.5.
double ns_seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// A u64 at "fmt" with the arguments formatted into a key; 0 when the key does not fit.
int get_u64_keyed(const char* doc, uint64_t* out, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// For keys with a slot number or a name inside. A key cut short could match a different entry, so
// one of 128 characters or more is treated as absent and out is left alone.
int get_u64_keyed(const char* doc, uint64_t* out, const char* fmt, ...) {
  char key[128];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(key, sizeof(key), fmt, args);
  va_end(args);
  // vsnprintf returns the length the whole key needs, not what was stored, so a result of 128 or
  // more means it was cut.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(key)) return 0;
  return json_get_u64(doc, key, out);
}

// --- Families between the rows ---------------------------------------------------------------------------------

int digest_element(const char* element, uint32_t row, void* context) {
  // ope_scan_array passes the context through untyped; both sides must agree that it is the
  // ScrapeState.
  ScrapeState* state = static_cast<ScrapeState*>(context);
  OpeDigestRow r{};
  // All six fields are required. A bucket with one missing returns 0 before anything is stored, so
  // a half-read row cannot be compared as if it were complete.
  if (!json_get_u64(element, "bucket", &r.bucket) || !json_get_u64(element, "digest", &r.digest) ||
      !json_get_u64(element, "count", &r.count) || !json_get_u64(element, "pending", &r.pending) ||
      !json_get_u64(element, "expired", &r.expired) || !json_get_u64(element, "transient", &r.transient))
    return 0;
  state->digest[row] = r;
  return 1;
}

// The slot number only locates the keys. The peer's identity is its node_id, which becomes the
// peer label.
void read_peers(const char* doc, ScrapeState* state) {
  for (uint32_t i = 0; i < OPE_PEER_SLOTS; i++) {
    OpePeer* peer = &state->peers[i];
    // The node_id key decides whether a slot is in use. An unused slot is skipped without ending
    // the loop, so a gap does not hide later peers.
    if (!get_u64_keyed(doc, &peer->node_id, "cluster_peer_%u_node_id", i)) continue;
    peer->present = true;
    // The result is ignored on purpose: a field the snapshot lacks does not remove the peer or
    // stop its other fields from being read.
    for (uint32_t f = 0; f < OPE_PEER_FAMILIES; f++)
      get_u64_keyed(doc, &peer->value[f], "cluster_peer_%u_%s", i, PEER_FAMILIES[f].key_field);
  }
}

// Metrics form the outer loop and peers the inner one, because the text format wants all samples
// of a metric together under its header.
void write_peers(const ScrapeState* state, const OpeLabels* labels, OpeOutput* out) {
  for (uint32_t f = 0; f < OPE_PEER_FAMILIES; f++) {
    const PeerFamily& fam = PEER_FAMILIES[f];
    // Headers do not depend on peers being present, so a node without peers still announces the
    // typed families. The two rows with a null type give samples only.
    if (fam.type != nullptr) header(out, fam.name, fam.help, fam.type);
    for (uint32_t i = 0; i < OPE_PEER_SLOTS; i++) {
      const OpePeer& peer = state->peers[i];
      if (!peer.present) continue;
      appendf(out, "%s{cluster=\"%s\",node=\"%s\",peer=\"%llu\"} %llu\n", fam.name, labels->cluster, labels->node,
              ull(peer.node_id), ull(peer.value[f]));
    }
  }
}

// Only the presence of tls_cert_configured is kept, since write_tls decides on that key alone. The
// other reads are independent, so a missing one does not stop the rest.
void read_tls(const char* doc, ScrapeState* state) {
  OpeTlsCert* t = &state->tls;
  t->configured_present = json_get_bool_as_u64(doc, "tls_cert_configured", &t->configured) != 0;
  json_get_u64(doc, "tls_cert_days_remaining", &t->days_remaining);
  json_get_u64(doc, "tls_cert_not_after_unix", &t->not_after);
  json_get_bool_as_u64(doc, "tls_cert_expired", &t->expired);
  json_get_bool_as_u64(doc, "tls_cert_not_yet_valid", &t->not_yet_valid);
  json_get_bool_as_u64(doc, "tls_cert_valid_now", &t->valid_now);
  json_get_string(doc, "tls_cert_path", t->path, sizeof(t->path));
}

void write_tls(const ScrapeState* state, const OpeLabels* labels, OpeOutput* out) {
  const OpeTlsCert& t = state->tls;
  // A node that does not report the key and one that reports it as 0 both give no certificate
  // metrics, so zero days remaining is not shown for a node without a certificate.
  if (!t.configured_present || t.configured == 0) return;
  char path[OPE_PATH_LABEL_CAP];
  // The path is free text from the snapshot. A quote or backslash in it would end or distort the
  // label, so it is escaped before use.
  ope_escape_path_label(path, t.path);
  // Built on each call because the values come from this scrape. The loop below prints each
  // entry's header directly followed by its single sample.
  const struct {
    const char* name;
    uint64_t value;
    const char* help;
  } families[5] = {
      {"obridb_tls_cert_days_remaining", t.days_remaining,
       "Whole days until the TLS certificate loaded by obridbd at startup expires."},
      {"obridb_tls_cert_not_after_unix", t.not_after, "TLS certificate notAfter timestamp as Unix seconds."},
      {"obridb_tls_cert_valid_now", t.valid_now,
       "1 when the TLS certificate loaded by obridbd is inside its validity window."},
      {"obridb_tls_cert_expired", t.expired, "1 when the TLS certificate loaded by obridbd is expired."},
      {"obridb_tls_cert_not_yet_valid", t.not_yet_valid,
       "1 when the TLS certificate loaded by obridbd is not valid yet."},
  };
  for (const auto& f : families) {
    header(out, f.name, f.help, "gauge");
    appendf(out, "%s{cluster=\"%s\",node=\"%s\",path=\"%s\"} %llu\n", f.name, labels->cluster, labels->node, path,
            ull(f.value));
  }
}

// Two counters share the same slots: the accepted one is written completely, then the rejected
// one, each under its own header.
void write_ledger_transfers(const ScrapeState* state, const OpeLabels* labels, OpeOutput* out) {
  // One used ledger slot or the presence of the accepted total for other ledgers is enough to show
  // the family. Without either, no header is written.
  bool any = state->other_accepted_present;
  for (uint32_t i = 0; i < OPE_LEDGER_SLOTS && !any; i++)
    any = state->ledger_slots[i].present;
  if (!any) return;
  static const char* const fam[2] = {"obridb_transfers_accepted_total", "obridb_transfers_rejected_total"};
  static const char* const help[2] = {
      "New transfers committed: single-phase transfers and 2PC reserves (a commit, rollback or expiry is not a new "
      "transfer). Counted from the committed log by this node's history writer, so every replica counts the same "
      "transfers; per ledger, since this process started.",
      "New transfers committed as a durable rejection (insufficient funds, limits, unknown account, ...): the key is "
      "remembered and a retry returns the same rejection. Counted from the committed log like "
      "obridb_transfers_accepted_total; per ledger."};
  // f picks the name, the help and the value together: 0 is accepted and 1 is rejected.
  for (int f = 0; f < 2; f++) {
    header(out, fam[f], help[f], "counter");
    for (uint32_t i = 0; i < OPE_LEDGER_SLOTS; i++) {
      const OpeLedgerSlot& s = state->ledger_slots[i];
      if (!s.present) continue;
      appendf(out, "%s{cluster=\"%s\",node=\"%s\",ledger_id=\"%llu\"} %llu\n", fam[f], labels->cluster, labels->node,
              ull(s.ledger_id), ull(f == 0 ? s.accepted : s.rejected));
    }
    uint64_t other = f == 0 ? state->other_accepted : state->other_rejected;
    // Transfers outside the slots are shown under ledger_id="other", and only once there are some;
    // the slots themselves are written even at zero.
    if (other != 0)
      appendf(out, "%s{cluster=\"%s\",node=\"%s\",ledger_id=\"other\"} %llu\n", fam[f], labels->cluster, labels->node,
              ull(other));
  }
}

// --- Families after the rows -------------------------------------------------------------------------------------

// Reads "<prefix>_bucket_<name>" for each name, with a present flag per bucket.
void read_buckets(const char* doc, const char* prefix, const char* const* names, uint32_t count, OpeHistogram* h) {
  // With prefix "wal_fsync_latency" and name "1ms" the key is "wal_fsync_latency_bucket_1ms". The
  // flag keeps a missing bucket apart from one that is zero. names and the arrays in h must hold
  // at least count entries.
  for (uint32_t b = 0; b < count; b++)
    h->bucket_present[b] = get_u64_keyed(doc, &h->bucket[b], "%s_bucket_%s", prefix, names[b]) != 0;
}

// extra_label is empty or a complete label with a trailing comma, such as op="transfer", because
// le follows it directly. Counts are written as read, without summing, so the snapshot has to
// supply them cumulatively.
void write_present_buckets(const char* name, const char* extra_label, const OpeHistogram* h, const OpeLabels* labels,
                           OpeOutput* out) {
  for (uint32_t b = 0; b < OPE_E2E_BUCKETS; b++) {
    // A missing bucket is left out instead of written as 0, since a zero above a filled lower
    // bucket would make the cumulative counts fall.
    if (!h->bucket_present[b]) continue;
    appendf(out, "%s_bucket{cluster=\"%s\",node=\"%s\",%sle=\"%s\"} %llu\n", name, labels->cluster, labels->node,
            extra_label, SERVER_E2E_BUCKET_LE_STR[b], ull(h->bucket[b]));
  }
}

void write_sum_count(const char* name, const char* extra_label, uint64_t ns_total, uint64_t count,
                     const OpeLabels* labels, OpeOutput* out) {
  // extra_label ends with a comma when present; the sum and count put it last without one.
  char label[64] = "";
  size_t n = strlen(extra_label);
  // Moves the comma from the end to the front: op="transfer", is 14 characters long, so 13 are
  // copied behind a leading comma and the NUL lands at index 14. An empty label, or one of 64
  // characters or more, adds nothing.
  if (n > 0 && n < sizeof(label)) {
    label[0] = ',';
    memcpy(label + 1, extra_label, n - 1);
    label[n] = '\0';
  }
  // The sum is in seconds, like the bounds: 2500000 ns is printed as 0.0025.
  appendf(out, "%s_sum{cluster=\"%s\",node=\"%s\"%s} %.9g\n", name, labels->cluster, labels->node, label,
          ns_seconds(ns_total));
  appendf(out, "%s_count{cluster=\"%s\",node=\"%s\"%s} %llu\n", name, labels->cluster, labels->node, label, ull(count));
}

// The key names all derive from one prefix, so the fsync and pwrite histograms share this reader.
// The count and total flags are kept apart because the writer treats their absence differently.
void read_wal_histogram(const char* doc, const char* prefix, OpeHistogram* h) {
  char key[96];
  snprintf(key, sizeof(key), "%s_count", prefix);
  h->count_present = json_get_u64(doc, key, &h->count) != 0;
  snprintf(key, sizeof(key), "%s_ns_total", prefix);
  h->total_present = json_get_u64(doc, key, &h->ns_total) != 0;
  read_buckets(doc, prefix, WAL_FSYNC_BUCKET_NAMES, OPE_WAL_BUCKETS, h);
}

// Absent WAL buckets carry the bucket before them, so the written counts never fall below a present lower one.
void write_wal_histogram(const char* name, const char* help, const OpeHistogram* h, const OpeLabels* labels,
                         OpeOutput* out) {
  // The count key decides whether the histogram exists at all. A missing total alone does not hide
  // it; the sum is then written as 0.
  if (!h->count_present) return;
  header(out, name, help, "histogram");
  uint64_t carry = 0;
  for (uint32_t b = 0; b < OPE_WAL_BUCKETS; b++) {
    // With 100us at 4, 500us absent and 1ms at 9, the lines read 4, 4 and 9. Absent buckets before
    // the first present one are written as 0.
    if (h->bucket_present[b]) carry = h->bucket[b];
    appendf(out, "%s_bucket{cluster=\"%s\",node=\"%s\",le=\"%s\"} %llu\n", name, labels->cluster, labels->node,
            WAL_FSYNC_BUCKET_LE_STR[b], ull(carry));
  }
  write_sum_count(name, "", h->total_present ? h->ns_total : 0, h->count, labels, out);
}

int export_group_element(const char* element, uint32_t row, void* context) {
  ScrapeState* state = static_cast<ScrapeState*>(context);
  OpeExportGroupRow r{};
  // The name is required because it is the only label that tells groups apart; a group without one
  // is not stored. The numbers are optional and start at zero.
  if (!json_get_string(element, "group", r.group, sizeof(r.group))) return 0;
  for (uint32_t f = 0; f < OPE_EXPORT_GROUP_FIELDS; f++)
    json_get_u64(element, fams[f].key, &r.value[f]);
  // Stored only once the row is complete, so a rejected element leaves the state untouched.
  state->export_groups[row] = r;
  return 1;
}

// Keeps the low half and drops the rest without an error: 4294967297 becomes 1.
uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v & 0xffffffffu); }

// Only ledger_id is required, as the label that identifies the ledger in each of its metrics.
// Missing settings keep the zeros that r starts with.
int ledger_element(const char* element, uint32_t row, void* context) {
  ScrapeState* state = static_cast<ScrapeState*>(context);
  OpeLedgerRow r{};
  uint64_t v = 0;
  if (!json_get_u64(element, "ledger_id", &v)) return 0;
  r.ledger_id = low32(v);
  // A missing mode becomes "unknown", so the label is not empty and the ledger is counted in the
  // third group of obridb_ledgers.
  if (!json_get_string(element, "mode", r.mode, sizeof(r.mode))) copy_value(r.mode, sizeof(r.mode), "unknown");
  // The pointers lead into the local r, so one loop can fill five fields; r is copied to the state
  // only after that.
  const struct {
    const char* key;
    uint32_t* field;
  } fields[5] = {{"currency", &r.currency},
                 {"active", &r.active},
                 {"default_tier", &r.default_tier},
                 {"position_tier", &r.position_tier},
                 {"settlement_tier", &r.settlement_tier}};
  for (const auto& f : fields) {
    v = 0;
    // The field is assigned only when its key was found, so v from one setting cannot slip into
    // the next.
    if (json_get_u64(element, f.key, &v)) *f.field = low32(v);
  }
  json_get_u64(element, "reserve_ttl_ns", &r.reserve_ttl_ns);
  // The quotes are part of the search text, so a longer key that merely contains this name does
  // not match. Without the key the amount stays 0.
  if (const char* at = strstr(element, "\"max_txn_amount\"")) {
    // Read as a signed number. strtoll skips blanks after the colon and stops at the comma or
    // brace that ends the value, so "max_txn_amount": 5000, gives 5000.
    if (const char* colon = strchr(at, ':')) r.max_txn_amount = static_cast<int64_t>(strtoll(colon + 1, nullptr, 10));
  }
  state->ledgers[row] = r;
  return 1;
}

// The responses matrix: every "server_responses_<op>__<status>" occurrence in the whole document.
void read_responses(const char* doc, ScrapeState* state) {
  static const char PREFIX[] = "\"server_responses_";
  // sizeof counts the terminating NUL, which is not part of the text to step over.
  const size_t prefix_len = sizeof(PREFIX) - 1;
  const char* scan = doc;
  // The document is searched instead of asking for each possible key, so the cost follows the keys
  // that are there and not the 350 pairs of the matrix.
  while ((scan = strstr(scan, PREFIX)) != nullptr) {
    const char* op = scan + prefix_len;
    scan = op;  // an occurrence passed over continues after the prefix
    // Operation names contain single underscores, as in get_balance, so the double one marks where
    // the status begins.
    const char* sep = strstr(op, "__");
    const char* quote = strchr(op, '"');
    // If the closing quote comes before the double underscore, that underscore belongs to a later
    // key. Past this test the quote lies at or after the status start, so the lengths computed
    // below cannot be negative.
    if (sep == nullptr || quote == nullptr || quote < sep) continue;
    const char* status = sep + 2;
    int op_index = -1, status_index = -1;
    for (uint32_t c = 0; c < OPE_OP_CLASSES && op_index < 0; c++) {
      size_t n = strlen(SERVER_OP_CLASS_NAMES[c]);
      // Lengths are compared first, so "ok" does not match "ok_duplicate" and memcmp stays inside
      // the key. For "server_responses_transfer__ok" the operation is 8 characters long and the
      // status 2.
      if (static_cast<size_t>(sep - op) == n && memcmp(op, SERVER_OP_CLASS_NAMES[c], n) == 0)
        op_index = static_cast<int>(c);
    }
    for (uint32_t s = 0; s < OPE_STATUS_LABELS && status_index < 0; s++) {
      size_t n = strlen(SERVER_STATUS_LABEL_NAMES[s]);
      if (static_cast<size_t>(quote - status) == n && memcmp(status, SERVER_STATUS_LABEL_NAMES[s], n) == 0)
        status_index = static_cast<int>(s);
    }
    // A pair with a name outside the tables is dropped and not added to "other", which is an
    // ordinary name the snapshot must use itself.
    if (op_index < 0 || status_index < 0) continue;
    // The key is settled, so the search resumes after its closing quote.
    scan = quote + 1;
    const char* colon = strchr(quote + 1, ':');
    if (colon == nullptr) continue;
    const char* value = colon + 1;
    // JSON allows blanks after the colon, so they are skipped before the number is parsed.
    while (*value == ' ' || *value == '\t' || *value == '\n' || *value == '\v' || *value == '\f' || *value == '\r')
      value++;
    uint64_t v = 0;
    // Text that does not parse leaves the entry alone. If a key occurs twice the later value wins.
    // One parsed value, even 0, is enough to have the header written.
    if (ope_parse_u64(value, &v)) {
      state->responses[op_index][status_index] = v;
      state->responses_read = true;
    }
  }
}

}  // namespace

// The reading half of each family; ope_family_write prints what is stored here. Several cases set
// a present flag on success but do not clear it otherwise, so state must arrive zeroed or an
// earlier scrape's peers and ledgers would remain.
void ope_family_read(OpeFamilyMark family, const char* doc, ScrapeState* state) {
  switch (family) {
    case OPE_FAMILY_DEAD_HOLD_REAPS:
      // Index 0 is resident and 1 is cold, and for abandoned 0 is install and 1 is incomplete. The
      // label arrays in ope_family_write rely on this order.
      state->reaped_present[0] = json_get_u64(doc, "pending_dead_holds_reaped_resident_total", &state->reaped[0]);
      state->reaped_present[1] = json_get_u64(doc, "pending_dead_holds_reaped_cold_total", &state->reaped[1]);
      state->abandoned_present[0] =
          json_get_u64(doc, "pending_reap_sweeps_abandoned_install_total", &state->abandoned[0]);
      state->abandoned_present[1] =
          json_get_u64(doc, "pending_reap_sweeps_abandoned_incomplete_total", &state->abandoned[1]);
      break;
    case OPE_FAMILY_DIGEST_BUCKETS:
      // The returned row count is what bounds the writer's loops over the digest array; entries
      // beyond it are not looked at.
      state->digest_rows = ope_scan_array(doc, "\"identity_phase_digest_buckets\"", OPE_DIGEST_ROWS, OPE_OVERSIZE_STOP,
                                          digest_element, state);
      break;
    case OPE_FAMILY_LEDGER_TRANSFERS:
      for (uint32_t i = 0; i < OPE_LEDGER_SLOTS; i++) {
        OpeLedgerSlot* s = &state->ledger_slots[i];
        // As with peers, the id key marks a slot as used and a gap does not end the loop. Missing
        // counters do not hide the ledger.
        if (!get_u64_keyed(doc, &s->ledger_id, "transfers_ledger_slot_%u_id", i)) continue;
        s->present = true;
        get_u64_keyed(doc, &s->accepted, "transfers_ledger_slot_%u_accepted", i);
        get_u64_keyed(doc, &s->rejected, "transfers_ledger_slot_%u_rejected", i);
      }
      state->other_accepted_present = json_get_u64(doc, "transfers_ledger_other_accepted", &state->other_accepted);
      json_get_u64(doc, "transfers_ledger_other_rejected", &state->other_rejected);
      break;
    case OPE_FAMILY_AE_PIPE_RESETS:
      // The term counter stands for the whole family: without it nothing is written, whatever the
      // other reasons hold.
      state->ae_resets_present = json_get_u64(doc, "ae_pipe_resets_term_total", &state->ae_resets[0]);
      for (uint32_t r = 1; r < OPE_AE_RESET_REASONS; r++)
        get_u64_keyed(doc, &state->ae_resets[r], "ae_pipe_resets_%s_total", AE_RESET_REASONS[r]);
      break;
    case OPE_FAMILY_AUTOTUNE_PROPOSED:
      state->autotune_proposed_present =
          json_get_u64(doc, "autotune_proposed_wal_group_flush_ns", &state->autotune_proposed);
      break;
    case OPE_FAMILY_PEERS:
      read_peers(doc, state);
      break;
    case OPE_FAMILY_TLS_CERT:
      read_tls(doc, state);
      break;
    case OPE_FAMILY_NONE:
      break;
  }
}

// Writes from the state alone and never returns to the snapshot, so ope_family_read must have run
// for the same family first. The order of output between families is the caller's.
void ope_family_write(OpeFamilyMark family, const ScrapeState* state, const OpeLabels* labels, OpeOutput* out) {
  const char* c = labels->cluster;
  const char* n = labels->node;
  switch (family) {
    case OPE_FAMILY_DEAD_HOLD_REAPS: {
      static const char* const sources[2] = {"resident", "cold"};
      static const char* const causes[2] = {"install", "incomplete"};
      // Either counter brings out the header, but each sample depends on its own flag, so a
      // counter the node does not report is left out and not shown as 0.
      if (state->reaped_present[0] || state->reaped_present[1]) {
        header(out, "obridb_pending_dead_holds_reaped_by_source_total",
               "Dead-hold reaps by where the terminal verdict came from: source=resident (partition index) or "
               "source=cold (the dedup cold tier).",
               "counter");
        for (int i = 0; i < 2; i++)
          if (state->reaped_present[i])
            appendf(out,
                    "obridb_pending_dead_holds_reaped_by_source_total{cluster=\"%s\",node=\"%s\",source=\"%s\"} %llu\n",
                    c, n, sources[i], ull(state->reaped[i]));
      }
      if (state->abandoned_present[0] || state->abandoned_present[1]) {
        header(out, "obridb_pending_reap_sweeps_abandoned_total",
               "Dead-hold reaper sweeps given up because a snapshot install was replacing the state: cause=install "
               "(an install still in progress) or cause=incomplete (a node halted mid-install).",
               "counter");
        for (int i = 0; i < 2; i++)
          if (state->abandoned_present[i])
            appendf(out, "obridb_pending_reap_sweeps_abandoned_total{cluster=\"%s\",node=\"%s\",cause=\"%s\"} %llu\n",
                    c, n, causes[i], ull(state->abandoned[i]));
      }
      break;
    }
    case OPE_FAMILY_DIGEST_BUCKETS:
      // Without rows there would be six headers and no samples, so the family is left out
      // completely.
      if (state->digest_rows == 0) break;
      for (int f = 0; f < 6; f++) {
        header(out, bm[f].name, bm[f].help, "gauge");
        for (uint32_t r = 0; r < state->digest_rows; r++) {
          const OpeDigestRow& d = state->digest[r];
          // In the order of bm, so f selects name and value together. A digest of 0x100000002
          // gives 2 as the low half and 1 as the high half.
          const uint64_t values[6] = {
              d.digest & 0xffffffffu, d.digest >> 32, d.count, d.pending, d.expired, d.transient};
          appendf(out, "%s{cluster=\"%s\",node=\"%s\",bucket=\"%llu\"} %llu\n", bm[f].name, c, n, ull(d.bucket),
                  ull(values[f]));
        }
      }
      break;
    case OPE_FAMILY_LEDGER_TRANSFERS:
      write_ledger_transfers(state, labels, out);
      break;
    case OPE_FAMILY_AE_PIPE_RESETS:
      if (!state->ae_resets_present) break;
      header(out, "obridb_cluster_ae_pipe_resets_total",
             "Pipelined AppendEntries windows discarded, by reason. term and log_reject are normal Raft events; the "
             "rest log WARN ae_pipe_reset.",
             "counter");
      // Once the family is present each reason gets a line, including those still at 0, so a rate
      // can be taken from the first reset on.
      for (uint32_t r = 0; r < OPE_AE_RESET_REASONS; r++)
        appendf(out, "obridb_cluster_ae_pipe_resets_total{cluster=\"%s\",node=\"%s\",reason=\"%s\"} %llu\n", c, n,
                AE_RESET_REASONS[r], ull(state->ae_resets[r]));
      break;
    case OPE_FAMILY_AUTOTUNE_PROPOSED:
      if (!state->autotune_proposed_present) break;
      header(out, "obridb_autotune_proposed",
             "What autotune = apply would resolve an \"auto\" knob to from this node's record, by knob and the source "
             "of the value.",
             "gauge");
      // knob and source are fixed text because one value is read for this family; another knob
      // would need its own snapshot key and sample under the same header.
      appendf(
          out,
          "obridb_autotune_proposed{cluster=\"%s\",node=\"%s\",knob=\"wal_group_flush_ns\",source=\"device_table\"} "
          "%llu\n",
          c, n, ull(state->autotune_proposed));
      break;
    case OPE_FAMILY_PEERS:
      write_peers(state, labels, out);
      break;
    case OPE_FAMILY_TLS_CERT:
      write_tls(state, labels, out);
      break;
    case OPE_FAMILY_NONE:
      break;
  }
}

// Fills what the ope_write_* sections print, so it has to run before them. Like ope_family_read it
// relies on a zeroed state, since missing keys leave flags and counts alone.
void ope_tail_read(const char* doc, ScrapeState* state) {
  OpeHistogram* h = &state->server_e2e;
  h->count_present = json_get_u64(doc, "server_e2e_latency_count", &h->count);
  h->total_present = json_get_u64(doc, "server_e2e_latency_ns_total", &h->ns_total);
  read_buckets(doc, "server_e2e_latency", SERVER_E2E_BUCKET_NAMES, OPE_E2E_BUCKETS, h);

  h = &state->write_admitted;
  // No count key is read for this histogram; ope_write_latency_main takes the count from the "inf"
  // bucket.
  h->total_present = json_get_u64(doc, "server_write_slo_admitted_latency_ns_total", &h->ns_total);
  read_buckets(doc, "server_write_slo_admitted_latency", SERVER_E2E_BUCKET_NAMES, OPE_E2E_BUCKETS, h);

  // No flags are kept for these strings: ope_write_build_and_phase treats an empty text as absent.
  json_get_string(doc, "build_version", state->build_version, sizeof(state->build_version));
  json_get_string(doc, "build_commit", state->build_commit, sizeof(state->build_commit));
  json_get_string(doc, "startup_phase", state->startup_phase, sizeof(state->startup_phase));

  for (uint32_t c = 0; c < OPE_OP_CLASSES; c++) {
    h = &state->op_e2e[c];
    const char* cls = SERVER_OP_CLASS_NAMES[c];
    // A class without a count key is skipped along with its total and buckets, which saves the
    // searches for all its bucket names.
    if (!get_u64_keyed(doc, &h->count, "server_e2e_latency_op_%s_count", cls)) continue;
    h->count_present = true;
    h->total_present = get_u64_keyed(doc, &h->ns_total, "server_e2e_latency_op_%s_ns_total", cls) != 0;
    char prefix[64];
    // The longest prefix, for get_balance, has 33 characters and so fits the 64 with room to
    // spare.
    snprintf(prefix, sizeof(prefix), "server_e2e_latency_op_%s", cls);
    read_buckets(doc, prefix, SERVER_E2E_BUCKET_NAMES, OPE_E2E_BUCKETS, h);
  }

  read_responses(doc, state);
  for (uint32_t r = 0; r < OPE_AUTH_REASONS; r++) {
    // One reason found is enough to show the family; the writer then prints the others as well.
    if (get_u64_keyed(doc, &state->auth[r], "auth_rejections_%s_total", LEDGER_AUTH_REJECT_REASON_NAMES[r]))
      state->auth_present = true;
  }

  read_wal_histogram(doc, "wal_fsync_latency", &state->wal_fsync);
  read_wal_histogram(doc, "wal_pwrite_latency", &state->wal_pwrite);
  h = &state->checkpoint;
  h->total_present = json_get_u64(doc, "checkpoint_duration_ns_total", &h->ns_total);
  for (uint32_t b = 0; b < OPE_CHECKPOINT_BUCKETS; b++) {
    // The open bound has no number for its key and is read under "inf". The others carry
    // milliseconds, so 2500 is read from "checkpoint_duration_bucket_2500ms".
    if (le_ms[b] < 0)
      json_get_u64(doc, "checkpoint_duration_bucket_inf", &h->bucket[b]);
    else
      get_u64_keyed(doc, &h->bucket[b], "checkpoint_duration_bucket_%llums", le_ms[b]);
  }

  // The group count decides for the whole block. Without it neither the totals nor the group array
  // are read, and the writer leaves out all export group metrics.
  if (json_get_u64(doc, "history_export_groups_count", &state->export_groups_count)) {
    state->export_groups_present = true;
    json_get_u64(doc, "history_export_groups_stalled", &state->export_groups_stalled);
    json_get_u64(doc, "history_export_group_generation_changes_total", &state->export_generation_changes);
    // The conflict sub-codes start at 64, so index 0 is read from the key ending in "_64". The
    // writer adds the same 64 to form its reason label, and the two must change together.
    for (uint32_t k = 0; k < OPE_EXPORT_CONFLICT_CODES; k++)
      get_u64_keyed(doc, &state->export_conflicts[k], "history_export_group_conflicts_total_%u", 64 + k);
    // The closing quote and colon keep the search from stopping at longer keys such as
    // history_export_groups_count, or at the same word used as a value.
    state->export_group_rows = ope_scan_array(doc, "\"history_export_groups\":", OPE_EXPORT_GROUP_ROWS,
                                              OPE_OVERSIZE_SKIP, export_group_element, state);
  }
  uint64_t ledgers_total = 0;
  // Only the presence of the key matters. The number is dropped, because the writer counts ledgers
  // by mode from the rows it holds.
  state->ledgers_total_present = json_get_u64(doc, "ledgers_total", &ledgers_total) != 0;
  state->ledger_rows = ope_scan_array(doc, "\"ledgers\":", OPE_LEDGER_ROWS, OPE_OVERSIZE_SKIP, ledger_element, state);
}

// The two histograms are independent: each is written in full or not at all, and a missing one
// does not affect the other.
void ope_write_latency_main(const ScrapeState* state, const OpeLabels* labels, OpeOutput* out) {
  const OpeHistogram& e = state->server_e2e;
  // Count and sum are both required, since a histogram without either is incomplete and an average
  // taken from it would be wrong.
  if (e.count_present && e.total_present) {
    const char* name = "obridb_server_e2e_latency_seconds";
    header(out, name, "Server-side client API request receive-to-send latency.", "histogram");
    write_present_buckets(name, "", &e, labels, out);
    write_sum_count(name, "", e.ns_total, e.count, labels, out);
  }
  const OpeHistogram& w = state->write_admitted;
  const uint32_t inf = OPE_E2E_BUCKETS - 1;
  // The "+Inf" bucket of a cumulative histogram holds all observations and so serves as the count
  // here. Without it there is no count to write, and the histogram is left out.
  if (w.total_present && w.bucket_present[inf]) {
    const char* name = "obridb_server_write_slo_admitted_latency_seconds";
    header(out, name, "Latency of writes the write latency guard admitted (refused writes excluded).", "histogram");
    write_present_buckets(name, "", &w, labels, out);
    write_sum_count(name, "", w.ns_total, w.bucket[inf], labels, out);
  }
}

// Both metrics carry their information in labels and have the constant value 1, the usual
// Prometheus form for text.
void ope_write_build_and_phase(const ScrapeState* state, const OpeLabels* labels, OpeOutput* out) {
  // The version decides. A missing commit still gives the line, with an empty commit label.
  if (state->build_version[0] != '\0') {
    char version[OPE_SHORT_LABEL_CAP], commit[OPE_SHORT_LABEL_CAP];
    ope_escape_short_label(version, state->build_version);
    ope_escape_short_label(commit, state->build_commit);
    header(out, "obridb_build_info",
           "ObriDB daemon build (version from the VERSION file; commit when the build passed LEDGER_GIT_COMMIT).",
           "gauge");
    appendf(out, "obridb_build_info{cluster=\"%s\",node=\"%s\",version=\"%s\",commit=\"%s\"} 1\n", labels->cluster,
            labels->node, version, commit);
  }
  if (state->startup_phase[0] != '\0') {
    char phase[OPE_SHORT_LABEL_CAP];
    ope_escape_short_label(phase, state->startup_phase);
    header(out, "obridb_node_startup_phase",
           "Startup phase of the node (recovering while it replays; serving once it serves).", "gauge");
    appendf(out, "obridb_node_startup_phase{cluster=\"%s\",node=\"%s\",phase=\"%s\"} 1\n", labels->cluster,
            labels->node, phase);
  }
}

// All classes share one metric name and one header and differ in the op label, so the header must
// stand outside the class loop.
void ope_write_latency_by_op(const ScrapeState* state, const OpeLabels* labels, OpeOutput* out) {
  bool any = false;
  // Looks for at least one class with a count, so that a node reporting none gets no bare header.
  for (uint32_t c = 0; c < OPE_OP_CLASSES; c++)
    any = any || state->op_e2e[c].count_present;
  if (!any) return;
  const char* name = "obridb_server_op_e2e_latency_seconds";
  header(out, name,
         "Server-side client API receive-to-send latency by operation class (tiered = every tiered message; a batch "
         "counts under its op). Its own family so sum by (le) of obridb_server_e2e_latency_seconds is not double "
         "counted.",
         "histogram");
  for (uint32_t c = 0; c < OPE_OP_CLASSES; c++) {
    char op_label[48];
    // The trailing comma is needed: write_present_buckets puts le right after it, and
    // write_sum_count moves it to the front.
    snprintf(op_label, sizeof(op_label), "op=\"%s\",", SERVER_OP_CLASS_NAMES[c]);
    const OpeHistogram& h = state->op_e2e[c];
    write_present_buckets(name, op_label, &h, labels, out);
    // Runs for each class once one is present. A class the snapshot left out has no bucket lines,
    // and its sum and count are 0.
    write_sum_count(name, op_label, h.total_present ? h.ns_total : 0, h.count, labels, out);
  }
}

void ope_write_responses_and_auth(const ScrapeState* state, const OpeLabels* labels, OpeOutput* out) {
  if (state->responses_read) {
    header(out, "obridb_server_responses_total",
           "Client API response items by operation class and LedgerStatus (a batch counts each item). Series appear "
           "once a pair is first seen.",
           "counter");
    for (uint32_t c = 0; c < OPE_OP_CLASSES; c++) {
      for (uint32_t s = 0; s < OPE_STATUS_LABELS; s++) {
        // Skipping zeros keeps the output small, since the matrix has 7 by 50 places and few of
        // them are normally in use.
        if (state->responses[c][s] == 0) continue;
        appendf(out, "obridb_server_responses_total{cluster=\"%s\",node=\"%s\",op=\"%s\",status=\"%s\"} %llu\n",
                labels->cluster, labels->node, SERVER_OP_CLASS_NAMES[c], SERVER_STATUS_LABEL_NAMES[s],
                ull(state->responses[c][s]));
      }
    }
  }
  if (state->auth_present) {
    header(out, "obridb_auth_rejections_total",
           "Authentication/authorization rejections by reason (malformed MSG_AUTH, api_key, bearer, auth_type, role "
           "gate, tls_handshake, client_cert, fabric_peer, export_lease_owner).",
           "counter");
    // Unlike the responses, zeros are written here: the list is short, and a series that already
    // exists lets an alert see the first rejection as an increase.
    for (uint32_t r = 0; r < OPE_AUTH_REASONS; r++)
      appendf(out, "obridb_auth_rejections_total{cluster=\"%s\",node=\"%s\",reason=\"%s\"} %llu\n", labels->cluster,
              labels->node, LEDGER_AUTH_REJECT_REASON_NAMES[r], ull(state->auth[r]));
  }
}

// The two WAL histograms decide for themselves whether they have data. The checkpoint one comes
// last because its missing total ends the function.
void ope_write_wal_and_checkpoint_latency(const ScrapeState* state, const OpeLabels* labels, OpeOutput* out) {
  write_wal_histogram("obridb_wal_fsync_seconds",
                      "WAL segment fdatasync latency. Blocking syncs are timed around the call; io_uring syncs from "
                      "submit to the completion being reaped (an upper bound when the drain reaps late).",
                      &state->wal_fsync, labels, out);
  write_wal_histogram("obridb_wal_pwrite_seconds",
                      "WAL frame pwrite latency: the one buffered write of each frame, under the lane write_lock (page "
                      "allocation under reclaim, writeback or preemption shows up here).",
                      &state->wal_pwrite, labels, out);
  const OpeHistogram& h = state->checkpoint;
  if (!h.total_present) return;
  const char* name = "obridb_checkpoint_duration_seconds";
  header(out, name, "Duration of written committed-WAL checkpoints.", "histogram");
  // All bounds are written without a presence test, so a bucket missing from the snapshot appears
  // with whatever the state holds, which is 0 after zeroing.
  for (uint32_t b = 0; b < OPE_CHECKPOINT_BUCKETS; b++) {
    char le[32];
    if (le_ms[b] < 0)
      snprintf(le, sizeof(le), "+Inf");
    else
      snprintf(le, sizeof(le), "%g", static_cast<double>(le_ms[b]) / 1000.0);
    appendf(out, "%s_bucket{cluster=\"%s\",node=\"%s\",le=\"%s\"} %llu\n", name, labels->cluster, labels->node, le,
            ull(h.bucket[b]));
  }
  // The last bucket is the open one and counts all checkpoints, so it doubles as the histogram's
  // count.
  write_sum_count(name, "", h.ns_total, h.bucket[OPE_CHECKPOINT_BUCKETS - 1], labels, out);
}

// Two independent parts, export groups and then ledgers. The early return further down sits after
// the groups and so cuts off only the per-ledger metrics.
void ope_write_export_groups_and_ledgers(const ScrapeState* state, const OpeLabels* labels, OpeOutput* out) {
  const char* c = labels->cluster;
  const char* n = labels->node;
  if (state->export_groups_present) {
    header(out, "obridb_history_export_groups", "Export partition groups known to this node.", "gauge");
    // Node-wide totals without a group label; they are written even when no group row could be
    // read.
    appendf(out, "obridb_history_export_groups{cluster=\"%s\",node=\"%s\"} %llu\n", c, n,
            ull(state->export_groups_count));
    header(out, "obridb_history_export_groups_stalled", "Groups not credited for 3+ purge passes for a stall reason.",
           "gauge");
    appendf(out, "obridb_history_export_groups_stalled{cluster=\"%s\",node=\"%s\"} %llu\n", c, n,
            ull(state->export_groups_stalled));
    header(out, "obridb_history_export_group_generation_changes_total",
           "Changes of a group's partition count (each latches the group).", "counter");
    appendf(out, "obridb_history_export_group_generation_changes_total{cluster=\"%s\",node=\"%s\"} %llu\n", c, n,
            ull(state->export_generation_changes));
    header(out, "obridb_history_export_group_conflicts_total",
           "Export pages refused with ERR_EXPORT_GROUP_CONFLICT, by sub-code.", "counter");
    for (uint32_t k = 0; k < OPE_EXPORT_CONFLICT_CODES; k++)
      appendf(out, "obridb_history_export_group_conflicts_total{cluster=\"%s\",node=\"%s\",reason=\"%d\"} %llu\n", c, n,
              static_cast<int>(64 + k), ull(state->export_conflicts[k]));
    // The per-group metrics need rows. Testing once here avoids nine headers without samples.
    if (state->export_group_rows > 0) {
      for (uint32_t f = 0; f < OPE_EXPORT_GROUP_FIELDS; f++) {
        // The metric name is put together from the field, so the header lines are written here and
        // not through header(), which takes a finished name.
        appendf(out, "# HELP obridb_history_export_group_%s %s\n", fams[f].field, fams[f].help);
        appendf(out, "# TYPE obridb_history_export_group_%s gauge\n", fams[f].field);
        for (uint32_t r = 0; r < state->export_group_rows; r++) {
          char group[OPE_SHORT_LABEL_CAP];
          // Group names are free text from the snapshot and need escaping before they stand inside
          // a quoted label.
          ope_escape_short_label(group, state->export_groups[r].group);
          appendf(out, "obridb_history_export_group_%s{cluster=\"%s\",node=\"%s\",group=\"%s\"} %llu\n", fams[f].field,
                  c, n, group, ull(state->export_groups[r].value[f]));
        }
      }
    }
  }

  if (state->ledgers_total_present) {
    unsigned by_mode[3] = {0, 0, 0};  // default, position_settlement, anything else
    for (uint32_t r = 0; r < state->ledger_rows; r++) {
      const char* mode = state->ledgers[r].mode;
      // Two ledgers in "default" and one in an unlisted mode give 2, 0 and 1. Counting compares
      // the raw mode text, before any escaping.
      by_mode[strcmp(mode, "default") == 0 ? 0 : strcmp(mode, "position_settlement") == 0 ? 1 : 2]++;
    }
    header(out, "obridb_ledgers",
           "Registered ledgers by mode (counted over the exported rows; see obridb_ledger_info_truncated).", "gauge");
    static const char* const mode_names[3] = {"default", "position_settlement", "unknown"};
    for (int m = 0; m < 3; m++) {
      // The two known modes are written even at 0, while "unknown" appears only when a ledger
      // falls under it. It is the last entry, so break skips nothing else.
      if (m == 2 && by_mode[m] == 0) break;
      appendf(out, "obridb_ledgers{cluster=\"%s\",node=\"%s\",mode=\"%s\"} %u\n", c, n, mode_names[m], by_mode[m]);
    }
  }
  // What follows is per ledger, so without rows the function is done.
  if (state->ledger_rows == 0) return;
  header(out, "obridb_ledger_info", "Registered ledger (value 1); at most 1024 are exported.", "gauge");
  for (uint32_t r = 0; r < state->ledger_rows; r++) {
    const OpeLedgerRow& l = state->ledgers[r];
    char mode[OPE_SHORT_LABEL_CAP];
    ope_escape_short_label(mode, l.mode);
    // The settings are labels on a constant 1, so a query can join them to other metrics by
    // ledger_id. A changed setting starts a new series.
    appendf(out,
            "obridb_ledger_info{cluster=\"%s\",node=\"%s\",ledger_id=\"%u\",mode=\"%s\",currency=\"%u\",active=\"%u\","
            "default_tier=\"%u\",position_tier=\"%u\",settlement_tier=\"%u\"} 1\n",
            c, n, l.ledger_id, mode, l.currency, l.active, l.default_tier, l.position_tier, l.settlement_tier);
  }
  header(out, "obridb_ledger_reserve_ttl_seconds", "Ledger's 2PC reservation TTL (0 = expiry disabled).", "gauge");
  // A separate loop for each metric keeps its samples together under its header. A TTL of
  // 5000000000 ns is written as 5.
  for (uint32_t r = 0; r < state->ledger_rows; r++)
    appendf(out, "obridb_ledger_reserve_ttl_seconds{cluster=\"%s\",node=\"%s\",ledger_id=\"%u\"} %.9g\n", c, n,
            state->ledgers[r].ledger_id, ns_seconds(state->ledgers[r].reserve_ttl_ns));
  header(out, "obridb_ledger_max_txn_amount", "Ledger's per-transaction amount cap in minor units (0 = no cap).",
         "gauge");
  // The amount is signed, so it is printed with %lld and would show a negative value as such,
  // unlike the unsigned counters elsewhere.
  for (uint32_t r = 0; r < state->ledger_rows; r++)
    appendf(out, "obridb_ledger_max_txn_amount{cluster=\"%s\",node=\"%s\",ledger_id=\"%u\"} %lld\n", c, n,
            state->ledgers[r].ledger_id, static_cast<long long>(state->ledgers[r].max_txn_amount));
}
