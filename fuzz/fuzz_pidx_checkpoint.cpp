// Fuzzes the partition-index checkpoint reader: partition_idx.dat in every version it reads (compact, entry image,
// sealed, and the chained manifest) together with the chain files a manifest names, loaded into a fresh index.
// Invariant: a refused load leaves the index empty; an accepted one re-writes as a checkpoint that loads back to
// the same number of live entries. Input: a mode byte, then the container: slot 0 the checkpoint, slots 1-4 chain
// files 0-3. Mode bit 0 re-seals the checksums first (as a writer would), so mutations reach the checks behind them;
// bit 1 installs the storage key, as a node with storage encryption on reads (it then refuses every plain file).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dedup_seeds.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_pidx_checkpoint.h"

namespace {

constexpr uint32_t PARTITIONS = 16;
constexpr uint32_t SLOTS = 256;
constexpr uint32_t CHAIN_FILES = 4;
constexpr uint32_t SLOT_COUNT = 1 + CHAIN_FILES;
// Where the chain manifest keeps the chain id that names its files (after the fixed blocks and the head magic
// and version), so the harness can give slots 1-4 the names the manifest in slot 0 asks for.
constexpr size_t CHAIN_ID_OFFSET = 344 + 8;
// Any fixed key: sealed checkpoints are then read (and written by the seed writer) like the program does with
// storage encryption on.
constexpr const char* STORAGE_KEY_HEX = "5e1f0a9c3b7d2e4f6a8b0c1d2e3f405162738495a6b7c8d9eafb0c1d2e3f4051";
constexpr uint8_t MODE_RESEAL = 0x01;
constexpr uint8_t MODE_KEY = 0x02;

// The key a node with storage encryption on reads and writes with; null for one without.
const StorageKey* storage_key(bool on) {
  static StorageKey key;
  static const bool parsed = ledger_crypto_parse_hex_key(STORAGE_KEY_HEX, key.bytes) == 0;
  if (!parsed) abort();
  return on ? &key : nullptr;
}

struct Index : fuzz::Index {
  Index() : fuzz::Index(PARTITIONS, SLOTS) {}
};

// n varied live entries (with and without deadlines and locations); every phase, or only final ones.
void fill(PartitionIndex* index, uint64_t seed, uint32_t n, bool final_only = false) {
  uint64_t state = seed;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t id[32];
    for (int w = 0; w < 4; w++) {
      uint64_t v = fuzz::mix(&state);
      memcpy(id + 8 * w, &v, 8);
    }
    uint64_t r = fuzz::mix(&state);
    uint32_t p = partition_id_from_digest(id, index->partition_count);
    partition_lock(&index->slabs[p]);
    uint8_t phase = final_only ? uint8_t(PHASE_POSTED + r % 3) : uint8_t(r % 7);
    partition_insert(index, id, p, uint8_t((r >> 8) % 40), phase, (r >> 16) % 1000 + 1, (r >> 32) % 4096,
                     (r & 1) ? fuzz::mix(&state) % (1ULL << 60) : 0, (r >> 20) % (1ULL << 40) + 1,
                     int32_t((r >> 56) * 31));
    partition_unlock(&index->slabs[p]);
  }
  partition_index_grow_pending(index);
}

uint32_t crc_with_zeroed(std::vector<uint8_t>& b, size_t start, size_t len, size_t crc_at) {
  put_u32le(b.data() + crc_at, 0);
  return wal_crc32(b.data() + start, len);
}

// Re-seals the checksums a writer computes, in the order it does: chain files first (their manifest records copy
// their CRCs), then the checkpoint's body, lanes, coverage and header. Offsets are the file format's.
void reseal(std::vector<fuzz::ContainerPart>& parts) {
  std::vector<uint8_t>& f = parts[0].bytes;
  if (!parts[0].present || f.size() < 64) return;
  uint32_t version = get_u32le(f.data() + 4);
  const size_t fixed = version == 9 ? 360 : version >= 6 ? 344 : 328;
  // A sealed body records no CRC: the header field stays 0, as the seal's additional data covers it.
  const bool sealed = (get_u32le(f.data() + 36) & 1) != 0;
  if (version == 8 && f.size() >= 400) {
    uint32_t count = get_u32le(f.data() + 344 + 24);
    for (uint32_t gen = 0; gen < CHAIN_FILES && gen < count; gen++) {
      std::vector<uint8_t>& c = parts[1 + gen].bytes;
      size_t rec = 400 + 48 * size_t(gen);
      if (!parts[1 + gen].present || c.size() < 64 || f.size() < rec + 48) continue;
      put_u32le(c.data() + 56, wal_crc32(c.data() + 64, c.size() - 64));
      put_u32le(c.data() + 60, crc_with_zeroed(c, 0, 64, 60));
      put_u32le(f.data() + rec + 40, get_u32le(c.data() + 56));
      put_u32le(f.data() + rec + 44, get_u32le(c.data() + 60));
    }
    size_t end = 400 + 48 * size_t(count < 65 ? count : 65);
    if (end > f.size()) end = f.size();
    put_u32le(f.data() + 60, wal_crc32(f.data() + 344, end - 344));
  } else if (f.size() >= fixed && !sealed) {
    put_u32le(f.data() + 60, wal_crc32(f.data() + fixed, f.size() - fixed));
  }
  if (f.size() >= 328) put_u32le(f.data() + 68, crc_with_zeroed(f, 64, 264, 68));
  if (version >= 6 && f.size() >= 344) put_u32le(f.data() + 340, crc_with_zeroed(f, 328, 16, 340));
  put_u32le(f.data() + 24, crc_with_zeroed(f, 0, 64, 24));
}

std::string chain_file_name(uint64_t chain_id, uint32_t gen) {
  char name[96];
  snprintf(name, sizeof name, "partition_idx.chain.%016llx.%08u", (unsigned long long)chain_id, gen);
  return name;
}

uint64_t chain_id_of(const std::string& manifest) {
  if (manifest.size() < CHAIN_ID_OFFSET + 8) return 0;
  return get_u64le(reinterpret_cast<const uint8_t*>(manifest.data()) + CHAIN_ID_OFFSET);
}

// Packs what a writer left in dir: the checkpoint and the chain files it names, behind a mode byte.
std::string pack_dir(const std::string& dir, uint8_t mode = 0) {
  std::vector<fuzz::ContainerPart> parts(SLOT_COUNT);
  std::string manifest = fuzz::read_file(dir + "/partition_idx.dat");
  parts[0] = fuzz::part_of(manifest);
  uint64_t chain_id = chain_id_of(manifest);
  for (uint32_t gen = 0; gen < CHAIN_FILES; gen++) {
    std::string bytes = fuzz::read_file(dir + "/" + chain_file_name(chain_id, gen));
    if (!bytes.empty()) parts[1 + gen] = fuzz::part_of(bytes);
  }
  return std::string(1, char(mode)) + fuzz::container_pack(parts);
}

bool write_seeds(const std::string& out) {
  bool ok = true;
  CheckpointLanes lanes{};
  lanes.lane_count = 3;
  for (uint32_t i = 0; i < 3; i++) {
    lanes.batch_seq[i] = 100 + i;
    lanes.segment_id[i] = 7 + i;
  }
  {
    Index idx;
    if (!idx.ready) return false;
    fill(&idx.index, 1, 300);
    std::string dir = fuzz::fresh_dir("seed");
    ok &= pidx_store_write(dir.c_str(), nullptr, &idx.index, 120, 9, &lanes) == 0;
    ok &= fuzz::save_seed(out, "full_v7", pack_dir(dir));
    ok &= fuzz::save_seed(out, "full_v7_resealed", pack_dir(dir, MODE_RESEAL));
  }
  {
    // The compact form holds no open holds: an index with only final entries.
    Index idx;
    if (!idx.ready) return false;
    fill(&idx.index, 4, 300, true);
    std::string dir = fuzz::fresh_dir("seed");
    ok &= pidx_store_write_compact(dir.c_str(), nullptr, &idx.index, 120, 9, nullptr) == 0;
    ok &= fuzz::save_seed(out, "compact_v6", pack_dir(dir));
    dir = fuzz::fresh_dir("seed");
    ok &= pidx_store_write_compact_cov(dir.c_str(), nullptr, &idx.index, 130, 9, &lanes, 125) == 0;
    ok &= fuzz::save_seed(out, "compact_cov", pack_dir(dir));
  }
  {
    Index empty;
    if (!empty.ready) return false;
    std::string dir = fuzz::fresh_dir("seed");
    ok &= pidx_store_write_cov(dir.c_str(), nullptr, &empty.index, 5, 1, nullptr, 5) == 0;
    ok &= fuzz::save_seed(out, "empty_v7", pack_dir(dir));
  }
  {
    // A chain: a base, then deltas after changes to a few identities.
    Index idx;
    if (!idx.ready) return false;
    fill(&idx.index, 2, 400);
    std::string dir = fuzz::fresh_dir("chain");
    pidx_store_chain_forget(nullptr);
    ok &= pidx_store_write_incremental_cov(dir.c_str(), nullptr, &idx.index, 10, 1, &lanes, 10) == 0;
    ok &= fuzz::save_seed(out, "chain_base", pack_dir(dir));
    for (uint32_t round = 1; round < CHAIN_FILES; round++) {
      fill(&idx.index, 100 + round, 3);
      ok &= pidx_store_write_incremental_cov(dir.c_str(), nullptr, &idx.index, 10 + round * 10, 1 + round, &lanes,
                                             10 + round * 10) == 0;
      ok &= fuzz::save_seed(out, "chain_" + std::to_string(round + 1), pack_dir(dir));
    }
    ok &= fuzz::save_seed(out, "chain_resealed", pack_dir(dir, MODE_RESEAL));
    pidx_store_chain_forget(nullptr);
  }
  {
    // Plain files read with the key installed, as a node with storage encryption on meets them.
    Index idx;
    if (!idx.ready) return false;
    fill(&idx.index, 5, 50);
    std::string dir = fuzz::fresh_dir("seed");
    ok &= pidx_store_write_cov(dir.c_str(), nullptr, &idx.index, 150, 12, &lanes, 150) == 0;
    ok &= fuzz::save_seed(out, "plain_v7_keyed", pack_dir(dir, MODE_KEY));
  }
  {
    // Sealed: the same writer with the storage key.
    Index idx;
    if (!idx.ready) return false;
    fill(&idx.index, 3, 200);
    std::string dir = fuzz::fresh_dir("seed");
    ok &= pidx_store_write_cov(dir.c_str(), storage_key(true), &idx.index, 140, 11, &lanes, 140) == 0;
    ok &= fuzz::save_seed(out, "sealed_v9", pack_dir(dir, MODE_KEY));
    ok &= fuzz::save_seed(out, "sealed_v9_resealed", pack_dir(dir, MODE_KEY | MODE_RESEAL));
  }
  return ok;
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
  if (data[0] & MODE_RESEAL) reseal(parts);
  const StorageKey* key = storage_key((data[0] & MODE_KEY) != 0);
  std::string dir = fuzz::fresh_dir("in");
  uint64_t chain_id = 0;
  if (parts[0].present) {
    fuzz::write_file(dir + "/partition_idx.dat", parts[0].bytes.data(), parts[0].bytes.size());
    if (parts[0].bytes.size() >= CHAIN_ID_OFFSET + 8) chain_id = get_u64le(parts[0].bytes.data() + CHAIN_ID_OFFSET);
  }
  for (uint32_t gen = 0; gen < CHAIN_FILES; gen++) {
    const fuzz::ContainerPart& part = parts[1 + gen];
    if (part.present)
      fuzz::write_file(dir + "/" + chain_file_name(chain_id, gen), part.bytes.data(), part.bytes.size());
  }

  // The peeks boot recovery takes before it loads.
  uint64_t peek_seq = 0, peek_cov = 0;
  CheckpointLanes peek_lanes;
  uint32_t shape_partitions = 0, shape_shift = 0;
  (void)pidx_store_exists(dir.c_str());
  (void)pidx_store_peek_seq(dir.c_str(), &peek_seq);
  (void)pidx_store_peek_coverage(dir.c_str(), &peek_seq, &peek_cov);
  (void)pidx_store_peek_lanes(dir.c_str(), &peek_lanes);
  (void)pidx_store_chain_shape(dir.c_str(), &shape_partitions, &shape_shift);

  Index idx;
  if (!idx.ready) abort();
  uint64_t seq = 0, segment_id = 0;
  CheckpointLanes lanes;
  int rc = pidx_store_read(dir.c_str(), key, &idx.index, &seq, &segment_id, &lanes);
  uint32_t live = pidx_store_live_count(&idx.index);
  if (rc != 0) {
    if (live != 0) abort();  // a refused checkpoint leaves nothing behind
    return 0;
  }
  // Accepted: what was loaded writes out as a checkpoint that loads back to as many live entries.
  std::string again = fuzz::fresh_dir("again");
  if (pidx_store_write(again.c_str(), key, &idx.index, seq, segment_id, &lanes) != 0) abort();
  Index back;
  if (!back.ready) abort();
  if (pidx_store_read(again.c_str(), key, &back.index, nullptr, nullptr, nullptr) != 0) abort();
  if (pidx_store_live_count(&back.index) != live) abort();
  return 0;
}
