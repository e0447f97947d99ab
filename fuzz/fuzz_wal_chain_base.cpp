// Fuzzes the chain base file reader (chain_base.dat in a WAL directory: per lane, the points where a restarted
// node picks its hash chain up again): the loader and the mode peek that boot uses. Byte 0 holds the options (bit 0:
// put back the file's CRC first); the rest is the file's bytes.
// Invariants: the peek agrees with the loader; a loaded set stores and loads back unchanged.
// Seeds come from wal_chain_base_store, in chain modes 1 and 2.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "wal/wal.h"

namespace {

// Options in byte 0. A mutated file almost never keeps its CRC right, and the loader then reads it as "no bases",
// so the base walk, the sort and the store behind the CRC would only see the seeds' values. With this bit the
// harness first puts back the CRC as the writer computes it; without it the bytes go in unchanged.
constexpr uint8_t OPT_FIX_CRCS = 0x01;

// The CRC (at 12) covers the slot count and mode words (16..23) and the lanes x slots bases behind them, with the
// counts the file itself gives. Counts the loader refuses, or a body the file is too short for, are refused before
// the CRC is read, so those files are left as they are.
void fix_crc(std::vector<uint8_t>* file) {
  if (file->size() < WAL_CHAIN_BASE_FILE_HEAD) return;
  uint8_t* b = file->data();
  uint32_t lanes = get_u32le(b + 8);
  uint32_t slots = get_u32le(b + 16);
  if (lanes > WAL_MAX_LANES || slots < 1 || slots > WAL_CHAIN_BASES_PER_LANE) return;
  size_t covered = 8 + size_t(lanes) * slots * WAL_CHAIN_BASE_BYTES;
  if (16 + covered > file->size()) return;
  put_u32le(b + 12, wal_crc32(b + 16, covered));
}

bool same_set(const WalChainBaseSet& a, const WalChainBaseSet& b) {
  if (a.lane_count != b.lane_count || a.mode != b.mode) return false;
  for (uint32_t l = 0; l < WAL_MAX_LANES; l++) {
    if (a.count[l] != b.count[l]) return false;
    for (uint32_t s = 0; s < a.count[l]; s++) {
      const WalChainBase& x = a.bases[l][s];
      const WalChainBase& y = b.bases[l][s];
      if (x.seq != y.seq || x.known != y.known || memcmp(x.head, y.head, WAL_CHAIN_HEAD_BYTES) != 0) return false;
    }
  }
  return true;
}

bool store_seed(const std::string& dir, const std::string& name, const WalChainBaseSet& set) {
  std::string wal_dir = fuzz::fresh_dir("seed_chain_base");
  bool ok = wal_chain_base_store(wal_dir.c_str(), &set) == 0;
  std::string bytes = fuzz::read_file(wal_dir + "/chain_base.dat");
  fuzz::remove_tree(wal_dir);
  // Both modes: the same stored bytes, only the option byte differs.
  return ok && !bytes.empty() && fuzz::save_seed(dir, name, std::string(1, '\0') + bytes) &&
         fuzz::save_seed(dir, name + "_fix_crcs", std::string(1, char(OPT_FIX_CRCS)) + bytes);
}

bool write_seeds(const std::string& dir) {
  std::unique_ptr<WalChainBaseSet> set(new WalChainBaseSet());
  set->lane_count = 1;
  set->mode = 1;
  set->count[0] = 1;
  set->bases[0][0].seq = 40;
  set->bases[0][0].known = 1;
  for (uint32_t i = 0; i < WAL_CHAIN_HEAD_BYTES; i++)
    set->bases[0][0].head[i] = uint8_t(i * 3 + 1);
  bool ok = store_seed(dir, "mode1_one_lane", *set);
  set->mode = 2;
  set->lane_count = 2;
  for (uint32_t l = 0; l < 2; l++) {
    set->count[l] = 3;
    for (uint32_t s = 0; s < 3; s++) {
      WalChainBase& b = set->bases[l][s];
      b.seq = 300 - 100 * s + l;
      b.known = s != 2 ? 1 : 0;
      for (uint32_t i = 0; i < WAL_CHAIN_HEAD_BYTES; i++)
        b.head[i] = uint8_t(l * 64 + s * 16 + i);
    }
  }
  ok &= store_seed(dir, "mode2_two_lanes", *set);
  set->lane_count = WAL_MAX_LANES;
  for (uint32_t l = 0; l < WAL_MAX_LANES; l++) {
    set->count[l] = WAL_CHAIN_BASES_PER_LANE;
    for (uint32_t s = 0; s < WAL_CHAIN_BASES_PER_LANE; s++) {
      set->bases[l][s].seq = 1000 - s;
      set->bases[l][s].known = 1;
    }
  }
  ok &= store_seed(dir, "mode2_full", *set);
  set->lane_count = 0;
  ok &= store_seed(dir, "no_lanes", *set);
  return ok;
}

std::string g_wal_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  g_wal_dir = fuzz::fresh_dir("wal");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  if ((data[0] & OPT_FIX_CRCS) != 0) fix_crc(&bytes);
  std::string file = g_wal_dir + "/chain_base.dat";
  if (!fuzz::write_file(file, bytes.data(), bytes.size())) abort();
  std::unique_ptr<WalChainBaseSet> set(new WalChainBaseSet());
  int present = -1;
  int rc = wal_chain_base_load(g_wal_dir.c_str(), set.get(), &present);
  uint32_t mode = 12345;
  int peek = wal_chain_base_peek_mode(g_wal_dir.c_str(), &mode);
  if (rc == 0) {
    if (present != 1 || peek != 1 || mode != set->mode || set->lane_count > WAL_MAX_LANES) abort();
    for (uint32_t l = 0; l < WAL_MAX_LANES; l++) {
      if (set->count[l] > WAL_CHAIN_BASES_PER_LANE || (l >= set->lane_count && set->count[l] != 0)) abort();
      for (uint32_t s = 0; s < set->count[l]; s++) {
        if (set->bases[l][s].known != 1 || set->bases[l][s].seq == 0) abort();
        if (s > 0 && set->bases[l][s - 1].seq < set->bases[l][s].seq) abort();  // newest first
      }
    }
    // What loaded stores and loads back unchanged.
    if (wal_chain_base_store(g_wal_dir.c_str(), set.get()) != 0) abort();
    std::unique_ptr<WalChainBaseSet> again(new WalChainBaseSet());
    if (wal_chain_base_load(g_wal_dir.c_str(), again.get(), &present) != 0 || !same_set(*set, *again)) abort();
  } else {
    if (peek != 3 || mode != 0) abort();
  }
  unlink(file.c_str());
  return 0;
}
