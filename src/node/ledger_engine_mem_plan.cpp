// The memory plan: items in a fixed order from the configuration alone (steady, transient, per unit), the steady
// total with its measured runtime overhead, the largest transient, and the need; the checkpoint, audit, dedup-stream,
// index-hot and index-step estimators; the logged report and the one-line JSON object.
// Invariant: every size saturates at the all-ones value instead of wrapping, so an overflowing configuration never
// fits; the items and the JSON keys keep their documented order, which tools parse.
// Called by the daemon (fit check, --memory-plan-json, metrics), the engine's memory budget and checkpoint projection.
#include "node/ledger_engine_mem_plan.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "apply/ledger_frame_shadow.h"
#include "dedup/ledger_dedup_coverage_indexer.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_account_dir.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"
#include "query/ledger_account_history.h"
#include "query/ledger_facet_time_index.h"
#include "query/ledger_index_builder.h"
#include "query/ledger_timestamp_index.h"
#include "store/acct_store.h"
#include "store/ledger_dedup_section.h"
#include "store/ledger_partition_index.h"

namespace {

constexpr uint64_t KIB = 1024;
constexpr uint64_t MIB = 1024 * KIB;
constexpr uint64_t GIB = 1024 * MIB;
constexpr uint64_t ALL_ONES = UINT64_MAX;
// The largest power of two a uint64_t holds. Doubling past it would shift the value to zero, so
// pow2_at_least stops here.
constexpr uint64_t TOP_POW2 = uint64_t(1) << 63;
constexpr const char* MEM_COMPONENT = "memory";

// Sizes the plan takes from the structures it stands for.
constexpr uint64_t MEM_PIDX_SLOT_BYTES = sizeof(PartitionEntry);
constexpr uint64_t MEM_ACCOUNT_RECORD_BYTES = AccountRecord::SIZE;
constexpr uint64_t MEM_PK_SLOT_BYTES = sizeof(AccountPkSlot);
constexpr uint64_t MEM_EMIT_SHADOW_SLOT_BYTES = sizeof(EmitShadowSlot);
constexpr uint64_t MEM_DEDUP_QUEUE_SLOT_BYTES = sizeof(DedupHandoffSlot);
constexpr uint64_t MEM_DEDUP_REMOVAL_SLOT_BYTES = sizeof(DedupDeferredSlot);
constexpr uint64_t MEM_LEDGER_INDEX_SLOT_BYTES = sizeof(LedgerIndexSlot);
constexpr uint64_t MEM_DEDUP_STREAM_BYTES = DEDUP_STREAM_FOOTPRINT;
constexpr uint64_t MEM_DEDUP_SECTION_HEADER = DEDUP_SECTION_HEADER;
constexpr uint64_t MEM_DEDUP_ROW_BYTES = DEDUP_ROW_STRIDE + 8;  // a row and its deadline
// These checks pin the sizes the plan multiplies by. A change to one of the structures stops the
// build here instead of quietly moving every figure derived from it.
static_assert(MEM_PIDX_SLOT_BYTES == 64 && MEM_ACCOUNT_RECORD_BYTES == 128 && MEM_PK_SLOT_BYTES == 16);
static_assert(MEM_EMIT_SHADOW_SLOT_BYTES == 80 && MEM_LEDGER_INDEX_SLOT_BYTES == 32);
static_assert(MEM_DEDUP_QUEUE_SLOT_BYTES == 40 && MEM_DEDUP_REMOVAL_SLOT_BYTES == 48);
// The 54 is a 46-byte row stride plus the 8-byte deadline. The snapshot_install item multiplies by
// 46 as a literal, so a new stride has to be carried there by hand.
static_assert(MEM_DEDUP_STREAM_BYTES == 132224 && MEM_DEDUP_SECTION_HEADER == 48 && MEM_DEDUP_ROW_BYTES == 54);
static_assert(ENGINE_ACCOUNT_QUEUE_ENTRY_BYTES == 48 && ENGINE_HOT_RING_SLOT_BYTES == 72);
static_assert(sizeof(AccountHistoryRef) == 48 && sizeof(TimestampRef) == 32 && sizeof(FacetTimeRef) == 40);

// Measured or modelled figures of the plan itself.
constexpr uint64_t MEM_HISTORY_HEAD_BYTES = 32;
// Charged once per partition, whatever the number of accounts in the slab.
constexpr uint64_t MEM_UNCOMMITTED_SLAB_BYTES = 896;
// The part of a lane's buffers that does not depend on the configuration. The configured payload
// size is added to it for each lane.
constexpr uint64_t MEM_WAL_LANE_FIXED_BYTES = 2228280;
constexpr uint64_t MEM_WAL_DIO_SMALL_PAYLOAD = 4128185;
constexpr uint64_t MEM_SEGMENT_ENTRY_BYTES = 600;
constexpr uint64_t MEM_CONNECTION_BYTES = 430616;
constexpr uint64_t MEM_LEDGER_INDEX_LEDGERS = 24576;
constexpr uint64_t MEM_LEDGER_INDEX_GROWTH_BYTES = 192;
constexpr uint64_t MEM_UNCOMMITTED_GROWTH_BYTES = 112;
constexpr uint64_t MEM_DEDUP_PUBLISH_ENTRY_BYTES = 160;
constexpr uint64_t MEM_IDEM_IMAGE_ENTRY_BYTES = 48;
constexpr uint64_t MEM_PIDX_IDENTITY_SCALE = 12800;  // 64-byte slots at L % load: 12800 / L bytes per identity
constexpr uint64_t MEM_OVERHEAD_BASE_BYTES = 64 * MIB;
// The per-unit figures are the difference between an estimate at this count and one at zero,
// divided by the count, so fixed parts cancel out.
constexpr uint64_t MEM_ESTIMATE_SAMPLE = 1000000;  // identities the per-unit estimates are taken over
// The floor for an enabled index's reference array, in slots. Smaller budgets still pay for this
// many.
constexpr uint64_t MEM_INDEX_MIN_SLOTS = 4096;

// The test subtracts from the all-ones value, which cannot wrap. Once a total is saturated, any
// further addition leaves it saturated.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > ALL_ONES - b ? ALL_ONES : a + b; }

// Zero is answered first because b is a divisor below. It also means that a saturated factor times
// zero is zero, so an item with a count of zero costs nothing.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > ALL_ONES / b ? ALL_ONES : a * b;
}

// a - b, keeping a saturated value saturated.
uint64_t sat_sub(uint64_t a, uint64_t b) {
  // Subtracting from a saturated size would turn it into an ordinary-looking number and lose the
  // overflow. Otherwise a result below zero becomes 0.
  if (a == ALL_ONES) return ALL_ONES;
  return a > b ? a - b : 0;
}

// The remainder decides the extra one, since the usual a + b - 1 could wrap near the top of the
// range. The divisor must not be zero. For example, 10 over 4 gives 3.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The smallest power of two at or above x (1 for 0); past 2^63 it stays 2^63, whose products saturate anyway.
uint64_t pow2_at_least(uint64_t x) {
  // Without this guard the loop below would never end for a larger x, because p would be shifted
  // to zero and stay below it.
  if (x > TOP_POW2) return TOP_POW2;
  uint64_t p = 1;
  while (p < x)
    p <<= 1;
  return p;
}

// Comparing with x / 2 keeps p from being shifted out of range. An x of 7 gives 4, and 0 gives 1.
uint64_t pow2_at_most(uint64_t x) {
  uint64_t p = 1;
  while (p <= x / 2)
    p <<= 1;
  return p;
}

// The padding is added with saturation, and a saturated sum is returned as it is, because dividing
// and multiplying again could bring it below the all-ones value.
uint64_t round_up(uint64_t x, uint64_t unit) {
  uint64_t rounded = sat_add(x, unit - 1);
  return rounded == ALL_ONES ? ALL_ONES : rounded / unit * unit;
}

// The smallest n with 2^n at or above x: 5 gives 3, and both 0 and 1 give 0. The n < 64 test comes
// first so that the shift stays defined, and an x above 2^63 gives 64.
uint32_t ceil_log2(uint64_t x) {
  uint32_t n = 0;
  while (n < 64 && (uint64_t(1) << n) < x)
    n++;
  return n;
}

// The configuration's quantities every item and estimator is built from.
struct MemModel {
  // Borrowed, not owned. The item and index functions read further settings through it, so the
  // record must outlive the model.
  const NodeConfig* cfg;
  uint64_t accounts;    // A
  uint64_t partitions;  // P, at least 1
  uint64_t hard_limit;  // H
  uint32_t grow_pct;    // G
  // The load at which a table is taken to have settled, used for the per-identity figure and for
  // the next doubling. pidx_bytes tests growth against grow_pct instead.
  uint32_t load_pct;    // L
  bool cold_tier;
  bool warm;
  bool encrypted;
  bool run_backend;
  bool hourly_audit;
  uint64_t slab_accounts;  // S; all ones when no slab of that size can exist
  uint64_t initial_slots;  // I
  uint64_t max_slots;      // M
  // Tables per partition. mem_model keeps it between 1 and the initial slots, since other
  // functions divide by it.
  uint64_t sprigs;         // k
  uint64_t acct_index;     // I_acct
  uint64_t history_buckets;
  uint64_t emit_slots;    // Q
  uint64_t index_budget;  // B; 0 = none
};

// An explicit byte budget wins over the percentage, and a percentage of 0 means no budget at all.
// With no base given, the base is derived from the account queues and the hot ring, and is never
// less than two arena growth quanta.
uint64_t index_budget(const NodeConfig* cfg, uint64_t accounts) {
  if (cfg->index_memory_budget_bytes != 0) return cfg->index_memory_budget_bytes;
  if (cfg->index_memory_pct == 0) return 0;
  uint64_t base = cfg->index_memory_base_bytes;
  if (base == 0) {
    uint64_t arena = sat_add(sat_mul(ENGINE_ACCOUNT_QUEUE_ENTRY_BYTES, accounts),
                             sat_mul(ENGINE_HOT_RING_SLOT_BYTES, cfg->hot_ring_slots));
    // With 1,000,000 accounts and no ring slots, the arena of 48,000,000 bytes rounds up to 23
    // units of 2 MiB, which is 48,234,496.
    uint64_t rounded = round_up(arena, 2 * MIB);
    uint64_t quanta = sat_mul(2, cfg->arena_growth_quantum);
    base = quanta > rounded ? quanta : rounded;
  }
  // The product is formed in 128 bits so that a huge or saturated base does not wrap before the
  // division. A percentage above 100 can still exceed 64 bits, hence the clamp.
  unsigned __int128 share = (unsigned __int128)base * cfg->index_memory_pct / 100;
  return share > ALL_ONES ? ALL_ONES : uint64_t(share);
}

// Turns the raw settings into the quantities the arithmetic needs, replacing zeros that mean
// "default" and keeping every later divisor nonzero. The back end is matched by its exact name, so
// a record still set to "auto" counts as not "run" here. The plan and both reports therefore pass
// a resolved copy.
MemModel mem_model(const NodeConfig* cfg) {
  MemModel m{};
  m.cfg = cfg;
  m.accounts = cfg->max_accounts;
  // Later steps divide by the partition count, so zero is read as one.
  m.partitions = cfg->partition_count != 0 ? cfg->partition_count : 1;
  m.hard_limit = cfg->dedup_hot_hard_limit_entries;
  m.run_backend = strcmp(cfg->dedup_backend, "run") == 0;
  // Any one of the three settings turns this on, and it then demands emptier tables in pidx_bytes
  // and caps the settled load below.
  m.cold_tier = cfg->history_retention_hours != 0 || cfg->dedup_hot_target_entries != 0 || m.run_backend;
  m.grow_pct = cfg->idem_slab_grow_pct != 0 ? cfg->idem_slab_grow_pct : 70;
  // With a cold tier, pidx_bytes keeps at least two slots per identity, so the settled load cannot
  // pass 50 %. A growth setting of 70 becomes 50, while 40 stays 40.
  m.load_pct = m.cold_tier && m.grow_pct > 50 ? 50 : m.grow_pct;
  m.warm = cfg->checkpoint_warm_mirror != 0;
  m.encrypted = cfg->storage_encryption_enabled != 0;
  // The audit is planned only with a warm mirror, the audit switch on and exactly one write-ahead
  // lane.
  m.hourly_audit = m.warm && cfg->checkpoint_warm_audit != 0 && cfg->wal_lane_count == 1;

  const uint64_t slab = ledger_account_slab_capacity_for(m.accounts, uint32_t(m.partitions));
  // Zero from the capacity function means that no slab can hold the accounts. The all-ones value
  // then saturates the pool and key-table items, so such a configuration cannot appear to fit.
  m.slab_accounts = slab != 0 ? slab : ALL_ONES;

  const uint64_t transfers = cfg->max_transfers;
  // Twice the even share of transfers, rounded up to a power of two. With 1,000,000 transfers over
  // 16 partitions, the share is 62,500, doubled to 125,000 and rounded to 131,072 slots.
  const uint64_t per_partition_slots =
      transfers == 0 ? 1 : pow2_at_least(sat_mul(2, ceil_div(transfers, m.partitions)));
  m.initial_slots =
      per_partition_slots < ENGINE_PIDX_FIRST_ALLOC_CAP ? per_partition_slots : ENGINE_PIDX_FIRST_ALLOC_CAP;
  m.max_slots = per_partition_slots;
  // A configured maximum limits the first allocation as well as the growth, so the initial size
  // never exceeds the maximum. Zero leaves both as computed.
  if (cfg->idem_slab_max_slots != 0) {
    if (cfg->idem_slab_max_slots < m.initial_slots) m.initial_slots = cfg->idem_slab_max_slots;
    if (cfg->idem_slab_max_slots < m.max_slots) m.max_slots = cfg->idem_slab_max_slots;
  }
  // Clamped before the cast, since plain narrowing would drop the high bits and pass a small,
  // wrong maximum.
  const uint64_t cap = m.max_slots > UINT32_MAX ? UINT32_MAX : m.max_slots;
  const uint64_t k = partition_sprig_count_for(uint32_t(m.initial_slots), uint32_t(cap));
  // A count outside the range falls back to one table. With more tables than initial slots, the
  // initial slots per table would divide to 0, and doubling 0 never grows.
  m.sprigs = (k >= 1 && k <= m.initial_slots) ? k : 1;

  // The account store's key index: 8 bytes times the largest power of two below 2A.
  m.acct_index = m.accounts == 0 ? 4 : sat_mul(8, pow2_at_most(sat_sub(sat_mul(2, m.accounts), 1)));
  m.history_buckets = ledger_account_history_bucket_count(m.accounts);
  m.emit_slots = emit_shadow_slot_count(m.accounts);
  m.index_budget = index_budget(cfg, m.accounts);
  return m;
}

// pidx(n): the partition index's tables after n identities settled into them.
uint64_t pidx_bytes(const MemModel& m, uint64_t identities) {
  // One table is modelled and the result multiplied out: identities are spread evenly over all
  // partitions and their tables, so all of them are taken to double at the same moment.
  const uint64_t k = m.sprigs;
  const uint64_t tables = sat_mul(m.partitions, k);
  const uint64_t largest = m.max_slots < k ? 1 : m.max_slots / k;
  // Rounded up so that the fullest table decides the size. The wide type keeps the products below
  // from wrapping.
  const unsigned __int128 per_table = ceil_div(identities, tables);
  const unsigned __int128 grow = m.grow_pct;
  uint64_t slots = m.initial_slots / k;
  // The fit is tested before the maximum; each pass doubles, so at most 64 passes reach any maximum.
  for (int pass = 0; pass < 64; pass++) {
    const unsigned __int128 capacity = grow * slots;
    // With a cold tier a table must be at most half full and also have room for 256 more entries
    // under the growth load. Otherwise the growth load alone decides. At 70 % and 1,400 identities
    // per table, 2,048 slots suffice without a cold tier (140,000 < 143,360), but with one the
    // table needs 2,800 slots and so goes to 4,096.
    const bool fits =
        m.cold_tier ? (slots >= 2 * per_table && (per_table + 256) * 100 < capacity) : per_table * 100 < capacity;
    // A table at its maximum stays there even when the identities do not fit, so beyond that point
    // more identities add no bytes.
    if (fits || slots >= largest) break;
    slots *= 2;
  }
  return sat_mul(sat_mul(tables, slots), MEM_PIDX_SLOT_BYTES);
}

// The table count per partition does not appear here, because the initial slots are already a
// whole partition's total.
uint64_t pidx_initial_bytes(const MemModel& m) {
  return sat_mul(sat_mul(MEM_PIDX_SLOT_BYTES, m.partitions), m.initial_slots);
}

// One slab's primary-key table: 16-byte slots, a power of two of at least 16 and of twice the slab's accounts.
uint64_t pk_slab_bytes(const MemModel& m) {
  // A slab of 1,000 accounts needs 2,000 slots, rounded to 2,048, or 32 KiB. A slab size of all
  // ones saturates here and carries through to the need.
  return sat_mul(MEM_PK_SLOT_BYTES, pow2_at_least(std::max<uint64_t>(sat_mul(2, m.slab_accounts), 16)));
}

uint64_t pk_slot_bytes(const MemModel& m) { return sat_mul(m.partitions, pk_slab_bytes(m)); }

// Counts full slab capacity in every partition rather than max_accounts, since a slab's size is
// what gets reserved.
uint64_t account_pool_bytes(const MemModel& m) {
  return sat_mul(sat_mul(MEM_ACCOUNT_RECORD_BYTES, m.partitions), m.slab_accounts);
}

// The stream's fixed footprint plus a table for one partition's share of the identities, not for
// all of them. With 1,000,000 identities over 16 partitions, that is 131,072 slots of 64 bytes, or
// 8 MiB on top of the footprint. No identities means no table.
uint64_t dedup_stream_bytes(const MemModel& m, uint64_t identities) {
  if (identities == 0) return MEM_DEDUP_STREAM_BYTES;
  uint64_t per_slab = std::max<uint64_t>(sat_mul(2, ceil_div(identities, m.partitions)), 64);
  return sat_add(MEM_DEDUP_STREAM_BYTES, sat_mul(MEM_PIDX_SLOT_BYTES, pow2_at_least(per_slab)));
}

// Adds up what is held at once during a checkpoint: the artifacts, and with cold_mirror a second
// engine built for the occasion. A warm mirror is already among the steady items, so callers pass
// false for it to avoid counting it twice.
uint64_t checkpoint_bytes(const MemModel& m, uint64_t identities, bool cold_mirror) {
  const uint64_t a = m.accounts;
  uint64_t bytes;
  if (m.encrypted) {
    // The dedup section's blob and payload are both held, with two account copies.
    uint64_t blob = sat_add(MEM_DEDUP_SECTION_HEADER, sat_mul(MEM_DEDUP_ROW_BYTES, identities));
    // At 1,000,000 identities one blob is 54,000,048 bytes, so the two buffers take 108,000,096
    // before the account copies.
    bytes = sat_add(sat_mul(2, blob), sat_mul(2 * MEM_ACCOUNT_RECORD_BYTES, a));
  } else {
    // Without encryption the dedup section is streamed, so the identities cost one partition's
    // table instead of two full buffers, and one account copy is enough.
    bytes = sat_add(dedup_stream_bytes(m, identities), sat_mul(MEM_ACCOUNT_RECORD_BYTES, a));
  }
  if (cold_mirror) {
    const uint64_t per_slab = sat_add(pk_slab_bytes(m), sat_mul(MEM_ACCOUNT_RECORD_BYTES, m.slab_accounts));
    uint64_t mirror = sat_mul(176, a);
    mirror = sat_add(mirror, sat_mul(m.partitions, per_slab));
    mirror = sat_add(mirror, m.acct_index);
    // With a cold tier, pidx_bytes asks for 256 spare entries even in an empty table and could
    // grow it. Zero identities therefore takes the initial tables directly, which also gives the
    // per-identity estimate its baseline.
    mirror = sat_add(mirror, identities == 0 ? pidx_initial_bytes(m) : pidx_bytes(m, identities));
    mirror = sat_add(mirror, sat_mul(MEM_HISTORY_HEAD_BYTES, m.history_buckets));
    bytes = sat_add(bytes, mirror);
  }
  return bytes;
}

// A fixed part by account and a part by identity, which is ten times larger with the run back end
// (80 bytes against 8). With no identities only the account part remains.
uint64_t audit_bytes(const MemModel& m, uint64_t identities) {
  uint64_t bytes = sat_add(m.acct_index, sat_mul(160, m.accounts));
  return sat_add(bytes, sat_mul(m.run_backend ? 80 : 8, identities));
}

// What sets one query index apart from the others when its share of the budget is turned into
// slots.
struct IndexHotShape {
  uint32_t configured_pct;
  uint32_t default_pct;
  uint64_t slot_bytes;
  bool disabled;
  // Added before rounding to a power of two, so it can double the array: exactly 8,192 slots plus
  // one becomes 16,384.
  uint64_t extra_slots;
};

// The default shares of 30, 30 and 40 add up to the whole budget. Any index not named lands in the
// last case, so index_hot_bytes rejects values out of range before calling this.
IndexHotShape index_shape(const NodeConfig* cfg, uint32_t index) {
  switch (index) {
    case MEM_INDEX_ACCOUNT_HISTORY:
      return {cfg->index_memory_pct_account_history, 30, sizeof(AccountHistoryRef),
              cfg->disable_account_history_index != 0, 1};
    case MEM_INDEX_TIMESTAMP:
      return {cfg->index_memory_pct_timestamp, 30, sizeof(TimestampRef), cfg->disable_timestamp_index != 0, 0};
    default:
      return {cfg->index_memory_pct_facet_time, 40, sizeof(FacetTimeRef), cfg->disable_facet_time_index != 0, 0};
  }
}

uint64_t index_hot_bytes(const MemModel& m, uint32_t index) {
  // No budget means the arrays are unbounded, not empty. The 0 returned here says only that there
  // is no cap to report, and add_items then lists a cost per transfer instead.
  if (index > MEM_INDEX_FACET_TIME || m.index_budget == 0) return 0;
  const IndexHotShape shape = index_shape(m.cfg, index);
  if (shape.disabled) return 0;
  const uint32_t pct = shape.configured_pct != 0 ? shape.configured_pct : shape.default_pct;
  // Multiplied in 128 bits before dividing, to keep precision. For the timestamp index, 30 % of 1
  // GiB is 322,122,547 bytes, or 10,066,329 slots of 32 bytes. That rounds up to 16,777,216 slots
  // and 512 MiB, so the result can be well above the plain share.
  unsigned __int128 slots = (unsigned __int128)m.index_budget * pct / 100 / shape.slot_bytes;
  if (slots < 256) slots = 256;
  slots += shape.extra_slots;
  if (slots <= MEM_INDEX_MIN_SLOTS) return shape.slot_bytes * MEM_INDEX_MIN_SLOTS;
  return sat_mul(shape.slot_bytes, pow2_at_least(slots > ALL_ONES ? ALL_ONES : uint64_t(slots)));
}

bool any_index_enabled(const NodeConfig* cfg) {
  return cfg->disable_account_history_index == 0 || cfg->disable_timestamp_index == 0 ||
         cfg->disable_facet_time_index == 0;
}

// Finds the population at which the partition index's tables next double. The current size is also
// the number of bytes that doubling adds, so one figure serves for both.
void index_step(const MemModel& m, uint64_t identities, uint64_t* next_double_at, uint64_t* bytes_per_engine) {
  const uint64_t bytes = pidx_bytes(m, identities);
  const uint64_t per_partition = bytes / m.partitions / MEM_PIDX_SLOT_BYTES;
  // Saturated tables, or tables already at their maximum, have no next step. Both results are then
  // 0, and callers read a zero count as "no doubling ahead".
  if (bytes != ALL_ONES && per_partition < m.max_slots) {
    *bytes_per_engine = bytes;
    // For 16 partitions of 131,072 slots at 50 %, each settles at 65,536 identities, so the next
    // doubling comes at about 1,048,576 in total.
    const unsigned __int128 settled = (unsigned __int128)per_partition * m.load_pct / 100;
    *next_double_at = sat_mul(m.partitions, uint64_t(settled));
  } else {
    *bytes_per_engine = 0;
    *next_double_at = 0;
  }
}

// The resolved copy a caller's record stands for, when its back end is still "auto".
std::unique_ptr<NodeConfig> resolved_copy(const NodeConfig* cfg) {
  // The resolver writes into the record it is given, so it works on a private copy and the
  // caller's configuration stays unchanged.
  auto copy = std::make_unique<NodeConfig>(*cfg);
  ledger_config_resolve_dedup_backend(copy.get());
  return copy;
}

// Appends items to the caller's plan and keeps the running steady total. The plan must arrive
// zeroed, because its count is the next free index.
struct PlanBuilder {
  MemPlan* plan;
  uint64_t steady_items = 0;

  void add(const char* name, uint32_t plan_class, const char* origin, uint64_t bytes, int32_t mirror = 0,
           const char* unit = nullptr) {
    // Summed before the capacity check, so a steady item that finds the array full is missing from
    // the list but still counted in the total.
    if (plan_class == MEM_PLAN_STEADY) steady_items = sat_add(steady_items, bytes);
    if (plan->count >= MEM_PLAN_MAX_ITEMS) return;
    // Only the pointers are stored. Every name, origin and unit passed in this code is a string
    // literal, so the plan stays valid after the configuration copy is gone.
    plan->items[plan->count++] = MemPlanItem{name, origin, plan_class, mirror, bytes, unit};
  }
  void steady(const char* name, const char* origin, uint64_t bytes, int32_t mirror = 0) {
    add(name, MEM_PLAN_STEADY, origin, bytes, mirror);
  }
  void per_unit(const char* name, const char* unit, const char* origin, uint64_t bytes, int32_t mirror = 0) {
    add(name, MEM_PLAN_PER_UNIT, origin, bytes, mirror, unit);
  }
  void transient(const char* name, const char* origin, uint64_t bytes) {
    // A transient of zero bytes is left out altogether, whereas steady items are listed even at
    // zero.
    if (bytes != 0) add(name, MEM_PLAN_TRANSIENT, origin, bytes);
  }
};

// The hard limit decides where identity costs go. With one, they are real totals among the steady
// and transient items. Without one, no total exists, so they are listed per identity and stay out
// of the need.
void add_items(const MemModel& m, PlanBuilder* b) {
  const NodeConfig* cfg = m.cfg;
  const uint64_t a = m.accounts;
  const uint64_t h = m.hard_limit;
  const uint64_t p = m.partitions;
  const uint64_t per_identity = MEM_PIDX_IDENTITY_SCALE / m.load_pct;
  const uint64_t pidx_initial = pidx_initial_bytes(m);
  // Only the growth beyond the first allocation, so that this item and partition_index_initial
  // together equal the tables at the hard limit.
  const uint64_t pidx_identities = h != 0 ? sat_sub(pidx_bytes(m, h), pidx_initial) : 0;
  const uint64_t account_queues = sat_mul(ENGINE_ACCOUNT_QUEUE_ENTRY_BYTES, a);
  const uint64_t history_heads = sat_mul(MEM_HISTORY_HEAD_BYTES, m.history_buckets);

  b->steady("account_queues", "ledger_init (arena, memset)", account_queues);
  b->steady("hot_ring", "ledger_init (arena, memset)", sat_mul(ENGINE_HOT_RING_SLOT_BYTES, cfg->hot_ring_slots));
  b->steady("account_pool", "ledger_init acct_pool", account_pool_bytes(m));
  b->steady("account_uncommitted", "ledger_account_dir_unc_init (per-slab staged-effect tables)",
            sat_mul(MEM_UNCOMMITTED_SLAB_BYTES, p));
  b->steady("account_pk_slots", "ledger_account_slab_pk_init", pk_slot_bytes(m));
  b->steady("account_history_heads", "ledger_account_history_index_init", history_heads);
  b->steady("query_emit_shadow", "engine_query_emit_init", sat_mul(MEM_EMIT_SHADOW_SLOT_BYTES, m.emit_slots));
  b->steady("partition_index_initial", "partition_index_init_ex", pidx_initial);
  if (h != 0) {
    b->steady("partition_index_identities", "partition_sprig_grow_one (tables at the hard limit)", pidx_identities);
  } else {
    b->per_unit("partition_index_identities", "resident identity", "partition_sprig_grow_one (no hard limit)",
                per_identity);
  }

  if (cfg->pidx_incremental != 0 && !m.encrypted) {
    const char* origin = "pidx_store_write_incremental_cov (cached, x2 while a base is written)";
    if (h != 0) {
      // Eight-byte fingerprints per bucket, 2^n buckets per partition, twice while a base is written.
      const uint32_t log_p = ceil_log2(p);
      uint32_t n = 0;
      // The log_p test must hold before the loop runs, because 25 - log_p is unsigned and would
      // wrap for a larger partition count.
      if (sat_mul(8, p) < h && log_p <= 24) {
        n = 1;
        // Doubles the buckets until eight entries in each cover the hard limit. With 16 partitions
        // and 1,000,000 identities, n stops at 13, since 128 * 8,192 is 1,048,576.
        while (n < 25 - log_p && sat_mul(sat_mul(8, p), uint64_t(1) << n) < h)
          n++;
      }
      // The 16 is eight bytes held twice. In the example above, 16 * 16 * 8,192 comes to 2 MiB.
      b->steady("pidx_chain_fingerprints", origin, sat_mul(sat_mul(16, p), uint64_t(1) << n));
    } else {
      // An upper figure for the formula above: rounding to a power of two leaves fewer than two
      // entries per identity, and each entry counts 16 / 8 = 2 times... in bytes, that is below 4.
      b->per_unit("pidx_chain_fingerprints", "resident identity", origin, 4);
    }
  }

  if (cfg->dedup_hot_target_entries != 0) {
    b->steady("dedup_index_queue", "engine_dedup_index_init",
              sat_mul(MEM_DEDUP_QUEUE_SLOT_BYTES, engine_dedup_index_ring_slots_for(cfg->dedup_index_queue_slots)));
    b->steady(
        "dedup_removal_ring", "engine_dedup_index_init",
        sat_mul(MEM_DEDUP_REMOVAL_SLOT_BYTES, engine_dedup_index_deferred_slots_for(cfg->dedup_hot_target_entries)));
    const uint32_t ceiling = engine_dedup_index_batch_ceiling(cfg);
    if (m.run_backend && ceiling != 0) {
      b->steady("dedup_publish_batch", "engine_dedup_index_committed_adaptive (batch at its ceiling)",
                sat_mul(MEM_DEDUP_PUBLISH_ENTRY_BYTES, ceiling));
    }
  }
  // Both settings are needed: without builder threads the cold queue is not counted, even with the
  // tier on.
  if (cfg->index_cold_tier != 0 && cfg->index_builder_threads != 0) {
    b->steady("index_cold_queue", "index_cold_after_batch (odb-icold queue, 2x bound)",
              sat_mul(2, ledger_index_cold_queue_bytes_for(m.index_budget)));
  }
  if (m.index_budget != 0) {
    uint64_t hot = 0;
    for (uint32_t index = MEM_INDEX_ACCOUNT_HISTORY; index <= MEM_INDEX_FACET_TIME; index++)
      hot = sat_add(hot, index_hot_bytes(m, index));
    b->steady("query_index_hot_tier", "account_history/timestamp/facet_time reserve (ref arrays at their caps)", hot);
  } else if (any_index_enabled(cfg)) {
    // Reference bytes one transfer adds to each enabled index while nothing bounds the arrays.
    uint64_t per_transfer = (cfg->disable_account_history_index == 0 ? 2 * sizeof(AccountHistoryRef) : 0) +
                            (cfg->disable_timestamp_index == 0 ? sizeof(TimestampRef) : 0) +
                            (cfg->disable_facet_time_index == 0 ? 4 * sizeof(FacetTimeRef) : 0);
    // With all three indexes enabled this is 2 * 48 + 32 + 4 * 40 = 288 bytes per transfer.
    b->per_unit("query_index_hot_tier", "transfer (up to: the arrays double)",
                "query-index refs, no hot budget (unbounded)", per_transfer);
  }

  const uint64_t lanes = cfg->wal_lane_count;
  const uint64_t payload = cfg->wal_max_payload_bytes;
  b->steady("wal_lane_buffers", "wal_init (fetch index, chain ring, write buffer)",
            sat_mul(lanes, payload + MEM_WAL_LANE_FIXED_BYTES));
  // Any mode other than "off" is charged for the buffers.
  if (strcmp(cfg->wal_direct_io, "off") != 0) {
    // The two branches meet without a jump: at a payload of 4,128,185, adding 72 and rounding to
    // 512 gives 4,128,768, and twice that plus 128 KiB is exactly 8 MiB. Smaller payloads still
    // pay the full 8 MiB.
    const uint64_t stage = payload < MEM_WAL_DIO_SMALL_PAYLOAD ? 8 * MIB : 2 * round_up(payload + 72, 512) + 128 * KIB;
    b->steady("wal_direct_io_buffers", "wal_dio_alloc_lanes (stage, frame cache)",
              sat_mul(lanes, sat_add(stage, cfg->wal_direct_io_frame_cache_bytes)));
  }
  b->steady("segment_table", "segment_dir_init", sat_mul(MEM_SEGMENT_ENTRY_BYTES, cfg->max_segments));

  // The mirror repeats names already listed for the live engine. Only the mirror flag tells them
  // apart, so a reader that matches items by name must check it as well.
  if (m.warm) {
    b->steady("account_queues", "mirror ledger_init", account_queues, 1);
    b->steady("account_history_heads", "mirror ledger_init (allocated, noted)", history_heads, 1);
    b->steady("account_pool", "mirror ledger_init", account_pool_bytes(m), 1);
    b->steady("account_pk_slots", "mirror ledger_init", pk_slot_bytes(m), 1);
    b->steady("partition_index_initial", "mirror partition_index_init_ex", pidx_initial, 1);
    if (h != 0) b->steady("partition_index_identities", "mirror partition index", pidx_identities, 1);
  }

  b->per_unit("connection", "open client connection", "evconn_new (read buffer + batch requests)",
              MEM_CONNECTION_BYTES);
  b->steady("ledger_account_index", "ledger_account_dir_ledger_index_init",
            uint64_t(LEDGER_INDEX_INITIAL_SLOTS) * MEM_LEDGER_INDEX_SLOT_BYTES);
  // 24,576 slots of 32 bytes, a fixed 768 KiB that does not depend on the configuration.
  b->steady("ledger_account_index_ledgers", "lai_grow (table doubling, old + new)",
            MEM_LEDGER_INDEX_SLOT_BYTES * MEM_LEDGER_INDEX_LEDGERS);
  b->per_unit("ledger_account_index_growth", "ledger with accounts beyond the registered ones",
              "lai_grow (table doubling, old + new)", MEM_LEDGER_INDEX_GROWTH_BYTES);
  b->per_unit("account_uncommitted_growth", "account with a write in flight", "ledger_account_unc_add (table doubling)",
              MEM_UNCOMMITTED_GROWTH_BYTES);
  b->per_unit("wal_inflight_payload", "concurrent in-flight batch",
              "wal_init payload pool (LIFO: touched up to peak in flight)", payload);
  // The plan holds whole bytes, so the figures in the origin texts are rounded up: 4.67 to 5 and
  // 2.9 to 3.
  if (m.run_backend) {
    const bool fuse32 = strcmp(cfg->dedup_run_filter, "fuse32") == 0;
    b->per_unit("dedup_cold_identity", "cold-tier identity",
                fuse32 ? "dedup run tier, fuse32 filter + sparse index (4.67 B measured)"
                       : "dedup run tier, fuse16 filter + sparse index (~2.9 B)",
                fuse32 ? 5 : 3);
  }
  // With no hard limit the transients further down are computed for zero identities and hold only
  // their account part. These items show what each identity adds to them.
  if (h == 0) {
    const bool cold_mirror = !m.warm;
    const char* origin = cold_mirror   ? "checkpoint: cold mirror + dedup section per identity"
                         : m.encrypted ? "checkpoint: dedup section x2 per resident identity"
                                       : "checkpoint: streamed dedup section, per identity";
    const uint64_t sample = checkpoint_bytes(m, MEM_ESTIMATE_SAMPLE, cold_mirror);
    // With a warm mirror and encryption, the difference is 108,000,000 bytes over 1,000,000
    // identities, or 108 each: two buffers of 54-byte rows. Rounding up keeps a small cost from
    // showing as less than it is.
    b->per_unit("checkpoint_identity", "resident identity, during each checkpoint", origin,
                ceil_div(sat_sub(sample, checkpoint_bytes(m, 0, cold_mirror)), MEM_ESTIMATE_SAMPLE));
    if (m.warm) {
      b->per_unit("partition_index_identities", "resident identity", "warm mirror partition index (no hard limit)",
                  per_identity, 1);
    }
    if (m.hourly_audit) {
      b->per_unit("audit_image_identity", "resident identity, during the hourly audit",
                  "hourly audit: the warm image's per-identity part",
                  sat_sub(audit_bytes(m, MEM_ESTIMATE_SAMPLE), audit_bytes(m, 0)) / MEM_ESTIMATE_SAMPLE);
    }
  }

  // The transients from here on compete rather than add up, since ledger_mem_plan takes only the
  // largest into the need. Memory that is live together must therefore be inside a single item, as
  // with the cold mirror and its artifacts.
  const uint64_t account_copies = sat_mul(MEM_ACCOUNT_RECORD_BYTES, a);
  b->transient("checkpoint_account_merge", "checkpoint_mirror_merge_accounts + acct_store index",
               sat_add(account_copies, m.acct_index));
  b->transient("snapshot_write", "ledger_write_state_snapshot (accounts + live identities)",
               sat_add(account_copies, sat_mul(68, h)));
  b->transient("snapshot_install", "ledger_install_state_snapshot_ex (accounts + dedup section)",
               sat_add(account_copies, sat_mul(46, h)));
  b->transient("recovery_emit_backfill", "engine_query_emit_backfill (a second shadow)",
               sat_mul(MEM_EMIT_SHADOW_SLOT_BYTES, m.emit_slots));
  if (cfg->idem_recount_interval_s != 0 && h != 0) {
    b->transient("idem_recount_image", "idem_census_ckpt_offer (IdemImageEntry per resident identity)",
                 sat_mul(MEM_IDEM_IMAGE_ENTRY_BYTES, h));
  }
  // Exactly one of these two describes the checkpoint. Without a warm mirror, the second engine
  // appears here as a transient instead of among the steady items.
  if (m.warm) {
    b->transient("checkpoint_snapshot_write",
                 m.encrypted ? "checkpoint artifacts (encrypted): dedup section x2 (blob + payload) + account copies"
                             : "checkpoint artifacts: account copy + streamed dedup section (one slab)",
                 checkpoint_bytes(m, h, false));
  } else {
    b->transient("checkpoint_cold_mirror", "cold mirror engine + seed copy + artifacts, live together",
                 checkpoint_bytes(m, h, true));
  }
  if (m.hourly_audit) {
    b->transient("audit_image", "hourly audit: warm-mirror image + the cold seed's copies", audit_bytes(m, h));
  }
}

// "%llu B", "%.1f KiB", "%.1f MiB" or "%.2f GiB".
const char* format_size(uint64_t bytes, char* buf, size_t size) {
  // The unit is chosen from the exact byte count, before rounding. One byte under a MiB therefore
  // prints as "1024.0 KiB".
  if (bytes < KIB) {
    snprintf(buf, size, "%llu B", (unsigned long long)bytes);
  } else if (bytes < MIB) {
    snprintf(buf, size, "%.1f KiB", double(bytes) / double(KIB));
  } else if (bytes < GIB) {
    snprintf(buf, size, "%.1f MiB", double(bytes) / double(MIB));
  } else {
    snprintf(buf, size, "%.2f GiB", double(bytes) / double(GIB));
  }
  return buf;
}

// These names appear in both the log and the JSON. Any value other than steady or transient is
// reported as per_unit.
const char* class_name(uint32_t plan_class) {
  switch (plan_class) {
    case MEM_PLAN_STEADY:
      return "steady";
    case MEM_PLAN_TRANSIENT:
      return "transient";
    default:
      return "per_unit";
  }
}

// A JSON string: quote and backslash escaped, control characters as \u00XX; a missing string is empty.
void json_string(FILE* stream, const char* text) {
  fputc('"', stream);
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; c++) {
    // Where char is signed, bytes from 0x80 up would be negative and fall into the
    // control-character branch. As unsigned values they pass through unchanged, which keeps UTF-8
    // text intact.
    const unsigned char byte = static_cast<unsigned char>(*c);
    if (byte == '"' || byte == '\\') {
      fputc('\\', stream);
      fputc(byte, stream);
    } else if (byte < 0x20) {
      fprintf(stream, "\\u%04x", byte);
    } else {
      fputc(byte, stream);
    }
  }
  fputc('"', stream);
}

}  // namespace

// Builds the whole plan in the caller's storage: resolve a copy, derive the model, add the items,
// then the overhead, then pick the largest transient. A null configuration gives an all-zero plan,
// and a null out gives null.
MemPlan* ledger_mem_plan(const NodeConfig* cfg, MemPlan* out) {
  if (out == nullptr) return nullptr;
  // The later steps rely on this: the builder appends from a count of zero, and the search below
  // takes a null transient_name as "none yet".
  memset(out, 0, sizeof(*out));
  if (cfg == nullptr) return out;
  std::unique_ptr<NodeConfig> resolved = resolved_copy(cfg);
  const MemModel m = mem_model(resolved.get());

  PlanBuilder builder{out};
  add_items(m, &builder);
  // What no item names (allocator residue, stacks, buffers): a measured 64 MiB plus 8 % of the steady items.
  const uint64_t overhead = sat_add(MEM_OVERHEAD_BASE_BYTES, sat_mul(8, builder.steady_items / 100));
  // Read before the overhead is added as a steady item, because that call raises the builder's
  // total and the overhead would then be counted twice.
  const uint64_t steady_items = builder.steady_items;
  builder.steady("runtime_overhead", "unitemised: allocator residue, stacks, buffers (64 MiB + 8%, measured)",
                 overhead);
  out->steady = sat_add(steady_items, overhead);

  for (uint32_t i = 0; i < out->count; i++) {
    const MemPlanItem& item = out->items[i];
    // The first transient is accepted through the null name, and later ones must be strictly
    // larger, so on a tie the earlier item keeps its name. Per-unit items never enter the need.
    if (item.plan_class == MEM_PLAN_TRANSIENT && (out->transient_name == nullptr || item.bytes > out->transient)) {
      out->transient = item.bytes;
      out->transient_name = item.name;
    }
  }
  out->need = sat_add(out->steady, out->transient);
  out->identities_unbounded = m.hard_limit == 0 ? 1 : 0;
  return out;
}

// This and the estimators after it rebuild the model on each call and use the record as given,
// without resolving the back end. A null configuration gives 0.
uint64_t ledger_mem_checkpoint_bytes(const NodeConfig* cfg, uint64_t identities, int cold_mirror) {
  return cfg != nullptr ? checkpoint_bytes(mem_model(cfg), identities, cold_mirror != 0) : 0;
}

uint64_t ledger_mem_audit_bytes(const NodeConfig* cfg, uint64_t identities) {
  return cfg != nullptr ? audit_bytes(mem_model(cfg), identities) : 0;
}

uint64_t ledger_mem_dedup_stream_bytes(const NodeConfig* cfg, uint64_t identities) {
  return cfg != nullptr ? dedup_stream_bytes(mem_model(cfg), identities) : 0;
}

uint64_t ledger_mem_index_hot_bytes(const NodeConfig* cfg, uint32_t index) {
  return cfg != nullptr ? index_hot_bytes(mem_model(cfg), index) : 0;
}

// Either result pointer may be null. Both values start at zero, so a null configuration reads the
// same as having no doubling ahead.
void ledger_mem_index_step(const NodeConfig* cfg, uint64_t identities, uint64_t* next_double_at,
                           uint64_t* bytes_per_engine) {
  uint64_t next = 0;
  uint64_t bytes = 0;
  if (cfg != nullptr) index_step(mem_model(cfg), identities, &next, &bytes);
  if (next_double_at != nullptr) *next_double_at = next;
  if (bytes_per_engine != nullptr) *bytes_per_engine = bytes;
}

// Logs each item, then the verdict, then what lies outside the need: the cold tier and the next
// index doubling. Returns 1 for a fit. A missing configuration or plan also returns 1, unlike the
// JSON writer, which returns 0.
int ledger_mem_fit_report(const NodeConfig* cfg, const MemPlan* plan, const MemLimit* limit, uint32_t headroom_pct) {
  if (cfg == nullptr || plan == nullptr) return 1;
  std::unique_ptr<NodeConfig> resolved = resolved_copy(cfg);
  const MemModel m = mem_model(resolved.get());
  MemFit fit;
  ledger_mem_fit(&fit, plan, limit, headroom_pct);
  const uint64_t limit_bytes = limit != nullptr ? limit->bytes : 0;
  const uint64_t physical = limit != nullptr ? limit->physical : 0;

  char size[32];
  // The plan comes from the caller, so its count is also held to the array's size.
  for (uint32_t i = 0; i < plan->count && i < MEM_PLAN_MAX_ITEMS; i++) {
    const MemPlanItem& item = plan->items[i];
    format_size(item.bytes, size, sizeof(size));
    if (item.plan_class == MEM_PLAN_PER_UNIT) {
      ledger_log_message(LOG_LEVEL_INFO, MEM_COMPONENT, "memory_plan_item",
                         "[memory] plan  %-27s %12s per %s (unbounded; %s)\n", item.name, size,
                         item.unit != nullptr ? item.unit : "", item.origin);
    } else {
      ledger_log_message(LOG_LEVEL_INFO, MEM_COMPONENT, "memory_plan_item", "[memory] plan  %-27s %12s %s%s (%s)\n",
                         item.name, size, class_name(item.plan_class), item.mirror != 0 ? ", warm mirror" : "",
                         item.origin);
    }
  }

  char need[32], steady[32], transient[32], limit_text[32], physical_text[32], usable[32];
  format_size(plan->need, need, sizeof(need));
  format_size(plan->steady, steady, sizeof(steady));
  format_size(plan->transient, transient, sizeof(transient));
  if (limit_bytes != 0) {
    format_size(limit_bytes, limit_text, sizeof(limit_text));
    format_size(fit.usable, usable, sizeof(usable));
  } else {
    snprintf(limit_text, sizeof(limit_text), "unknown");
    snprintf(usable, sizeof(usable), "n/a");
  }
  if (physical != 0) {
    format_size(physical, physical_text, sizeof(physical_text));
  } else {
    snprintf(physical_text, sizeof(physical_text), "unknown");
  }
  // The fit is tested first, so a limit of zero is worded as "not checked" only when the fit
  // result has already passed.
  const char* verdict = !fit.fits          ? "DOES NOT FIT: the node will swap or be OOM-killed under load instead of "
                                             "shedding; lower max_accounts or dedup_hot_hard_limit_entries, or give it more "
                                             "memory"
                        : limit_bytes == 0 ? "limit unknown, not checked"
                                           : "fits";
  ledger_log_message(fit.fits ? LOG_LEVEL_INFO : LOG_LEVEL_WARN, MEM_COMPONENT,
                     fit.fits ? "memory_fit_ok" : "memory_fit_exceeded",
                     "[memory] need %s = steady %s + largest transient %s (%s) for max_accounts=%llu, "
                     "dedup_hot_hard_limit_entries=%llu, checkpoint_warm_mirror=%u; limit %s from %s (physical %s), "
                     "usable %s at %u%% headroom: %s. `need` is anonymous memory at the largest transient, with a "
                     "measured allowance (runtime_overhead) for what no item names; it excludes the dedup cold tier "
                     "(per unit, below) and file-backed segment mappings (page cache)\n",
                     need, steady, transient, plan->transient_name != nullptr ? plan->transient_name : "none",
                     (unsigned long long)cfg->max_accounts, (unsigned long long)cfg->dedup_hot_hard_limit_entries,
                     cfg->checkpoint_warm_mirror, limit_text,
                     ledger_mem_limit_source_name(limit_bytes != 0 && limit != nullptr ? limit->source : 0),
                     physical_text, usable, fit.headroom_pct, verdict);

  if (m.run_backend) {
    const bool fuse32 = strcmp(resolved->dedup_run_filter, "fuse32") == 0;
    const double mb_per_million = fuse32 ? 4.67 : 2.9;
    // Derived from the figure above: 10,000 identities a second make 36 million an hour, and 36 *
    // 4.67 MB is 168.12 MB. The 50K rates are five times that. All three must change together, and
    // they use decimal units.
    const double gb_per_hour_10k = fuse32 ? 0.16812 : 0.1044;
    const double gb_per_hour_50k = fuse32 ? 0.8406 : 0.522;
    if (resolved->history_retention_hours != 0) {
      const double hours = double(resolved->history_retention_hours);
      ledger_log_message(LOG_LEVEL_INFO, MEM_COMPONENT, "memory_cold_tier_bounded",
                         "[memory] dedup run tier: %.2f MB per million identities kept for "
                         "history_retention_hours=%u -- %.2f GB at a sustained 10K identities/s, %.2f GB at 50K, on "
                         "top of `need`\n",
                         mb_per_million, resolved->history_retention_hours, gb_per_hour_10k * hours,
                         gb_per_hour_50k * hours);
    } else {
      // The difference is unsigned, so it is taken only when something is left. With 8 GB spare
      // and the smaller filter, the message gives 8 / 0.1044, about 77 hours at 10K a second.
      const double left_gb = fit.usable > plan->need ? double(fit.usable - plan->need) / 1e9 : 0.0;
      ledger_log_message(LOG_LEVEL_WARN, MEM_COMPONENT, "memory_cold_tier_unbounded",
                         "[memory] history_retention_hours=0: duplicate protection is kept forever, so the dedup run "
                         "tier's resident filters (%s) grow with every identity and never shrink -- outside `need`. "
                         "%.2f MB per million identities: %.2f GB/h at 10K identities/s, %.2f GB/h at 50K. With %.1f "
                         "GB left above `need`, that lasts %.0f h at 10K/s, %.0f h at 50K/s. Bound it with "
                         "history_retention_hours, or size memory for the node's lifetime volume\n",
                         resolved->dedup_run_filter, mb_per_million, gb_per_hour_10k, gb_per_hour_50k, left_gb,
                         left_gb / gb_per_hour_10k, left_gb / gb_per_hour_50k);
    }
  }

  if (m.hard_limit != 0) {
    uint64_t next_double_at = 0;
    uint64_t bytes = 0;
    index_step(m, m.hard_limit, &next_double_at, &bytes);
    // Zero means that the tables are saturated or at their maximum, so there is no coming step to
    // log.
    if (next_double_at != 0) {
      char step[32];
      format_size(bytes, step, sizeof(step));
      ledger_log_message(LOG_LEVEL_INFO, MEM_COMPONENT, "memory_plan_index_step",
                         "[memory] partition index at %llu identities: %s per engine (live%s); its tables double "
                         "together at ~%llu identities (%u%% settled load), +%s per engine -- a plan just under that "
                         "count is one step short\n",
                         (unsigned long long)m.hard_limit, step, m.warm ? " and warm mirror" : "",
                         (unsigned long long)next_double_at, m.load_pct, step);
    }
  } else {
    ledger_log_message(LOG_LEVEL_INFO, MEM_COMPONENT, "memory_plan_identities_unbounded",
                       "[memory] dedup_hot_hard_limit_entries=0: the resident idempotency index has no bound, ~%llu B "
                       "per resident identity, so `need` leaves it out and the node can outgrow any limit\n",
                       (unsigned long long)(MEM_PIDX_IDENTITY_SCALE / m.load_pct));
  }
  return fit.fits ? 1 : 0;
}

// Writes the plan as one JSON object on a single line and returns whether it fits. With a null
// stream, configuration or plan it writes nothing and returns 0.
int ledger_mem_plan_json(FILE* stream, const NodeConfig* cfg, const MemPlan* plan, const MemLimit* limit,
                         uint32_t headroom_pct) {
  if (stream == nullptr || cfg == nullptr || plan == nullptr) return 0;
  std::unique_ptr<NodeConfig> resolved = resolved_copy(cfg);
  const MemModel m = mem_model(resolved.get());
  MemFit fit;
  ledger_mem_fit(&fit, plan, limit, headroom_pct);
  uint64_t next_double_at = 0;
  uint64_t double_bytes = 0;
  if (m.hard_limit != 0) index_step(m, m.hard_limit, &next_double_at, &double_bytes);

  // uint64_t is a plain unsigned long on some platforms, while %llu needs unsigned long long, so
  // each value is cast before printing.
  auto u64 = [](uint64_t v) { return (unsigned long long)v; };
  fprintf(stream,
          "{\"max_accounts\":%llu,\"dedup_hot_hard_limit_entries\":%llu,\"checkpoint_warm_mirror\":%u,"
          "\"history_retention_hours\":%u,\"dedup_run_filter\":",
          u64(resolved->max_accounts), u64(resolved->dedup_hot_hard_limit_entries), resolved->checkpoint_warm_mirror,
          resolved->history_retention_hours);
  json_string(stream, resolved->dedup_run_filter);
  fprintf(stream, ",\"steady\":%llu,\"transient\":%llu,\"transient_name\":", u64(plan->steady), u64(plan->transient));
  json_string(stream, plan->transient_name);
  fprintf(stream,
          ",\"need\":%llu,\"identities_unbounded\":%u,\"index_next_double_at\":%llu,"
          "\"index_double_bytes_per_engine\":%llu,\"limit\":%llu,\"limit_source\":",
          u64(plan->need), plan->identities_unbounded != 0 ? 1u : 0u, u64(next_double_at), u64(double_bytes),
          u64(limit != nullptr ? limit->bytes : 0));
  // The source is named only when there is a nonzero limit. Otherwise source 0 is passed, as in
  // the logged report.
  json_string(stream, ledger_mem_limit_source_name(limit != nullptr && limit->bytes != 0 ? limit->source : 0));
  fprintf(stream, ",\"physical\":%llu,\"cgroup_path\":", u64(limit != nullptr ? limit->physical : 0));
  json_string(stream, limit != nullptr ? limit->cgroup_path : "");
  fprintf(stream, ",\"cgroup_unreadable\":%s,\"headroom_pct\":%u,\"usable\":%llu,\"fits\":%s,\"items\":[",
          limit != nullptr && limit->cgroup_unreadable != 0 ? "true" : "false", fit.headroom_pct, u64(fit.usable),
          fit.fits ? "true" : "false");
  for (uint32_t i = 0; i < plan->count && i < MEM_PLAN_MAX_ITEMS; i++) {
    const MemPlanItem& item = plan->items[i];
    fputs(i == 0 ? "{\"name\":" : ",{\"name\":", stream);
    json_string(stream, item.name);
    fputs(",\"class\":", stream);
    json_string(stream, class_name(item.plan_class));
    fprintf(stream, ",\"mirror\":%u,\"bytes\":%llu", item.mirror != 0 ? 1u : 0u, u64(item.bytes));
    // The unit key is present only for items that carry one, so readers must treat it as optional.
    if (item.unit != nullptr) {
      fputs(",\"unit\":", stream);
      json_string(stream, item.unit);
    }
    fputc('}', stream);
  }
  fputs("]}\n", stream);
  // Flushed so that a reader on a pipe gets the complete line at once instead of waiting for the
  // stream to close.
  fflush(stream);
  return fit.fits ? 1 : 0;
}
