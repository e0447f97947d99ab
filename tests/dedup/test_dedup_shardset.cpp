// Sharded run tier and run back end: the SHARDS and COVERAGE records, refusals that protect routing, routing,
// coverage rules, batched lookups, reopen, quarantine and poison handling, and kill -9 during a tier publish.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dedup/dedup_test_support.h"
#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_runset.h"
#include "dedup/ledger_dedup_runstore.h"
#include "dedup/ledger_dedup_shardset.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "wal/wal_test_support.h"

using dedup_test::LogCapture;
using dedup_test::TempDir;

namespace {

DedupStoreHandle* open_run(const std::string& dir, uint32_t shards, int* rc_out = nullptr) {
  DedupStoreHandle* h = dedup_store_run_create(shards);
  if (!h) return nullptr;
  int rc = h->ops->open(h, dir.c_str());
  if (rc_out) *rc_out = rc;
  if (rc != 0) {
    dedup_store_close(h);
    return nullptr;
  }
  return h;
}

DedupRunTier* tier_of(DedupStoreHandle* h) { return static_cast<RunStoreState*>(h->state)->tier; }

PartitionEntry make_entry(const uint8_t* id, uint64_t seq, uint32_t index, uint8_t status, uint8_t phase) {
  PartitionEntry e{};
  memcpy(e.id, id, 32);
  e.seq = seq;
  e.result = int32_t(index);
  e.kind = status;
  e.phase = phase;
  e.state = PARTITION_SLOT_USED;
  return e;
}

void random_id(std::mt19937_64& rng, uint8_t* id) {
  for (int w = 0; w < 4; w++) {
    uint64_t v = rng();
    memcpy(id + 8 * w, &v, 8);
  }
}

std::vector<PartitionEntry> random_batch(std::mt19937_64& rng, size_t n, uint64_t first_seq) {
  std::vector<PartitionEntry> out;
  for (size_t i = 0; i < n; i++) {
    uint8_t id[32];
    random_id(rng, id);
    out.push_back(make_entry(id, first_seq + i, uint32_t(rng() % 8192), uint8_t(rng() % 40), uint8_t(1 + rng() % 3)));
  }
  return out;
}

void expect_same_outcome(const PartitionEntry& want, const PartitionEntry& got, const char* what) {
  EXPECT_EQ(memcmp(want.id, got.id, 32), 0) << what;
  EXPECT_EQ(got.seq, want.seq) << what;
  EXPECT_EQ(got.result, want.result) << what;
  EXPECT_EQ(got.kind, want.kind) << what;
  EXPECT_EQ(got.phase, want.phase) << what;
  EXPECT_EQ(got.state, PARTITION_SLOT_USED) << what;
  EXPECT_EQ(got.location, 0u) << what;
  EXPECT_EQ(got.deadline, 0u) << what;
  EXPECT_EQ(got.flags, 0u) << what;
}

std::string tier_dir(const TempDir& dir) { return dir.path + "/dedup_runs"; }

void write_bytes(const std::string& path, const uint8_t* data, size_t n) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data, n), ssize_t(n));
  close(fd);
}

TEST(DedupTierRecord, LayoutAndHostileBytes) {
  uint8_t rec[32];
  dedup_tier_record_encode(DEDUP_SHARDS_MAGIC, 16, rec);
  EXPECT_EQ(memcmp(rec, "DSHD", 4), 0);
  EXPECT_EQ(rec[4], 1);
  EXPECT_EQ(rec[8], 16);
  for (int i = 16; i < 28; i++)
    EXPECT_EQ(rec[i], 0) << i;
  EXPECT_EQ(get_u32le(rec + 28), wal_crc32(rec, 28));
  uint8_t cov[32];
  dedup_tier_record_encode(DEDUP_COVERAGE_MAGIC, 0x0102030405060708ULL, cov);
  EXPECT_EQ(memcmp(cov, "DCOV", 4), 0);

  struct Case {
    const char* what;
    int byte;  // flipped byte, -1 none
    size_t len;
    uint32_t magic;  // expected magic
    int want;
  };
  const Case cases[] = {
      {"intact", -1, 32, DEDUP_SHARDS_MAGIC, 0},
      {"short", -1, 31, DEDUP_SHARDS_MAGIC, -1},
      {"other record's magic", -1, 32, DEDUP_COVERAGE_MAGIC, -1},
      {"magic flipped", 0, 32, DEDUP_SHARDS_MAGIC, -1},
      {"version flipped", 4, 32, DEDUP_SHARDS_MAGIC, -1},
      {"value flipped", 8, 32, DEDUP_SHARDS_MAGIC, -1},
      {"reserved flipped", 20, 32, DEDUP_SHARDS_MAGIC, -1},
      {"crc flipped", 30, 32, DEDUP_SHARDS_MAGIC, -1},
  };
  for (const Case& c : cases) {
    uint8_t b[32];
    memcpy(b, rec, 32);
    if (c.byte >= 0) b[c.byte] ^= 0x40;
    uint64_t v = 0;
    EXPECT_EQ(dedup_tier_record_decode(b, c.len, c.magic, &v), c.want) << c.what;
    if (c.want == 0) {
      EXPECT_EQ(v, 16u);
    }
  }
  EXPECT_EQ(dedup_tier_record_decode(nullptr, 32, DEDUP_SHARDS_MAGIC, nullptr), -1);
}

// The configuration loader keeps an existing tier's count: it must read back exactly what the open recorded.
TEST(DedupTier, ShardCountRecordedAndReadBack) {
  for (uint32_t shards : {1u, 2u, 16u, 64u}) {
    TempDir dir;
    uint32_t got = 99;
    EXPECT_EQ(dedup_shardset_read_shards(tier_dir(dir).c_str(), &got), -1);  // no tier yet
    DedupStoreHandle* h = open_run(dir.path, shards);
    ASSERT_NE(h, nullptr) << shards;
    EXPECT_EQ(dedup_shardset_count(tier_of(h)), shards);
    EXPECT_EQ(dedup_store_coverage_seq(h), 0u);
    for (uint32_t s = 0; s < shards; s++) {
      char manifest[64];
      snprintf(manifest, sizeof(manifest), "/s%03u/MANIFEST", s);
      struct stat st;
      EXPECT_EQ(stat((tier_dir(dir) + manifest).c_str(), &st), 0) << manifest;
    }
    dedup_store_close(h);
    ASSERT_EQ(dedup_shardset_read_shards(tier_dir(dir).c_str(), &got), 0);
    EXPECT_EQ(got, shards);
    // Reopening with the recorded count works and keeps the record.
    h = open_run(dir.path, shards);
    ASSERT_NE(h, nullptr);
    dedup_store_close(h);
    ASSERT_EQ(dedup_shardset_read_shards(tier_dir(dir).c_str(), &got), 0);
    EXPECT_EQ(got, shards);
  }
}

// The configuration loader resolving "auto" keeps the shard count an existing tier was built with, so the
// store then opens instead of refusing a routing change.
TEST(DedupTier, AutoBackendKeepsTheRecordedShardCount) {
  TempDir dir;
  DedupStoreHandle* h = open_run(dir.path, 4);
  ASSERT_NE(h, nullptr);
  dedup_store_close(h);
  NodeConfig cfg;
  ledger_config_defaults(&cfg);
  snprintf(cfg.data_dir, sizeof(cfg.data_dir), "%s", dir.path.c_str());
  snprintf(cfg.dedup_backend, sizeof(cfg.dedup_backend), "auto");
  cfg.wal_lane_count = 1;
  cfg.dedup_run_shards = 16;
  cfg.partition_count = 4096;
  ledger_config_resolve_dedup_backend(&cfg);
  EXPECT_STREQ(cfg.dedup_backend, "run");
  EXPECT_EQ(cfg.dedup_run_shards, 4u);
  h = open_run(dir.path, cfg.dedup_run_shards);
  EXPECT_NE(h, nullptr);
  dedup_store_close(h);
}

TEST(DedupTier, ReadShardsRefusesWhatItCannotProve) {
  struct Case {
    const char* what;
    uint32_t magic;
    uint64_t value;
    int flip;  // byte flipped after encoding, -1 none
    size_t len;
  };
  const Case cases[] = {
      {"count 0", DEDUP_SHARDS_MAGIC, 0, -1, 32},
      {"count 65", DEDUP_SHARDS_MAGIC, 65, -1, 32},
      {"coverage record in its place", DEDUP_COVERAGE_MAGIC, 4, -1, 32},
      {"torn", DEDUP_SHARDS_MAGIC, 4, -1, 20},
      {"bad crc", DEDUP_SHARDS_MAGIC, 4, 29, 32},
  };
  for (const Case& c : cases) {
    TempDir dir;
    uint8_t rec[32];
    dedup_tier_record_encode(c.magic, c.value, rec);
    if (c.flip >= 0) rec[c.flip] ^= 1;
    write_bytes(dir.file("SHARDS"), rec, c.len);
    uint32_t got = 7;
    EXPECT_EQ(dedup_shardset_read_shards(dir.path.c_str(), &got), -1) << c.what;
    EXPECT_EQ(got, 7u) << c.what;
  }
  EXPECT_EQ(dedup_shardset_read_shards(nullptr, nullptr), -1);
}

// Each refusal names its cause, leaves the tier's records as they were and starts nothing.
TEST(DedupTier, OpenRefusalsProtectRouting) {
  struct Case {
    const char* what;
    const char* event;
  };
  const Case cases[] = {
      {"other shard count", "dedup_run_shard_mismatch"},
      {"SHARDS lost while a shard has a manifest", "dedup_run_shard_unknown"},
      {"flat manifest beside a valid SHARDS", "dedup_run_tier_unsharded"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    TempDir dir;
    DedupStoreHandle* h = open_run(dir.path, 4);
    ASSERT_NE(h, nullptr);
    dedup_store_close(h);
    uint32_t reopen_shards = 4;
    if (i == 0) reopen_shards = 8;
    if (i == 1) {
      // A shard that holds a run: without SHARDS its routing cannot be proven. (Bare shards, all a creation cut
      // short leaves, are taken over: test_dedup_shard_skeleton.)
      h = open_run(dir.path, 4);
      ASSERT_NE(h, nullptr);
      PartitionEntry e = make_entry(reinterpret_cast<const uint8_t*>("0123456789abcdef0123456789abcdef"), 1, 0, 0, 1);
      ASSERT_EQ(h->ops->persist_batch(h, &e, 1), 0);
      dedup_store_close(h);
      ASSERT_EQ(unlink((tier_dir(dir) + "/SHARDS").c_str()), 0);
    }
    if (i == 2) write_bytes(tier_dir(dir) + "/MANIFEST", reinterpret_cast<const uint8_t*>(""), 0);
    LogCapture logs;
    int rc = 0;
    EXPECT_EQ(open_run(dir.path, reopen_shards, &rc), nullptr) << cases[i].what;
    EXPECT_EQ(rc, -2) << cases[i].what;
    EXPECT_EQ(logs.count(cases[i].event), 1u) << cases[i].what;
    EXPECT_EQ(logs.count("dedup_run_store_open_failed"), 1u) << cases[i].what;
    uint32_t got = 0;
    if (i == 1) {
      EXPECT_EQ(dedup_shardset_read_shards(tier_dir(dir).c_str(), &got), -1);  // not rewritten by a refusal
    } else {
      ASSERT_EQ(dedup_shardset_read_shards(tier_dir(dir).c_str(), &got), 0);
      EXPECT_EQ(got, 4u);
    }
  }
  // A count that is not a power of two in 1..64 never reaches the disk.
  TempDir dir;
  RunStoreState state{};
  LogCapture logs;
  for (uint32_t bad : {0u, 3u, 96u, 128u}) {
    EXPECT_EQ(dedup_shardset_open(tier_dir(dir).c_str(), bad, &state), -1) << bad;
  }
  EXPECT_EQ(logs.count("dedup_run_shard_count_invalid"), 4u);
  EXPECT_EQ(state.tier, nullptr);
  struct stat st;
  EXPECT_NE(stat(tier_dir(dir).c_str(), &st), 0);
}

// Shards open on at most the configured number of workers; a shard that cannot open refuses the whole tier and
// leaves nothing running (the next open with the obstacle gone succeeds).
TEST(DedupTier, ParallelOpenBoundsAndShardFailure) {
  struct Case {
    uint32_t workers;
    uint32_t shards;
  };
  for (const Case& c : {Case{1, 8}, Case{4, 16}, Case{64, 64}}) {
    TempDir dir;
    dedup_shardset_set_open_threads(c.workers);
    dedup_shardset_test_set_open_delay_us(200);
    DedupStoreHandle* h = open_run(dir.path, c.shards);
    dedup_shardset_test_set_open_delay_us(0);
    ASSERT_NE(h, nullptr);
    uint32_t seen = dedup_shardset_test_open_max_concurrency();
    EXPECT_GE(seen, 1u);
    EXPECT_LE(seen, std::min(c.workers, c.shards));
    if (c.workers == 1) {
      EXPECT_EQ(seen, 1u);
    }
    dedup_store_close(h);
  }
  dedup_shardset_set_open_threads(0);

  // A fresh tier makes every shard before its SHARDS record: an obstacle there refuses before SHARDS exists.
  TempDir dir;
  ASSERT_EQ(mkdir((dir.path + "/dedup_runs").c_str(), 0700), 0);
  write_bytes(tier_dir(dir) + "/s002", reinterpret_cast<const uint8_t*>("x"), 1);  // a file where shard 2 goes
  LogCapture logs;
  int rc = 0;
  EXPECT_EQ(open_run(dir.path, 4, &rc), nullptr);
  EXPECT_EQ(rc, -2);
  EXPECT_EQ(logs.count("dedup_run_shard_create_failed"), 1u);
  uint32_t recorded = 0;
  EXPECT_EQ(dedup_shardset_read_shards(tier_dir(dir).c_str(), &recorded), -1);
  ASSERT_EQ(unlink((tier_dir(dir) + "/s002").c_str()), 0);
  DedupStoreHandle* h = open_run(dir.path, 4);
  ASSERT_NE(h, nullptr);
  dedup_store_close(h);
  // An existing tier whose shard 2 cannot be opened (its MANIFEST is a directory) refuses in the parallel open.
  std::string manifest = tier_dir(dir) + "/s002/MANIFEST";
  ASSERT_EQ(unlink(manifest.c_str()), 0);
  ASSERT_EQ(mkdir(manifest.c_str(), 0700), 0);
  EXPECT_EQ(open_run(dir.path, 4, &rc), nullptr);
  EXPECT_EQ(rc, -2);
  EXPECT_EQ(logs.count("dedup_run_shard_open_failed"), 1u);
  ASSERT_EQ(rmdir(manifest.c_str()), 0);
  write_bytes(manifest, reinterpret_cast<const uint8_t*>(""), 0);
  h = open_run(dir.path, 4);
  ASSERT_NE(h, nullptr);
  dedup_store_close(h);
}

TEST(DedupRunStore, CreateAndOpenArguments) {
  struct Case {
    uint32_t shards;
    bool made;
    uint32_t effective;
  };
  const Case cases[] = {{0, true, 1}, {1, true, 1}, {64, true, 64}, {3, false, 0}, {96, false, 0}, {128, false, 0}};
  for (const Case& c : cases) {
    DedupStoreHandle* h = dedup_store_run_create(c.shards);
    EXPECT_EQ(h != nullptr, c.made) << c.shards;
    if (!h) continue;
    EXPECT_EQ(h->ops, &RUN_STORE_OPS);
    EXPECT_STREQ(h->ops->name, "run");
    EXPECT_EQ(static_cast<RunStoreState*>(h->state)->shards, c.effective);
    // Before open: nothing proven, nothing written.
    PartitionEntry e{};
    EXPECT_EQ(dedup_store_lookup(h, e.id, &e), -2);
    EXPECT_EQ(h->ops->persist_batch(h, &e, 1), -2);
    EXPECT_EQ(dedup_store_persist_uncovered(h, &e, 1), -2);
    EXPECT_EQ(dedup_store_coverage_advance(h, 5), -2);
    EXPECT_EQ(h->ops->verify(h), -2);
    EXPECT_EQ(dedup_store_scan_all(
                  h, [](void*, const DedupRunEntry*, uint8_t, uint8_t, uint64_t, uint32_t) { return 0; }, nullptr),
              -1);
    dedup_store_close(h);
  }
  // RUN_STORE_OPS fills every operation slot.
  const void* const* slots = reinterpret_cast<const void* const*>(&RUN_STORE_OPS);
  for (size_t i = 0; i < sizeof(DedupStoreOps) / sizeof(void*); i++)
    EXPECT_NE(slots[i], nullptr) << i;

  TempDir dir;
  DedupStoreHandle* h = dedup_store_run_create(1);
  LogCapture logs;
  EXPECT_EQ(h->ops->open(h, nullptr), -3);
  write_bytes(dir.file("plain"), reinterpret_cast<const uint8_t*>("x"), 1);
  EXPECT_EQ(h->ops->open(h, dir.file("plain").c_str()), -3);  // a file where a directory must be
  std::string long_dir = dir.path + "/" + std::string(500, 'a');
  EXPECT_EQ(h->ops->open(h, long_dir.c_str()), -3);
  EXPECT_EQ(logs.count("dedup_run_store_dir_failed"), 2u);
  // Nested missing directories are created.
  std::string nested = dir.path + "/a/b/c";
  ASSERT_EQ(h->ops->open(h, nested.c_str()), 0);
  EXPECT_EQ(h->ops->open(h, nested.c_str()), -3);  // a second open would leak the first tier
  dedup_store_close(h);
}

TEST(DedupTier, RoutingTable) {
  struct Case {
    uint32_t shards;
    uint8_t b0, b1;
    uint32_t shard;
  };
  const Case cases[] = {
      {64, 0xAB, 0xCD, 60}, {1, 0xAB, 0xCD, 0},  {1, 0xFF, 0xFF, 0}, {16, 0xAB, 0xCD, 12},
      {64, 0x00, 0x0F, 0},  {64, 0x00, 0x10, 1}, {2, 0x00, 0x10, 1}, {64, 0xFF, 0xF0, 63},
  };
  TempDir dir;
  for (const Case& c : cases) {
    TempDir sub;
    DedupStoreHandle* h = open_run(sub.path, c.shards);
    ASSERT_NE(h, nullptr);
    uint8_t id[32] = {c.b0, c.b1, 0x55};
    EXPECT_EQ(dedup_shardset_shard_of(tier_of(h), id), c.shard) << c.shards;
    // A published identity lands in exactly the routed shard's directory.
    PartitionEntry e = make_entry(id, 9, 1, 0, 1);
    ASSERT_EQ(h->ops->persist_batch(h, &e, 1), 0);
    for (uint32_t s = 0; s < c.shards; s++) {
      EXPECT_EQ(dedup_runset_run_count(dedup_shardset_test_runset(tier_of(h), s)), s == c.shard ? 1u : 0u);
    }
    dedup_store_close(h);
  }
}

// Coverage moves only up, only after COVERAGE is on disk, never for seq-0 batches or uncovered publishes.
TEST(DedupTier, CoverageRules) {
  TempDir dir;
  DedupStoreHandle* h = open_run(dir.path, 4);
  ASSERT_NE(h, nullptr);
  const std::string coverage = tier_dir(dir) + "/COVERAGE";
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(dedup_test::read_file(coverage, &bytes));
  EXPECT_EQ(bytes.size(), 0u);
  std::mt19937_64 rng(5);
  auto batch = random_batch(rng, 20, 0);
  for (auto& e : batch)
    e.seq = 0;
  ASSERT_EQ(h->ops->persist_batch(h, batch.data(), batch.size()), 0);
  ASSERT_TRUE(dedup_test::read_file(coverage, &bytes));
  EXPECT_EQ(bytes.size(), 0u);  // untouched
  EXPECT_EQ(dedup_store_coverage_seq(h), 0u);

  batch = random_batch(rng, 20, 100);  // seqs 100..119
  ASSERT_EQ(dedup_store_persist_uncovered(h, batch.data(), batch.size()), 0);
  EXPECT_EQ(dedup_store_coverage_seq(h), 0u);
  ASSERT_EQ(h->ops->persist_batch(h, batch.data(), batch.size()), 0);
  EXPECT_EQ(dedup_store_coverage_seq(h), 119u);
  EXPECT_EQ(dedup_store_coverage_advance(h, 50), 0);  // below: unchanged
  EXPECT_EQ(dedup_store_coverage_seq(h), 119u);
  EXPECT_EQ(dedup_store_coverage_advance(h, 0), 0);
  EXPECT_EQ(dedup_store_coverage_advance(h, 500), 0);
  EXPECT_EQ(dedup_store_coverage_seq(h), 500u);
  ASSERT_TRUE(dedup_test::read_file(coverage, &bytes));
  ASSERT_EQ(bytes.size(), 32u);
  uint64_t v = 0;
  ASSERT_EQ(dedup_tier_record_decode(bytes.data(), bytes.size(), DEDUP_COVERAGE_MAGIC, &v), 0);
  EXPECT_EQ(v, 500u);

  dedup_store_close(h);

  h = open_run(dir.path, 4);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dedup_store_coverage_seq(h), 500u);
  // A failed COVERAGE sync leaves the value in memory where it was proven durable.
  g_ledger_sync_observer = [](int, int, int phase) { return phase == 0 ? 1 : 0; };
  EXPECT_EQ(dedup_store_coverage_advance(h, 900), -1);
  g_ledger_sync_observer = nullptr;
  EXPECT_EQ(dedup_store_coverage_seq(h), 500u);
  dedup_store_close(h);
  // A torn record proves nothing.
  ASSERT_EQ(truncate(coverage.c_str(), 20), 0);
  h = open_run(dir.path, 4);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dedup_store_coverage_seq(h), 0u);
  dedup_store_close(h);
}

// Batched lookups answer exactly as plain ones: duplicates in a batch, identities outside it, absent ones.
TEST(DedupTier, BatchedLookupsMatchPlainLookups) {
  TempDir dir;
  DedupStoreHandle* h = open_run(dir.path, 8);
  ASSERT_NE(h, nullptr);
  std::mt19937_64 rng(11);
  auto present = random_batch(rng, 200, 1000);
  ASSERT_EQ(h->ops->persist_batch(h, present.data(), 100), 0);
  ASSERT_EQ(h->ops->persist_batch(h, present.data() + 100, 100), 0);
  std::vector<std::array<uint8_t, 32>> ids;
  for (int i = 0; i < 60; i++) {
    std::array<uint8_t, 32> id;
    memcpy(id.data(), present[size_t(i) * 3].id, 32);
    ids.push_back(id);
    if (i % 5 == 0) ids.push_back(id);  // the same identity twice
    random_id(rng, id.data());
    ids.push_back(id);  // absent
  }
  ASSERT_TRUE(dedup_store_has_batch(h));
  for (int prefetch : {0, 1}) {
    void* batch = dedup_store_batch_begin(h, reinterpret_cast<const uint8_t(*)[32]>(ids.data()), ids.size(), prefetch);
    ASSERT_NE(batch, nullptr);
    for (const auto& id : ids) {
      PartitionEntry plain{}, batched{};
      int want = dedup_store_lookup(h, id.data(), &plain);
      ASSERT_EQ(dedup_store_lookup_batched(h, batch, id.data(), &batched), want);
      if (want == 1) expect_same_outcome(plain, batched, "batched");
    }
    // Identities outside the batch fall back to plain lookups.
    PartitionEntry e{};
    EXPECT_EQ(dedup_store_lookup_batched(h, batch, present[1].id, &e), 1);
    expect_same_outcome(present[1], e, "outside the batch");
    dedup_store_batch_end(h, batch);
  }
  DedupStoreStats st;
  h->ops->stats(h, &st);
  EXPECT_EQ(st.prefetch_batches, 1u);  // only the batch that asked for prefetch
  EXPECT_EQ(st.cold_entries, 200u);
  EXPECT_EQ(st.runs, dedup_shardset_run_count(tier_of(h)));
  dedup_store_close(h);
}

// The batch's no-read answer: absent only where a lookup also answers absent; it answers an empty tier and most
// absences from the filters; once a run is published after the batch began, it defers to the lookup for every
// identity, so an identity published meanwhile is never answered absent.
TEST(DedupTier, AbsentWithoutReadNeverHidesAPublishedIdentity) {
  TempDir dir;
  DedupStoreHandle* h = open_run(dir.path, 4);
  ASSERT_NE(h, nullptr);
  std::mt19937_64 rng(23);
  auto first = random_batch(rng, 300, 1000);
  auto later = random_batch(rng, 50, 2000);
  std::vector<std::array<uint8_t, 32>> ids;
  for (const auto* set : {&first, &later}) {
    for (const PartitionEntry& e : *set) {
      std::array<uint8_t, 32> id;
      memcpy(id.data(), e.id, 32);
      ids.push_back(id);
    }
  }
  for (int i = 0; i < 300; i++) {
    std::array<uint8_t, 32> id;
    random_id(rng, id.data());
    ids.push_back(id);
  }
  auto begin = [&] {
    return dedup_store_batch_begin(h, reinterpret_cast<const uint8_t(*)[32]>(ids.data()), ids.size(), 0);
  };
  // An empty tier proves every absence.
  void* batch = begin();
  ASSERT_NE(batch, nullptr);
  for (const auto& id : ids)
    EXPECT_EQ(dedup_store_absent_without_read(h, batch, id.data()), 0);
  dedup_store_batch_end(h, batch);

  ASSERT_EQ(h->ops->persist_batch(h, first.data(), first.size()), 0);
  batch = begin();
  ASSERT_NE(batch, nullptr);
  uint32_t proven = 0;
  for (const auto& id : ids) {
    int quick = dedup_store_absent_without_read(h, batch, id.data());
    ASSERT_TRUE(quick == 0 || quick == 2);
    if (quick == 0) {
      proven++;
      EXPECT_EQ(dedup_store_lookup(h, id.data(), nullptr), 0) << "answered absent for a published identity";
    }
  }
  EXPECT_GT(proven, 300u) << "the filters should rule out most of the 350 absent identities";
  // Outside the batch it cannot tell.
  uint8_t outside[32];
  random_id(rng, outside);
  EXPECT_EQ(dedup_store_absent_without_read(h, batch, outside), 2);
  // A run published after the batch began: nothing is answered without the lookup any more.
  ASSERT_EQ(h->ops->persist_batch(h, later.data(), later.size()), 0);
  for (const auto& id : ids)
    EXPECT_EQ(dedup_store_absent_without_read(h, batch, id.data()), 2);
  for (const PartitionEntry& e : later)
    EXPECT_EQ(dedup_store_lookup_batched(h, batch, e.id, nullptr), 1);
  dedup_store_batch_end(h, batch);
  EXPECT_EQ(dedup_store_absent_without_read(h, nullptr, ids[0].data()), 2);
  dedup_store_close(h);
}

// Reopening the same directory answers every identity as before.
TEST(DedupTier, ReopenAnswersIdentically) {
  TempDir dir;
  std::mt19937_64 rng(21);
  std::vector<PartitionEntry> all;
  DedupStoreHandle* h = open_run(dir.path, 16);
  ASSERT_NE(h, nullptr);
  for (int b = 0; b < 4; b++) {
    auto batch = random_batch(rng, 150, 1 + uint64_t(b) * 1000);
    ASSERT_EQ(h->ops->persist_batch(h, batch.data(), batch.size()), 0);
    all.insert(all.end(), batch.begin(), batch.end());
  }
  std::vector<std::array<uint8_t, 32>> probes;
  for (const auto& e : all)
    probes.push_back({}), memcpy(probes.back().data(), e.id, 32);
  for (int i = 0; i < 300; i++)
    probes.push_back({}), random_id(rng, probes.back().data());
  std::vector<std::pair<int, PartitionEntry>> before;
  for (const auto& id : probes) {
    PartitionEntry e{};
    int rc = dedup_store_lookup(h, id.data(), &e);
    before.push_back({rc, e});
  }
  uint64_t coverage = dedup_store_coverage_seq(h);
  dedup_store_close(h);
  h = open_run(dir.path, 16);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dedup_store_coverage_seq(h), coverage);
  for (size_t i = 0; i < probes.size(); i++) {
    PartitionEntry e{};
    ASSERT_EQ(dedup_store_lookup(h, probes[i].data(), &e), before[i].first) << i;
    if (before[i].first == 1) expect_same_outcome(before[i].second, e, "after reopen");
    if (i < all.size()) {
      ASSERT_EQ(before[i].first, 1);
      expect_same_outcome(all[i], e, "published");
    } else {
      EXPECT_EQ(before[i].first, 0);
    }
  }
  dedup_store_close(h);
}

// An unreadable live run: the tier opens poisoned with coverage 0, answers "cannot prove" (logged once), and
// serves again once recovery retires the quarantined run.
TEST(DedupTier, QuarantineAtOpenResetsCoverageUntilRetired) {
  TempDir dir;
  DedupStoreHandle* h = open_run(dir.path, 1);
  ASSERT_NE(h, nullptr);
  std::mt19937_64 rng(31);
  auto first = random_batch(rng, 30, 10);
  auto second = random_batch(rng, 30, 100);
  ASSERT_EQ(h->ops->persist_batch(h, first.data(), first.size()), 0);
  ASSERT_EQ(h->ops->persist_batch(h, second.data(), second.size()), 0);
  EXPECT_EQ(dedup_store_coverage_seq(h), 129u);
  dedup_store_close(h);
  ASSERT_EQ(unlink((tier_dir(dir) + "/s000/run-000000000001.sst").c_str()), 0);

  LogCapture logs;
  h = open_run(dir.path, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(logs.count("dedup_coverage_unproven"), 1u);
  EXPECT_EQ(dedup_store_coverage_seq(h), 0u);
  EXPECT_EQ(dedup_store_quarantined(h), 1u);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(dedup_store_lookup(h, second[0].id, nullptr), -2);
  EXPECT_EQ(logs.count("dedup_run_shard_poisoned"), 1u);
  DedupStoreStats st;
  h->ops->stats(h, &st);
  EXPECT_EQ(st.errors, 3u);
  EXPECT_EQ(st.lookups, 3u);

  ASSERT_EQ(dedup_store_retire_quarantined(h), 0);
  EXPECT_EQ(dedup_store_quarantined(h), 0u);
  EXPECT_EQ(dedup_store_coverage_seq(h), 0u);
  PartitionEntry e{};
  ASSERT_EQ(dedup_store_lookup(h, second[0].id, &e), 1);
  expect_same_outcome(second[0], e, "after retirement");
  // A later poisoning is logged again.
  dedup_runset_test_poison(dedup_shardset_test_runset(tier_of(h), 0));
  EXPECT_EQ(dedup_store_lookup(h, second[0].id, nullptr), -2);
  EXPECT_EQ(logs.count("dedup_run_shard_poisoned"), 2u);
  dedup_store_close(h);
}

TEST(DedupTier, ResetDropsEverythingAndCoverage) {
  TempDir dir;
  DedupStoreHandle* h = open_run(dir.path, 4);
  ASSERT_NE(h, nullptr);
  std::mt19937_64 rng(41);
  auto batch = random_batch(rng, 80, 50);
  ASSERT_EQ(h->ops->persist_batch(h, batch.data(), batch.size()), 0);
  ASSERT_EQ(dedup_store_reset(h), 0);
  EXPECT_EQ(dedup_store_coverage_seq(h), 0u);
  for (const auto& e : batch)
    EXPECT_EQ(dedup_store_lookup(h, e.id, nullptr), 0);
  dedup_store_close(h);
  h = open_run(dir.path, 4);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dedup_store_coverage_seq(h), 0u);
  for (const auto& e : batch)
    EXPECT_EQ(dedup_store_lookup(h, e.id, nullptr), 0);
  dedup_store_close(h);
}

// Floor drops retire exactly the runs wholly at or below the floor, in every shard, and report what they did.
TEST(DedupTier, FloorDropRetiresWholeRunsOnly) {
  TempDir dir;
  DedupStoreHandle* h = open_run(dir.path, 2);
  ASSERT_NE(h, nullptr);
  std::mt19937_64 rng(51);
  auto old_batch = random_batch(rng, 40, 10);  // 10..49
  auto mixed = random_batch(rng, 40, 40);      // 40..79
  ASSERT_EQ(h->ops->persist_batch(h, old_batch.data(), old_batch.size()), 0);
  ASSERT_EQ(h->ops->persist_batch(h, mixed.data(), mixed.size()), 0);
  uint32_t runs_before = dedup_shardset_run_count(tier_of(h));
  uint32_t old_runs = 0;
  for (uint32_t s = 0; s < 2; s++) {
    bool has = false;
    for (const auto& e : old_batch)
      has |= dedup_shardset_shard_of(tier_of(h), e.id) == s;
    old_runs += has;
  }
  // A compactor woken by the publishes may hold a shard's big lane for a moment: the drop then defers that shard
  // to a later pass (answering 0 for it). Passes repeat, bounded, until every old run is gone.
  uint32_t dropped = 0, kept = 0;
  int64_t ids = 0;
  for (int pass = 0; pass < 100000 && dedup_shardset_run_count(tier_of(h)) > runs_before - old_runs; pass++) {
    uint32_t pass_dropped = 0, pass_kept = 0;
    int64_t n = dedup_store_floor_drop(h, 49, &pass_dropped, &pass_kept);
    ASSERT_GE(n, 0);
    ids += n;
    dropped += pass_dropped;
    kept += pass_kept;
    std::this_thread::yield();
  }
  EXPECT_EQ(ids, 40);
  EXPECT_EQ(dropped, old_runs);
  EXPECT_EQ(kept, 0u);
  EXPECT_EQ(dedup_shardset_run_count(tier_of(h)), runs_before - old_runs);
  for (const auto& e : old_batch)
    EXPECT_EQ(dedup_store_lookup(h, e.id, nullptr), 0);
  for (const auto& e : mixed)
    EXPECT_EQ(dedup_store_lookup(h, e.id, nullptr), 1);
  // A poisoned shard fails the drop but the other shard still runs.
  dedup_runset_test_poison(dedup_shardset_test_runset(tier_of(h), 0));
  ShardRunSet* healthy = dedup_shardset_test_runset(tier_of(h), 1);
  EXPECT_EQ(dedup_store_floor_drop(h, 1000, &dropped, &kept), -1);
  for (int pass = 0; pass < 100000 && dedup_runset_run_count(healthy) > 0; pass++) {
    ASSERT_EQ(dedup_store_floor_drop(h, 1000, &dropped, &kept), -1);
    std::this_thread::yield();
  }
  EXPECT_EQ(dedup_runset_run_count(healthy), 0u);
  dedup_store_close(h);
}

TEST(DedupTier, PublishArguments) {
  TempDir dir;
  DedupStoreHandle* h = open_run(dir.path, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dedup_shardset_publish(nullptr, nullptr, 0), -1);
  EXPECT_EQ(dedup_shardset_publish(tier_of(h), nullptr, 3), -1);
  EXPECT_EQ(dedup_shardset_publish(tier_of(h), nullptr, 0), 0);
  EXPECT_EQ(h->ops->persist_batch(h, nullptr, 0), 0);
  // An index within the frame beyond 13 bits is refused and nothing becomes findable.
  uint8_t id[32] = {1, 2, 3};
  PartitionEntry bad = make_entry(id, 5, 8192, 0, 1);
  EXPECT_EQ(h->ops->persist_batch(h, &bad, 1), -1);
  EXPECT_EQ(dedup_store_lookup(h, id, nullptr), 0);
  EXPECT_EQ(dedup_store_coverage_seq(h), 0u);
  EXPECT_EQ(dedup_shardset_lookup(nullptr, id, nullptr), -1);
  EXPECT_EQ(dedup_shardset_lookup(tier_of(h), nullptr, nullptr), -1);
  EXPECT_EQ(dedup_shardset_coverage_advance(nullptr, 1), -1);
  EXPECT_EQ(dedup_shardset_is_poisoned(nullptr), 1);
  EXPECT_EQ(dedup_shardset_is_poisoned(tier_of(h)), 0);
  dedup_store_close(h);
}

// A shard over the run limit holds publishes back; when nothing can bring it under (a poisoned shard merges
// nothing), the publish is refused after the bounded wait, counted, and writes nothing. At the limit a publish
// goes through at once.
TEST(DedupRunStore, PublishHeldBackOverTheRunLimit) {
  for (uint32_t runs : {71u, 72u}) {
    TempDir dir;
    DedupStoreHandle* h = open_run(dir.path, 1);
    ASSERT_NE(h, nullptr);
    ShardRunSet* set = dedup_shardset_test_runset(tier_of(h), 0);
    for (uint32_t i = 0; i < runs; i++) {
      uint8_t id[32] = {0x10, uint8_t(i), uint8_t(i >> 8)};
      PartitionEntry e = make_entry(id, i + 1, 0, 0, 1);
      ASSERT_EQ(dedup_runset_publish(set, &e, 1), 0);
    }
    EXPECT_EQ(dedup_store_publish_blocked(h), runs > DEDUP_RUN_PUBLISH_RUN_LIMIT ? 1 : 0) << runs;
    if (runs > DEDUP_RUN_PUBLISH_RUN_LIMIT) dedup_runset_test_poison(set);
    uint8_t id[32] = {0x20, 0x01};
    PartitionEntry next = make_entry(id, 5000, 3, 0, 1);
    int rc = h->ops->persist_batch(h, &next, 1);
    DedupCompactionDebt debt;
    dedup_store_compaction_debt(h, &debt);
    if (runs <= DEDUP_RUN_PUBLISH_RUN_LIMIT) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(debt.publish_waits, 0u);
      EXPECT_EQ(debt.publish_refusals, 0u);
      EXPECT_EQ(dedup_store_coverage_seq(h), 5000u);
      EXPECT_EQ(dedup_store_lookup(h, id, nullptr), 1);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(debt.publish_waits, 1u);
      EXPECT_EQ(debt.publish_refusals, 1u);
      EXPECT_EQ(dedup_store_coverage_seq(h), 0u);
      EXPECT_EQ(dedup_runset_run_count(set), runs);
    }
    EXPECT_EQ(debt.shard_count, 1u);
    dedup_store_close(h);
  }
}

// The synchronous step brings every shard holding 72 or more runs down to 36 and answers how many runs it
// removed; nothing published is lost on the way.
TEST(DedupRunStore, CompactStepBringsFullShardsDown) {
  TempDir dir;
  DedupStoreHandle* h = open_run(dir.path, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dedup_store_compact_step(h), 0);  // nothing over the threshold
  ShardRunSet* full = dedup_shardset_test_runset(tier_of(h), 0);
  std::vector<PartitionEntry> all;
  for (uint32_t i = 0; i < 72; i++) {
    uint8_t id[32] = {0x00, 0x00, uint8_t(i), 0x5A};  // shard 0 of 2
    all.push_back(make_entry(id, i + 1, i, 0, 1));
    ASSERT_EQ(dedup_runset_publish(full, &all.back(), 1), 0);
  }
  uint8_t other[32] = {0x00, 0x10};  // shard 1: below the threshold, untouched
  all.push_back(make_entry(other, 900, 0, 0, 1));
  ASSERT_EQ(dedup_runset_publish(dedup_shardset_test_runset(tier_of(h), 1), &all.back(), 1), 0);
  EXPECT_EQ(dedup_store_publish_blocked(h), 1);
  EXPECT_EQ(dedup_store_compact_step(h), 36);
  EXPECT_EQ(dedup_runset_run_count(full), 36u);
  EXPECT_EQ(dedup_store_publish_blocked(h), 0);
  for (const auto& want : all) {
    PartitionEntry got{};
    ASSERT_EQ(dedup_store_lookup(h, want.id, &got), 1);
    expect_same_outcome(want, got, "after compaction");
  }
  EXPECT_EQ(h->ops->verify(h), 0);
  dedup_store_close(h);
}

TEST(DedupTier, ScrubBudgetTable) {
  struct Case {
    uint64_t rate;
    uint32_t shards;
    uint64_t elapsed_ns;
    uint64_t want;
  };
  const Case cases[] = {
      {0, 4, 1000000000, 0},                    // scrubbing off
      {3, 4, 1000000000, 1},                    // rate below the shard count: 1 byte per second each
      {3, 4, 999999999, 0},                     // not a whole byte yet
      {4000, 4, 100000000, 100},                // 100 ms of a 1000 B/s share
      {4000, 4, 5000000000, 1000},              // elapsed time capped at one second
      {1ULL << 40, 1, 1000000000, 1ULL << 40},  // no overflow at large rates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dedup_shardset_scrub_budget(c.rate, c.shards, c.elapsed_ns), c.want)
        << c.rate << " B/s over " << c.shards << " shards, " << c.elapsed_ns << " ns";
  }
}

// The write-filter mode reaches runs written after it is set, before or after open, and the statistics count
// the fuse filters of live runs.
TEST(DedupRunStore, FilterModeReachesNewRunsAndStatistics) {
  TempDir dir;
  DedupStoreHandle* h = dedup_store_run_create(2);
  ASSERT_NE(h, nullptr);
  dedup_store_run_configure_filter(h, 2);
  dedup_store_run_configure_scrub(h, 0);
  dedup_store_run_configure_io_idle(h, 1);
  ASSERT_EQ(h->ops->open(h, dir.path.c_str()), 0);
  std::mt19937_64 rng(61);
  auto a = random_batch(rng, 200, 1);
  ASSERT_EQ(h->ops->persist_batch(h, a.data(), a.size()), 0);
  DedupStoreStats st;
  h->ops->stats(h, &st);
  ASSERT_GT(st.runs, 0u);
  EXPECT_EQ(st.fuse_runs, st.runs);
  EXPECT_EQ(st.fuse32_runs, st.runs);
  EXPECT_GT(st.filter_bytes, 0u);
  uint64_t runs_32 = st.runs;
  dedup_store_run_configure_filter(h, 0);  // applied to the open tier at once
  auto b = random_batch(rng, 200, 1000);
  ASSERT_EQ(h->ops->persist_batch(h, b.data(), b.size()), 0);
  h->ops->stats(h, &st);
  EXPECT_EQ(st.fuse_runs, st.runs);
  EXPECT_EQ(st.fuse32_runs, runs_32);
  EXPECT_EQ(st.cold_entries, 400u);
  // Other handles are ignored by the configuration calls.
  DedupStoreHandle* mem = dedup_store_memory_create();
  dedup_store_run_configure_filter(mem, 2);
  dedup_store_run_configure_scrub(mem, 5);
  dedup_store_run_configure_io_idle(mem, 1);
  dedup_store_run_configure_filter(nullptr, 2);
  dedup_store_close(mem);
  dedup_store_close(h);
}

// Lookups run beside publishes and the merges they wake: an identity whose publish was acknowledged before the
// lookup began is always found with its outcome, and an unknown one is always absent.
TEST(DedupTier, LookupsDuringPublishesAndMerges) {
  TempDir dir;
  DedupStoreHandle* h = open_run(dir.path, 4);
  ASSERT_NE(h, nullptr);
  constexpr int kBatches = 40;
  std::vector<std::vector<PartitionEntry>> batches;
  std::mt19937_64 rng(71);
  for (int b = 0; b < kBatches; b++)
    batches.push_back(random_batch(rng, 80, 1 + uint64_t(b) * 100));
  std::atomic<int> acked{0};
  std::atomic<int> publish_failures{0};
  std::thread writer([&] {
    for (int b = 0; b < kBatches; b++) {
      if (h->ops->persist_batch(h, batches[size_t(b)].data(), batches[size_t(b)].size()) != 0) publish_failures++;
      acked.store(b + 1);
    }
  });
  std::mt19937_64 pick(72);
  uint64_t checked = 0;
  void* batch = nullptr;
  while (acked.load() < kBatches || checked < 2000) {
    int done = acked.load();
    if (done == 0) {
      std::this_thread::yield();
      continue;
    }
    const auto& want = batches[pick() % size_t(done)][pick() % 80];
    PartitionEntry got{};
    int rc = (checked % 2) ? dedup_store_lookup(h, want.id, &got) : dedup_store_lookup_batched(h, batch, want.id, &got);
    ASSERT_EQ(rc, 1) << "checked " << checked;
    ASSERT_EQ(got.seq, want.seq);
    ASSERT_EQ(got.result, want.result);
    uint8_t unknown[32];
    random_id(pick, unknown);
    ASSERT_EQ(dedup_store_lookup(h, unknown, nullptr), 0);
    checked++;
  }
  writer.join();
  EXPECT_EQ(publish_failures.load(), 0);
  EXPECT_EQ(h->ops->verify(h), 0);
  dedup_store_close(h);
}

// A run body that rotted on disk: verification reports the tier not intact, and from then on lookups that
// reach the run answer "cannot prove" through the front, never a wrong outcome or "absent".
TEST(DedupRunStore, RottenRunFailsVerificationAndLookupsFailClosed) {
  TempDir dir;
  DedupStoreHandle* h = open_run(dir.path, 1);
  ASSERT_NE(h, nullptr);
  std::mt19937_64 rng(81);
  auto batch = random_batch(rng, 300, 10);
  ASSERT_EQ(h->ops->persist_batch(h, batch.data(), batch.size()), 0);
  EXPECT_EQ(h->ops->verify(h), 0);
  dedup_store_close(h);
  const std::string run = tier_dir(dir) + "/s000/run-000000000001.sst";
  int fd = open(run.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t b = 0;
  const off_t status_of_entry_7 = off_t(DEDUP_RUN_HEADER_SIZE + 7 * DEDUP_RUN_ENTRY_SIZE + DEDUP_RUN_ENTRY_OFF_STATUS);
  ASSERT_EQ(pread(fd, &b, 1, status_of_entry_7), 1);
  b ^= 0x5A;
  ASSERT_EQ(pwrite(fd, &b, 1, status_of_entry_7), 1);
  close(fd);

  h = open_run(dir.path, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->ops->verify(h), -2);
  size_t failed_closed = 0;
  for (const auto& want : batch) {
    PartitionEntry got{};
    int rc = dedup_store_lookup(h, want.id, &got);
    ASSERT_NE(rc, 0) << "a stored identity answered absent";
    if (rc == 1) {
      expect_same_outcome(want, got, "rotten run");
    } else {
      failed_closed++;
    }
  }
  EXPECT_EQ(failed_closed, batch.size());
  DedupStoreStats st;
  h->ops->stats(h, &st);
  EXPECT_EQ(st.errors, batch.size());
  dedup_store_close(h);
}

// A scan visits every identity once across shards and stops at the first non-zero callback answer, which the
// front reports as "not all visited".
TEST(DedupRunStore, ScanVisitsAllAndStopsOnRequest) {
  TempDir dir;
  DedupStoreHandle* h = open_run(dir.path, 4);
  ASSERT_NE(h, nullptr);
  std::mt19937_64 rng(91);
  auto batch = random_batch(rng, 50, 1);
  ASSERT_EQ(h->ops->persist_batch(h, batch.data(), batch.size()), 0);
  struct Count {
    int calls = 0;
    int stop_after = 0;  // 0: never
  };
  auto visit = [](void* user, const DedupRunEntry*, uint8_t, uint8_t, uint64_t, uint32_t) {
    auto* c = static_cast<Count*>(user);
    c->calls++;
    return c->stop_after != 0 && c->calls >= c->stop_after ? 1 : 0;
  };
  Count all;
  EXPECT_EQ(dedup_store_scan_all(h, visit, &all), 0);
  EXPECT_EQ(all.calls, 50);
  Count some{0, 5};
  EXPECT_EQ(dedup_store_scan_all(h, visit, &some), -1);
  EXPECT_EQ(some.calls, 5);
  EXPECT_EQ(dedup_store_scan_all(h, nullptr, nullptr), -1);
  dedup_store_close(h);
}

int fail_syncs_in_shard_1(int fd, int, int phase) {
  char link[64], target[1024];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return 0;
  target[n] = 0;
  return phase == 0 && strstr(target, "/s001") != nullptr ? 1 : 0;
}

// A publish whose second shard cannot be made durable answers -1 and leaves coverage alone; the first shard's
// run stays live, and publishing the same batch again makes everything findable once, with its outcome.
TEST(DedupTier, FailedShardPublishLeavesCoverageAndRetrySucceeds) {
  TempDir dir;
  DedupStoreHandle* h = open_run(dir.path, 2);
  ASSERT_NE(h, nullptr);
  std::mt19937_64 rng(101);
  auto batch = random_batch(rng, 60, 500);
  g_ledger_sync_observer = fail_syncs_in_shard_1;
  EXPECT_EQ(h->ops->persist_batch(h, batch.data(), batch.size()), -1);
  g_ledger_sync_observer = nullptr;
  EXPECT_EQ(dedup_store_coverage_seq(h), 0u);
  for (const auto& e : batch) {
    int want = dedup_shardset_shard_of(tier_of(h), e.id) == 0 ? 1 : 0;
    EXPECT_EQ(dedup_store_lookup(h, e.id, nullptr), want);
  }
  ASSERT_EQ(h->ops->persist_batch(h, batch.data(), batch.size()), 0);
  EXPECT_EQ(dedup_store_coverage_seq(h), 559u);
  size_t visited = 0;
  auto count = [](void* user, const DedupRunEntry*, uint8_t, uint8_t, uint64_t, uint32_t) {
    ++*static_cast<size_t*>(user);
    return 0;
  };
  ASSERT_EQ(dedup_store_scan_all(h, count, &visited), 0);
  EXPECT_EQ(visited, batch.size());  // the republished shard-0 identities are handed once
  for (const auto& want : batch) {
    PartitionEntry got{};
    ASSERT_EQ(dedup_store_lookup(h, want.id, &got), 1);
    expect_same_outcome(want, got, "after retry");
  }
  dedup_store_close(h);
}

// A publisher killed at its n-th sync (SHARDS, shard manifests, run files, directories, COVERAGE): after
// reopening, every identity of every acknowledged publish is found with its outcome and coverage covers it.
TEST(DedupTier, KillDuringPublishKeepsEveryAcknowledgedIdentity) {
  constexpr int kBatches = 6;
  constexpr size_t kPerBatch = 24;
  auto batch_of = [](int b) {
    std::mt19937_64 rng(1000 + uint64_t(b));
    return random_batch(rng, kPerBatch, 100 * uint64_t(b + 1));
  };
  int killed_mid_stream = 0;  // the table must actually cut publishing short, not only the open
  for (int64_t countdown : {0, 3, 7, 12, 20, 29, 41, 55, 70}) {
    for (int phase : {0, 1}) {
      TempDir dir;
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        dedup_shardset_set_open_threads(1);
        waltest::arm_kill_at_sync(countdown, phase);
        DedupStoreHandle* h = open_run(dir.path, 4);
        if (!h) _exit(2);
        for (int b = 0; b < kBatches; b++) {
          auto batch = batch_of(b);
          if (h->ops->persist_batch(h, batch.data(), batch.size()) != 0) _exit(3);
          uint8_t tag = uint8_t(b);
          if (write(fds[1], &tag, 1) != 1) _exit(4);
        }
        _exit(0);
      }
      close(fds[1]);
      std::vector<int> acked;
      uint8_t tag;
      while (read(fds[0], &tag, 1) == 1)
        acked.push_back(tag);
      close(fds[0]);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                  (WIFEXITED(status) && WEXITSTATUS(status) == 0))
          << status;
      std::string where = "countdown " + std::to_string(countdown) + " phase " + std::to_string(phase);
      killed_mid_stream += WIFSIGNALED(status) && !acked.empty();
      DedupStoreHandle* h = open_run(dir.path, 4);
      ASSERT_NE(h, nullptr) << where;
      EXPECT_EQ(dedup_store_quarantined(h), 0u) << where;
      uint64_t covered = 0;
      for (int b : acked) {
        for (const auto& want : batch_of(b)) {
          PartitionEntry got{};
          ASSERT_EQ(dedup_store_lookup(h, want.id, &got), 1) << where << " batch " << b;
          expect_same_outcome(want, got, where.c_str());
          covered = std::max(covered, want.seq);
        }
      }
      EXPECT_GE(dedup_store_coverage_seq(h), covered) << where;
      // The batch in flight is either findable with its outcome or absent, never different.
      if (int(acked.size()) < kBatches) {
        for (const auto& want : batch_of(int(acked.size()))) {
          PartitionEntry got{};
          int rc = dedup_store_lookup(h, want.id, &got);
          ASSERT_GE(rc, 0) << where;
          if (rc == 1) expect_same_outcome(want, got, where.c_str());
        }
      }
      dedup_store_close(h);
    }
  }
  EXPECT_GE(killed_mid_stream, 8);
}

}  // namespace
