// The memory plan: which items a configuration gets and in what class, the hand-computed sizes of the items and
// estimators that carry the model (partition index growth, checkpoint, audit, dedup stream, index hot tier), the
// runtime overhead, the largest transient and its tie rule, saturation, and the report and JSON that present it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"
#include "support/node_api.h"
#include "support/test_temp_dir.h"

namespace {

// The constants are 64-bit, so products such as 64 * GIB are worked out in 64 bits and do not wrap
// at 4 GiB.
constexpr uint64_t KIB = 1024;
constexpr uint64_t MIB = 1024 * KIB;
constexpr uint64_t GIB = 1024 * MIB;

// Defaults with the in-memory back end, so nothing depends on a data directory (an "auto" back end is resolved
// against it) and the cold-tier rules stay off unless a case turns them on.
std::unique_ptr<NodeConfig> plan_config() {
  // The defaults go in first and the back end is overridden after them, so the override is what
  // the plan sees. Each case then changes only the fields it is about and calls build() again,
  // because a plan does not follow later edits to its configuration.
  auto cfg = std::make_unique<NodeConfig>();
  ledger_config_defaults(cfg.get());
  snprintf(cfg->dedup_backend, sizeof(cfg->dedup_backend), "%s", "memory");
  return cfg;
}

// Plans a configuration into a fresh MemPlan and checks that the planner hands back the pointer it
// was given. The check is an EXPECT because an ASSERT cannot return from a function that yields a
// value.
std::unique_ptr<MemPlan> build(const NodeConfig& cfg) {
  auto plan = std::make_unique<MemPlan>();
  EXPECT_EQ(ledger_mem_plan(&cfg, plan.get()), plan.get());
  return plan;
}

// Looks an item up by name and mirror flag together, since the warm mirror repeats names of the
// live engine; the default of 0 picks the live one. An absent item gives nullptr, which several
// cases rely on. The pointer leads into the plan, so in find(*build(*cfg), ...)->bytes it is valid
// only until the end of that full expression.
const MemPlanItem* find(const MemPlan& plan, const char* name, int32_t mirror = 0) {
  for (uint32_t i = 0; i < plan.count; i++) {
    if (strcmp(plan.items[i].name, name) == 0 && plan.items[i].mirror == mirror) return &plan.items[i];
  }
  return nullptr;
}

// Collects names in plan order, so comparing the result with a list checks the order of the items
// as well as their presence.
std::vector<std::string> names(const MemPlan& plan, uint32_t plan_class, int32_t mirror) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < plan.count; i++) {
    if (plan.items[i].plan_class == plan_class && plan.items[i].mirror == mirror) out.push_back(plan.items[i].name);
  }
  return out;
}

// Sums the steady items but leaves out the last one, which has to be the runtime overhead, itself
// derived from this sum. The bound is written i + 1 < count because count - 1 would wrap to a huge
// unsigned value for an empty plan.
uint64_t steady_items_without_overhead(const MemPlan& plan) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i + 1 < plan.count; i++) {
    if (plan.items[i].plan_class == MEM_PLAN_STEADY) sum += plan.items[i].bytes;
  }
  return sum;
}

TEST(MemPlan, WithoutAHardLimitIdentitiesArePerUnitAndLeftOutOfTheNeed) {
  auto cfg = plan_config();
  // Everything below depends on the default hard limit being 0, which the plan treats as no bound
  // on resident identities.
  ASSERT_EQ(cfg->dedup_hot_hard_limit_entries, 0u);
  auto plan = build(*cfg);
  EXPECT_EQ(plan->identities_unbounded, 1);

  // The index cost is 64 bytes per slot, doubled because a table that has just grown is half as
  // full, at 70 % load: 64 x 2 x 100 / 70. Integer division gives 182, the same figure the report
  // prints per resident identity.
  struct PerUnit {
    const char* name;
    int32_t mirror;
    const char* unit;
    uint64_t bytes;
  } expected[] = {
      {"partition_index_identities", 0, "resident identity", 12800 / 70},
      {"pidx_chain_fingerprints", 0, "resident identity", 4},
      {"connection", 0, "open client connection", 430616},
      {"partition_index_identities", 1, "resident identity", 12800 / 70},
  };
  for (const PerUnit& e : expected) {
    SCOPED_TRACE(e.name);
    // The mirror flag has to be passed here, because partition_index_identities is expected twice,
    // once for each engine.
    const MemPlanItem* item = find(*plan, e.name, e.mirror);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->plan_class, uint32_t(MEM_PLAN_PER_UNIT));
    EXPECT_STREQ(item->unit, e.unit);
    EXPECT_EQ(item->bytes, e.bytes);
  }
  for (const char* name : {"checkpoint_identity", "audit_image_identity"}) {
    const MemPlanItem* item = find(*plan, name);
    ASSERT_NE(item, nullptr) << name;
    EXPECT_EQ(item->plan_class, uint32_t(MEM_PLAN_PER_UNIT));
  }
  EXPECT_EQ(find(*plan, "idem_recount_image"), nullptr) << "nothing resident to recount without a bound";

  // The need is the steady items plus the largest transient; per-unit items are never added.
  uint64_t steady = 0;
  // Both totals are recomputed from the item list, so an item whose bytes are listed but not
  // counted, or counted in the wrong class, shows up as a difference. Transients enter as a
  // maximum and not as a sum.
  uint64_t largest = 0;
  for (uint32_t i = 0; i < plan->count; i++) {
    if (plan->items[i].plan_class == MEM_PLAN_STEADY) steady += plan->items[i].bytes;
    if (plan->items[i].plan_class == MEM_PLAN_TRANSIENT && plan->items[i].bytes > largest) {
      largest = plan->items[i].bytes;
    }
  }
  EXPECT_EQ(plan->steady, steady);
  EXPECT_EQ(plan->transient, largest);
  EXPECT_EQ(plan->need, steady + largest);

  // In cold-tier mode the settled load is at most 50 %.
  cfg->history_retention_hours = 24;
  // The cold-tier rule lowers the divisor from 70 to 50, so the cost per identity rises from 182
  // to 256 bytes.
  plan = build(*cfg);
  EXPECT_EQ(find(*plan, "partition_index_identities")->bytes, 12800u / 50);
}

TEST(MemPlan, PartitionIndexAtTheHardLimitAndItsNextDoubling) {
  auto cfg = plan_config();
  cfg->partition_count = 1;
  cfg->max_transfers = 1000;  // 2048 slots per partition at most, 256 at first, in two sub-tables
  // One row is one hard limit with its expected growth. For 500 identities, 256 slots per table
  // hold only 179 at 70 %, so each table needs 512; two tables of 512 x 64 bytes make 65,536, of
  // which 16,384 are already in the initial item. The next doubling comes at 70 % of 1024 slots,
  // which is 716, and adds another 65,536. Zeros in the last two fields mean the tables are at
  // their maximum.
  struct Case {
    uint64_t hard_limit;
    uint32_t retention_hours;
    uint64_t identities_item;  // pidx(H) - 64 x P x I
    uint64_t next_double_at;
    uint64_t bytes_per_engine;
  } cases[] = {
      // 500 identities, 250 per table: 70 % of 512 slots holds them; the tables double again past 716.
      {500, 0, 65536 - 16384, 716, 65536},
      // 1000 identities need 1024 slots per table: the maximum, so no further doubling.
      {1000, 0, 131072 - 16384, 0, 0},
      {5000, 0, 131072 - 16384, 0, 0},
      {200, 0, 32768 - 16384, 358, 32768},
      // Cold tier: 2a slots and (a + 256) x 100 < 70 x s, and the settled load is 50 %.
      {200, 1, 65536 - 16384, 512, 65536},
      {500, 1, 131072 - 16384, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "H=" << c.hard_limit << " retention=" << c.retention_hours);
    cfg->dedup_hot_hard_limit_entries = c.hard_limit;
    cfg->history_retention_hours = c.retention_hours;
    auto plan = build(*cfg);
    EXPECT_EQ(plan->identities_unbounded, 0);
    EXPECT_EQ(find(*plan, "partition_index_initial")->bytes, 64u * 256);
    const MemPlanItem* item = find(*plan, "partition_index_identities");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->plan_class, uint32_t(MEM_PLAN_STEADY));
    EXPECT_EQ(item->bytes, c.identities_item);
    EXPECT_EQ(find(*plan, "partition_index_identities", 1)->bytes, c.identities_item) << "the warm mirror's copy";
    // Both outputs start at 1, so the rows that expect 0 prove that the function wrote the zero
    // and did not just leave the variable alone.
    uint64_t next = 1;
    uint64_t bytes = 1;
    ledger_mem_index_step(cfg.get(), c.hard_limit, &next, &bytes);
    EXPECT_EQ(next, c.next_double_at);
    EXPECT_EQ(bytes, c.bytes_per_engine);
  }
  // Even an empty cold-tier index grows until 25,600 < 70 x s: 512 slots per table.
  cfg->history_retention_hours = 1;
  // With no identities 256 slots still fail the rule, at 17,920 against 25,600, and 512 pass it.
  // The next step is then at half of the 1024 slots in both tables, which is 512 identities.
  uint64_t next = 0;
  uint64_t bytes = 0;
  ledger_mem_index_step(cfg.get(), 0, &next, &bytes);
  EXPECT_EQ(bytes, 2u * 512 * 64);
  EXPECT_EQ(next, 512u);
}

TEST(MemPlan, RuntimeOverheadIs64MiBPlusEightPercentOfTheSteadyItems) {
  // The defaults: 1e6 accounts over 4096 partitions; their steady items sum to 1,613,413,432 bytes here.
  auto cfg = plan_config();
  cfg->dedup_hot_hard_limit_entries = 600000;
  cfg->dedup_hot_target_entries = 200000;
  snprintf(cfg->dedup_backend, sizeof(cfg->dedup_backend), "%s", "run");
  auto plan = build(*cfg);
  // The overhead has to be the last item, because steady_items_without_overhead() skips whatever
  // stands there; the ASSERT stops the case before a wrong sum is compared.
  const MemPlanItem& last = plan->items[plan->count - 1];
  ASSERT_STREQ(last.name, "runtime_overhead");
  EXPECT_EQ(steady_items_without_overhead(*plan), 1613413432u);
  // The division comes before the multiplication, and the expected value has to follow that order:
  // 8 x 16,134,134 is 129,073,072, while multiplying first would give 129,073,074.
  EXPECT_EQ(last.bytes, 64 * MIB + 8 * (1613413432u / 100));
  EXPECT_EQ(plan->steady, 1613413432u + last.bytes);

  // The same relation is checked at other totals, including a plan for no accounts at all, where
  // the 64 MiB base still applies.
  for (uint64_t accounts : {uint64_t(0), uint64_t(1), uint64_t(123456789)}) {
    cfg->max_accounts = accounts;
    plan = build(*cfg);
    const uint64_t items = steady_items_without_overhead(*plan);
    EXPECT_EQ(plan->items[plan->count - 1].bytes, 64 * MIB + 8 * (items / 100)) << accounts;
  }
}

TEST(MemPlan, DirectIoBuffersOnlyWhenDirectIoIsOn) {
  auto cfg = plan_config();
  EXPECT_STREQ(cfg->wal_direct_io, "off");
  // With direct I/O off the item is missing from the plan, not listed with zero bytes.
  EXPECT_EQ(find(*build(*cfg), "wal_direct_io_buffers"), nullptr);

  snprintf(cfg->wal_direct_io, sizeof(cfg->wal_direct_io), "%s", "on");
  cfg->wal_lane_count = 2;
  cfg->wal_direct_io_frame_cache_bytes = 64 * MIB;
  // The two middle rows sit on either side of the change of rule. A payload of 4,128,184 plus 72
  // is exactly 8063 x 512, and the formula gives 8,387,584, just under 8 MiB, so 8 MiB applies.
  // One byte more rounds up to 4,128,768, and the formula then gives exactly 8 MiB, so the size
  // does not jump where the rule changes.
  struct Case {
    uint32_t payload;
    uint64_t stage;
  } cases[] = {
      {1048576, 8 * MIB},
      {4128184, 8 * MIB},
      {4128185, 2 * 4128768 + 128 * KIB},  // 2 x round_up(payload + 72, 512) + 128 KiB from here on
      {16777216, 2 * 16777728 + 128 * KIB},
  };
  for (const Case& c : cases) {
    cfg->wal_max_payload_bytes = c.payload;
    auto plan = build(*cfg);
    const MemPlanItem* item = find(*plan, "wal_direct_io_buffers");
    ASSERT_NE(item, nullptr) << c.payload;
    // Both the stage and the frame cache are counted once per lane, hence the factor of 2 for the
    // two lanes configured above.
    EXPECT_EQ(item->bytes, 2 * (c.stage + 64 * MIB)) << c.payload;
    EXPECT_EQ(find(*plan, "wal_lane_buffers")->bytes, 2 * (uint64_t(c.payload) + 2228280)) << c.payload;
  }
}

TEST(MemPlan, WarmMirrorItemsOrAColdMirrorTransient) {
  auto cfg = plan_config();
  cfg->dedup_hot_hard_limit_entries = 100000;
  auto warm = build(*cfg);
  // The hard limit set above matters for these lists: it makes the mirror's identities a steady
  // item and brings idem_recount_image in among the transients.
  EXPECT_EQ(names(*warm, MEM_PLAN_STEADY, 1),
            (std::vector<std::string>{"account_queues", "account_history_heads", "account_pool", "account_pk_slots",
                                      "partition_index_initial", "partition_index_identities"}));
  EXPECT_EQ(names(*warm, MEM_PLAN_TRANSIENT, 0),
            (std::vector<std::string>{"checkpoint_account_merge", "snapshot_write", "snapshot_install",
                                      "recovery_emit_backfill", "idem_recount_image", "checkpoint_snapshot_write",
                                      "audit_image"}));
  for (const char* name : {"account_queues", "account_history_heads", "account_pool", "account_pk_slots"})
    EXPECT_EQ(find(*warm, name, 1)->bytes, find(*warm, name, 0)->bytes) << name;

  // Without the warm mirror its memory moves from the steady class into one transient,
  // checkpoint_cold_mirror. That item takes the place of checkpoint_snapshot_write and audit_image
  // in the list, and no item may carry the mirror flag any more.
  cfg->checkpoint_warm_mirror = 0;
  auto cold = build(*cfg);
  for (uint32_t i = 0; i < cold->count; i++)
    EXPECT_EQ(cold->items[i].mirror, 0) << cold->items[i].name;
  EXPECT_EQ(names(*cold, MEM_PLAN_TRANSIENT, 0),
            (std::vector<std::string>{"checkpoint_account_merge", "snapshot_write", "snapshot_install",
                                      "recovery_emit_backfill", "idem_recount_image", "checkpoint_cold_mirror"}));
  EXPECT_EQ(find(*cold, "checkpoint_cold_mirror")->bytes,
            ledger_mem_checkpoint_bytes(cfg.get(), cfg->dedup_hot_hard_limit_entries, 1));
  EXPECT_LT(cold->steady, warm->steady);
}

TEST(MemPlan, LargestTransientOnATieIsTheFirstInOrder) {
  // 1030 accounts and 2880 identities: a snapshot write of 128 x 1030 + 68 x 2880 = 327,680 bytes, exactly the
  // recovery backfill's second shadow of 4096 x 80 bytes, and above every other transient.
  auto cfg = plan_config();
  cfg->max_accounts = 1030;
  cfg->dedup_hot_hard_limit_entries = 2880;
  cfg->idem_recount_interval_s = 0;
  cfg->checkpoint_warm_audit = 0;
  auto plan = build(*cfg);
  // The two sizes are asserted before the tie itself, so a change to either formula fails here and
  // is not mistaken for a change of the tie rule.
  ASSERT_EQ(find(*plan, "snapshot_write")->bytes, 327680u);
  ASSERT_EQ(find(*plan, "recovery_emit_backfill")->bytes, 327680u);
  // snapshot_write comes before recovery_emit_backfill in plan order, so a later item has to be
  // strictly larger to replace it.
  EXPECT_STREQ(plan->transient_name, "snapshot_write");
  EXPECT_EQ(plan->transient, 327680u);

  // One identity fewer leaves the backfill alone at the top.
  cfg->dedup_hot_hard_limit_entries = 2879;
  plan = build(*cfg);
  EXPECT_STREQ(plan->transient_name, "recovery_emit_backfill");
}

TEST(MemPlan, OverflowingSizesSaturateAndNeverFit) {
  auto cfg = plan_config();
  // Any per-account size multiplied by this count passes 64 bits. A wrapped product could come out
  // small and make an impossible configuration look affordable, so sizes and totals have to stick
  // at the maximum.
  cfg->max_accounts = UINT64_MAX;
  auto plan = build(*cfg);
  EXPECT_EQ(plan->need, UINT64_MAX);
  EXPECT_EQ(find(*plan, "account_queues")->bytes, UINT64_MAX);
  MemLimit limit{};
  // This is the largest limit that can be expressed, with no headroom taken off it, and a
  // saturated need still must not fit.
  limit.bytes = UINT64_MAX;
  MemFit fit;
  EXPECT_FALSE(ledger_mem_fit(&fit, plan.get(), &limit, 0)->fits);
}

TEST(MemPlanEstimators, HandComputedSizes) {
  auto cfg = plan_config();
  cfg->max_accounts = 1000;
  cfg->partition_count = 4;
  // Streamed dedup section: 132,224 bytes and one slab of 64-byte slots at twice the partition's share.
  EXPECT_EQ(ledger_mem_dedup_stream_bytes(cfg.get(), 0), 132224u);
  // 500 identities over 4 partitions are 125 each; twice that is 250, which rounds up to 256
  // slots. A single identity gets the smallest slab, 64 slots, and none at all gets no slab.
  EXPECT_EQ(ledger_mem_dedup_stream_bytes(cfg.get(), 500), 132224u + 64 * 256);
  EXPECT_EQ(ledger_mem_dedup_stream_bytes(cfg.get(), 1), 132224u + 64 * 64);
  // Checkpoint, warm: the streamed section plus one account copy.
  EXPECT_EQ(ledger_mem_checkpoint_bytes(cfg.get(), 500, 0), 132224u + 64 * 256 + 128 * 1000);
  // Cold: plus the mirror engine: 176 A, 4 slabs of (16 x 1024 + 128 x 378), the 8 KiB key index, the partition
  // index at 500 identities (8 tables of 128 slots) and 2048 history heads.
  EXPECT_EQ(
      ledger_mem_checkpoint_bytes(cfg.get(), 500, 1),
      132224u + 64 * 256 + 128 * 1000 + 176 * 1000 + 4 * (16 * 1024 + 128 * 378) + 8192 + 8 * 128 * 64 + 32 * 2048);
  // Encrypted: the section's blob and payload and two account copies.
  cfg->storage_encryption_enabled = 1;
  // For 500 identities the section is 48 + 54 x 500 = 27,048 bytes, held twice, and the 256 bytes
  // per account are two copies of 128. The total is 310,096.
  EXPECT_EQ(ledger_mem_checkpoint_bytes(cfg.get(), 500, 0), 2 * (48 + 54 * 500) + 256 * 1000u);
  // Encryption is switched off again because the audit checks below share this configuration.
  cfg->storage_encryption_enabled = 0;
  // Audit: key index, 160 per account and 8 per identity, 80 with the run tier.
  EXPECT_EQ(ledger_mem_audit_bytes(cfg.get(), 500), 8192 + 160 * 1000 + 8 * 500u);
  snprintf(cfg->dedup_backend, sizeof(cfg->dedup_backend), "%s", "run");
  EXPECT_EQ(ledger_mem_audit_bytes(cfg.get(), 500), 8192 + 160 * 1000 + 80 * 500u);
}

TEST(MemPlanEstimators, IndexHotTierOfEachIndex) {
  auto cfg = plan_config();
  // The sizes are slots of 48, 32 and 40 bytes times a power of two. In the last row each index
  // gets its minimum of 4096 slots, so together they take 491,520 bytes, more than the 100 KiB
  // budget: the budget is not a hard cap for small values.
  struct Case {
    uint64_t budget;
    uint64_t account_history, timestamp, facet_time;
  } cases[] = {
      {100 * MIB, 48 * 1048576, 32 * 1048576, 40 * 1048576},
      {1 * MIB, 48 * 8192, 32 * 16384, 40 * 16384},
      {100 * KIB, 196608, 131072, 163840},  // up to 4096 slots the minimum applies
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    cfg->index_memory_budget_bytes = c.budget;
    EXPECT_EQ(ledger_mem_index_hot_bytes(cfg.get(), MEM_INDEX_ACCOUNT_HISTORY), c.account_history);
    EXPECT_EQ(ledger_mem_index_hot_bytes(cfg.get(), MEM_INDEX_TIMESTAMP), c.timestamp);
    EXPECT_EQ(ledger_mem_index_hot_bytes(cfg.get(), MEM_INDEX_FACET_TIME), c.facet_time);
    EXPECT_EQ(find(*build(*cfg), "query_index_hot_tier")->bytes, c.account_history + c.timestamp + c.facet_time);
  }
  // The timestamp index stays disabled for the rest of the case, so the per-transfer cost checked
  // further down covers only the other two.
  cfg->disable_timestamp_index = 1;
  EXPECT_EQ(ledger_mem_index_hot_bytes(cfg.get(), MEM_INDEX_TIMESTAMP), 0u);

  // Without a budget the hot tier is a per-transfer cost of the enabled indexes.
  cfg->index_memory_budget_bytes = 0;
  // The percentage is cleared along with the byte budget, so that no budget is left in either
  // form.
  cfg->index_memory_pct = 0;
  EXPECT_EQ(ledger_mem_index_hot_bytes(cfg.get(), MEM_INDEX_ACCOUNT_HISTORY), 0u);
  auto unbudgeted = build(*cfg);
  const MemPlanItem* item = find(*unbudgeted, "query_index_hot_tier");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->plan_class, uint32_t(MEM_PLAN_PER_UNIT));
  EXPECT_EQ(item->bytes, 96u + 160);
  cfg->disable_account_history_index = 1;
  cfg->disable_facet_time_index = 1;
  // All three indexes are disabled by now, and the item disappears altogether.
  EXPECT_EQ(find(*build(*cfg), "query_index_hot_tier"), nullptr);

  // The cold queue: twice the larger of an eighth of the budget and 1 MiB.
  cfg->index_cold_tier = 1;
  cfg->index_builder_threads = 2;
  // The budget is 0 here, so the 1 MiB minimum decides. With 100 MiB an eighth is 12.5 MiB, and
  // the queue comes to 25 MiB.
  EXPECT_EQ(find(*build(*cfg), "index_cold_queue")->bytes, 2 * MIB);
  cfg->index_memory_budget_bytes = 100 * MIB;
  EXPECT_EQ(find(*build(*cfg), "index_cold_queue")->bytes, 2 * (100 * MIB / 8));
}

// Every line of one report, read back from the log's plain output.
class MemPlanReport : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("log.txt");
    sink_ = fopen(path_.c_str(), "w");
    ASSERT_NE(sink_, nullptr);
    // Finds the current log level by probing upwards from the most verbose one until a level is
    // emitted; TearDown needs it to restore the level. If none is emitted, level_ ends at
    // LOG_LEVEL_OFF.
    for (level_ = LOG_LEVEL_TRACE; level_ < int(LOG_LEVEL_OFF) && !ledger_log_should_emit(level_); level_++) {
    }
    ledger_log_set_output(sink_);
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
    // A window of 0 turns throttling off, so the second report of a test is not suppressed as a
    // repeat of the first. TearDown sets one second again.
    ledger_log_throttle_set_window_ns(0);
  }
  void TearDown() override {
    ledger_log_throttle_set_window_ns(1000000000ULL);
    ledger_log_configure(level_, LOG_FORMAT_PLAIN);
    // The log has to let go of the sink before it is closed, or a later message would be written
    // to a closed stream. The null check covers a SetUp that could not open the file.
    ledger_log_set_output(nullptr);
    if (sink_ != nullptr) fclose(sink_);
  }
  // Returns the log lines that contain the needle, in the order written and with their newline.
  // The flush is needed because the file is read through a second handle, which cannot see text
  // still buffered in sink_. A line over 4095 characters would come back in pieces.
  std::vector<std::string> Lines(const char* needle) {
    fflush(sink_);
    std::vector<std::string> out;
    FILE* in = fopen(path_.c_str(), "r");
    char line[4096];
    while (in != nullptr && fgets(line, sizeof(line), in) != nullptr) {
      if (strstr(line, needle) != nullptr) out.push_back(line);
    }
    if (in != nullptr) fclose(in);
    return out;
  }
  // Empties the log file without reopening it. The flush comes first, or buffered text of the
  // earlier report would land in the file after the truncation. The rewind is needed because
  // ftruncate leaves the write position alone, and the next report would start behind a gap of
  // zero bytes.
  void Reset() {
    fflush(sink_);
    ASSERT_EQ(ftruncate(fileno(sink_), 0), 0);
    rewind(sink_);
  }

  test_support::TempDir dir_{"obridb-memplan"};
  std::string path_;
  FILE* sink_ = nullptr;
  int level_ = LOG_LEVEL_INFO;
};

TEST_F(MemPlanReport, OneLinePerItemAndTheVerdict) {
  auto cfg = plan_config();
  cfg->max_accounts = 100000000;  // a GiB-sized item
  auto plan = build(*cfg);
  // An all-zero limit stands for an unknown one. Nothing can be compared with it, so the report
  // answers 1 and says that the need was not checked.
  MemLimit unknown{};
  EXPECT_EQ(ledger_mem_fit_report(cfg.get(), plan.get(), &unknown, 10), 1);
  std::vector<std::string> items = Lines("memory_plan_item");
  // The count is asserted first because the loop indexes the lines by item number, which also ties
  // their order to the plan's.
  ASSERT_EQ(items.size(), plan->count);
  for (uint32_t i = 0; i < plan->count; i++) {
    // The blank after the name keeps one item from matching another that merely begins the same
    // way, such as ledger_account_index and ledger_account_index_growth.
    EXPECT_NE(items[i].find(std::string("[memory] plan  ") + plan->items[i].name + " "), std::string::npos) << i;
  }
  auto has_line = [&](const std::string& text) {
    for (const std::string& line : items) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  // Rebuilds the start of an item line with the report's column widths: the name left-aligned in
  // 27 characters, the size right-aligned in 12. The last argument may be just the beginning of
  // the remaining text, since has_line() looks for a substring.
  auto item_line = [](const char* name, const char* size, const char* rest) {
    char line[512];
    snprintf(line, sizeof(line), "[memory] plan  %-27s %12s %s", name, size, rest);
    return std::string(line);
  };
  EXPECT_TRUE(has_line(item_line("account_queues", "4.47 GiB", "steady (ledger_init (arena, memset))")));
  EXPECT_TRUE(has_line(item_line("account_queues", "4.47 GiB", "steady, warm mirror (mirror ledger_init)")));
  EXPECT_TRUE(has_line(item_line("connection", "420.5 KiB",
                                 "per open client connection (unbounded; evconn_new (read buffer + batch requests))")));
  EXPECT_TRUE(has_line(item_line("ledger_account_index", "2.0 KiB", "steady (ledger_account_dir_ledger_index_init)")));
  EXPECT_TRUE(has_line(item_line("ledger_account_index_growth", "192 B", "per ledger with accounts beyond")));
  EXPECT_TRUE(has_line(item_line("wal_inflight_payload", "1.0 MiB", "per concurrent in-flight batch")));
  std::vector<std::string> summary = Lines("memory_fit_ok");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find("limit unknown from unknown (physical unknown), usable n/a at 10% headroom: limit unknown, "
                            "not checked. `need` is anonymous memory"),
            std::string::npos)
      << summary[0];
  EXPECT_NE(summary[0].find("for max_accounts=100000000, dedup_hot_hard_limit_entries=0, checkpoint_warm_mirror=1;"),
            std::string::npos);
  ASSERT_EQ(Lines("memory_plan_identities_unbounded").size(), 1u);
  EXPECT_NE(Lines("memory_plan_identities_unbounded")[0].find("~182 B per resident identity"), std::string::npos);

  // A limit it does not fit: the warning verdict, and a zero answer.
  Reset();
  MemLimit small{};
  small.bytes = 1 * GIB;
  small.physical = 2 * GIB;
  small.source = MEM_LIMIT_SOURCE_ASSUMED;
  // The headroom of 95 is cut to 90, as the message shows, so a tenth of 1 GiB remains usable:
  // 102.4 MiB.
  EXPECT_EQ(ledger_mem_fit_report(cfg.get(), plan.get(), &small, 95), 0);
  summary = Lines("memory_fit_exceeded");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(
      summary[0].find("limit 1.00 GiB from --assume-memory (physical 2.00 GiB), usable 102.4 MiB at 90% headroom: "
                      "DOES NOT FIT: the node will swap or be OOM-killed under load instead of shedding; lower "
                      "max_accounts or dedup_hot_hard_limit_entries, or give it more memory."),
      std::string::npos)
      << summary[0];
  // This holds only because Reset() removed the first report's verdict; it shows that a report
  // gives one verdict and not both.
  EXPECT_EQ(Lines("memory_fit_ok").size(), 0u);
}

TEST_F(MemPlanReport, RunTierAndIndexStepLines) {
  auto cfg = plan_config();
  snprintf(cfg->dedup_backend, sizeof(cfg->dedup_backend), "%s", "run");
  cfg->partition_count = 1;
  cfg->max_transfers = 1000;
  cfg->dedup_hot_hard_limit_entries = 200;
  cfg->history_retention_hours = 10;
  auto plan = build(*cfg);
  MemLimit limit{};
  limit.bytes = 64 * GIB;
  limit.source = MEM_LIMIT_SOURCE_PHYSICAL;
  EXPECT_EQ(ledger_mem_fit_report(cfg.get(), plan.get(), &limit, 10), 1);
  std::vector<std::string> bounded = Lines("memory_cold_tier_bounded");
  ASSERT_EQ(bounded.size(), 1u);
  // The figures use decimal units: 10,000 identities a second over 10 hours are 360 million, and
  // at 2.90 MB per million that is 1.04 GB. Five times the rate gives 5.22 GB.
  EXPECT_NE(bounded[0].find("[memory] dedup run tier: 2.90 MB per million identities kept for "
                            "history_retention_hours=10 -- 1.04 GB at a sustained 10K identities/s, 5.22 GB at 50K, on "
                            "top of `need`"),
            std::string::npos)
      << bounded[0];
  std::vector<std::string> step = Lines("memory_plan_index_step");
  ASSERT_EQ(step.size(), 1u);
  // These are the numbers of the 200-identity cold-tier row in the partition index case, but the
  // report gives the full 64 KiB, with the initial allocation included.
  EXPECT_NE(step[0].find("[memory] partition index at 200 identities: 64.0 KiB per engine (live and warm mirror); its "
                         "tables double together at ~512 identities (50% settled load), +64.0 KiB per engine"),
            std::string::npos)
      << step[0];

  Reset();
  // With no retention period there is no total to name, so the report gives a rate instead: 36
  // million identities an hour at 10K a second, times 4.67 MB per million, is 0.17 GB.
  cfg->history_retention_hours = 0;
  snprintf(cfg->dedup_run_filter, sizeof(cfg->dedup_run_filter), "%s", "fuse32");
  plan = build(*cfg);
  ledger_mem_fit_report(cfg.get(), plan.get(), &limit, 10);
  std::vector<std::string> unbounded = Lines("memory_cold_tier_unbounded");
  ASSERT_EQ(unbounded.size(), 1u);
  EXPECT_NE(unbounded[0].find("resident filters (fuse32) grow with every identity and never shrink -- outside `need`. "
                              "4.67 MB per million identities: 0.17 GB/h at 10K identities/s, 0.84 GB/h at 50K."),
            std::string::npos)
      << unbounded[0];
}

// Captures the JSON in memory and passes the writer's fit answer out through the pointer. The text
// and its size are reliable only once the stream is closed, so the string is built after fclose,
// and the buffer belongs to the caller, who has to free it.
std::string plan_json(const NodeConfig& cfg, const MemPlan& plan, const MemLimit& limit, uint32_t headroom,
                      int* answer) {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  *answer = ledger_mem_plan_json(stream, &cfg, &plan, &limit, headroom);
  fclose(stream);
  std::string out(text, size);
  free(text);
  return out;
}

TEST(MemPlanJson, KeysInOrderItemsAndEscapes) {
  auto cfg = plan_config();
  cfg->dedup_hot_hard_limit_entries = 500;
  cfg->partition_count = 1;
  cfg->max_transfers = 1000;
  auto plan = build(*cfg);
  MemLimit limit{};
  limit.bytes = 64 * GIB;
  limit.physical = 64 * GIB;
  limit.source = MEM_LIMIT_SOURCE_PHYSICAL;
  // The path holds a quote, a backslash and a control byte, three kinds of character that JSON
  // does not allow unescaped in a string.
  snprintf(limit.cgroup_path, sizeof(limit.cgroup_path), "%s", "/a\"b\\c\x01");
  int answer = -1;
  std::string text = plan_json(*cfg, *plan, limit, 95, &answer);
  EXPECT_EQ(answer, 1);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
  EXPECT_NE(text.find("\"cgroup_path\":\"/a\\\"b\\\\c\\u0001\""), std::string::npos) << text;

  // ordered_json keeps keys in the order they were read, where the plain json type would sort
  // them. Both the round trip through dump() and the key list below depend on that.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(doc.dump() + "\n", text) << "compact: no blanks between tokens, the same escapes";
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"max_accounts",
                                            "dedup_hot_hard_limit_entries",
                                            "checkpoint_warm_mirror",
                                            "history_retention_hours",
                                            "dedup_run_filter",
                                            "steady",
                                            "transient",
                                            "transient_name",
                                            "need",
                                            "identities_unbounded",
                                            "index_next_double_at",
                                            "index_double_bytes_per_engine",
                                            "limit",
                                            "limit_source",
                                            "physical",
                                            "cgroup_path",
                                            "cgroup_unreadable",
                                            "headroom_pct",
                                            "usable",
                                            "fits",
                                            "items"}));
  EXPECT_EQ(doc["need"].get<uint64_t>(), plan->need);
  EXPECT_EQ(doc["transient_name"].get<std::string>(), plan->transient_name);
  // This is the first row of the partition index case again: 500 identities in one partition, with
  // the next doubling past 716.
  EXPECT_EQ(doc["index_next_double_at"].get<uint64_t>(), 716u);
  EXPECT_EQ(doc["index_double_bytes_per_engine"].get<uint64_t>(), 65536u);
  EXPECT_EQ(doc["limit_source"].get<std::string>(), "physical RAM");
  EXPECT_EQ(doc["cgroup_path"].get<std::string>(), "/a\"b\\c\x01");
  EXPECT_EQ(doc["cgroup_unreadable"].get<bool>(), false);
  EXPECT_EQ(doc["headroom_pct"].get<uint32_t>(), 90u);
  // The headroom of 95 is cut to 90, which leaves 10 %. Dividing first loses the remainder, so the
  // result is 6,871,947,670, three bytes less than multiplying first would give.
  EXPECT_EQ(doc["usable"].get<uint64_t>(), 10 * (64 * GIB / 100));
  EXPECT_EQ(doc["fits"].get<bool>(), true);
  ASSERT_EQ(doc["items"].size(), plan->count);
  for (uint32_t i = 0; i < plan->count; i++) {
    const nlohmann::ordered_json& item = doc["items"][i];
    const MemPlanItem& want = plan->items[i];
    std::vector<std::string> item_keys;
    for (auto it = item.begin(); it != item.end(); ++it)
      item_keys.push_back(it.key());
    std::vector<std::string> want_keys = {"name", "class", "mirror", "bytes"};
    // The unit key is left out for an item without a unit, not written as null.
    if (want.unit != nullptr) want_keys.push_back("unit");
    EXPECT_EQ(item_keys, want_keys) << want.name;
    EXPECT_EQ(item["name"].get<std::string>(), want.name);
    EXPECT_EQ(item["mirror"].get<int>(), want.mirror);
    EXPECT_EQ(item["bytes"].get<uint64_t>(), want.bytes);
  }
  EXPECT_EQ(doc["items"][0]["class"].get<std::string>(), "steady");

  // No hard limit: the index fields are 0; no limit: the source is unknown, nothing usable, and it fits.
  cfg->dedup_hot_hard_limit_entries = 0;
  plan = build(*cfg);
  MemLimit none{};
  doc = nlohmann::ordered_json::parse(plan_json(*cfg, *plan, none, 10, &answer));
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(doc["identities_unbounded"].get<int>(), 1);
  EXPECT_EQ(doc["index_next_double_at"].get<uint64_t>(), 0u);
  EXPECT_EQ(doc["index_double_bytes_per_engine"].get<uint64_t>(), 0u);
  EXPECT_EQ(doc["limit_source"].get<std::string>(), "unknown");
  // A usable size of 0 does not mean that nothing fits here: without a known limit the answer
  // stays positive, so readers have to look at the fits field and not compare need with usable
  // themselves.
  EXPECT_EQ(doc["usable"].get<uint64_t>(), 0u);
  EXPECT_EQ(doc["fits"].get<bool>(), true);

  // 16 MiB is less than the 64 MiB base of the runtime overhead alone, so the plan cannot fit
  // whatever its other items come to.
  limit.bytes = 16 * MIB;
  doc = nlohmann::ordered_json::parse(plan_json(*cfg, *plan, limit, 10, &answer));
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(doc["fits"].get<bool>(), false);
}

}  // namespace
