// The metrics snapshot's main section: `version` ... `watchdog_alerts_total` (673 members) in one pass, with the
// five compact values built in buffers of their own from the fingerprint globals the main loop published.
// Invariant: every compact value stays well-formed (an element is started only below its safety mark and the
// closing bracket is always written); each key is printed once. Called by write_metrics_snapshot.
#include <stdio.h>
#include <string.h>

#include "apply/ledger_boot_steps.h"
#include "apply/ledger_query_emit.h"
#include "apply/ledger_replica_veto.h"
#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_mirror_audit.h"
#include "checkpoint/ledger_mirror_prune.h"
#include "checkpoint/ledger_snapshot_state.h"
#include "cluster/ledger_cluster.h"
#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_account_dir.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_transfer.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_config.h"
#include "node/ledger_engine_metrics.h"
#include "programs/obridbd/obridbd_metrics_internal.h"
#include "query/ledger_history_retention.h"
#include "query/ledger_query_state.h"
#include "query/ledger_txn_presence.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_pidx_checkpoint.h"
#include "store/ledger_segment.h"
#include "wal/wal.h"

namespace {

// Compact value buffers and their safety marks (a further element only starts at or below the mark).
char g_fp_sample[1024];
// This is the largest of the five compact values: full, it takes about a sixth of the 524,288-byte
// document. The buffers are process-wide and refilled on every call of metrics_section_main, so
// two calls of that function must not overlap. Raising this size also takes room from the sections
// that follow in the document.
char g_seq_by_account[86080];
char g_fp_buckets[768];
char g_bump_sites[1024];
char g_ident_buckets[3416];
// A mark is compared with the length before an element is started, so the distance from mark to
// buffer end has to hold one whole element, the closing bracket and the terminator. For the
// fingerprint buckets an element is at most 52 bytes (12 of fixed text and two numbers of 20
// digits): started at 703 it ends at 755, the bracket makes 756, and 767 is the last usable
// length. Adding a key to an element or shrinking a buffer means working its mark out again.
constexpr size_t FP_SAMPLE_MARK = 895, SEQ_BY_ACCOUNT_MARK = 85951, FP_BUCKETS_MARK = 703, BUMP_SITES_MARK = 927,
                 IDENT_BUCKETS_MARK = 3215;

// Appends into a fixed compact buffer; never past its end (the marks keep room for the close).
struct CompactBuf {
  // Borrowed, not owned: it points at one of the process-wide buffers above, which outlives the
  // CompactBuf on the builder's stack.
  char* buf;
  size_t cap;
  // Length of the text so far without the terminator. It doubles as the position of the next
  // append and as the value the builders compare with their mark.
  size_t len;
};
// The format attribute makes the compiler check arguments against the format string. It sits on a
// separate declaration because GCC does not accept it after the parameter list of a function
// definition.
void cb_printf(CompactBuf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Unlike mp_printf, which goes on counting past the end so that the writer sees the true length,
// this append cuts the text at the buffer end and keeps len inside the buffer. A cut here
// therefore does not show up in the document's size check, which is why the builders stop at their
// marks instead of relying on this function.
void cb_printf(CompactBuf* b, const char* fmt, ...) {
  // Both values are unsigned, so without this test a len beyond cap would make cap - len wrap to a
  // huge size and vsnprintf would write past the buffer.
  if (b->len >= b->cap) return;
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(b->buf + b->len, b->cap - b->len, fmt, args);
  va_end(args);
  // vsnprintf returns the length it wanted, not the length it stored, so the sum has to be
  // clamped. With cap 768, len 760 and n 20 the sum 780 is too large and len becomes 767, the
  // position of the terminator. A negative result, an encoding error, leaves len as it was.
  if (n > 0) b->len = b->len + static_cast<size_t>(n) < b->cap ? b->len + static_cast<size_t>(n) : b->cap - 1;
}

// A 128-bit id (16 little-endian bytes) in decimal.
void u128_decimal(const uint8_t id[16], char out[40]) {
  // The id is held as four 32-bit digits in base 2^32 and divided by ten again and again; each
  // pass yields one decimal digit, lowest first. An id of 300 sits in words[3] alone: the passes
  // leave 30, 3 and 0 with remainders 0, 0 and 3, and reversing them gives 300.
  uint32_t words[4];  // most significant first
  for (int w = 0; w < 4; w++) {
    words[w] = 0;
    // Word 0 takes bytes 12 to 15 and word 3 takes bytes 0 to 3, because the id is stored lowest
    // byte first while the division has to start at the highest word. The bytes are put together
    // by shifts, so the result does not depend on the byte order of the machine.
    for (int b = 0; b < 4; b++)
      words[w] |= uint32_t{id[(3 - w) * 4 + b]} << (8 * b);
  }
  // The largest 128-bit value has 39 decimal digits, so 40 bytes hold the digits here and the
  // digits plus terminator in out. Callers must hand in a full 40-byte array.
  char digits[40];
  int n = 0;
  // The test for the end comes after the digit is stored, so the loop runs at least once and an id
  // of zero prints as 0 rather than as an empty string.
  for (;;) {
    uint64_t rem = 0;
    bool nonzero = false;
    for (int w = 0; w < 4; w++) {
      // One step of long division: the remainder of the higher word is put in front of this word.
      // As rem is at most 9, cur stays below 10 * 2^32 and the quotient fits 32 bits, so the
      // narrowing cast on the next line loses nothing.
      uint64_t cur = (rem << 32) | words[w];
      words[w] = static_cast<uint32_t>(cur / 10);
      rem = cur % 10;
      if (words[w] != 0) nonzero = true;
    }
    digits[n++] = static_cast<char>('0' + rem);
    // nonzero is worked out from the quotients of this pass, so the loop stops right after the
    // leading digit and no leading zeros are produced.
    if (!nonzero) break;
  }
  // The digits were collected lowest first, so they are copied out in reverse.
  for (int i = 0; i < n; i++)
    out[i] = digits[n - 1 - i];
  out[n] = '\0';
}

// Turns the sampled accounts of the published fingerprint detail into a JSON array. The globals
// are read here without a lock, so this has to run on the thread that publishes them. With no
// samples the value is an empty pair of brackets, which is still valid JSON for mp_raw to print.
void build_fp_sample(void) {
  CompactBuf b{g_fp_sample, sizeof(g_fp_sample), 0};
  cb_printf(&b, "[");
  const StateFingerprintDetail& d = g_state_fp_detail;
  // sample_count is clamped to FP_SAMPLE_MAX before it is used as a loop bound, so a count above
  // the maximum cannot carry the index beyond that many samples in the parallel sample arrays.
  uint32_t count = d.sample_count < FP_SAMPLE_MAX ? d.sample_count : FP_SAMPLE_MAX;
  // Two limits end the loop: the samples run out, or the text has passed the mark. In the second
  // case the remaining samples are left out without a sign in the value itself.
  for (uint32_t i = 0; i < count && b.len <= FP_SAMPLE_MARK; i++) {
    char id[40];
    u128_decimal(d.sample_ids[i], id);
    // The id is quoted while the amounts are bare numbers: a 128-bit id would lose digits in a
    // JSON reader that keeps numbers as doubles, which are exact only up to 2^53. The comma is
    // written in front of each element but the first, so stopping early leaves no trailing comma.
    cb_printf(&b, "%s{\"id\":\"%s\",\"cr\":%llu,\"dr\":%llu,\"seq\":%llu}", i == 0 ? "" : ",", id,
              static_cast<unsigned long long>(d.sample_credits_posted[i]),
              static_cast<unsigned long long>(d.sample_debits_posted[i]),
              static_cast<unsigned long long>(d.sample_seqs[i]));
  }
  cb_printf(&b, "]");
}

// Same scheme as build_fp_sample, but from the g_seq_rows table and with the pending amounts
// added. The array may hold fewer rows than there are, either through the row limit or through the
// mark, so a reader should compare its length with state_seq_by_account_total, which is printed
// from a counter of its own.
void build_seq_by_account(void) {
  CompactBuf b{g_seq_by_account, sizeof(g_seq_by_account), 0};
  cb_printf(&b, "[");
  // The row limit is applied here as well as the text mark: the first keeps the index within
  // STATE_SEQ_ROWS_DAEMON_MAX rows, the second keeps the text within the buffer, and neither
  // implies the other.
  uint32_t count = g_seq_rows_n < STATE_SEQ_ROWS_DAEMON_MAX ? g_seq_rows_n : STATE_SEQ_ROWS_DAEMON_MAX;
  for (uint32_t i = 0; i < count && b.len <= SEQ_BY_ACCOUNT_MARK; i++) {
    const StateSeqRow& r = g_seq_rows[i];
    char id[40];
    u128_decimal(r.account_id, id);
    // The sequence comes first and debits come before credits here, whereas the sample array has
    // credits before debits and the sequence last. Consumers have to go by key, not by position.
    cb_printf(&b, "%s{\"id\":\"%s\",\"seq\":%llu,\"dr\":%llu,\"cr\":%llu,\"drp\":%llu,\"crp\":%llu}", i == 0 ? "" : ",",
              id, static_cast<unsigned long long>(r.record_seq), static_cast<unsigned long long>(r.debits_posted),
              static_cast<unsigned long long>(r.credits_posted), static_cast<unsigned long long>(r.debits_pending),
              static_cast<unsigned long long>(r.credits_pending));
  }
  cb_printf(&b, "]");
}

// No count is clamped here because the loop bound is the constant FP_BUCKETS, so empty buckets are
// printed too, with n and s at 0. An element's position in the array is its bucket number; leaving
// out empty ones would break that.
void build_fp_buckets(void) {
  CompactBuf b{g_fp_buckets, sizeof(g_fp_buckets), 0};
  cb_printf(&b, "[");
  for (uint32_t i = 0; i < FP_BUCKETS && b.len <= FP_BUCKETS_MARK; i++) {
    cb_printf(&b, "%s{\"n\":%llu,\"s\":%llu}", i == 0 ? "" : ",",
              static_cast<unsigned long long>(g_state_fp_detail.bucket_counts[i]),
              static_cast<unsigned long long>(g_state_fp_detail.bucket_seq_sums[i]));
  }
  cb_printf(&b, "]");
}

// The one compact value that is an object, keyed by site name, and the one that reads live engine
// counters instead of published globals. That is why it alone takes the engine.
void build_bump_sites(LedgerEngine* engine) {
  CompactBuf b{g_bump_sites, sizeof(g_bump_sites), 0};
  cb_printf(&b, "{");
  // The index i picks both the counter and its name, so ledger_seq_site_names must keep the order
  // of seq_bump_sites and have an entry for each of the ENGINE_SEQ_SITE_COUNT sites. Longer names
  // also use up the buffer sooner, since this element has no fixed size.
  for (uint32_t i = 0; i < ENGINE_SEQ_SITE_COUNT && b.len <= BUMP_SITES_MARK; i++) {
    // A relaxed load gives a whole value for this counter but no order between counters. Writers
    // may bump sites while the loop runs, so the printed figures need not add up to a total taken
    // at one instant.
    uint64_t count = engine->write.counters.seq_bump_sites[i].load(std::memory_order_relaxed);
    cb_printf(&b, "%s\"%s\":%llu", i == 0 ? "" : ",", ledger_seq_site_names[i], static_cast<unsigned long long>(count));
  }
  cb_printf(&b, "}");
}

// Prints the identity digest split by sequence range. Some keys differ from the fields behind
// them: digest is sum, count is hashed and transient is in_flight, so look for the field name when
// following a value back to its source.
void build_ident_buckets(void) {
  CompactBuf b{g_ident_buckets, sizeof(g_ident_buckets), 0};
  cb_printf(&b, "[");
  const IdentityPhaseDigest& d = g_ident_digest;
  // bucket_count comes with the published record, so it is limited to the size
  // IDENTITY_DIGEST_BUCKETS before it indexes buckets.
  uint32_t count = d.bucket_count < IDENTITY_DIGEST_BUCKETS ? d.bucket_count : IDENTITY_DIGEST_BUCKETS;
  for (uint32_t i = 0; i < count && b.len <= IDENT_BUCKETS_MARK; i++) {
    const IdentityDigestBucket& k = d.buckets[i];
    // The table holds a window of buckets, not all of them from zero: entry i stands for bucket
    // first_bucket + i. The absolute number is printed so that windows from two nodes can be
    // matched even when they start at different buckets.
    uint64_t bucket = d.first_bucket + i;
    // A bucket spans 65,536 sequence numbers. Bucket 3 runs from 196,608 to 262,143, which are the
    // first_seq and last_seq printed for it. The shift of 16, the 65535 added below and the
    // literal printed as identity_phase_digest_bucket_shift describe the same width and have to
    // change together.
    uint64_t first_seq = bucket << 16;
    cb_printf(&b,
              "%s{\"bucket\":%llu,\"first_seq\":%llu,\"last_seq\":%llu,\"digest\":%llu,\"count\":%llu,"
              "\"pending\":%llu,\"expired\":%llu,\"transient\":%llu}",
              i == 0 ? "" : ",", static_cast<unsigned long long>(bucket), static_cast<unsigned long long>(first_seq),
              static_cast<unsigned long long>(first_seq + 65535), static_cast<unsigned long long>(k.sum),
              static_cast<unsigned long long>(k.hashed), static_cast<unsigned long long>(k.pending),
              static_cast<unsigned long long>(k.expired), static_cast<unsigned long long>(k.in_flight));
  }
  cb_printf(&b, "]");
}

// The literals have to agree with the numbering of the role in the cluster metrics record. A
// number outside 0 to 2 gives a fixed word instead of failing, so the member stays a valid string.
const char* role_name(uint32_t role) {
  switch (role) {
    case 0:
      return "leader";
    case 1:
      return "follower";
    case 2:
      return "candidate";
    default:
      return "unknown";
  }
}
// Here an unlisted mode reads as off, not as unknown, so a new mode would be reported as off until
// it gets its own word.
const char* dio_mode_name(uint8_t mode) { return mode == 1 ? "o_direct" : mode == 2 ? "f_nocache" : "off"; }
// Translates the numeric reason, which is also printed on its own, into a word.
const char* dio_fallback_name(uint8_t reason) {
  // The position in this table is the reason's numeric value, so new names go at the end and
  // existing ones keep their place.
  static const char* const NAMES[] = {"none",
                                      "unsupported_platform",
                                      "open_failed",
                                      "probe_write_failed",
                                      "not_block_device_fs",
                                      "alignment_unusable",
                                      "write_einval",
                                      "no_memory",
                                      "auto_not_linux"};
  // The literal 9 is the length of NAMES and guards the index; it has to grow with the table, or a
  // newly added reason would still print as unknown. The parameter is unsigned, so no lower bound
  // is needed.
  return reason < 9 ? NAMES[reason] : "unknown";
}
// Names one backend number. The caller takes that number out of a packed word, so the byte has to
// be isolated before the call.
const char* wal_backend_key_name(uint32_t backend) {
  return backend == 0 ? "auto" : backend == 1 ? "sync" : backend == 2 ? "io_uring" : "unknown";
}

// Loads an atomic of whatever integer type and widens it for mp_u64. Relaxed order is enough for a
// figure that is just reported, but it means neighbouring members may come from slightly different
// moments. Do not use it for a value that can be negative: the cast would turn -1 into
// 18,446,744,073,709,551,615.
template <typename T>
uint64_t ld(const std::atomic<T>& a) {
  return static_cast<uint64_t>(a.load(std::memory_order_relaxed));
}

// A replication counter the record has no slot for, read from the cluster state in place (0 without a state).
uint64_t cluster_counter(const ClusterState* cluster, std::atomic<uint64_t> ClusterState::*counter) {
  // Taking a pointer to member lets one null test cover all the counters read this way: the caller
  // names the field, and it is looked up only once the cluster state is known to exist.
  return cluster != nullptr ? (cluster->*counter).load(std::memory_order_relaxed) : 0;
}

// Members whose owning counter is not reachable from the daemon yet print 0 (see the TODO at the call).
void zeros(MetricsPrinter* p, const char* const* keys, size_t n) {
  // The keys are printed even though they have no source, so a reader finds the same set of
  // members in each document.
  for (size_t i = 0; i < n; i++)
    mp_u64(p, keys[i], 0);
}

}  // namespace

// Prints the main section into out and returns the length it wanted, which may exceed room.
// metrics_build_document relies on both ends of the text: it starts the object that the appended
// sections continue, and it ends with a brace and a line feed that the writer turns into a
// separator. Most engine parts are used without a null test, so the engine must be fully set up;
// segments, wal and the cluster state are tested at places below.
int metrics_section_main(char* out, size_t room, const MetricsCtx* ctx) {
  LedgerEngine* engine = ctx->engine;
  const NodeConfig* cfg = ctx->config;
  const EngineMetrics* m = ctx->metrics;
  const ClusterMetrics* c = &m->cluster;
  // A reference to the live counters, not a copy: the members read through it show the value at
  // the moment their line is printed.
  const TransferPathCounters& tc = engine->write.counters;
  // May be null. This is the live cluster state, while c is the cluster part of the metrics record
  // the caller handed in, so figures from the two can be of different age.
  const ClusterState* cs = engine->runtime.cluster;
  const WalMetrics* w = &m->wal;
  // The printer keeps counting after the room is used up, so nothing below has to check for
  // overflow; the result at the end tells the writer whether the text fitted.
  MetricsPrinter pr = metrics_printer(out, room);
  MetricsPrinter* p = &pr;

  // Step 7: the compact values, each in its own buffer.
  build_ident_buckets();
  // The builders have to run before the mp_raw calls below, which print whatever the buffers hold.
  // A missing call would show the previous snapshot's text as if it were current.
  build_bump_sites(engine);
  build_fp_buckets();
  build_fp_sample();
  build_seq_by_account();

  // 1. Identity and state fingerprint.
  mp_printf(p, "{\n");
  // mp_raw prints its text without quotes, so this is the number 2 and not a string.
  mp_raw(p, "version", "2");
  mp_u64(p, "snapshot_unix_ms", ctx->snapshot_unix_ms);
  mp_printf(p, "  \"node_id\": \"node%u\",\n", cfg->node_id);
  mp_str(p, "role", role_name(c->role));
  // Printed as a string of 16 hexadecimal digits padded with zeros, so 255 appears as
  // 00000000000000ff. As text it keeps all 64 bits even in readers that turn JSON numbers into
  // doubles.
  mp_printf(p, "  \"state_fingerprint\": \"%016llx\",\n", static_cast<unsigned long long>(g_state_fp));
  mp_u64(p, "state_fingerprint_batch_seq", g_state_fp_batch_seq);
  mp_u64(p, "state_digest_static", g_state_digest.static_sum);
  mp_u64(p, "state_digest_posted", g_state_digest.posted);
  mp_u64(p, "state_digest_pending", g_state_digest.pending);
  mp_u64(p, "state_digest_seq", g_state_digest.seq);
  mp_u64(p, "state_digest_accounts", g_state_digest.account_count);
  mp_u64(p, "state_fp_static", g_state_fp_detail.static_chain);
  mp_u64(p, "state_fp_posted", g_state_fp_detail.posted);
  mp_u64(p, "state_fp_pending", g_state_fp_detail.pending);
  mp_u64(p, "state_fp_seq", g_state_fp_detail.seq);
  mp_u64(p, "state_fp_accounts", g_state_fp_detail.account_count);
  // The compact values are complete JSON already, so they go through mp_raw; mp_str would put
  // quotes around the array and leave its inner quotes unescaped.
  mp_raw(p, "state_fp_sample", g_fp_sample);
  mp_raw(p, "state_seq_by_account", g_seq_by_account);
  mp_u64(p, "state_seq_by_account_total", g_seq_rows_total);
  mp_raw(p, "state_fp_seq_buckets", g_fp_buckets);
  mp_raw(p, "seq_bump_sites", g_bump_sites);
  mp_u64(p, "reject_claim_base_snapshot_index", ld(engine->write.reject_base_snapshot_seq));
  mp_u64(p, "reject_claim_base_checkpoint_seq", ld(engine->write.reject_base_checkpoint_seq));
  mp_u64(p, "state_fp_torn_total", g_state_fp_torn_total);
  mp_u64(p, "state_fp_attempts_total", g_state_fp_attempts_total);
  mp_u64(p, "state_fp_published_total", g_state_fp_published_total);

  // 2. Identity digest.
  const IdentityPhaseDigest& id = g_ident_digest;
  // From here on the members come from the published digest record, the same one the bucket array
  // was built from, so the sums and the buckets in one document belong together.
  mp_u64(p, "identity_phase_digest", id.sum);
  mp_u64(p, "identity_phase_digest_seq", id.hi);
  mp_u64(p, "identity_phase_digest_lo", id.lo);
  mp_u64(p, "identity_phase_digest_count", id.hashed);
  mp_u64(p, "identity_phase_digest_pending", id.pending);
  mp_u64(p, "identity_phase_digest_expired", id.expired);
  mp_u64(p, "identity_phase_digest_transient", id.in_flight);
  // Two floors that are easily confused: this one is asked of the engine now, for the digest's
  // upper sequence, while the member ending in _live is the value stored in the digest record when
  // it was made.
  mp_u64(p, "identity_digest_resident_floor", engine_identity_digest_resident_floor(engine, id.hi));
  mp_u64(p, "identity_digest_resident_floor_live", id.resident_floor);
  mp_raw(p, "identity_phase_digest_bucket_shift", "16");
  mp_raw(p, "identity_phase_digest_buckets", g_ident_buckets);

  // 3. Apply, idempotency floor and rejection claims.
  mp_u64(p, "applied_ooo_stale_total", ld(engine->applied.stale_bits));
  // TODO: the applied watermark and the reserve-expiry apply keep no count of double marks or of expiries
  // refused over a local stage yet; owned by the committed-frame apply.
  mp_u64(p, "applied_ooo_double_mark_total", 0);
  // A constant, so a 0 here does not show that no such refusal happened.
  mp_u64(p, "replica_expire_midstage_refused_total", 0);
  mp_u64(p, "idem_floor_readmit_total", ld(engine->replica_apply->readmissions));
  // Features are addressed by number: 3 here, and 0 for feature_reserve_expiry_active below. The
  // answer is narrowed to 0 or 1, so the member is a flag and not a mode number.
  mp_u64(p, "idem_floor_mode", ledger_features_is_active(&engine->features, 3) ? 1 : 0);
  mp_u64(p, "idem_floor_retired_hits_total", ld(tc.idem_floor_retired_hits_total));
  mp_u64(p, "idem_floor_resident_swept_total", ld(engine->maint.floor_retired));
  mp_u64(p, "idem_floor_hot_swept_total", ld(engine->maint.floor_hot_expired));
  mp_u64(p, "idem_floor_runs_dropped_total", ld(engine->maint.floor_cold_runs_dropped));
  mp_u64(p, "idem_floor_entries_dropped_total", ld(engine->maint.floor_cold_dropped));
  mp_u64(p, "idem_floor_mirror_pruned_total", ld(engine->ckpt_prune->idem_floor_mirror_pruned_total));
  mp_u64(p, "idem_floor_physical_seq", ld(engine->maint.floor_drop_ceiling));
  mp_u64(p, "reject_published_without_walseq_total", ld(tc.reject_published_without_walseq_total));
  mp_u64(p, "terminal_seq0_refused_total", ld(tc.terminal_seq0_refused_total));
  // This function takes no engine, so its figure is not tied to the one being printed, whereas the
  // next member is asked of this engine's own dedup store.
  mp_u64(p, "pidx_leaked_reserve_scrubbed_total", pidx_store_leaked_reserve_scrubbed_total());
  mp_u64(p, "dedup_cold_leaked_reserve_ignored_total",
         dedup_store_cold_leaked_reserve_ignored_total(engine->dedup_store));
  mp_u64(p, "reject_walseq0_single_total", ld(tc.reject_walseq0_single_total));
  mp_u64(p, "reject_walseq0_notready_total", ld(tc.reject_walseq0_notready_total));
  mp_u64(p, "reject_unrecorded_retryable_total", ld(tc.reject_unrecorded_retryable_total));
  mp_u64(p, "hotring_terminal_nonok_total", 0);  // TODO: the hot ring keeps no such counter yet
  // The supported mask is asked without an engine; the activated mask depends on this engine's
  // feature state.
  mp_u64(p, "features_supported_mask", ledger_features_supported_mask());
  mp_u64(p, "features_activated_mask", ledger_features_activated_mask(&engine->features));
  mp_i64(p, "feature_reserve_expiry_active", ledger_features_is_active(&engine->features, 0) ? 1 : 0);
  mp_u64(p, "reject_claim_skip_ckpt_total", ld(tc.reject_claim_skip_ckpt_total));
  mp_u64(p, "reject_claim_skip_base_total", ld(tc.reject_claim_skip_base_total));
  mp_u64(p, "reject_claim_skip_flag_total", ld(tc.reject_claim_skip_flag_total));
  mp_u64(p, "reject_claim_skip_cold_total", ld(tc.reject_claim_skip_cold_total));
  mp_u64(p, "reject_claim_cold_equal_total", ld(tc.reject_claim_cold_equal_total));
  mp_u64(p, "reject_claim_cold_higher_total", ld(tc.reject_claim_cold_higher_total));
  mp_u64(p, "reject_claim_cold_zero_total", ld(tc.reject_claim_cold_zero_total));
  mp_u64(p, "reject_claim_cold_skipped_in_replay_total", ld(tc.reject_claim_cold_skipped_in_replay_total));
  mp_u64(p, "reject_claim_won_total", ld(tc.reject_claim_won_total));
  mp_u64(p, "reject_claim_cold_above_watermark_total", ld(tc.reject_claim_cold_above_watermark_total));
  mp_u64(p, "apply_gap_abandoned_unknown_total", ld(engine->apply_driver.gap_unknown_halts));
  mp_u64(p, "replica_apply_unknown_state_total", ld(engine->replica_apply->state_unknown));
  mp_u64(p, "replay_span_short_total", ld(engine->recovery->span_short_total));
  mp_u64(p, "replay_span_short_missing_seq", ld(engine->recovery->span_short_last));
  // Declared outside the block so the values outlive the lock. The three are copied under one hold
  // of the mutex and therefore describe the same window; reading them one by one without it could
  // pair the low end of one window with the high end of another. The formatting comes after the
  // release, so threads that need the watermark do not wait for it.
  uint64_t far_low, far_high, far_lossy;
  {
    // The out-of-order window beyond the near bits changes only under the watermark's mutex.
    std::lock_guard<std::mutex> lock(engine->applied.mutex);
    far_low = engine->applied.far_low;
    far_high = engine->applied.far_high;
    far_lossy = engine->applied.far_lossy;
  }
  mp_u64(p, "applied_ooo_overflow_lo_seq", far_low);
  mp_u64(p, "applied_ooo_overflow_hi_seq", far_high);
  mp_u64(p, "applied_ooo_overflow_gapped", far_lossy);

  // 4. History segments and retention.
  SegmentDirectory* segs = engine->segments;
  // The zeros stand when there is no segment directory, so the three members are printed either
  // way.
  uint64_t table_full = 0, table_count = 0, table_max = 0;
  if (segs != nullptr) {
    // count and max_segments are plain fields read under the directory's read lock, so it has to
    // be held for both. It is released before anything is printed, which keeps the time under the
    // lock to a few loads.
    segment_dir_read_lock(segs);
    table_full = segs->table_full.load(std::memory_order_relaxed);
    table_count = segs->count;
    table_max = segs->max_segments;
    segment_dir_read_unlock(segs);
  }
  mp_u64(p, "segment_table_full_no_append", table_full);
  mp_u64(p, "segment_table_count", table_count);
  mp_u64(p, "segment_table_max", table_max);
  mp_u64(p, "history_retention_hours", cfg->history_retention_hours);
  mp_u64(p, "history_purge_requires_export", cfg->history_purge_requires_export ? 1 : 0);
  HistoryRetentionFigures hr;
  // One call fills hr for all the retention members below, some of them far down this block. hr
  // has no initializer here, so a member printed from it depends on this call having set it.
  history_retention_figures(engine, &hr);
  mp_u64(p, "history_purge_passes_total", hr.purge_passes);
  mp_u64(p, "history_purged_segments_total", segment_dir_purged_segments_total(segs));
  mp_u64(p, "history_purged_bytes_total", segment_dir_purged_bytes_total(segs));
  // Kept in a local because it is used twice: printed as history_purged_through_seq and subtracted
  // below for history_physical_lag_seq. Reading it again there could give a lag that does not
  // match the printed value.
  uint64_t purged_through = segment_dir_purged_through_seq(segs);
  mp_u64(p, "history_purged_below_segment_id", segment_dir_purged_below_id(segs));
  mp_u64(p, "history_purged_through_seq", purged_through);
  mp_u64(p, "history_purge_blocked", hr.purge_blocked);
  mp_u64(p, "history_purge_blocked_reason", hr.purge_blocked_reason);
  mp_u64(p, "history_purge_activation_stalled", hr.purge_activation_stalled);
  // TODO: the purge passes keep their backlog in sequence numbers only (history_purge_backlog_seq); a count in
  // segments belongs to history retention.
  mp_u64(p, "history_purge_backlog_segments", 0);
  mp_u64(p, "history_oldest_retained_age_seconds", hr.oldest_retained_age_seconds);
  mp_u64(p, "history_export_floor_seq", hr.export_floor_seq);
  mp_u64(p, "history_export_pipelines", hr.export_pipelines);
  mp_u64(p, "history_export_unacked_pipelines", hr.export_unacked_pipelines);
  mp_u64(p, "history_export_shared_keys", hr.export_shared_keys);
  mp_u64(p, "history_export_pipelines_auto_forgotten_total", hr.auto_forgotten_total);
  mp_u64(p, "history_export_pipelines_dropped_pending", hr.dropped_pending);
  mp_u64(p, "history_export_pipelines_tombstoned", hr.tombstoned);
  mp_u64(p, "history_export_auto_forget_waived_through_seq", hr.auto_forget_waived_through_seq);
  mp_u64(p, "history_export_tombstone_refused_total", hr.tombstone_refused_total);
  mp_u64(p, "history_export_tombstone_reseeds_total", hr.tombstone_reseeds_total);
  mp_u64(p, "history_export_auto_forget_withdrawn_total", hr.auto_forget_withdrawn_total);
  mp_u64(p, "history_export_auto_forget_retracted_total", hr.auto_forget_retracted_total);
  mp_u64(p, "history_purge_hold_floor_seq", hr.purge_hold_floor_seq);
  mp_u64(p, "history_purge_errors_total", hr.purge_errors);
  mp_u64(p, "history_purge_lock_busy_total", segs != nullptr ? ld(segs->purge_busy) : 0);
  // TODO: no purge gate counts its waits yet; owned by history retention.
  mp_u64(p, "history_purge_gate_waits_total", 0);
  mp_u64(p, "history_reads_purged_total", ld(engine->query->read_counters.history_purged_answers));
  // Both pairs start at zero and are filled through pointers by the two reads below. They are
  // separate calls, so a floor that moves between them can leave the sequence and its decision
  // time one step apart.
  uint64_t floor_seq = 0, floor_frame_seq = 0, floor_decided_hlc = 0, floor_export_seq = 0;
  segment_dir_floor_read(segs, &floor_seq, &floor_frame_seq);
  segment_dir_floor_decision_read(segs, &floor_decided_hlc, &floor_export_seq);
  mp_u64(p, "history_floor_seq", floor_seq);
  mp_u64(p, "history_floor_frame_seq", floor_frame_seq);
  // The stored value is a clock word whose low 16 bits are dropped; the rest is printed as
  // milliseconds. A word of 65,536,005 gives 1,000.
  mp_u64(p, "history_floor_decided_ms", floor_decided_hlc >> 16);
  mp_u64(p, "history_floor_export_seq", floor_export_seq);
  // TODO: the purge-frame apply and proposal keep no counters or last seq yet; owned by history retention.
  static const char* const PURGE_FRAMES[] = {"history_purge_frames_applied_total",
                                             "history_purge_frames_proposed_total", "history_purge_last_frame_seq"};
  // The count is written by hand and has to equal the length of the table above; a smaller number
  // would drop keys from the document and a larger one would read past the table.
  zeros(p, PURGE_FRAMES, 3);
  mp_u64(p, "history_purge_age_cutoff_seq", hr.purge_age_cutoff_seq);
  mp_u64(p, "history_purge_backlog_seq", hr.purge_backlog_seq);
  mp_u64(p, "history_physical_lag_segments", hr.physical_lag_segments);
  mp_u64(p, "history_physical_lag_bytes", hr.physical_lag_bytes);
  // The sequence distance between the floor and what has been purged, held at 0 when the purge is
  // level or ahead. Floor 500 and purged 420 give 80; with purged 520 a plain subtraction of
  // unsigned numbers would wrap to a value near 2^64.
  mp_u64(p, "history_physical_lag_seq", floor_seq > purged_through ? floor_seq - purged_through : 0);
  mp_u64(p, "history_physical_blocked_reason", hr.physical_blocked_reason);
  mp_u64(p, "history_physical_stranded_segment_id", hr.physical_stranded_segment_id);
  mp_u64(p, "history_export_unacked_leader_pipelines", hr.export_unacked_leader_pipelines);
  mp_u64(p, "history_export_uncovered_from_seq", hr.export_uncovered_from_seq);
  mp_u64(p, "history_floor_ahead_of_log_total", segs != nullptr ? ld(segs->floor_ahead_refusals) : 0);

  // 5. Write path, apply and checkpoint counters.
  mp_u64(p, "wal_batch_submit_fail_total", ld(tc.wal_batch_submit_fail_total));
  mp_str(p, "boot_id", g_boot_id[0] != '\0' ? g_boot_id : "0000000000000000");
  mp_u64(p, "uptime_seconds", ctx->uptime_seconds);
  // Loaded directly instead of through ld and printed with mp_i64, because ld would cast a
  // negative status to a huge unsigned number.
  mp_i64(p, "wal_batch_submit_fail_status_last", tc.wal_batch_submit_fail_status_last.load(std::memory_order_relaxed));
  mp_u64(p, "wal_batch_fail_noreason_total", ld(tc.wal_batch_fail_noreason_total));
  mp_u64(p, "wal_batch_build_null_total", ld(tc.wal_batch_build_null_total));
  mp_u64(p, "replica_veto_hot_dup_total", ld(engine->replica_apply->hot_vetoes));
  mp_u64(p, "replica_veto_self_match_total", ld(engine->replica_apply->self_matches));
  mp_u64(p, "replica_refused_midstage_total", ld(engine->replica_apply->midstage_refusals));
  // Taken from the context, not counted again: it is the figure write_metrics_snapshot read
  // between its two in-flight readings and passed to the leak check, so the document and a logged
  // warning give the same number.
  mp_u64(p, "account_uncommitted_entries", ctx->account_uncommitted_entries);
  mp_u64(p, "unc_settle_order_waits_total", ld(tc.unc_settle_waits));
  mp_u64(p, "unc_settle_order_wait_ns_total", ld(tc.unc_settle_wait_ns_total));
  mp_u64(p, "unc_settle_order_timeouts_total", ld(tc.unc_settle_order_timeouts));
  mp_u64(p, "unc_reserve_failed_total", ld(tc.unc_reserve_failed));
  mp_u64(p, "unc_retire_missing_total", ld(tc.unc_retire_missing));
  mp_u64(p, "unc_install_with_uncommitted_total", ld(engine->maint.unc_install_refused_total));
  mp_u64(p, "unc_settle_degraded", ld(engine->write.settle_degraded));
  mp_u64(p, "unc_answer_fallback_total", ld(tc.answer_map_fallbacks));
  const ApplyDriverState& drv = engine->apply_driver;
  mp_u64(p, "apply_drain_midstage_waits_total", ld(drv.park_waits));
  mp_u64(p, "apply_drain_midstage_pin_cleared_total", ld(drv.park_wakes_resolved));
  mp_u64(p, "apply_midstage_wake_signals_total", ld(engine->midstage_wakes_total));
  mp_u64(p, "apply_midstage_pin_long_total", ld(drv.pin_long_total));
  // The segment members of this block test segs one by one and print 0 without a directory. A new
  // member read through segs needs the same test.
  mp_u64(p, "segment_wb_deferred_windows_total", segs != nullptr ? ld(segs->wb_windows) : 0);
  mp_u64(p, "segment_wb_deferred_ns_max", segs != nullptr ? ld(segs->wb_longest_ns) : 0);
  uint64_t emit_wait_max = 0, emit_yields = 0, emit_hold_max = 0;
  // The three figures come from one call with three output pointers; the order of the arguments is
  // longest wait, yields, longest hold, while the printed keys carry the unit.
  engine_query_emit_lock_figures(engine, &emit_wait_max, &emit_yields, &emit_hold_max);
  mp_u64(p, "query_emit_lock_wait_ns_max", emit_wait_max);
  mp_u64(p, "query_emit_drain_yields_total", emit_yields);
  mp_u64(p, "query_emit_lock_hold_ns_max", emit_hold_max);
  mp_u64(p, "replica_apply_refused_total", ld(drv.refused_committed));
  WalWriterFigures wal_figures;
  // Read once and used twice: for the refused local terms on the next line and for
  // wal_failed_then_kept_nonquorum_total near the end of this block.
  wal_get_writer_figures(engine->wal, &wal_figures);
  mp_u64(p, "wal_local_term_refused_total", wal_figures.local_term_refused);
  mp_u64(p, "replica_veto_cold_dup_total", ld(engine->replica_apply->cold_vetoes));
  mp_u64(p, "replica_veto_later_pos_total", ld(engine->replica_apply->older_vetoes));
  mp_u64(p, "applied_advert_held_back_total", cluster_counter(cs, &ClusterState::ack_watermark_clamps_total));
  mp_u64(p, "checkpoint_over_hole_total", ld(engine->snapshot->checkpoint_over_hole_total));
  // A reference into the engine's checkpoint state. The object has to exist by the time the first
  // snapshot is written, as there is no null test.
  const CheckpointCommittedState& cc = *engine->ckpt_committed;
  mp_u64(p, "checkpoint_seed_pidx_unreadable_total", ld(cc.seed_pidx_unreadable_total));
  mp_u64(p, "checkpoint_generation_heal_failed_total", ld(cc.generation_heal_failed_total));
  // TODO: the checkpoint fallback keeps no count or latch of an unreadable previous generation yet.
  mp_u64(p, "wal_fallback_prev_unreadable_total", 0);
  mp_u64(p, "wal_fallback_prev_unreadable", 0);
  mp_u64(p, "audit_sync_lost_total", ld(engine->runtime.audit_log.sync_lost_events));
  mp_u64(p, "applied_contiguous_seq", ld(engine->applied.applied_seq));
  mp_u64(p, "applied_first_hole_seq", ld(engine->applied.gap_open_seq));
  // TODO: the watermark's far-window event count restarts with each window; no lifetime total is kept yet.
  mp_u64(p, "applied_ooo_overflow_total", 0);
  mp_u64(p, "apply_gap_config_skipped_total", ld(drv.gap_config_stepped));
  mp_u64(p, "apply_gap_abandoned_skipped_total", ld(drv.gap_abandoned));
  mp_u64(p, "scan_exhaustive_total", ld(engine->txn_lookup->scan_exhaustive_total));
  mp_u64(p, "scan_exhaustive_slots_total", ld(engine->txn_lookup->scan_exhaustive_slots_total));
  mp_u64(p, "account_key_fallback_total", ledger_account_key_fallbacks(&engine->accounts));
  // Kept per engine (legacy account frames this engine resolved by id), which is the process's count here.
  mp_u64(p, "metadata_legacy_frames_total", ld(engine->metadata_legacy_frames));
  mp_u64(p, "apply_gap_config_blocked_total", ld(drv.gap_config_blocked));
  mp_u64(p, "apply_gap_blocked_seq", ld(drv.blocked_config_seq));
  mp_u64(p, "reject_claim_cold_lookups_total", ld(tc.reject_claim_cold_lookups_total));
  mp_u64(p, "segment_prefix_scans_total", segs != nullptr ? ld(segs->prefixes_derived) : 0);
  mp_u64(p, "segment_prefix_header_rewrites_total", segs != nullptr ? ld(segs->header_rewrites) : 0);
  mp_u64(p, "segment_seal_refused_total", segs != nullptr ? ld(segs->seal_refusals) : 0);
  mp_u64(p, "segment_boot_resealed_total", segs != nullptr ? ld(segs->stranded_sealed) : 0);
  mp_u64(p, "segment_boot_reseal_rewrite_bytes_total", segs != nullptr ? ld(segs->boot_rewrite_bytes) : 0);
  mp_u64(p, "segment_boot_reseal_failed_total", segs != nullptr ? ld(segs->stranded_seal_failures) : 0);
  mp_u64(p, "segment_boot_reseal_deferred_total", segs != nullptr ? ld(segs->stranded_deferred) : 0);
  // Like the partition heap figure below, this is asked without an engine, so it is not limited to
  // the engine being printed.
  mp_u64(p, "dedup_run_io_failures_total", dedup_run_io_failures_total());
  mp_u64(p, "query_index_unreadable_slots_total", ld(engine->query->unreadable_slots));
  mp_u64(p, "query_index_checkpoint_skipped_total", ld(cc.qidx_skipped_deadline));
  // TODO: the query-index checkpoint publish keeps no torn-read counters yet; owned by the query indexes.
  static const char* const QIDX_TORN[] = {"query_index_checkpoint_refused_torn_total",
                                          "query_index_checkpoint_torn_retries_total",
                                          "query_index_checkpoint_published_after_retry_total"};
  zeros(p, QIDX_TORN, 3);
  mp_u64(p, "checkpoint_range_bounded_total", ld(cc.range_bounded_total));
  mp_u64(p, "checkpoint_impossible", ld(cc.impossible));
  mp_u64(p, "checkpoint_warm_total", ld(cc.warm_total));
  mp_u64(p, "checkpoint_cold_total", ld(cc.cold_total));
  const CheckpointWarmState& warm = *engine->warm;
  mp_u64(p, "checkpoint_warm_fed_frames_total", ld(warm.fed_frames_total));
  mp_u64(p, "checkpoint_warm_feed_ns", ld(warm.feed_ns));
  mp_u64(p, "checkpoint_warm_feed_fetch_ns", ld(warm.feed_fetch_ns));
  mp_u64(p, "checkpoint_warm_feed_prune_ns", ld(warm.feed_prune_ns));
  mp_u64(p, "checkpoint_warm_par_frames_total", ld(warm.par_frames_total));
  mp_u64(p, "checkpoint_warm_par_windows_total", ld(warm.par_windows_total));
  mp_u64(p, "checkpoint_mirror_applied_seq", ld(warm.mirror_applied_seq));
  // TODO: the mirror prune samples nothing yet, so it counts no samples or mismatches; owned by the checkpoint.
  mp_u64(p, "checkpoint_prune_sampled_total", 0);
  mp_u64(p, "checkpoint_prune_sample_mismatch_total", 0);
  mp_u64(p, "checkpoint_prune_sampling_off", ld(engine->ckpt_prune->checkpoint_prune_sampling_off));
  mp_u64(p, "checkpoint_warm_audit_total", ld(engine->warm_audit->audit_total));
  mp_u64(p, "checkpoint_warm_audit_skipped_total", ld(engine->warm_audit->skipped_total));
  // The heap sample comes from the context and was left by an earlier measurement, so it can be
  // older than the members around it and may stay the same over several snapshots.
  mp_u64(p, "malloc_free_bytes", ctx->heap_free_bytes);
  mp_u64(p, "partition_heap_released_bytes_total", partition_heap_table_released_bytes());
  mp_u64(p, "checkpoint_warm_audit_mismatch_total", ld(engine->warm_audit->mismatch_total));
  mp_u64(p, "checkpoint_warm_disabled", ld(engine->warm_audit->warm_disabled));
  mp_u64(p, "query_repair_failures_total", ld(engine->maint.query_repair_failures));
  mp_u64(p, "query_repair_inline_gate_busy_total", ld(engine->query->inline_gate_busy));
  mp_u64(p, "pending_dead_holds_reaped_total", ld(engine->maint.dead_holds_reaped));
  mp_u64(p, "pending_holds_unresolved_total", ld(engine->maint.dead_holds_unresolved));
  mp_u64(p, "pending_reap_sweeps_abandoned_install_total", ld(engine->maint.dead_hold_sweeps_abandoned_install));
  mp_u64(p, "pending_reap_sweeps_abandoned_incomplete_total", ld(engine->maint.dead_hold_sweeps_abandoned_incomplete));
  mp_u64(p, "pending_dead_holds_reaped_resident_total", ld(engine->maint.dead_holds_reaped_resident));
  mp_u64(p, "pending_dead_holds_reaped_cold_total", ld(engine->maint.dead_holds_reaped_cold));
  // Asks the log directly and prints 0 when the engine has none, so the key is there in either
  // case.
  mp_u64(p, "wal_wasted_gseq_total", engine->wal != nullptr ? wal_wasted_gseq_total(engine->wal) : 0);
  mp_u64(p, "apply_gap_frames_closed_total", ld(drv.gap_replayed));
  mp_u64(p, "apply_gap_own_frames_closed_total", ld(drv.gap_own_term));
  mp_u64(p, "tls_accept_empty_total", ld(engine->tls_empty_accepts));
  // TODO: the gap closer counts its fetches but not its calls or their time yet; owned by the committed-frame apply.
  static const char* const CLOSER[] = {"apply_gap_closer_calls_total", "apply_gap_closer_ns_total",
                                       "apply_gap_closer_ns_max"};
  zeros(p, CLOSER, 3);
  mp_u64(p, "apply_gap_closer_fetch_total", ld(drv.gap_fetched));
  mp_u64(p, "apply_gap_midstage_skips_total", ld(drv.gap_waiting_writer));
  mp_u64(p, "metadata_note_publish_deferred_total", 0);  // TODO: the metadata note counts no deferrals yet
  mp_u64(p, "config_frames_stepped_over_total", ld(engine->config_stepped_over_count));
  mp_u64(p, "apply_drain_marked_applied_skips_total", ld(drv.skipped_applied));
  // TODO: the committed-frame apply counts no unclosed gaps yet.
  mp_u64(p, "apply_gap_unclosed_total", 0);
  mp_u64(p, "chain_repair_stranded_total", cluster_counter(cs, &ClusterState::chain_repair_stranded_total));
  mp_u64(p, "quorum_failed_then_kept_total", cluster_counter(cs, &ClusterState::failed_then_kept_total));
  // Uses the record filled by wal_get_writer_figures further up, so this figure is slightly older
  // than the live counters beside it.
  mp_u64(p, "wal_failed_then_kept_nonquorum_total", wal_figures.failed_kept);
  mp_u64(p, "apply_trace_seq", ld(engine->apply_trace_last_seq));
  mp_u64(p, "apply_trace_debits", ld(engine->apply_trace_sum));

  // 6. Fingerprint time.
  mp_u64(p, "state_fingerprint_unix_ms", g_state_fp_unix_ms);

  // 7. Consensus core, from the cluster metrics record.
  mp_u64(p, "commit_index", c->commit_index);
  // The members of this block come from the metrics record handed in by the caller, so the indexes
  // and the term are those of the tick at which it was gathered, not of this line. If the caller
  // gave no record, write_metrics_snapshot supplies one filled with zeros.
  mp_u64(p, "apply_index", c->apply_index);
  mp_u64(p, "committed_apply_index", c->committed_apply_index);
  mp_u64(p, "current_term", c->current_term);
  mp_u64(p, "leader_id", c->leader_id);
  mp_u64(p, "peer_count", c->peer_count);
  mp_u64(p, "leader_changes_total", c->leader_changes_total);
  mp_u64(p, "elections_started_total", c->elections_started_total);
  mp_u64(p, "quorum_timeouts_total", c->quorum_timeouts_total);
  mp_u64(p, "follower_evictions_total", c->follower_evictions_total);
  mp_u64(p, "auto_promotions_total", c->auto_promotions_total);
  mp_u64(p, "strict_reconfig_refused_total", c->strict_reconfig_refused_total);
  mp_u64(p, "strict_reconfig_bypassed_total", c->strict_reconfig_bypassed_total);
  mp_u64(p, "wal_reclaim_peer_exclusions_total", c->wal_reclaim_peer_exclusions_total);
  mp_u64(p, "wal_reclaim_ring_pressure_releases_total", c->wal_reclaim_ring_pressure_releases_total);
  mp_u64(p, "peer_eager_reconnects_total", c->peer_eager_reconnects_total);
  mp_u64(p, "fabric_dials_total", c->fabric_dials_total);
  // These three sit among the cluster members but are fields of the engine record itself, reached
  // through m and not through c.
  mp_u64(p, "peer_hlc_skew_ms_max", m->peer_hlc_skew_ms_max);
  mp_u64(p, "peer_hlc_skew_warnings_total", m->peer_hlc_skew_warnings_total);
  mp_u64(p, "config_refresh_open_seconds", m->config_refresh_open_seconds);
  mp_u64(p, "proxy_forwards_total", c->proxy_forwards_total);
  mp_u64(p, "proxy_batches_total", c->proxy_batches_total);
  mp_u64(p, "proxy_pipelines_total", c->proxy_pipelines_total);
  mp_u64(p, "append_send_total", c->append_send_total);
  mp_u64(p, "ae_frame_oversize_total", c->ae_frame_oversize_total);
  mp_u64(p, "append_recv_total", c->append_recv_total);

  // 8. Engine metrics, one EngineMetrics field per key.
  mp_u64(p, "transfers_total", m->transfers_total);
  // From here down to wal_chain_seq the key and the field have the same name, so a mismatch in
  // this long run is a typing error and a search for either finds both. Readers know the key:
  // renaming a field is harmless to them, renaming its key is not.
  mp_u64(p, "reserves_total", m->reserves_total);
  mp_u64(p, "commits_total", m->commits_total);
  mp_u64(p, "rollbacks_total", m->rollbacks_total);
  mp_u64(p, "reservations_expired_total", m->reservations_expired_total);
  mp_u64(p, "reserve_expiry_overdue_backlog", m->reserve_expiry_overdue_backlog);
  mp_u64(p, "reserve_expiry_oldest_overdue_age_ns", m->reserve_expiry_oldest_overdue_age_ns);
  mp_u64(p, "reserve_expiry_last_pass_overdue", m->reserve_expiry_last_pass_overdue);
  mp_u64(p, "reserve_expiry_frames_total", m->reserve_expiry_frames_total);
  mp_u64(p, "reserve_expiry_emit_failures_total", m->reserve_expiry_emit_failures_total);
  mp_u64(p, "orphan_pending_identities", m->orphan_pending_identities);
  mp_u64(p, "query_append_stale_rows_total", m->query_append_stale_rows_total);
  mp_u64(p, "reserve_expiry_backlog_growing", m->reserve_expiry_backlog_growing);
  mp_u64(p, "reserve_expiry_queue_depth", m->reserve_expiry_queue_depth);
  mp_u64(p, "duplicates_total", m->duplicates_total);
  mp_u64(p, "idem_live_entries", m->idem_live_entries);
  // Not to be mistaken for dedup_evict_cycles_total further down: they are two fields of the
  // record and each key has to stay with its own. The same goes for the dedup_shed members, which
  // return later with _total in their names.
  mp_u64(p, "dedup_evict_cycles", m->dedup_evict_cycles);
  mp_u64(p, "dedup_evict_entries", m->dedup_evict_entries);
  mp_u64(p, "dedup_index_q_pushed", m->dedup_index_q_pushed);
  mp_u64(p, "dedup_index_q_overflow", m->dedup_index_q_overflow);
  mp_u64(p, "dedup_capacity_rejected", m->dedup_capacity_rejected);
  mp_u64(p, "dedup_shed_occupancy", m->dedup_shed_occupancy);
  mp_u64(p, "dedup_shed_red", m->dedup_shed_red);
  mp_u64(p, "dedup_shed_yellow", m->dedup_shed_yellow);
  mp_u64(p, "wal_reclaim_floor", m->wal_reclaim_floor);
  mp_u64(p, "snapshot_index_seq", m->snapshot_index_seq);
  mp_u64(p, "current_batch_seq", m->current_batch_seq);
  mp_u64(p, "wal_reclaim_capped_by", m->wal_reclaim_capped_by);
  mp_u64(p, "wal_reclaim_passes", m->wal_reclaim_passes);
  mp_u64(p, "wal_export_hold_seq", m->wal_export_hold_seq);
  mp_u64(p, "wal_export_hold_pipelines", m->wal_export_hold_pipelines);
  mp_u64(p, "wal_export_hold_unservable", m->wal_export_hold_unservable);
  mp_u64(p, "wal_export_hold_ring_releases_total", m->wal_export_hold_ring_releases_total);
  mp_u64(p, "wal_export_hold_max_batches_releases_total", m->wal_export_hold_max_batches_releases_total);
  mp_u64(p, "export_lease_table_full_total", m->export_lease_table_full_total);
  mp_u64(p, "wal_export_hold_over_max", m->wal_export_hold_over_max);
  mp_u64(p, "wal_export_hold_ring_released", m->wal_export_hold_ring_released);
  mp_u64(p, "export_follower_bound_stalls_total", m->export_follower_bound_stalls_total);
  mp_u64(p, "export_large_page_bytes_in_use", m->export_large_page_bytes_in_use);
  mp_u64(p, "export_large_page_budget_refusals_total", m->export_large_page_budget_refusals_total);
  mp_u64(p, "export_pages_total", m->export_pages_total);
  mp_u64(p, "export_page_walk_ns_total", m->export_page_walk_ns_total);
  mp_u64(p, "export_page_rows_walked_total", m->export_page_rows_walked_total);
  mp_u64(p, "export_page_frames_skipped_total", m->export_page_frames_skipped_total);
  mp_u64(p, "export_page_walk_max_us", m->export_page_walk_max_us);
  mp_u64(p, "wal_rollover_unavailable_total", m->wal_rollover_unavailable_total);
  mp_u64(p, "dedup_index_entries", m->dedup_index_entries);
  mp_u64(p, "dedup_index_hot_removals", m->dedup_index_hot_removals);
  mp_u64(p, "dedup_index_publish_ns_total", m->dedup_index_publish_ns_total);
  mp_u64(p, "dedup_index_publish_ns_max", m->dedup_index_publish_ns_max);
  mp_u64(p, "query_emit_fetch_ns", m->query_emit_fetch_ns);
  mp_u64(p, "query_emit_emit_ns", m->query_emit_emit_ns);
  mp_u64(p, "query_emit_frames", m->query_emit_frames);
  mp_u64(p, "query_emit_records", m->query_emit_records);
  mp_u64(p, "query_emit_fetch_cursor_frames", m->query_emit_fetch_cursor_frames);
  mp_u64(p, "query_emit_fetch_cursor_opens", m->query_emit_fetch_cursor_opens);
  mp_u64(p, "query_emit_writer_ns", m->query_emit_writer_ns);
  mp_u64(p, "query_emit_pipe_wait_ns", m->query_emit_pipe_wait_ns);
  mp_u64(p, "query_emit_backfilled_records", m->query_emit_backfilled_records);
  mp_u64(p, "segment_emit_hole_present", m->segment_emit_hole_present);
  mp_u64(p, "segment_capacity_rejected", m->segment_capacity_rejected);
  mp_u64(p, "segment_capacity_blocked", m->segment_capacity_blocked);
  mp_u64(p, "disk_capacity_rejected", m->disk_capacity_rejected);
  mp_u64(p, "disk_capacity_blocked", m->disk_capacity_blocked);
  mp_u64(p, "disk_free_critical", m->disk_free_critical);
  mp_u64(p, "disk_free_bytes", m->disk_free_bytes);
  mp_u64(p, "disk_reserve_bytes", m->disk_reserve_bytes);
  mp_u64(p, "disk_total_bytes", m->disk_total_bytes);
  mp_u64(p, "disk_replication_refused", m->disk_replication_refused);
  mp_u64(p, "disk_quorum_rejected", m->disk_quorum_rejected);
  mp_u64(p, "disk_quorum_short", m->disk_quorum_short);
  mp_u64(p, "memory_budget_bytes", m->memory_budget_bytes);
  mp_u64(p, "memory_budget_used_bytes", m->memory_budget_used_bytes);
  mp_u64(p, "memory_budget_peak_bytes", m->memory_budget_peak_bytes);
  mp_u64(p, "memory_budget_blocked", m->memory_budget_blocked);
  mp_u64(p, "memory_budget_rejected", m->memory_budget_rejected);
  mp_u64(p, "memory_budget_episodes", m->memory_budget_episodes);
  mp_u64(p, "memory_budget_read_errors", m->memory_budget_read_errors);
  mp_u64(p, "memory_budget_projected_bytes", m->memory_budget_projected_bytes);
  mp_u64(p, "segment_headroom_segments", m->segment_headroom_segments);
  mp_u64(p, "segment_rollover_unavailable", m->segment_rollover_unavailable);
  mp_u64(p, "query_emit_capacity_stalls", m->query_emit_capacity_stalls);
  mp_u64(p, "query_emit_capacity_stalled_seq", m->query_emit_capacity_stalled_seq);
  mp_u64(p, "wal_transfers_held_refused", m->wal_transfers_held_refused);
  mp_u64(p, "wal_frame_oversize_refused", m->wal_frame_oversize_refused);
  mp_u64(p, "cut_pause_last_ns", m->cut_pause_last_ns);
  mp_u64(p, "cut_pause_max_ns", m->cut_pause_max_ns);
  mp_u64(p, "cut_pause_total_ns", m->cut_pause_total_ns);
  mp_u64(p, "cut_pause_count", m->cut_pause_count);
  mp_u64(p, "query_emit_cursor_seq", m->query_emit_cursor_seq);
  mp_u64(p, "wal_lane0_assigned_seq", m->wal_lane0_assigned_seq);
  mp_u64(p, "wal_lane0_durable_seq", m->wal_lane0_durable_seq);
  mp_u64(p, "wal_lane0_oldest_retained", m->wal_lane0_oldest_retained);
  mp_u64(p, "wal_fetch_index_hits", m->wal_fetch_index_hits);
  mp_u64(p, "wal_cursor_open_indexed", m->wal_cursor_open_indexed);
  mp_u64(p, "wal_cursor_open_scanned", m->wal_cursor_open_scanned);
  mp_u64(p, "wal_fetch_index_misses", m->wal_fetch_index_misses);
  mp_u64(p, "wal_fetch_lock_wait_ns", m->wal_fetch_lock_wait_ns);
  mp_u64(p, "wal_fetch_lock_wait_max_ns", m->wal_fetch_lock_wait_max_ns);
  mp_u64(p, "wal_fetch_calls", m->wal_fetch_calls);
  mp_u64(p, "wal_fetch_dup_ns", m->wal_fetch_dup_ns);
  mp_u64(p, "wal_fetch_scan_preads", m->wal_fetch_scan_preads);
  mp_u64(p, "wal_fetch_above_watermark", m->wal_fetch_above_watermark);
  mp_u64(p, "dedup_index_lag_entries", m->dedup_index_lag_entries);
  mp_u64(p, "dedup_index_publish_batch", m->dedup_index_publish_batch);
  mp_u64(p, "dedup_index_publish_batch_hwm", m->dedup_index_publish_batch_hwm);
  mp_u64(p, "dedup_index_backlog_entries", m->dedup_index_backlog_entries);
  mp_u64(p, "dedup_index_batch_grow_total", m->dedup_index_batch_grow_total);
  mp_u64(p, "dedup_index_batch_shrink_total", m->dedup_index_batch_shrink_total);
  mp_u64(p, "dedup_sweep_paced_slices_total", m->dedup_sweep_paced_slices_total);
  mp_u64(p, "dedup_resident_growth_per_s", m->dedup_resident_growth_per_s);
  mp_u64(p, "dedup_resident_need_entries", m->dedup_resident_need_entries);
  mp_u64(p, "dedup_resident_headroom_warnings_total", m->dedup_resident_headroom_warnings_total);
  mp_u64(p, "dedup_index_durable_seq", m->dedup_index_durable_seq);
  mp_u64(p, "dedup_index_tiered_skipped", m->dedup_index_tiered_skipped);
  mp_u64(p, "dedup_sweep_cycles", m->dedup_sweep_cycles);
  mp_u64(p, "dedup_sweep_entries", m->dedup_sweep_entries);
  mp_u64(p, "process_rss_bytes", m->process_rss_bytes);
  mp_u64(p, "process_cpu_user_ns", m->process_cpu_user_ns);
  mp_u64(p, "process_cpu_sys_ns", m->process_cpu_sys_ns);
  mp_u64(p, "process_vsz_bytes", m->process_vsz_bytes);
  mp_u64(p, "dedup_compaction_pending_bytes", m->dedup_compaction_pending_bytes);
  mp_u64(p, "dedup_compaction_pending_runs", m->dedup_compaction_pending_runs);
  mp_u64(p, "dedup_compaction_oldest_age_seconds", m->dedup_compaction_oldest_age_seconds);
  mp_u64(p, "dedup_compaction_input_bytes_total", m->dedup_compaction_input_bytes_total);
  mp_u64(p, "dedup_compaction_output_bytes_total", m->dedup_compaction_output_bytes_total);
  mp_u64(p, "dedup_compaction_active", m->dedup_compaction_active);
  mp_u64(p, "dedup_compaction_merge_failures_total", m->dedup_compaction_merge_failures_total);
  mp_u64(p, "dedup_compaction_backoff_runs", m->dedup_compaction_backoff_runs);
  mp_u64(p, "dedup_floor_drop_deferred_total", m->dedup_floor_drop_deferred_total);
  mp_u64(p, "dedup_floor_drop_deferred_consecutive", m->dedup_floor_drop_deferred_consecutive);
  mp_u64(p, "dedup_live_runs", m->dedup_live_runs);
  mp_u64(p, "dedup_manifest_broken", m->dedup_manifest_broken);
  mp_u64(p, "dedup_worst_shard", m->dedup_worst_shard);
  mp_u64(p, "dedup_total_runs", m->dedup_total_runs);
  mp_u64(p, "dedup_shard_count", m->dedup_shard_count);
  mp_u64(p, "dedup_live_bytes", m->dedup_live_bytes);
  mp_u64(p, "idem_slab_slots_allocated", m->idem_slab_slots_allocated);
  mp_u64(p, "idem_slab_slots_max", m->idem_slab_slots_max);
  mp_u64(p, "idem_slab_tombstones", m->idem_slab_tombstones);
  mp_u64(p, "idem_slab_max_partition_occupancy", m->idem_slab_max_partition_occupancy);
  mp_u64(p, "idem_slab_cap_hits", m->idem_slab_cap_hits);
  mp_u64(p, "idem_slab_rehash_total", m->idem_slab_rehash_total);
  mp_u64(p, "dedup_publish_assist_waits", m->dedup_publish_assist_waits);
  mp_u64(p, "dedup_publish_assist_refused", m->dedup_publish_assist_refused);
  mp_u64(p, "dedup_sweep_not_terminal", m->dedup_sweep_not_terminal);
  mp_u64(p, "dedup_sweep_no_seq", m->dedup_sweep_no_seq);
  mp_u64(p, "dedup_sweep_over_budget", m->dedup_sweep_over_budget);
  mp_u64(p, "dedup_sweep_not_durable", m->dedup_sweep_not_durable);
  mp_u64(p, "dedup_sweep_proven_total", m->dedup_sweep_proven_total);
  mp_u64(p, "dedup_sweep_proof_miss_total", m->dedup_sweep_proof_miss_total);
  mp_u64(p, "dedup_index_marked_queue_total", m->dedup_index_marked_queue_total);
  mp_u64(p, "dedup_index_marked_walk_total", m->dedup_index_marked_walk_total);
  mp_u64(p, "dedup_sweep_nd_age_lt1k", m->dedup_sweep_nd_age_lt1k);
  mp_u64(p, "dedup_sweep_nd_age_lt10k", m->dedup_sweep_nd_age_lt10k);
  mp_u64(p, "dedup_sweep_nd_age_lt100k", m->dedup_sweep_nd_age_lt100k);
  mp_u64(p, "dedup_sweep_nd_age_ge100k", m->dedup_sweep_nd_age_ge100k);
  mp_u64(p, "dedup_sweep_nd_posted", m->dedup_sweep_nd_posted);
  mp_u64(p, "dedup_sweep_nd_voided", m->dedup_sweep_nd_voided);
  mp_u64(p, "dedup_sweep_nd_expired", m->dedup_sweep_nd_expired);
  mp_u64(p, "dedup_sweep_pass_ns_last", m->dedup_sweep_pass_ns_last);
  mp_u64(p, "dedup_sweep_passes_total", m->dedup_sweep_passes_total);
  mp_u64(p, "dedup_evict_cycles_total", m->dedup_evict_cycles_total);
  mp_u64(p, "dedup_evict_capped_cycles_total", m->dedup_evict_capped_cycles_total);
  mp_u64(p, "dedup_evict_d1_ns_total", m->dedup_evict_d1_ns_total);
  mp_u64(p, "dedup_evict_sweep_ns_total", m->dedup_evict_sweep_ns_total);
  mp_u64(p, "dedup_evict_book_ns_total", m->dedup_evict_book_ns_total);
  mp_u64(p, "dedup_evict_sleep_ns_total", m->dedup_evict_sleep_ns_total);
  mp_u64(p, "dedup_index_verify_flag_hits_total", m->dedup_index_verify_flag_hits_total);
  mp_u64(p, "dedup_index_verify_flag_sampled_total", m->dedup_index_verify_flag_sampled_total);
  mp_u64(p, "dedup_index_verify_flag_mismatch_total", m->dedup_index_verify_flag_mismatch_total);
  mp_u64(p, "dedup_index_flag_shortcut_off", m->dedup_index_flag_shortcut_off);
  mp_u64(p, "dedup_resident_live", m->dedup_resident_live);
  mp_u64(p, "engine_halted", m->engine_halted);
  mp_u64(p, "partition_rebuild_total", m->partition_rebuild_total);
  mp_u64(p, "partition_rebuild_entries", m->partition_rebuild_entries);
  mp_u64(p, "partition_rebuild_ns_max", m->partition_rebuild_ns_max);
  mp_u64(p, "partition_insert_full", m->partition_insert_full);
  mp_u64(p, "partition_inline_grow_total", m->partition_inline_grow_total);
  mp_u64(p, "partition_graveyard_bytes", m->partition_graveyard_bytes);
  mp_u64(p, "partition_worst_live", m->partition_worst_live);
  mp_u64(p, "partition_worst_tombstones", m->partition_worst_tombstones);
  mp_u64(p, "partition_worst_used", m->partition_worst_used);
  mp_u64(p, "partition_worst_capacity", m->partition_worst_capacity);
  mp_u64(p, "partition_worst_id", m->partition_worst_id);
  mp_u64(p, "partition_probe_length_max", m->partition_probe_length_max);
  mp_u64(p, "partition_grow_last_sweep_age_ms", m->partition_grow_last_sweep_age_ms);
  mp_u64(p, "partition_grow_stall_warnings_total", m->partition_grow_stall_warnings_total);
  mp_u64(p, "index_applied_seq", m->index_applied_seq);
  mp_u64(p, "index_lag_seq", m->index_lag_seq);
  mp_u64(p, "index_intake_depth", m->index_intake_depth);
  mp_u64(p, "index_intake_dropped", m->index_intake_dropped);
  mp_u64(p, "index_intake_gap_recorded", m->index_intake_gap_recorded);
  mp_u64(p, "index_intake_gap_replayed", m->index_intake_gap_replayed);
  mp_u64(p, "index_intake_gap_covered", m->index_intake_gap_covered);
  mp_u64(p, "index_intake_gap_pending", m->index_intake_gap_pending);
  mp_u64(p, "index_intake_lost", m->index_intake_lost);
  mp_u64(p, "index_intake_capacity", m->index_intake_capacity);
  mp_u64(p, "index_intake_high_water", m->index_intake_high_water);
  mp_u64(p, "index_intake_drop_episodes_total", m->index_intake_drop_episodes_total);
  mp_u64(p, "index_intake_drop_first_unix_ms", m->index_intake_drop_first_unix_ms);
  mp_u64(p, "index_intake_drop_last_unix_ms", m->index_intake_drop_last_unix_ms);
  mp_u64(p, "index_indexer_apply_ns_total", m->index_indexer_apply_ns_total);
  mp_u64(p, "index_indexer_spill_ns_total", m->index_indexer_spill_ns_total);
  mp_u64(p, "index_indexer_compact_ns_total", m->index_indexer_compact_ns_total);
  mp_u64(p, "index_indexer_gap_ns_total", m->index_indexer_gap_ns_total);
  mp_u64(p, "index_indexer_iter_ns_max", m->index_indexer_iter_ns_max);
  mp_u64(p, "index_indexer_compact_ns_max", m->index_indexer_compact_ns_max);
  mp_u64(p, "index_cold_queue_depth", m->index_cold_queue_depth);
  mp_u64(p, "index_cold_queue_high_water", m->index_cold_queue_high_water);
  mp_u64(p, "index_cold_queue_bytes_high_water", m->index_cold_queue_bytes_high_water);
  mp_u64(p, "index_cold_queue_waits_total", m->index_cold_queue_waits_total);
  mp_u64(p, "index_cold_queue_wait_ns_total", m->index_cold_queue_wait_ns_total);
  mp_u64(p, "index_cold_unsettled_fallbacks_total", m->index_cold_unsettled_fallbacks_total);
  mp_u64(p, "index_checkpoint_refused_cold_unflushed_total", m->index_checkpoint_refused_cold_unflushed_total);
  mp_u64(p, "query_repair_requests_total", m->query_repair_requests_total);
  mp_u64(p, "query_repair_suppressed_total", m->query_repair_suppressed_total);
  mp_u64(p, "index_ah_refs", m->index_ah_refs);
  mp_u64(p, "index_ah_evicted", m->index_ah_evicted);
  mp_u64(p, "index_ts_refs", m->index_ts_refs);
  mp_u64(p, "index_ts_evicted", m->index_ts_evicted);
  mp_u64(p, "index_ft_refs", m->index_ft_refs);
  mp_u64(p, "index_ft_evicted", m->index_ft_evicted);
  mp_u64(p, "index_ah_cold_recs", m->index_ah_cold_recs);
  mp_u64(p, "index_ts_cold_recs", m->index_ts_cold_recs);
  mp_u64(p, "index_ft_cold_recs", m->index_ft_cold_recs);
  mp_u64(p, "index_cold_runs", m->index_cold_runs);
  mp_u64(p, "index_cold_bytes", m->index_cold_bytes);
  mp_u64(p, "query_cold_scan_failures_total", m->query_cold_scan_failures_total);
  mp_u64(p, "index_ah_cold_runs", m->index_ah_cold_runs);
  mp_u64(p, "index_ts_cold_runs", m->index_ts_cold_runs);
  mp_u64(p, "index_ft_cold_runs", m->index_ft_cold_runs);
  mp_u64(p, "index_ah_cold_bytes", m->index_ah_cold_bytes);
  mp_u64(p, "index_ts_cold_bytes", m->index_ts_cold_bytes);
  mp_u64(p, "index_ft_cold_bytes", m->index_ft_cold_bytes);
  mp_u64(p, "query_cold_scan_fds_in_use", m->query_cold_scan_fds_in_use);
  mp_u64(p, "query_cold_scan_fds_per_scan", m->query_cold_scan_fds_per_scan);
  mp_u64(p, "query_cold_scan_fd_budget", m->query_cold_scan_fd_budget);
  mp_u64(p, "query_cold_scan_fd_budget_exhausted_total", m->query_cold_scan_fd_budget_exhausted_total);
  mp_u64(p, "query_cold_scan_list_changed_total", m->query_cold_scan_list_changed_total);
  mp_u64(p, "process_fd_exhausted_total", m->process_fd_exhausted_total);
  mp_u64(p, "wal_chain_valid", m->wal_chain_valid);
  mp_u64(p, "wal_chain_seq", m->wal_chain_seq);
  // The head is printed as hexadecimal only while the record says the chain is valid; otherwise
  // the key carries an empty string. It is present either way, so readers should look at
  // wal_chain_valid first.
  if (m->wal_chain_valid != 0) {
    // 32 bytes make 64 hexadecimal digits, and the 65th place is for the terminator.
    char head[65];
    // The size 3 lets snprintf store two digits and a terminator; the next round starts on that
    // terminator and overwrites it. The last round, i = 31, fills places 62 and 63 and puts the
    // terminator at 64, the end of the array.
    for (int i = 0; i < 32; i++)
      snprintf(head + 2 * i, 3, "%02x", m->wal_chain_head[i]);
    mp_str(p, "wal_chain_head", head);
  } else {
    mp_str(p, "wal_chain_head", "");
  }
  mp_u64(p, "chain_verified_total", m->chain_verified_total);
  mp_u64(p, "chain_divergence_total", m->chain_divergence_total);
  mp_u64(p, "chain_repair_total", m->chain_repair_total);
  mp_u64(p, "chain_classify_rpc_failed_total", m->chain_classify_rpc_failed_total);
  mp_u64(p, "chain_classify_retry_total", m->chain_classify_retry_total);
  mp_u64(p, "chain_repair_stale_refused_total", m->chain_repair_stale_refused_total);
  mp_u64(p, "chain_repair_retry_total", m->chain_repair_retry_total);
  mp_u64(p, "chain_unclassified_followers", m->chain_unclassified_followers);
  mp_u64(p, "chain_unclassifiable_followers", m->chain_unclassifiable_followers);
  mp_u64(p, "barrier_repair_extensions_total", m->barrier_repair_extensions_total);
  // The deposed-leader waits, hand-offs and transfers are read from the cluster state in place. A deposed range
  // settles here by the successor's commit or fails at its deadline; nothing settles one as stale or unreplicated,
  // so those two stay 0.
  mp_u64(p, "deposed_waits_settled_total", cluster_counter(cs, &ClusterState::deposed_resolved_by_commit_total));
  // A figure from the live cluster state in the middle of members from the record: cluster_counter
  // answers 0 when the node has no cluster state, which looks the same as a counter that has not
  // moved.
  mp_u64(p, "deposed_waits_settled_inloop_total", cluster_counter(cs, &ClusterState::raft_work_deposed_commit_total));
  mp_u64(p, "deposed_waits_settled_stale_total", 0);
  mp_u64(p, "deposed_waits_settled_unreplicated_total", 0);
  mp_u64(p, "deposed_reelected_requeued_total", cluster_counter(cs, &ClusterState::deposed_requeued_total));
  mp_u64(p, "shutdown_handoffs_total", cluster_counter(cs, &ClusterState::shutdown_handoffs_total));
  mp_u64(p, "leader_transfer_abandoned_total", cluster_counter(cs, &ClusterState::transfers_abandoned_total));
  mp_u64(p, "chain_verify_skipped_total", m->chain_verify_skipped_total);
  mp_u64(p, "snapshot_install_skipped_chain_mode_total",
         cluster_counter(cs, &ClusterState::snapshot_install_skipped_chain_mode_total));
  // Refused at the first chunk's header, at staging, or by the install's own check of the recorded mode.
  mp_u64(p, "snapshot_install_refused_chain_mode_total",
         ld(engine->snapshot->install_chain_mode_refusals) + ld(engine->follower.chain_mode_refusals));
  // This pair is read from the live cluster state, while wal_chain_mode right after it comes from
  // the engine record again.
  mp_u64(p, "ship_snapshot_builds_total", cluster_counter(cs, &ClusterState::ship_snapshot_builds_total));
  mp_u64(p, "snapshot_chain_mode_probes_total", cluster_counter(cs, &ClusterState::snapshot_chain_mode_probes_total));
  mp_u64(p, "wal_chain_mode", m->wal_chain_mode);
  mp_u64(p, "wal_chain_paused_seconds", m->wal_chain_paused_seconds);

  // 9. Transfer totals, latency and the WAL.
  mp_u64(p, "rejected_total", m->rejected_total);
  mp_u64(p, "pending_reservations", m->pending_reservations);
  mp_u64(p, "pending_reserve_oldest_age_ns", m->pending_reserve_oldest_age_ns);
  mp_u64(p, "pending_reserve_over_threshold", m->pending_reserve_over_threshold);
  mp_u64(p, "tiered_transfers_total", m->tiered_transfers_total);
  mp_u64(p, "tiered_rejected_total", m->tiered_rejected_total);
  mp_u64(p, "tiered_duplicates_total", m->tiered_duplicates_total);
  mp_u64(p, "tiered_pending_reservations", m->tiered_pending_reservations);
  mp_u64(p, "transfer_count", m->transfer_count);
  mp_u64(p, "transfer_ns_total", m->transfer_ns_total);
  mp_u64(p, "reserve_count", m->reserve_count);
  mp_u64(p, "reserve_ns_total", m->reserve_ns_total);
  mp_u64(p, "commit_count", m->commit_count);
  mp_u64(p, "commit_ns_total", m->commit_ns_total);
  mp_u64(p, "rollback_count", m->rollback_count);
  mp_u64(p, "rollback_ns_total", m->rollback_ns_total);
  mp_u64(p, "wal_wait_count", m->wal_wait_count);
  mp_u64(p, "wal_false_ack_blocked_total", m->wal_false_ack_blocked_total);
  mp_u64(p, "wal_false_ack_gap_min", m->wal_false_ack_gap_min);
  mp_u64(p, "wal_false_ack_gap_max", m->wal_false_ack_gap_max);
  mp_u64(p, "wal_false_ack_gap_changes_total", m->wal_false_ack_gap_changes_total);
  mp_u64(p, "wal_ack_ahead_of_local_fsync_total", m->wal_ack_ahead_of_local_fsync_total);
  mp_u64(p, "wal_ack_ahead_of_local_fsync_max", m->wal_ack_ahead_of_local_fsync_max);
  mp_u64(p, "wal_ack_no_durable_copy_total", m->wal_ack_no_durable_copy_total);
  // These are the record's _total fields, distinct from dedup_shed_occupancy, dedup_shed_red and
  // dedup_shed_yellow printed in the previous block.
  mp_u64(p, "dedup_shed_occupancy_total", m->dedup_shed_occupancy_total);
  mp_u64(p, "dedup_shed_red_total", m->dedup_shed_red_total);
  mp_u64(p, "dedup_shed_yellow_total", m->dedup_shed_yellow_total);
  mp_u64(p, "wal_wait_ns_total", m->wal_wait_ns_total);
  mp_u64(p, "wal_appends_total", w->appends);
  mp_u64(p, "wal_bytes_total", w->bytes);
  mp_u64(p, "wal_submit_wait_ns_total", w->wait_ns);
  mp_u64(p, "wal_submit_wait_count", w->wait_count);
  // Divide wal_flush_group_batches_total by this to get the average number of batches per flush:
  // 900 batches in 300 groups are 3 per flush. The count goes out a second time as
  // wal_fsync_total, so the two keys move in step.
  mp_u64(p, "wal_flush_group_count", w->groups);
  mp_u64(p, "wal_flush_group_batches_total", w->grouped_batches);
  mp_u64(p, "leader_ingress_batches_total", m->leader_ingress_batches_total);
  mp_u64(p, "leader_ingress_batch_items_total", m->leader_ingress_batch_items_total);
  mp_u64(p, "adm_batches_fully_admissible_total", m->adm_batches_fully_admissible_total);
  mp_u64(p, "adm_batches_partial_prefix_total", m->adm_batches_partial_prefix_total);
  mp_u64(p, "adm_batches_infeasible_total", m->adm_batches_infeasible_total);
  mp_u64(p, "wal_fsync_total", w->groups);  // one sync per flush group
  // Fed from write_errors. The disk-full and I/O error counts are fields of their own, printed in
  // the last block as wal_enospc_total and wal_eio_total.
  mp_u64(p, "wal_fsync_errors_total", w->write_errors);
  mp_u64(p, "wal_fsync_timeout_alerts_total", w->fsync_alerts);
  // The queue depth, the active segment and the durable and written positions are those of lane 0;
  // no other lane is added in.
  mp_u64(p, "wal_queue_depth", w->lane0_pending);
  mp_u64(p, "wal_active_segment_id", w->lane0_active_segment_id);
  mp_u64(p, "wal_active_segment_bytes", w->lane0_active_offset);
  mp_u64(p, "wal_durable_seq", w->lane0_durable_seq);
  mp_u64(p, "wal_pwritten_seq", w->lane0_written_seq);
  mp_u64(p, "wal_unhealthy", w->unhealthy);
  mp_u64(p, "wal_unhealthy_status", w->unhealthy_status);
  // The distance from written to durable, for example 120 written and 100 durable give 20. If the
  // durable position is the larger one the member is 0, because the unsigned difference would
  // otherwise wrap to a huge backlog.
  mp_u64(p, "wal_unflushed_entries",
         w->lane0_written_seq >= w->lane0_durable_seq ? w->lane0_written_seq - w->lane0_durable_seq : 0);
  // The archive figures are found by position alone, and the printed order is not the array's
  // order: slots 9 and 10 come before 7 and 8, and the backlog bound in between is a separate
  // field. When adding a member, check the slot number and do not continue from the line above.
  mp_u64(p, "wal_archive_segments_total", w->archive[0]);
  mp_u64(p, "wal_archive_bytes_total", w->archive[1]);
  mp_u64(p, "wal_archive_failures_total", w->archive[2]);
  mp_u64(p, "wal_archive_queue_depth", w->archive[3]);
  mp_u64(p, "wal_archive_queue_depth_max", w->archive[4]);
  mp_u64(p, "wal_archive_max_backlog", w->archive_backlog_bound);
  mp_u64(p, "wal_archive_backpressure_waits_total", w->archive[5]);
  mp_u64(p, "wal_archive_backpressure_timeouts_total", w->archive[6]);
  mp_u64(p, "wal_ring_compactions_total", w->archive[9]);
  mp_u64(p, "wal_archive_jobs_reslotted_total", w->archive[10]);
  mp_u64(p, "wal_archive_superseded_total", w->archive[7]);
  mp_u64(p, "wal_archive_retracted_total", w->archive[8]);
  mp_u64(p, "wal_archive_pruned_segments_total", w->archive_pruned_segments);
  mp_u64(p, "wal_iouring_submit_fallbacks_total", w->iouring_fallbacks);
  mp_u64(p, "wal_iouring_degraded", w->iouring_degraded);
  // Whether direct I/O is active and which mode is set are separate fields. The fallback reason is
  // printed twice, as a number and as a word from dio_fallback_name, and a reason that function
  // does not list can still be told by its number.
  mp_u64(p, "wal_direct_io_active", w->dio_active);
  mp_str(p, "wal_direct_io_mode", dio_mode_name(w->dio_mode));
  mp_u64(p, "wal_direct_io_align_bytes", w->dio_alignment);
  mp_u64(p, "wal_direct_io_fallback_reason", w->dio_fallback_reason);
  mp_str(p, "wal_direct_io_fallback", dio_fallback_name(w->dio_fallback_reason));
  mp_u64(p, "wal_direct_io_writes_total", w->dio_writes);
  mp_u64(p, "wal_direct_io_bytes_total", w->dio_bytes);
  mp_u64(p, "wal_direct_io_tail_rewrites_total", w->dio_tail_rewrites);
  mp_u64(p, "wal_direct_io_tail_rewrite_bytes_total", w->dio_tail_rewrite_bytes);
  mp_u64(p, "wal_direct_io_tail_buffered_bytes_total", w->dio_buffered_tail_bytes);
  mp_u64(p, "wal_direct_io_frame_cache_hits_total", w->dio_cache_hits);
  mp_u64(p, "wal_direct_io_frame_cache_misses_total", w->dio_cache_misses);
  // backend_word: requested | effective << 8 | fallback << 16 | async flush << 24; the backend in use is printed.
  mp_str(p, "wal_backend", wal_backend_key_name((w->backend_word >> 8) & 0xff));
  // A word of 0x01000200 has 0 in the requested byte, 2 in the effective byte, 0 for fallback and
  // 1 for async flush, so the three members read io_uring, false and true. mp_bool treats any
  // non-zero byte as true.
  mp_bool(p, "wal_backend_fallback", static_cast<int>((w->backend_word >> 16) & 0xff));
  mp_bool(p, "wal_async_flush", static_cast<int>((w->backend_word >> 24) & 0xff));

  // 10. Recovery, index rebuild and listeners.
  const ServerMetrics* sc = ctx->client;
  // The three server records are present even when a listener is not: the context then points at a
  // zero-filled one, so these members can be read without a null test.
  const ServerMetrics* sf = ctx->fabric;
  const ServerMetrics* sq = ctx->query;
  // One duration feeds two members with different rounding: 1,234,567,890 ns is printed as 1.235
  // seconds, rounded to three decimals, and as 1,234 ms, cut off by the integer division.
  uint64_t rebuild_ns = ctx->index_rebuild->last_rebuild_ns;
  // The recovery members and query_errors_total are literals with no counter behind them, so their
  // value carries no information about this node.
  mp_raw(p, "recovery_total", "0");
  mp_raw(p, "recovery_seconds", "0.0");
  mp_u64(p, "index_rebuild_total", ctx->index_rebuild->rebuilds_started);
  mp_fixed(p, "index_rebuild_seconds", static_cast<double>(rebuild_ns) / 1e9, 3);
  mp_bool(p, "index_rebuilding", ctx->query_health->rebuild_active);
  mp_u64(p, "index_rebuild_success_total", ctx->index_rebuild->rebuilds_succeeded);
  mp_u64(p, "index_rebuild_failed_total", ctx->index_rebuild->rebuilds_failed);
  mp_u64(p, "index_rebuild_last_duration_ms", rebuild_ns / 1000000);
  mp_u64(p, "query_requests_total", sq->v[SM_REQUESTS]);
  mp_raw(p, "query_errors_total", "0");
  mp_u64(p, "server_connections_total", sc->v[SM_CONNECTIONS]);
  mp_u64(p, "server_requests_total", sc->v[SM_REQUESTS]);
  mp_u64(p, "server_recv_ns_total", sc->v[SM_RECV_NS]);
  mp_u64(p, "server_crc_ns_total", sc->v[SM_CRC_NS]);
  mp_u64(p, "server_dispatch_ns_total", sc->v[SM_DISPATCH_NS]);
  mp_u64(p, "server_send_ns_total", sc->v[SM_SEND_NS]);
  // A sum of the four phase totals above, not a measurement of its own: 10 for receive, 2 for
  // checksum, 30 for dispatch and 8 for send give 50. Time a request spends outside those phases
  // is not in it. The fabric and query listeners use the same formula.
  mp_u64(p, "server_e2e_ns_total", sc->v[SM_RECV_NS] + sc->v[SM_CRC_NS] + sc->v[SM_DISPATCH_NS] + sc->v[SM_SEND_NS]);
  // The replication queue figures are taken from the fabric listener's record, so a node without
  // that listener prints 0 for both depth and capacity.
  mp_u64(p, "repl_apply_queue_depth", sf->v[SM_REPL_DEPTH]);
  mp_u64(p, "repl_apply_queue_capacity", sf->v[SM_REPL_CAPACITY]);
  // Names for nine consecutive slots of the server record, starting at SM_REPL_COUNTERS. The order
  // has to follow the slots: swapping two names would swap their values without any error.
  static const char* const REPL[] = {"repl_apply_queue_enqueued_total", "repl_apply_queue_dequeued_total",
                                     "repl_apply_queue_rejected_total", "repl_apply_lock_wait_count",
                                     "repl_apply_lock_wait_ns_total",   "repl_apply_batches_total",
                                     "repl_apply_frames_total",         "repl_apply_ns_total",
                                     "repl_apply_mutation_ns_total"};
  // The bound 9 is the length of REPL and also the number of slots read; a tenth name needs a
  // tenth slot and a new bound.
  for (uint32_t i = 0; i < 9; i++)
    mp_u64(p, REPL[i], sf->v[SM_REPL_COUNTERS + i]);
  mp_u64(p, "fabric_connections_total", sf->v[SM_CONNECTIONS]);
  mp_u64(p, "fabric_requests_total", sf->v[SM_REQUESTS]);
  mp_u64(p, "fabric_recv_ns_total", sf->v[SM_RECV_NS]);
  mp_u64(p, "fabric_crc_ns_total", sf->v[SM_CRC_NS]);
  mp_u64(p, "fabric_dispatch_ns_total", sf->v[SM_DISPATCH_NS]);
  mp_u64(p, "fabric_send_ns_total", sf->v[SM_SEND_NS]);
  mp_u64(p, "fabric_e2e_ns_total", sf->v[SM_RECV_NS] + sf->v[SM_CRC_NS] + sf->v[SM_DISPATCH_NS] + sf->v[SM_SEND_NS]);
  mp_u64(p, "query_connections_total", sq->v[SM_CONNECTIONS]);
  // Carries the same value as query_requests_total above, placed beside the query time totals so
  // that an average per request can be worked out from neighbouring members.
  mp_u64(p, "query_requests_total_e2e_count", sq->v[SM_REQUESTS]);
  mp_u64(p, "query_recv_ns_total", sq->v[SM_RECV_NS]);
  mp_u64(p, "query_crc_ns_total", sq->v[SM_CRC_NS]);
  mp_u64(p, "query_dispatch_ns_total", sq->v[SM_DISPATCH_NS]);
  mp_u64(p, "query_send_ns_total", sq->v[SM_SEND_NS]);
  mp_u64(p, "query_e2e_ns_total", sq->v[SM_RECV_NS] + sq->v[SM_CRC_NS] + sq->v[SM_DISPATCH_NS] + sq->v[SM_SEND_NS]);

  // 11. Arena, TLS, configuration flags, errors and credentials.
  mp_u64(p, "arena_committed_bytes", m->arena_committed_bytes);
  mp_u64(p, "arena_virtual_bytes", m->arena_virtual_bytes);
  // Narrowed to 0 or 1 once and used for the flag and for both dates, so a record without a
  // certificate prints 0 for the dates whatever else it holds.
  int tls_present = ctx->tls->present != 0;
  mp_bool(p, "tls_cert_configured", tls_present);
  // Whole days, rounded down: 90,000 seconds left give 1 and 80,000 give 0. An expired or absent
  // certificate gives 0 as well, so the value has to be read together with tls_cert_configured and
  // tls_cert_expired.
  mp_u64(p, "tls_cert_days_remaining", ctx->tls_days_remaining);
  mp_u64(p, "tls_cert_not_before_unix", tls_present ? ctx->tls->not_before : 0);
  mp_u64(p, "tls_cert_not_after_unix", tls_present ? ctx->tls->not_after : 0);
  // The three flags were worked out by metrics_tls_values for the snapshot's wall-clock second.
  // Without a certificate all three are false, so tls_cert_valid_now being false does not by
  // itself mean that a certificate is bad.
  mp_bool(p, "tls_cert_expired", ctx->tls_expired);
  mp_bool(p, "tls_cert_not_yet_valid", ctx->tls_not_yet_valid);
  mp_bool(p, "tls_cert_valid_now", ctx->tls_valid_now);
  // mp_str does not escape, and a file path is free text, so the copy escaped beforehand is
  // printed; the raw path could break the document with a quote or a backslash. The null test
  // covers a context that was built without metrics_tls_values.
  mp_str(p, "tls_cert_path", ctx->tls_path_escaped != nullptr ? ctx->tls_path_escaped : "");
  mp_u64(p, "max_connections", cfg->max_connections);
  mp_bool(p, "cluster_linearizable_reads", cfg->cluster_linearizable_reads);
  mp_bool(p, "cluster_config_fail_closed_on_corruption", cfg->cluster_config_fail_closed_on_corruption);
  // Derived, not configured: true only when both settings printed just above are on.
  mp_bool(p, "cluster_safe_defaults", cfg->cluster_linearizable_reads && cfg->cluster_config_fail_closed_on_corruption);
  mp_u64(p, "wal_enospc_total", w->disk_full);
  mp_u64(p, "wal_eio_total", w->eio);
  mp_u64(p, "api_key_refresh_failures_total", m->api_key_refresh_failures_total);
  mp_u64(p, "api_key_credential_age_seconds", m->api_key_credential_age_seconds);
  mp_u64(p, "jwks_refresh_failures_total", m->jwks_refresh_failures_total);
  mp_u64(p, "jwks_credential_age_seconds", m->jwks_credential_age_seconds);
  // The last member closes the object directly ("}" on its line), so the writer's turn of "}" into "," keeps
  // every member of the full document on its own line followed by a comma.
  mp_printf(p, "  \"watchdog_alerts_total\": %llu}\n", static_cast<unsigned long long>(m->watchdog_alerts_total));
  // The wanted length, which can exceed room when the text was cut. The writer compares it with
  // the document limit and drops the snapshot in that case, so returning the stored length instead
  // would let a cut document through.
  return mp_result(p);
}
