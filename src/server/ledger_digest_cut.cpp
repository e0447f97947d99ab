// The digest at cut: arms a cut, lets the apply loop (a follower) or a consistent cut (a leader or a single node)
// capture the frozen state at exactly that seq, then walks history and the cold identity tier unfrozen within
// a budget. Every component is an order-independent HistoryDigest128, so nodes compare them item for item
// without agreeing on an order. Called by the server's digest-at-cut request.
#include "server/ledger_digest_cut.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <vector>

#include "apply/ledger_query_emit.h"
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_history_digest.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_fingerprint.h"
#include "engine/ledger_engine_install_hidden.h"
#include "engine/ledger_engine_record_gaps.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_io_stats.h"
#include "query/ledger_export_coverage.h"
#include "query/ledger_history_retention.h"
#include "wal/wal.h"

namespace {

// The two limits run one after the other: the wait covers only reaching the cut, and the budget
// starts when the walks do. With the defaults a request can last 30 s plus 120 s, with the caps
// 120 s plus 600 s, the capture itself not counted.
constexpr uint32_t WAIT_DEFAULT_MS = 30000;
constexpr uint32_t WAIT_MAX_MS = 120000;
constexpr uint32_t BUDGET_DEFAULT_MS = 120000;
constexpr uint32_t BUDGET_MAX_MS = 600000;
constexpr uint64_t POLL_NS = 500000;             // the waiter's poll
constexpr uint64_t CUT_RETRY_NS = 5000000;       // between consistent-cut attempts
constexpr uint32_t CUT_BARRIER_WAIT_MS = 200;    // writers inside the barrier to leave
constexpr uint64_t CUT_LOCK_TRY_NS = 200000000;  // the apply lock taken for writing
constexpr uint64_t CUT_LOCK_POLL_NS = 100000;
constexpr uint64_t CAPTURE_SLOW_NS = 500000000;
constexpr uint64_t RESIDENT_INITIAL = 4096;
// The cold walk reads the clock once per this many entries, so it can overrun its deadline by up
// to 4095 entries.
constexpr uint32_t WALK_CHECK_EVERY = 4096;
constexpr uint32_t RETENTION_PIPELINES_MAX = 64;
constexpr uint32_t RETENTION_GROUPS_MAX = 8;
constexpr uint8_t VOIDED_LEAKED_KIND = 18;  // a leaked admission: not an identity any node must hold

// Components in result order.
enum Component : uint32_t {
  // write_result places component c at a fixed stride times c, so inserting or reordering a name
  // here moves the result bytes that a peer compares. Add at the end, before C_COUNT.
  C_TIER_SUMS,
  C_HOLDS,
  C_STAGE,
  C_IDEM,
  C_IDENTITY,
  C_HISTORY,
  C_LEDGERS,
  C_LEDGER_SOURCES,
  C_CURRENCIES,
  C_SOURCES,
  C_FEATURES,
  C_CLUSTER_CONFIG,
  C_RETENTION,
  // Starts as the resident identities in range, folded by the capture; walk_cold then adds the
  // cold ones that are not resident. Until that walk ends it is only a partial sum.
  C_IDEM_ALL,
  C_COUNT,
};
enum BucketSet : uint32_t { B_IDENTITY, B_HISTORY, B_IDEM_ALL, B_COUNT };
constexpr uint32_t BUCKETS_MAX = 64;

// This checks the counts only. The order of the components must be kept by hand.
static_assert(C_COUNT == DIGEST_CUT_COMPONENTS && BUCKETS_MAX == DIGEST_CUT_BUCKETS_MAX &&
              INSTALL_GAP_MAX == DIGEST_CUT_INSTALL_GAPS_MAX);
// Indexed by BucketSet, so the entries must stand in the order of that enum.
constexpr uint32_t OFF_BUCKETS[B_COUNT] = {DIGEST_CUT_OFF_BUCKETS_IDENTITY, DIGEST_CUT_OFF_BUCKETS_HISTORY,
                                           DIGEST_CUT_OFF_BUCKETS_IDEM_ALL};

// What one cut gathers before it is written out.
struct CutWork {
  // DIGEST_CUT_FLAG bits. The capture starts them from zero, the walks add theirs, and run_walks
  // finally drops a VALID bit that a bad bit contradicts.
  uint32_t flags;
  uint64_t applied_seq;
  // history_floor is the floor as read during the capture. Both walks compare the live floor with
  // it, because a floor that has moved means rows or identities of the range may be gone.
  uint64_t capture_ns, history_ns, history_floor, resident_floor;
  uint32_t shift, bucket_count;
  uint64_t first;
  uint8_t chain_head[32];
  uint64_t state_digest[4], state_fp[4];
  uint64_t accounts, identity_pending, identity_expired, holds_without_entry, history_rows;
  uint32_t install_gap_count;
  HistoryDigest128 comp[C_COUNT];
  HistoryDigest128 buckets[B_COUNT][BUCKETS_MAX];
  uint64_t cold_read, overlap;
  uint64_t gap_lo[INSTALL_GAP_MAX], gap_hi[INSTALL_GAP_MAX];
  // Bit 1 skips the resident id list and the cold walk; bit 2 skips the whole identity pass, and
  // arming adds bit 1 to it. The only field that capture carries over its reset.
  uint32_t options;
};

uint64_t now_ns() { return ledger_mono_ns(); }

// nanosleep needs the nanosecond part below one second, hence the split: 5,000,000 ns becomes 0 s
// and 5,000,000 ns. A signal may end the sleep early, which the callers tolerate because they test
// their condition again in a loop.
void sleep_ns(uint64_t ns) {
  struct timespec ts = {time_t(ns / 1000000000ULL), long(ns % 1000000000ULL)};
  nanosleep(&ts, nullptr);
}

// The hash of one item, begun from the seed of its component so that equal words in two components
// do not give equal hashes. The order of the words within an item matters; the order in which
// finished items are folded does not.
struct Item {
  HistoryItemHash h;
  explicit Item(DigestCutSeed s) { ledger_history_item_begin(&h, s.a, s.b); }
  Item& w(uint64_t v) {
    ledger_history_item_word(&h, v);
    return *this;
  }
  Item& bytes(const uint8_t* b, size_t n) {
    ledger_history_item_bytes(&h, b, n);
    return *this;
  }
  // A length word, then the text: how every variable-width text is fed.
  Item& text(const uint8_t* b, size_t width) {
    // Bytes after the first NUL are left out, so stale padding cannot make two nodes differ. The
    // length word keeps neighbouring texts apart: "ab" then "c" feeds 2, ab, 1, c, while "a" then
    // "bc" feeds 1, a, 2, bc.
    size_t n = strnlen(reinterpret_cast<const char*>(b), width);
    return w(n).bytes(b, n);
  }
  void fold(HistoryDigest128* d) const { ledger_history_item_fold(d, &h); }
};

void fold_bucket(CutWork* w, BucketSet set, const Item& item, uint64_t seq) {
  // A negative index means that the seq lies in no bucket. Such an item still counts in its
  // component, which the caller folds separately.
  int k = ledger_history_bucket_of(seq, w->shift, w->first, w->bucket_count);
  if (k >= 0) item.fold(&w->buckets[set][k]);
}

// The floor is exclusive and the cut inclusive: with floor 100 and cut 200 the range is 101 to
// 200.
bool in_range(const CutWork* w, uint64_t seq, uint64_t cut) { return seq > w->history_floor && seq <= cut; }

// Takes the larger of the two counters, since one may run ahead of the other. A cut counts as
// passed once either is beyond it, whereas frozen_at asks for both to be equal to it.
uint64_t applied_position(LedgerEngine* e) {
  uint64_t published = e->published_batch_seq.load();
  uint64_t watermark = e->applied.applied_seq.load();
  return published > watermark ? published : watermark;
}

bool single_lane(LedgerEngine* e) { return e->wal == nullptr || wal_lane_count(e->wal) <= 1; }

uint64_t history_floor_now(LedgerEngine* e) {
  // Without a segment directory the floor stays 0, so the range begins at seq 1.
  uint64_t floor = 0, position = 0;
  if (e->segments != nullptr) segment_dir_floor_read(e->segments, &floor, &position);
  return floor;
}

// Appends one 32-byte id to the list that walk_cold later sorts and searches. Capacity goes 4096,
// 8192, 16384 and so on, the first block being 131,072 bytes.
void resident_add(DigestCutState* s, const uint8_t* id) {
  if (s->resident_failed != 0) return;
  if (s->resident_count == s->resident_capacity) {
    uint64_t cap = s->resident_capacity == 0 ? RESIDENT_INITIAL : s->resident_capacity * 2;
    void* grown = realloc(s->resident, cap * 32);
    if (grown == nullptr) {
      // The old block stays in s->resident. The failure is latched because a list with holes would
      // let cold_visit count a resident identity a second time; walk_cold answers IDEM_ALL_ERROR
      // instead.
      s->resident_failed = 1;
      return;
    }
    s->resident = static_cast<uint8_t*>(grown);
    s->resident_capacity = cap;
  }
  memcpy(s->resident + s->resident_count * 32, id, 32);
  s->resident_count++;
}

void capture_tier_sum(void* user, uint32_t ledger, uint32_t currency, uint32_t tier, int64_t sum) {
  // A zero sum is left out, so a node that keeps a row at zero agrees with one that has no such
  // row.
  if (sum == 0) return;
  Item(DIGEST_CUT_SEED_TIER_SUMS)
      .w(ledger)
      .w(currency)
      .w(tier)
      .w(uint64_t(sum))
      .fold(static_cast<HistoryDigest128*>(user));
}

// Copies the live holds under the pending-cache lock and looks up their partition entries after
// releasing it, so the two kinds of lock are not held together here.
void capture_holds(LedgerEngine* e, CutWork* w) {
  std::vector<PendingCacheEntry> holds;
  pc_lock(e);
  uint32_t n = pc_live_count_locked(e);
  holds.reserve(n);
  for (uint32_t i = 0; i < n; i++) {
    const PendingCacheEntry* h = pc_live_at_locked(e, i);
    if (h != nullptr) holds.push_back(*h);
  }
  pc_unlock(e);
  PartitionIndex* index = &e->partition_index;
  for (const PendingCacheEntry& hold : holds) {
    const uint8_t* r = reinterpret_cast<const uint8_t*>(&hold);
    // word_a 255 stands for a hold without a usable partition entry. A pending entry gives 0 and
    // its deadline; another phase gives the phase number and 0, so a deadline left in a settled
    // entry does not enter the hash.
    uint64_t word_a = 255, word_b = 0;
    if (index->slabs != nullptr) {
      uint32_t p = partition_id_from_digest(hold.transfer_id, index->partition_count);
      partition_lock(&index->slabs[p]);
      const PartitionEntry* entry = partition_probe(index, hold.transfer_id, p);
      if (entry != nullptr && entry->state == PARTITION_SLOT_USED && entry->phase != 255) {
        word_a = entry->phase == PHASE_PENDING ? 0 : entry->phase;
        word_b = entry->phase == PHASE_PENDING ? entry->deadline : 0;
      }
      partition_unlock(&index->slabs[p]);
    }
    if (word_a == 255) w->holds_without_entry++;
    Item item(DIGEST_CUT_SEED_HOLDS);
    item.bytes(r, 32);
    // Eight words, at offsets 32, 40 and so on up to 88. The record is read by byte offset, so a
    // change to the layout of PendingCacheEntry must be followed here.
    for (uint32_t off = 32; off <= 88; off += 8)
      item.w(get_u64le(r + off));
    item.w(get_u32le(r + 96)).w(get_u32le(r + 100)).w(get_u32le(r + 104));
    item.w(get_u64le(r + 112)).w(get_u64le(r + 120)).w(r[152]).w(r[153]);
    // The length is capped at 36 before it is used to read from offset 155, so a larger stored
    // length cannot carry the read beyond byte 190.
    uint8_t len = std::min<uint8_t>(hold.txn_id_len, 36);
    item.w(len).bytes(r + 155, len).w(word_a).w(word_b).fold(&w->comp[C_HOLDS]);
  }
}

// Walks the resident identities, one partition lock at a time, and sorts each into transient
// (C_STAGE) or settled (C_IDEM). Settled ones within the range also enter C_IDENTITY, C_IDEM_ALL
// and their buckets. The stillness of the node comes from the caller, not from these locks, which
// are dropped between partitions.
void capture_identities(LedgerEngine* e, CutWork* w, uint64_t cut) {
  DigestCutState* s = &e->digest_cut;
  bool keep_resident = (w->options & 1) == 0;
  PartitionIndex* index = &e->partition_index;
  if (index->slabs == nullptr) return;
  for (uint32_t p = 0; p < index->partition_count; p++) {
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    for (uint32_t g = 0; g < slab->sprig_count; g++) {
      const PartitionSprig& sprig = slab->sprigs[g];
      // A sprig without a table has no slots to read; the null test in the loop condition passes
      // over it.
      for (uint32_t i = 0; sprig.table != nullptr && i < sprig.slots; i++) {
        const PartitionEntry& entry = sprig.table[i];
        if (entry.state != PARTITION_SLOT_USED) continue;
        if (entry.phase == PHASE_VOIDED && entry.kind == VOIDED_LEAKED_KIND && entry.seq == 0) continue;
        Item item(DIGEST_CUT_SEED_STAGE);
        // One word order for all the seeds. cold_visit must feed the same sequence, or an identity
        // would hash differently resident and cold. The result goes through uint32_t to match the
        // 32-bit index used there.
        auto words = [&](Item& it) {
          it.bytes(entry.id, 32).w(entry.phase).w(entry.kind).w(entry.seq).w(uint32_t(entry.result));
        };
        // This relies on the numeric order of the phases: those from PHASE_COMMITTING to
        // PHASE_RESERVING are counted as in transition. They go into C_STAGE alone, but their ids
        // are still listed as resident, so a cold copy is treated as overlap.
        if (entry.phase >= PHASE_COMMITTING && entry.phase <= PHASE_RESERVING) {
          words(item);
          item.fold(&w->comp[C_STAGE]);
          if (keep_resident) resident_add(s, entry.id);
          continue;
        }
        // A retired key is passed over completely: it enters no component and is not put on the
        // resident list.
        if (engine_idem_key_retired_pos(e, entry.phase, entry.seq) != 0) continue;
        Item idem(DIGEST_CUT_SEED_IDEM);
        words(idem);
        idem.fold(&w->comp[C_IDEM]);
        // C_IDEM has already taken the entry whatever its seq; from here on only the range above
        // the floor and up to the cut counts.
        if (!in_range(w, entry.seq, cut)) continue;
        Item identity(DIGEST_CUT_SEED_IDENTITY);
        words(identity);
        identity.fold(&w->comp[C_IDENTITY]);
        fold_bucket(w, B_IDENTITY, identity, entry.seq);
        if (entry.phase == PHASE_PENDING) w->identity_pending++;
        if (entry.phase == PHASE_EXPIRED) w->identity_expired++;
        Item all(DIGEST_CUT_SEED_IDEM_ALL);
        words(all);
        all.fold(&w->comp[C_IDEM_ALL]);
        fold_bucket(w, B_IDEM_ALL, all, entry.seq);
        // Listed because it has just been folded into C_IDEM_ALL. This is what stops the cold walk
        // from folding it again.
        if (keep_resident) resident_add(s, entry.id);
      }
    }
    partition_unlock(slab);
  }
  // An identity in transition at the cut is reported as a flag, so that a reader can tell a
  // differing C_STAGE from settled state that differs.
  if (w->comp[C_STAGE].count != 0) w->flags |= DIGEST_CUT_FLAG_TRANSIENT;
}

// Flattens each directory into a heap buffer of its full capacity and hashes chosen fields by
// little-endian offset. Bytes that are not listed, such as 20 to 23 of a ledger record, do not
// enter the digest.
void capture_registries(LedgerEngine* e, CutWork* w) {
  std::vector<LedgerRecord> ledgers(LEDGER_REGISTRY_CAPACITY);
  uint32_t n = ledger_directory_flatten(&e->ledgers, ledgers.data(), LEDGER_REGISTRY_CAPACITY);
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* r = reinterpret_cast<const uint8_t*>(&ledgers[i]);
    Item(DIGEST_CUT_SEED_LEDGERS)
        .w(get_u32le(r))
        .w(get_u32le(r + 4))
        .w(r[8])
        .w(r[9])
        .w(get_u16le(r + 10))
        .w(get_u16le(r + 12))
        .w(get_u16le(r + 14))
        .w(get_u64le(r + 24))
        .w(get_u64le(r + 32))
        .w(get_u32le(r + 16))
        .fold(&w->comp[C_LEDGERS]);
  }
  std::vector<SourceAllowPair> pairs(SOURCE_ALLOW_CAPACITY);
  n = ledger_source_allow_flatten(&e->source_allow, pairs.data(), SOURCE_ALLOW_CAPACITY);
  for (uint32_t i = 0; i < n; i++)
    Item(DIGEST_CUT_SEED_LEDGER_SOURCES).w(pairs[i].ledger_id).w(pairs[i].numeric).fold(&w->comp[C_LEDGER_SOURCES]);
  std::vector<CurrencyRecord> currencies(CURRENCY_REGISTRY_CAPACITY);
  n = currency_directory_flatten(&e->currencies, currencies.data(), CURRENCY_REGISTRY_CAPACITY);
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* r = reinterpret_cast<const uint8_t*>(&currencies[i]);
    Item item(DIGEST_CUT_SEED_CURRENCY);
    item.w(get_u32le(r)).text(r + 4, 4).w(r[8]).w(r[9]).text(r + 16, 40).w(get_u32le(r + 56));
    item.fold(&w->comp[C_CURRENCIES]);
  }
  // Folded even when there is no currency at all, so two nodes that differ only in enforcement
  // still differ in C_CURRENCIES. The value is reduced to 0 or 1 first.
  Item(DIGEST_CUT_SEED_CURRENCY_ENFORCED).w(e->currencies.enforcement.load() != 0 ? 1 : 0).fold(&w->comp[C_CURRENCIES]);
  std::vector<SourceRecord> sources(SOURCE_REGISTRY_CAPACITY);
  n = source_directory_flatten(&e->sources, sources.data(), SOURCE_REGISTRY_CAPACITY);
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* r = reinterpret_cast<const uint8_t*>(&sources[i]);
    Item(DIGEST_CUT_SEED_SOURCES)
        .w(get_u32le(r))
        .text(r + 4, 36)
        .w(r[40])
        .w(get_u32le(r + 44))
        .fold(&w->comp[C_SOURCES]);
  }
  Item(DIGEST_CUT_SEED_FEATURES)
      .w(e->features.active_mask.load())
      .w(e->features.hp_activation_seq.load())
      .w(e->features.hp_activation_hlc.load())
      .fold(&w->comp[C_FEATURES]);
}

// Hashes the persisted configuration, copied under the configuration lock and hashed after it is
// released: one header item, then one item per member.
void capture_cluster_config(LedgerEngine* e, CutWork* w) {
  ClusterConfig* config = new (std::nothrow) ClusterConfig();
  if (config != nullptr) {
    cluster_config_lock(e->runtime.cluster);
    cluster_config_persisted_locked(e->runtime.cluster, config);
    cluster_config_unlock(e->runtime.cluster);
  }
  // Seq 0 means that no configuration has been persisted yet. The header then consists of the
  // single word 0, unlike the four words of a real one, and the flag tells the reader why.
  if (config == nullptr || config->seq == 0) {
    w->flags |= DIGEST_CUT_FLAG_CONFIG_BOOTSTRAP;
    Item(DIGEST_CUT_SEED_CONFIG_HEADER).w(0).fold(&w->comp[C_CLUSTER_CONFIG]);
    delete config;
    return;
  }
  Item(DIGEST_CUT_SEED_CONFIG_HEADER)
      .w(config->seq)
      .w(config->term)
      .w(config->kind)
      .w(config->member_count)
      .fold(&w->comp[C_CLUSTER_CONFIG]);
  // The header carries member_count as stored; the clamp only keeps the loop inside the members
  // array.
  uint32_t members = std::min(config->member_count, CLUSTER_MAX_MEMBERS);
  for (uint32_t i = 0; i < members; i++) {
    const ClusterMember* m = &config->members[i];
    Item item(DIGEST_CUT_SEED_CONFIG_MEMBER);
    item.w(cluster_member_node_id(m)).w(m->bytes[4]).w(m->bytes[5]);
    // Steps through the text fields by number, so the enumerators from CLUSTER_MEMBER_CLIENT_ADDR
    // to CLUSTER_MEMBER_TOPOLOGY_GROUP must stay contiguous. A field added between them changes
    // the digest of every member.
    for (uint32_t f = CLUSTER_MEMBER_CLIENT_ADDR; f <= CLUSTER_MEMBER_TOPOLOGY_GROUP; f++) {
      char text[CLUSTER_MEMBER_TEXT_MAX];
      cluster_member_text(m, ClusterMemberTextField(f), text, sizeof(text));
      size_t len = strlen(text);
      item.w(len).bytes(reinterpret_cast<const uint8_t*>(text), len);
    }
    item.w(cluster_member_topology_priority(m)).w(m->bytes[436]).fold(&w->comp[C_CLUSTER_CONFIG]);
  }
  delete config;
}

void capture_retention(LedgerEngine* e, CutWork* w) {
  // The floor is an item of its own, so nodes with equal pipelines but different floors differ in
  // C_RETENTION.
  Item(DIGEST_CUT_SEED_RETENTION_FLOOR).w(w->history_floor).fold(&w->comp[C_RETENTION]);
  std::vector<uint8_t> entries(size_t{RETENTION_PIPELINES_MAX} * EXPORT_COVERAGE_ENTRY_SIZE);
  std::vector<uint8_t> companions(size_t{RETENTION_PIPELINES_MAX} * EXPORT_COVERAGE_FORGET_SIZE);
  std::vector<uint8_t> groups(size_t{RETENTION_GROUPS_MAX} * EXPORT_COVERAGE_GROUP_SIZE);
  uint32_t group_count = 0;
  uint32_t n = history_retention_coverage_copy_ex(e, entries.data(), companions.data(), RETENTION_PIPELINES_MAX,
                                                  groups.data(), RETENTION_GROUPS_MAX, &group_count);
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* entry = entries.data() + size_t{i} * EXPORT_COVERAGE_ENTRY_SIZE;
    Item item(DIGEST_CUT_SEED_RETENTION_PIPELINE);
    item.bytes(entry, EXPORT_COVERAGE_ENTRY_SIZE);
    // The companion record is hashed only when bit 0x10 or 0x20 of entry byte 64 is set. Otherwise
    // its content has no influence on the digest.
    if ((entry[64] & 0x30) != 0)
      item.bytes(companions.data() + size_t{i} * EXPORT_COVERAGE_FORGET_SIZE, EXPORT_COVERAGE_FORGET_SIZE);
    item.fold(&w->comp[C_RETENTION]);
  }
  for (uint32_t i = 0; i < group_count; i++) {
    Item(DIGEST_CUT_SEED_RETENTION_GROUP)
        .bytes(groups.data() + size_t{i} * EXPORT_COVERAGE_GROUP_SIZE, EXPORT_COVERAGE_GROUP_SIZE)
        .fold(&w->comp[C_RETENTION]);
  }
}

// One pass over the frozen node. Runs inside the apply loop (a follower) or under the consistent cut.
void capture(LedgerEngine* e, void* ctx, uint64_t cut, int by_apply) {
  // ctx is the CutWork that arming stored in the shared state. Whoever calls this has first moved
  // the state from ARMED to CAPTURING, which is what keeps the waiter from freeing it meanwhile.
  CutWork* w = static_cast<CutWork*>(ctx);
  uint64_t t0 = now_ns();
  // A consistent cut that found the node moved under it captures again from nothing.
  uint32_t options = w->options;
  *w = CutWork{};
  w->options = options;
  // Drops the ids of an earlier attempt; otherwise they would stand in the list beside the new
  // ones, and the cold walk could take an identity that is no longer resident for an overlap.
  engine_digest_cut_resident_free(&e->digest_cut);
  if (by_apply != 0) w->flags |= DIGEST_CUT_FLAG_BY_APPLY;
  w->applied_seq = cut;
  // Either latch marks the dedup state as not complete. The flag set here later makes run_walks
  // withdraw IDEM_ALL_VALID, even when the cold walk itself succeeds.
  if (e->latches.dedup_uncovered.load() != 0 || e->latches.dedup_missing_latched.load() != 0)
    w->flags |= DIGEST_CUT_FLAG_IDEM_ALL_INCOMPLETE;
  // Read before the identities, the retention and the bucket geometry, which all use it. One value
  // for the whole cut keeps the components consistent with one another.
  w->history_floor = history_floor_now(e);
  ledger_history_bucket_geometry(w->history_floor, cut, &w->shift, &w->first, &w->bucket_count);
  StateDigest digest{};
  engine_state_digest(e, &digest);
  uint64_t digest_words[4] = {digest.static_sum, digest.posted, digest.pending, digest.seq};
  memcpy(w->state_digest, digest_words, sizeof(digest_words));
  w->accounts = digest.account_count;
  StateFingerprintDetail detail{};
  engine_state_fingerprint_detail(e, &detail);
  uint64_t fp_words[4] = {detail.static_chain, detail.posted, detail.pending, detail.seq};
  memcpy(w->state_fp, fp_words, sizeof(fp_words));
  tier_sum_foreach(&e->tier_sums, capture_tier_sum, &w->comp[C_TIER_SUMS]);
  capture_holds(e, w);
  if ((w->options & 2) != 0) {
    w->flags |= DIGEST_CUT_FLAG_IDENTITIES_SKIPPED;
  } else {
    capture_identities(e, w, cut);
  }
  capture_registries(e, w);
  capture_cluster_config(e, w);
  capture_retention(e, w);
  // A chain head is given only for a log of exactly one lane that can answer for this seq. In the
  // other cases the field is zeroed and CHAIN_VALID stays clear, so a reader must test the flag
  // rather than the bytes.
  if (e->wal != nullptr && wal_lane_count(e->wal) == 1 && wal_chain_head_at(e->wal, 0, cut, w->chain_head) == 1) {
    w->flags |= DIGEST_CUT_FLAG_CHAIN_VALID;
  } else {
    memset(w->chain_head, 0, sizeof(w->chain_head));
  }
  w->resident_floor = engine_identity_digest_resident_floor(e, cut);
  w->capture_ns = now_ns() - t0;
  // Past 500 ms a warning is logged, because the apply loop, or the write barrier together with
  // the apply lock, has been held for all of that time.
  if (w->capture_ns > CAPTURE_SLOW_NS) {
    ledger_log_message(LOG_LEVEL_WARN, "digest", "digest_at_cut_capture_slow",
                       "[digest] the capture at seq %llu held %s for %llu ms (%llu accounts, %llu resident "
                       "identities): run digest-at-cut only with the load stopped\n",
                       (unsigned long long)cut, by_apply != 0 ? "the apply loop" : "the consistent cut",
                       (unsigned long long)(w->capture_ns / 1000000), (unsigned long long)w->accounts,
                       (unsigned long long)w->comp[C_IDEM].count);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The walks, after the capture and outside the frozen section.

struct HistoryWalk {
  LedgerEngine* engine;
  CutWork* work;
  uint64_t deadline_ns;
  uint32_t since_check;
  // Tells a stop by the deadline from a failed scan; walk_history tests it before the return code.
  bool timed_out;
};

int history_visit(void* ctx, uint64_t segment_id, uint32_t slot, const TxnSegmentRecord* record) {
  HistoryWalk* walk = static_cast<HistoryWalk*>(ctx);
  CutWork* w = walk->work;
  // Counts the rows visited, hidden ones included, so history_rows can be larger than the number
  // of rows folded.
  w->history_rows++;
  if (engine_install_hidden_at(walk->engine, segment_id, slot) != 0) return 0;
  const uint8_t* r = reinterpret_cast<const uint8_t*>(record);
  ledger_history_rec_fold(&w->comp[C_HISTORY], r);
  // The record is folded once more into an empty digest, which is then added to the bucket chosen
  // by the word at byte 64. Since folding is additive, the buckets add up to the component for
  // rows that have a bucket.
  HistoryDigest128 one{};
  ledger_history_rec_fold(&one, r);
  int k = ledger_history_bucket_of(get_u64le(r + 64), w->shift, w->first, w->bucket_count);
  if (k >= 0) ledger_digest128_add(&w->buckets[B_HISTORY][k], &one);
  return 0;
}

int history_stop(void* ctx) {
  HistoryWalk* walk = static_cast<HistoryWalk*>(ctx);
  if (now_ns() < walk->deadline_ns) return 0;
  walk->timed_out = true;
  return 1;
}

// Folds the history rows above the floor and up to the cut, and sets either HISTORY_VALID or the
// flag that says why the sum cannot be compared.
void walk_history(LedgerEngine* e, CutWork* w, uint64_t cut, uint64_t deadline_ns) {
  // An empty range is a valid result with no rows; a floor of 200 with a cut at 200 ends here.
  if (w->history_floor >= cut) {
    w->flags |= DIGEST_CUT_FLAG_HISTORY_VALID;
    return;
  }
  if (engine_query_emit_active(e) != 0) {
    // Rows may still be on their way from the emitter to the segments. The walk asks for a drain
    // through the cut and polls each millisecond until the cursor reaches it; scanning sooner
    // would miss the last rows.
    engine_query_emit_drain_through(e, cut);
    while (engine_query_emit_active(e) != 0 && engine_query_emit_cursor(e) < cut) {
      if (now_ns() >= deadline_ns) {
        w->flags |= DIGEST_CUT_FLAG_HISTORY_BEHIND;
        return;
      }
      sleep_ns(1000000);
    }
  }
  // The drain may have used up the budget. The scan is then not begun, and the result is a timeout
  // rather than BEHIND, because the rows were there.
  if (now_ns() >= deadline_ns) {
    w->flags |= DIGEST_CUT_FLAG_HISTORY_TIMEOUT;
    return;
  }
  HistoryWalk walk{e, w, deadline_ns, 0, false};
  uint64_t visited = 0;
  int rc =
      segment_history_digest_scan_ex(e->segments, w->history_floor, cut, history_visit, history_stop, &walk, &visited);
  if (walk.timed_out) {
    w->flags |= DIGEST_CUT_FLAG_HISTORY_TIMEOUT;
  } else if (rc != 0) {
    w->flags |= DIGEST_CUT_FLAG_HISTORY_ERROR;
  } else if (history_floor_now(e) != w->history_floor) {
    // The scan succeeded, but the floor rose or fell meanwhile, so rows may have been removed
    // under it and the sum belongs to no definite range.
    w->flags |= DIGEST_CUT_FLAG_FLOOR_MOVED;
  } else {
    w->flags |= DIGEST_CUT_FLAG_HISTORY_VALID;
  }
}

struct ColdWalk {
  CutWork* work;
  const DigestCutState* state;
  uint64_t cut;
  uint64_t deadline_ns;
  bool timed_out;
};

// Binary search over 32-byte ids. It needs the list sorted by memcmp, which walk_cold does before
// the scan begins; an empty list gives false.
bool resident_has(const DigestCutState* s, const uint8_t* id) {
  uint64_t lo = 0, hi = s->resident_count;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    int c = memcmp(s->resident + mid * 32, id, 32);
    if (c == 0) return true;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

int cold_visit(void* user, const DedupRunEntry* entry, uint8_t status, uint8_t phase, uint64_t seq, uint32_t index) {
  ColdWalk* walk = static_cast<ColdWalk*>(user);
  CutWork* w = walk->work;
  w->cold_read++;
  // The first look at the clock comes at the 4096th entry. Returning 1 ends the scan.
  if (w->cold_read % WALK_CHECK_EVERY == 0 && now_ns() >= walk->deadline_ns) {
    walk->timed_out = true;
    return 1;
  }
  if (!in_range(w, seq, walk->cut)) return 0;
  // The capture has already folded this identity from its resident entry, and folding is a sum, so
  // a second fold would make this node differ from one that holds the identity in one place only.
  if (resident_has(walk->state, entry->id)) {
    w->overlap++;
    return 0;
  }
  // The same words a resident identity gives, so a node that holds an identity cold agrees with one that holds
  // it resident.
  Item item(DIGEST_CUT_SEED_IDEM_ALL);
  item.bytes(entry->id, 32).w(phase).w(status).w(seq).w(index).fold(&w->comp[C_IDEM_ALL]);
  fold_bucket(w, B_IDEM_ALL, item, seq);
  return 0;
}

// A store that runs on the memory operations has no cold runs to walk, so it counts as no cold
// tier.
bool cold_tier_present(LedgerEngine* e) { return e->dedup_store != nullptr && e->dedup_store->ops != &g_memory_ops; }

// Completes C_IDEM_ALL with the cold identities and sets IDEM_ALL_VALID or a reason. It depends on
// the resident list left by the capture, so it must run before release frees that list.
void walk_cold(LedgerEngine* e, CutWork* w, uint64_t cut, uint64_t deadline_ns) {
  DigestCutState* s = &e->digest_cut;
  if ((w->options & 1) != 0) {
    w->flags |= DIGEST_CUT_FLAG_IDEM_ALL_SKIPPED;
    return;
  }
  if (s->resident_failed != 0) {
    w->flags |= DIGEST_CUT_FLAG_IDEM_ALL_ERROR;
    return;
  }
  // Without a cold tier the resident identities are the whole set, and the sum from the capture is
  // already final.
  if (!cold_tier_present(e)) {
    w->flags |= DIGEST_CUT_FLAG_IDEM_ALL_VALID;
    return;
  }
  // Gives std::sort a 32-byte element, so whole ids are swapped in place without a second buffer.
  struct Id32 {
    uint8_t b[32];
  };
  Id32* ids = reinterpret_cast<Id32*>(s->resident);
  std::sort(ids, ids + s->resident_count, [](const Id32& a, const Id32& b) { return memcmp(a.b, b.b, 32) < 0; });
  // Tested before the walk as well as after it: when the ground has already moved, reading every
  // cold run would only give a sum to be thrown away.
  if (history_floor_now(e) != w->history_floor || dedup_store_quarantined(e->dedup_store) != 0) {
    w->flags |= DIGEST_CUT_FLAG_IDEM_ALL_UNSTABLE;
    return;
  }
  if (now_ns() >= deadline_ns) {
    w->flags |= DIGEST_CUT_FLAG_IDEM_ALL_TIMEOUT;
    return;
  }
  // Sampled before the scan and compared after it. An install in between may have changed the cold
  // runs while they were read, and the result is then UNSTABLE.
  uint64_t installs = e->write.install_generation.load();
  ColdWalk walk{w, s, cut, deadline_ns, false};
  // The walk reads every cold run once: what it read is dropped behind it rather than kept in the page cache.
  int prev_site = ledger_io_walk_drop_scope();
  ledger_io_walk_drop_scope_set(IO_DROP_SITE_DEDUP_RUN_COLD_WALK);
  int rc = dedup_store_scan_all(e->dedup_store, cold_visit, &walk);
  ledger_io_walk_drop_scope_set(prev_site);
  if (walk.timed_out) {
    w->flags |= DIGEST_CUT_FLAG_IDEM_ALL_TIMEOUT;
  } else if (rc != 0) {
    w->flags |= DIGEST_CUT_FLAG_IDEM_ALL_ERROR;
  } else if (history_floor_now(e) != w->history_floor || e->write.install_generation.load() != installs ||
             dedup_store_quarantined(e->dedup_store) != 0) {
    w->flags |= DIGEST_CUT_FLAG_IDEM_ALL_UNSTABLE;
  } else {
    w->flags |= DIGEST_CUT_FLAG_IDEM_ALL_VALID;
  }
}

void copy_install_gaps(LedgerEngine* e, CutWork* w, uint64_t cut) {
  SeqRange gaps[INSTALL_GAP_MAX] = {};
  uint32_t n = std::min(engine_install_gap_get(e, gaps), INSTALL_GAP_MAX);
  uint32_t qualified = 0;
  for (uint32_t i = 0; i < n; i++) {
    // Keeps the gaps that touch the range, with lo taken as exclusive. For floor 100 and cut 200,
    // a gap of 90 to 150 is kept, while 50 to 100 and 200 to 250 are dropped.
    if (gaps[i].hi <= w->history_floor || gaps[i].lo >= cut) continue;
    if (qualified < INSTALL_GAP_MAX) {
      w->gap_lo[qualified] = gaps[i].lo;
      w->gap_hi[qualified] = gaps[i].hi;
    }
    qualified++;
  }
  w->install_gap_count = std::min(qualified, INSTALL_GAP_MAX);
  if (qualified != 0) w->flags |= DIGEST_CUT_FLAG_INSTALL_GAP;
  if (qualified > INSTALL_GAP_MAX) w->flags |= DIGEST_CUT_FLAG_INSTALL_GAPS_TRUNCATED;
}

// Runs in the waiter's thread once the state is CAPTURED, with writes and apply going on again.
// Both walks share one deadline: history goes first and the cold walk gets what is left, so a long
// history can by itself cause a cold timeout.
void run_walks(LedgerEngine* e, CutWork* w, uint64_t cut, uint32_t budget_ms) {
  uint64_t t0 = now_ns();
  uint64_t deadline_ns = t0 + uint64_t(budget_ms) * 1000000ULL;
  copy_install_gaps(e, w, cut);
  walk_history(e, w, cut, deadline_ns);
  walk_cold(e, w, cut, deadline_ns);
  w->history_ns = now_ns() - t0;
  constexpr uint32_t HISTORY_BAD = DIGEST_CUT_FLAG_HISTORY_TIMEOUT | DIGEST_CUT_FLAG_HISTORY_ERROR |
                                   DIGEST_CUT_FLAG_FLOOR_MOVED | DIGEST_CUT_FLAG_HISTORY_BEHIND;
  constexpr uint32_t IDEM_ALL_BAD = DIGEST_CUT_FLAG_IDEM_ALL_TIMEOUT | DIGEST_CUT_FLAG_IDEM_ALL_SKIPPED |
                                    DIGEST_CUT_FLAG_IDEM_ALL_INCOMPLETE | DIGEST_CUT_FLAG_IDEM_ALL_ERROR |
                                    DIGEST_CUT_FLAG_IDEM_ALL_UNSTABLE;
  // A bad bit outweighs VALID. For example, walk_cold may set IDEM_ALL_VALID although the capture
  // had set IDEM_ALL_INCOMPLETE, and then only the latter is kept.
  if ((w->flags & HISTORY_BAD) != 0) w->flags &= ~DIGEST_CUT_FLAG_HISTORY_VALID;
  if ((w->flags & IDEM_ALL_BAD) != 0) w->flags &= ~DIGEST_CUT_FLAG_IDEM_ALL_VALID;
  ledger_log_message(LOG_LEVEL_INFO, "digest", "digest_at_cut",
                     "[digest] captured at seq %llu (%s) in %llu us; history walk %llu us over %llu rows, flags "
                     "0x%x\n",
                     (unsigned long long)cut, (w->flags & DIGEST_CUT_FLAG_BY_APPLY) != 0 ? "apply loop" : "idle cut",
                     (unsigned long long)(w->capture_ns / 1000), (unsigned long long)(w->history_ns / 1000),
                     (unsigned long long)w->history_rows, w->flags);
}

// Fills in everything the header leaves at zero. Must come after result_header, which clears the
// buffer and writes the flags as 0.
void write_result(const CutWork* w, uint8_t* r) {
  put_u32le(r + DIGEST_CUT_OFF_FLAGS, w->flags);
  put_u64le(r + DIGEST_CUT_OFF_APPLIED_SEQ, w->applied_seq);
  put_u64le(r + DIGEST_CUT_OFF_CAPTURE_NS, w->capture_ns);
  put_u64le(r + DIGEST_CUT_OFF_HISTORY_NS, w->history_ns);
  put_u64le(r + DIGEST_CUT_OFF_HISTORY_FLOOR, w->history_floor);
  put_u64le(r + DIGEST_CUT_OFF_RESIDENT_FLOOR, w->resident_floor);
  put_u32le(r + DIGEST_CUT_OFF_BUCKET_SHIFT, w->shift);
  put_u32le(r + DIGEST_CUT_OFF_BUCKET_COUNT, w->bucket_count);
  put_u64le(r + DIGEST_CUT_OFF_BUCKET_FIRST, w->first);
  memcpy(r + DIGEST_CUT_OFF_CHAIN_HEAD, w->chain_head, 32);
  for (uint32_t i = 0; i < 4; i++) {
    put_u64le(r + DIGEST_CUT_OFF_STATE_DIGEST + 8 * i, w->state_digest[i]);
    put_u64le(r + DIGEST_CUT_OFF_STATE_FP + 8 * i, w->state_fp[i]);
  }
  put_u64le(r + DIGEST_CUT_OFF_ACCOUNTS, w->accounts);
  put_u64le(r + DIGEST_CUT_OFF_IDENTITY_PENDING, w->identity_pending);
  put_u64le(r + DIGEST_CUT_OFF_IDENTITY_EXPIRED, w->identity_expired);
  put_u64le(r + DIGEST_CUT_OFF_HOLDS_WITHOUT_ENTRY, w->holds_without_entry);
  put_u64le(r + DIGEST_CUT_OFF_HISTORY_ROWS, w->history_rows);
  put_u32le(r + DIGEST_CUT_OFF_INSTALL_GAP_COUNT, w->install_gap_count);
  for (uint32_t c = 0; c < C_COUNT; c++)
    ledger_digest128_put(r + DIGEST_CUT_OFF_COMPONENTS + HISTORY_DIGEST_BYTES * c, &w->comp[c]);
  // All 64 slots of each set are written, and those beyond bucket_count are zero digests, so the
  // layout does not depend on the geometry.
  for (uint32_t set = 0; set < B_COUNT; set++) {
    for (uint32_t k = 0; k < BUCKETS_MAX; k++)
      ledger_digest128_put(r + OFF_BUCKETS[set] + HISTORY_DIGEST_BYTES * k, &w->buckets[set][k]);
  }
  put_u64le(r + DIGEST_CUT_OFF_COLD_READ, w->cold_read);
  put_u64le(r + DIGEST_CUT_OFF_OVERLAP, w->overlap);
  for (uint32_t i = 0; i < INSTALL_GAP_MAX; i++) {
    put_u64le(r + DIGEST_CUT_OFF_GAP_LO + 8 * i, w->gap_lo[i]);
    put_u64le(r + DIGEST_CUT_OFF_GAP_HI + 8 * i, w->gap_hi[i]);
  }
}

void result_header(LedgerEngine* e, uint8_t* r, uint32_t status, uint64_t seq, uint64_t applied, uint32_t flags) {
  // Clearing the full result first means that a refusal carries zeros and no remains of an earlier
  // answer. The caller's buffer must hold DIGEST_CUT_RESULT_SIZE bytes.
  memset(r, 0, DIGEST_CUT_RESULT_SIZE);
  put_u32le(r + DIGEST_CUT_OFF_STATUS, status);
  put_u32le(r + DIGEST_CUT_OFF_FLAGS, flags);
  put_u64le(r + DIGEST_CUT_OFF_SEQ, seq);
  put_u64le(r + DIGEST_CUT_OFF_APPLIED_SEQ, applied);
  put_u32le(r + DIGEST_CUT_OFF_NODE_ID, e != nullptr ? e->config.node_id : 0);
  put_u32le(r + DIGEST_CUT_OFF_VERSION, DIGEST_CUT_VERSION);
}

bool unavailable(LedgerEngine* e) {
  return e->digest_cut.initialised.load() == 0 || e->wal_opened.load() == 0 || engine_halted(e) != 0 ||
         cluster_shutdown_handoff_begun(e->runtime.cluster) != 0;
}

bool is_leader_or_single(LedgerEngine* e) { return cluster_is_leader_or_standalone(e->runtime.cluster) != 0; }

bool ingress_in_flight(LedgerEngine* e) {
  LeaderIngressBatcher& b = e->leader_ingress;
  std::lock_guard<std::mutex> g(b.mutex);
  // Read under the batcher's mutex, since a request can be queued, running or linked at the head
  // before the log shows any sign of it.
  return b.queued != 0 || b.async_running != 0 || b.head != nullptr;
}

// The log holds nothing beyond the cut and no writer is inside or about to publish one.
bool leader_quiet_at(LedgerEngine* e, uint64_t cut) {
  if (e->write.cut.writers_inside.load() != 0) return false;
  if (e->wal != nullptr && wal_lane_last_written_seq(e->wal, 0) > cut) return false;
  return !ingress_in_flight(e);
}

// Stricter than leader_quiet_at: both counters must equal the cut and nothing may wait out of
// order. For a leader the log must end at the cut too; a follower's log may run ahead of its
// apply, so it is not asked.
bool frozen_at(LedgerEngine* e, uint64_t cut, bool leader) {
  if (e->published_batch_seq.load() != cut || e->applied.applied_seq.load() != cut) return false;
  if (e->applied.ooo_count.load() != 0) return false;
  return !leader || e->wal == nullptr || wal_lane_last_written_seq(e->wal, 0) == cut;
}

// Closes the write barrier, takes the apply lock for writing and captures when the node stands exactly at cut.
void try_consistent_cut(LedgerEngine* e, uint64_t cut) {
  DigestCutState& s = e->digest_cut;
  // Writers did not leave within 200 ms. Nothing has been changed, the cut stays armed and the
  // waiter tries again.
  if (engine_cut_close(e, CUT_BARRIER_WAIT_MS) != 0) return;
  s.barrier_closed.store(1);
  std::shared_mutex& lock = e->apply_driver.apply_lock;
  bool locked = false;
  uint64_t until = now_ns() + CUT_LOCK_TRY_NS;
  // Polls try_lock for at most 200 ms rather than blocking, because the write barrier is closed
  // all this time and long readers would otherwise stall the writers with it.
  while (!(locked = lock.try_lock()) && now_ns() < until)
    sleep_ns(CUT_LOCK_POLL_NS);
  if (locked) {
    bool leader = is_leader_or_single(e);
    uint32_t expected = DIGEST_CUT_ARMED;
    // The position is tested first, so a node that is not at the cut leaves the state ARMED. The
    // exchange then settles the race with the apply loop: only the side that gets CAPTURING may
    // touch the work.
    if (frozen_at(e, cut, leader) && s.state.compare_exchange_strong(expected, DIGEST_CUT_CAPTURING)) {
      void* ctx = nullptr;
      {
        std::lock_guard<std::mutex> g(s.mutex);
        ctx = s.result;
      }
      capture(e, ctx, cut, 0);
      // Tested again after the capture. If the node moved meanwhile, the state goes back to ARMED
      // and a later attempt starts afresh; the waiter sees CAPTURED only for a state that stood
      // still.
      s.state.store(frozen_at(e, cut, leader) ? DIGEST_CUT_CAPTURED : DIGEST_CUT_ARMED);
    }
    lock.unlock();
  }
  // Undone in the reverse order of taking: the apply lock, the mark, then the barrier, so writers
  // return only when the lock is free.
  s.barrier_closed.store(0);
  engine_cut_open(e);
}

// Takes an armed cut back; false when the apply loop took it first.
bool take_back(DigestCutState& s) {
  uint32_t expected = DIGEST_CUT_ARMED;
  return s.state.compare_exchange_strong(expected, DIGEST_CUT_IDLE);
}

// Ends a request and lets the next one arm. The state must be IDLE through take_back or already
// CAPTURED; during a capture the work would be freed under the thread that fills it.
void release(LedgerEngine* e) {
  DigestCutState& s = e->digest_cut;
  // Withdrawn first, so the apply loop no longer finds a seq to stop at while the rest is being
  // cleared.
  e->apply_driver.digest_cut_seq.store(0);
  std::lock_guard<std::mutex> g(s.mutex);
  engine_digest_cut_resident_free(&s);
  s.result = nullptr;
  s.capture = nullptr;
  s.cut_seq = 0;
  s.state.store(DIGEST_CUT_IDLE);
  s.busy = 0;
  s.active.fetch_sub(1);
  s.cond.notify_all();
}

// 0 selects the default, and larger values are cut to the maximum: a budget of 0 gives 120,000 ms
// and one of 700,000 gives 600,000 ms.
uint32_t clamp_ms(uint32_t v, uint32_t dflt, uint32_t max) { return v == 0 ? dflt : std::min(v, max); }

}  // namespace

// Prepares a cut at seq and returns without waiting. After DIGEST_CUT_OK the caller must call
// engine_digest_cut_wait, which frees the work and clears busy; until then each further arm is
// answered BUSY. A refusal leaves nothing armed by this call.
uint32_t engine_digest_cut_arm_ex(LedgerEngine* engine, uint64_t seq, uint32_t options, uint32_t walk_budget_ms,
                                  uint8_t* result) {
  if (result == nullptr) return DIGEST_CUT_UNAVAILABLE;
  uint64_t applied = engine != nullptr ? applied_position(engine) : 0;
  // Takes applied by reference, so the position read again further down is the one a late refusal
  // reports.
  auto refuse = [&](uint32_t status) {
    result_header(engine, result, status, seq, applied, 0);
    return status;
  };
  if (engine == nullptr || unavailable(engine)) return refuse(DIGEST_CUT_UNAVAILABLE);
  if (!single_lane(engine)) return refuse(DIGEST_CUT_MULTILANE);
  // Seq 0 cannot be a cut, because 0 in digest_cut_seq is what release stores for no cut armed.
  if (seq == 0) return refuse(DIGEST_CUT_TOO_LATE);
  if ((options & 2) != 0) options |= 1;  // no identity walk leaves nothing for the cold walk to complete
  CutWork* work = new (std::nothrow) CutWork();
  if (work == nullptr) return refuse(DIGEST_CUT_UNAVAILABLE);
  work->options = options;
  DigestCutState& s = engine->digest_cut;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.busy != 0) {
      delete work;
      return refuse(DIGEST_CUT_BUSY);
    }
    // Everything a capture needs is set before the state becomes ARMED, and the seq is handed to
    // the apply loop only after that, so the loop cannot find a half-prepared cut.
    s.busy = 1;
    s.active.fetch_add(1);
    s.cut_seq = seq;
    s.options = options;
    s.walk_budget_ms = clamp_ms(walk_budget_ms, BUDGET_DEFAULT_MS, BUDGET_MAX_MS);
    s.result = work;
    s.capture = capture;
    s.state.store(DIGEST_CUT_ARMED);
  }
  engine->apply_driver.digest_cut_seq.store(seq);
  result_header(engine, result, DIGEST_CUT_OK, seq, applied, 0);
  // The apply loop may have passed seq before it could see the cut. With seq 500 and position 503
  // the cut is taken back as TOO_LATE; if taking back fails, the loop is already capturing and the
  // arm stands. Seq equal to the position is accepted, as an idle node can still be cut there.
  if (seq < applied_position(engine) && take_back(s)) {
    applied = applied_position(engine);
    release(engine);
    delete work;
    return refuse(DIGEST_CUT_TOO_LATE);
  }
  return DIGEST_CUT_OK;
}

uint32_t engine_digest_cut_arm(LedgerEngine* engine, uint64_t seq, uint8_t* result) {
  return engine_digest_cut_arm_ex(engine, seq, 0, BUDGET_DEFAULT_MS, result);
}

// Waits for the armed cut, makes the consistent cut itself when the node stands at seq, then runs
// the walks and writes the result. It consumes the arm: on leaving the loop, with whatever status,
// the state is released and the work freed.
uint32_t engine_digest_cut_wait(LedgerEngine* engine, uint32_t wait_ms, uint8_t* result) {
  if (engine == nullptr || result == nullptr) return DIGEST_CUT_UNAVAILABLE;
  DigestCutState& s = engine->digest_cut;
  CutWork* work = nullptr;
  uint64_t cut = 0;
  uint32_t budget_ms = 0;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    // Comparing the capture function makes sure that the stored result really is a CutWork before
    // it is cast to one.
    if (s.busy == 0 || s.capture != capture) return DIGEST_CUT_UNAVAILABLE;
    work = static_cast<CutWork*>(s.result);
    cut = s.cut_seq;
    budget_ms = s.walk_budget_ms;
  }
  uint64_t deadline = now_ns() + uint64_t(clamp_ms(wait_ms, WAIT_DEFAULT_MS, WAIT_MAX_MS)) * 1000000ULL;
  uint64_t last_attempt = 0;
  uint32_t status = DIGEST_CUT_NOT_REACHED;
  for (;;) {
    uint32_t state = s.state.load();
    if (state == DIGEST_CUT_CAPTURED) {
      run_walks(engine, work, cut, budget_ms);
      status = DIGEST_CUT_OK;
      break;
    }
    // In the CAPTURING state the loop just sleeps, even past the deadline, because the work is in
    // use and the capture will end in CAPTURED or ARMED.
    if (state == DIGEST_CUT_ARMED) {
      uint64_t now = now_ns();
      uint64_t applied = applied_position(engine);
      bool leader = is_leader_or_single(engine);
      // DIGEST_CUT_OK here means no reason to stop yet; it is not the final status.
      uint32_t ends = DIGEST_CUT_OK;
      if (engine_halted(engine) != 0 || cluster_shutdown_handoff_begun(engine->runtime.cluster) != 0) {
        ends = DIGEST_CUT_UNAVAILABLE;
      } else if (applied > cut) {
        ends = DIGEST_CUT_TOO_LATE;
      } else if (applied == cut && leader && !leader_quiet_at(engine, cut)) {
        ends = DIGEST_CUT_TOO_LATE;
      } else if (now >= deadline) {
        ends = DIGEST_CUT_NOT_REACHED;
      }
      if (ends != DIGEST_CUT_OK) {
        if (take_back(s)) {
          status = ends;
          break;
        }
        continue;  // the apply loop has just taken it: wait for its capture
      }
      // last_attempt begins at 0, so the first attempt comes at once and later ones at least 5 ms
      // apart, which gives writers room between barrier closings. The continue skips the sleep to
      // read the new state immediately.
      if (applied == cut && now - last_attempt >= CUT_RETRY_NS) {
        last_attempt = now;
        try_consistent_cut(engine, cut);
        continue;
      }
    }
    sleep_ns(POLL_NS);
  }
  // After a success the position reported is the cut itself, although the node may have gone on
  // during the walks; for a failure it is the current position, which shows how far off the cut
  // was.
  uint64_t applied = status == DIGEST_CUT_OK ? cut : applied_position(engine);
  result_header(engine, result, status, cut, applied, 0);
  if (status == DIGEST_CUT_OK) write_result(work, result);
  // The shared pointer to the work is cleared under the mutex before the work is deleted, so a
  // concurrent wait cannot pick up freed memory from the state.
  release(engine);
  delete work;
  return status;
}

uint32_t engine_digest_at_cut_ex(LedgerEngine* engine, uint64_t seq, uint32_t wait_ms, uint32_t flags,
                                 uint32_t walk_budget_ms, uint8_t* result) {
  // Arming has already written a refusal into result, so its status is returned as it is. The
  // flags are passed on as the options of the cut.
  uint32_t status = engine_digest_cut_arm_ex(engine, seq, flags, walk_budget_ms, result);
  if (status != DIGEST_CUT_OK) return status;
  return engine_digest_cut_wait(engine, wait_ms, result);
}

uint32_t engine_digest_at_cut(LedgerEngine* engine, uint64_t seq, uint32_t wait_ms, uint8_t* result) {
  // No options and the default budget: the identities, the history and the cold tier are all
  // walked.
  return engine_digest_at_cut_ex(engine, seq, wait_ms, 0, BUDGET_DEFAULT_MS, result);
}
