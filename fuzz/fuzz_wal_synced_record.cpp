// Fuzzes the decoder of the synced-through record (synced_through.dat, the per-lane highest seq a clustered node
// made durable). The input is the file's bytes. An accepted record must encode back to exactly the same bytes,
// since every one of its 144 bytes is a field. Seeds come from the record's own encoder.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "harness_support.h"
#include "wal/wal.h"

namespace {

std::string encoded(uint32_t lane_count, const uint64_t synced[WAL_MAX_LANES]) {
  uint8_t out[WAL_SYNCED_RECORD_BYTES];
  wal_synced_record_encode(lane_count, synced, out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

bool write_seeds(const std::string& dir) {
  uint64_t synced[WAL_MAX_LANES] = {};
  bool ok = fuzz::save_seed(dir, "empty_one_lane", encoded(1, synced));
  synced[0] = 1234;
  ok &= fuzz::save_seed(dir, "one_lane", encoded(1, synced));
  for (uint32_t l = 0; l < WAL_MAX_LANES; l++)
    synced[l] = 1000 * (l + 1) + l;
  ok &= fuzz::save_seed(dir, "four_lanes", encoded(4, synced));
  synced[15] = UINT64_MAX;
  ok &= fuzz::save_seed(dir, "all_lanes", encoded(WAL_MAX_LANES, synced));
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so ASan sees any read past the end.
  std::vector<uint8_t> bytes(data, data + size);
  uint32_t lanes = UINT32_MAX;
  uint64_t synced[WAL_MAX_LANES];
  memset(synced, 0xA5, sizeof synced);
  if (wal_synced_record_decode(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &lanes, synced) != 0) return 0;
  if (size != WAL_SYNCED_RECORD_BYTES || lanes > WAL_MAX_LANES) abort();
  uint8_t again[WAL_SYNCED_RECORD_BYTES];
  wal_synced_record_encode(lanes, synced, again);
  if (memcmp(again, data, WAL_SYNCED_RECORD_BYTES) != 0) abort();
  return 0;
}
