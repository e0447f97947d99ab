// Fuzzes the run tier's directory records: one shard's MANIFEST judged against the run files beside it (final and
// pending names, including one written without the zero padding), and the tier's SHARDS record.
// Invariant: an open either refuses, or leaves a shard that opens again to the very same live set (it trims,
// renames and sweeps once, and the result is stable). Input: a mode byte, then the container, slots named by
// SLOT_FILES; mode bit 0 re-seals every record's CRC and each run header's first, so mutations reach what follows.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dedup/ledger_dedup_manifest.h"
#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_shardset.h"
#include "dedup_seeds.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "store/ledger_partition_index.h"

namespace {

// Relative to the tier directory; the shard is s000.
const char* const SLOT_FILES[] = {
    "s000/MANIFEST",
    "SHARDS",
    "s000/run-000000000001.sst",
    "s000/run-000000000002.pending",
    "s000/run-000000000003.pending",
    "s000/run-000000000003.sst",
    "s000/run-7.sst",
};
constexpr uint32_t SLOT_COUNT = sizeof(SLOT_FILES) / sizeof(SLOT_FILES[0]);

// Publishes a run the way the shard run set does: written under its pending name, recorded, then renamed.
// rename_after = false stops where a crash between the record and the rename would.
bool publish(ShardManifest* m, uint64_t seed, uint32_t n, bool rename_after) {
  uint64_t id = dedup_manifest_reserve_run_id(m);
  char pending[700], final_path[700];
  if (dedup_manifest_pending_path(m, id, pending, sizeof pending) != 0 ||
      dedup_manifest_run_path(m, id, final_path, sizeof final_path) != 0)
    return false;
  std::vector<PartitionEntry> rows = fuzz::dedup_entries(seed, n, false);
  uint64_t written = 0, min_seq = 0, max_seq = 0;
  if (dedup_run_write_stats_filter(pending, rows.data(), rows.size(), 0, &written, &min_seq, &max_seq) != 0)
    return false;
  RunManifestLive live{id, written, min_seq, max_seq, 0};
  if (dedup_manifest_add(m, &live) != 0) return false;
  return !rename_after || rename(pending, final_path) == 0;
}

// Record CRCs at the format's offsets: each whole manifest record, the SHARDS record, each run header.
void reseal(std::vector<fuzz::ContainerPart>& parts) {
  std::vector<uint8_t>& manifest = parts[0].bytes;
  for (size_t off = 0; off + DEDUP_MANIFEST_RECORD_SIZE <= manifest.size(); off += DEDUP_MANIFEST_RECORD_SIZE)
    put_u32le(manifest.data() + off + 44, wal_crc32(manifest.data() + off, 44));
  std::vector<uint8_t>& shards = parts[1].bytes;
  if (shards.size() >= DEDUP_TIER_RECORD_SIZE)
    put_u32le(shards.data() + DEDUP_TIER_REC_OFF_CRC, wal_crc32(shards.data(), DEDUP_TIER_REC_OFF_CRC));
  for (uint32_t i = 2; i < SLOT_COUNT; i++) {
    std::vector<uint8_t>& run = parts[i].bytes;
    if (run.size() >= DEDUP_RUN_HEADER_SIZE)
      put_u32le(run.data() + DEDUP_RUN_OFF_HEADER_CRC, wal_crc32(run.data(), DEDUP_RUN_OFF_HEADER_CRC));
  }
}

std::string pack_tier(const std::string& tier) {
  std::vector<fuzz::ContainerPart> parts = fuzz::read_parts(tier, SLOT_FILES, SLOT_COUNT, SLOT_COUNT);
  return std::string(1, '\0') + fuzz::container_pack(parts);
}

bool shards_record(const std::string& tier, uint64_t count) {
  uint8_t rec[DEDUP_TIER_RECORD_SIZE];
  dedup_tier_record_encode(DEDUP_SHARDS_MAGIC, count, rec);
  return fuzz::write_file(tier + "/SHARDS", rec, sizeof rec);
}

bool write_seeds(const std::string& out) {
  bool ok = true;
  std::string tier = fuzz::fresh_dir("seed");
  std::string shard = tier + "/s000";
  mkdir(shard.c_str(), 0700);
  ok &= shards_record(tier, 1);
  ShardManifest* m = nullptr;
  if (dedup_manifest_open(shard.c_str(), &m) != 0) return false;
  ok &= fuzz::save_seed(out, "empty", pack_tier(tier));
  ok &= publish(m, 1, 100, true);  // run 1: published
  ok &= fuzz::save_seed(out, "one_run", pack_tier(tier));
  ok &= publish(m, 2, 50, false);  // run 2: recorded, still under its pending name
  // Run 3: written, never recorded (an orphan the next open sweeps).
  char pending[700];
  uint64_t orphan = dedup_manifest_reserve_run_id(m);
  ok &= dedup_manifest_pending_path(m, orphan, pending, sizeof pending) == 0;
  std::vector<PartitionEntry> rows = fuzz::dedup_entries(3, 20, false);
  ok &= dedup_run_write(pending, rows.data(), rows.size()) == 0;
  ok &= fuzz::save_seed(out, "recorded_pending_and_orphan", pack_tier(tier));
  ok &= dedup_manifest_remove(m, 1) == 0;  // run 1 retired; its file not yet unlinked
  ok &= fuzz::save_seed(out, "removed_run", pack_tier(tier));
  std::string resealed = pack_tier(tier);
  resealed[0] = 1;
  ok &= fuzz::save_seed(out, "removed_run_resealed", resealed);
  dedup_manifest_close(m);
  ok &= shards_record(tier, 64);
  ok &= fuzz::save_seed(out, "shards_64", pack_tier(tier));
  return ok;
}

struct LiveSet {
  std::vector<RunManifestLive> runs;
  uint64_t next_run_id = 0;
  uint64_t max_seq = 0;
};

LiveSet live_set(const ShardManifest* m) {
  LiveSet s;
  for (uint32_t i = 0; i < dedup_manifest_live_count(m); i++) {
    const RunManifestLive* e = dedup_manifest_live(m, i);
    if (e == nullptr) abort();
    s.runs.push_back(*e);
  }
  s.next_run_id = dedup_manifest_next_run_id(m);
  s.max_seq = dedup_manifest_max_seq(m);
  return s;
}

bool same(const LiveSet& a, const LiveSet& b) {
  if (a.runs.size() != b.runs.size() || a.next_run_id != b.next_run_id || a.max_seq != b.max_seq) return false;
  for (size_t i = 0; i < a.runs.size(); i++) {
    const RunManifestLive& x = a.runs[i];
    const RunManifestLive& y = b.runs[i];
    if (x.run_id != y.run_id || x.entry_count != y.entry_count || x.min_seq != y.min_seq || x.max_seq != y.max_seq ||
        x.reserved != y.reserved)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<fuzz::ContainerPart> parts = fuzz::container_split(data + 1, size - 1, SLOT_COUNT);
  if (data[0] & 1) reseal(parts);
  std::string tier = fuzz::fresh_dir("tier");
  std::string shard = tier + "/s000";
  if (mkdir(shard.c_str(), 0700) != 0) abort();
  fuzz::write_parts(tier, parts, SLOT_FILES, SLOT_COUNT);

  // The SHARDS record, through the reader the back-end resolution uses and the bare codec.
  uint32_t shards = 0;
  if (dedup_shardset_read_shards(tier.c_str(), &shards) == 0 && (shards < 1 || shards > DEDUP_TIER_MAX_SHARDS)) abort();
  const std::vector<uint8_t>& rec = parts[1].bytes;
  uint64_t value = 0;
  if (dedup_tier_record_decode(rec.data(), rec.size(), DEDUP_SHARDS_MAGIC, &value) == 0) {
    uint8_t again[DEDUP_TIER_RECORD_SIZE];
    dedup_tier_record_encode(DEDUP_SHARDS_MAGIC, value, again);
    // The reserved bytes are not checked, so only a record with them clear re-encodes to itself.
    bool reserved_clear = true;
    for (size_t i = DEDUP_TIER_REC_OFF_RESERVED; i < DEDUP_TIER_REC_OFF_CRC; i++)
      reserved_clear &= rec[i] == 0;
    if (reserved_clear && memcmp(again, rec.data(), sizeof again) != 0) abort();
  }
  (void)dedup_tier_record_decode(rec.data(), rec.size(), DEDUP_COVERAGE_MAGIC, &value);

  ShardManifest* m = nullptr;
  if (dedup_manifest_open(shard.c_str(), &m) != 0) return 0;
  LiveSet first = live_set(m);
  if (first.runs.size() > DEDUP_MANIFEST_MAX_LIVE) abort();
  char path[700];
  for (const RunManifestLive& run : first.runs) {
    if (dedup_manifest_run_path(m, run.run_id, path, sizeof path) != 0) abort();
  }
  dedup_manifest_close(m);
  // What the open settled opens again unchanged.
  m = nullptr;
  if (dedup_manifest_open(shard.c_str(), &m) != 0) abort();
  LiveSet second = live_set(m);
  dedup_manifest_close(m);
  if (!same(first, second)) abort();
  return 0;
}
