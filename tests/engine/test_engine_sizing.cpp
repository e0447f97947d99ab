// Engine sizing from the configuration: the account queue and hot ring, the partition index's per-partition
// slot counts and ceiling, the account slabs, and the refusals that come before any allocation.
#include "engine_test_support.h"

// The rows fit one rule: a derived ceiling is twice the transfers per partition rounded up to a
// power of two, so 1000000 / 16 = 62500 gives 125000 and then 131072. The first allocation is
// capped at 256 and otherwise follows the transfer count, not a set ceiling: no transfers with
// ceiling 64 still starts at 1.
TEST(EngineSizing, TableOfConfigurations) {
  struct Case {
    const char* name;
    uint64_t max_accounts;
    uint64_t max_transfers;
    uint32_t partitions;
    uint32_t hot_ring_slots;
    // Zero asks for the derived ceiling; another value is taken as it stands, so 5000 is not
    // rounded to a power of two.
    uint32_t idem_slab_max_slots;
    const char* refusal;  // null: sized
    uint32_t initial_slots;
    uint32_t ceiling;
    uint64_t slab_capacity;
  } cases[] = {
      {"small", 1000, 1000, 4, 1024, 0, nullptr, 256, 512, 250 + 128},
      {"first allocation capped at 256", 1000, 1000000, 16, 8, 0, nullptr, 256, 131072, 63 + 128},
      {"set ceiling", 1000, 1000000, 16, 8, 5000, nullptr, 256, 5000, 63 + 128},
      {"one transfer per partition", 10, 4, 4, 8, 0, nullptr, 2, 2, 3 + 128},
      {"no transfers", 10, 0, 4, 8, 0, nullptr, 1, 1, 3 + 128},
      {"no transfers, set ceiling", 10, 0, 4, 8, 64, nullptr, 1, 64, 3 + 128},
      {"2^31 slots per partition", 10, uint64_t(1) << 30, 1, 8, 0, nullptr, 256, 0x80000000u, 10 + 128},
      {"past 2^31 slots", 10, (uint64_t(1) << 30) + 1, 1, 8, 0, "partition slab count too large", 0, 0, 0},
      {"queue past 64 bits", 384307168202282326ULL, 10, 1, 8, 0, "max_accounts too large for account queue allocation",
       0, 0, 0},
      {"slab capacity past 32 bits", uint64_t(1) << 33, 10, 1, 8, 0, "account slab capacity too large", 0, 0, 0},
  };
  for (const Case& c : cases) {
    NodeConfig cfg;
    ledger_config_defaults(&cfg);
    cfg.max_accounts = c.max_accounts;
    cfg.max_transfers = c.max_transfers;
    cfg.partition_count = c.partitions;
    cfg.hot_ring_slots = c.hot_ring_slots;
    cfg.idem_slab_max_slots = c.idem_slab_max_slots;
    EngineSizing s;
    char err[128] = {};
    int rc = ledger_engine_sizing(&cfg, &s, err, sizeof(err));
    if (c.refusal != nullptr) {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_STREQ(err, c.refusal) << c.name;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.name << ": " << err;
    // This product cannot stand in for the refusal check: 384307168202282326 * 48 is 2^64 + 32 and
    // would wrap to 32, which is why that row must be refused before it gets here.
    EXPECT_EQ(s.account_queue_bytes, c.max_accounts * 48) << c.name;
    EXPECT_EQ(s.hot_ring_bytes, uint64_t(c.hot_ring_slots) * 72) << c.name;
    EXPECT_EQ(s.pidx_initial_slots, c.initial_slots) << c.name;
    EXPECT_EQ(s.pidx_slot_ceiling, c.ceiling) << c.name;
    EXPECT_EQ(s.pidx_grow_pct, cfg.idem_slab_grow_pct) << c.name;
    EXPECT_EQ(s.account_slabs, c.partitions) << c.name;
    EXPECT_EQ(s.account_slab_capacity, c.slab_capacity) << c.name;
  }
}
