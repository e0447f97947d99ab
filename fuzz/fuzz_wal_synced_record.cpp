// Fuzzes the decoder of the synced-through record (synced_through.dat, the per-lane highest seq a clustered node
// made durable). Byte 0 holds the options (bit 0: put back the record's CRC first); the rest is the file's bytes.
// An accepted record must encode back to exactly the same bytes, since every one of its 144 bytes is a field.
// Seeds come from the record's own encoder.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "wal/wal.h"

namespace {

// Options in byte 0. A mutated record almost never keeps its CRC right, so the decode would only accept the seeds'
// values. With this bit the harness first puts back the CRC the encoder writes (lane count and lane words); without
// it the bytes go in unchanged, so the CRC refusal stays fuzzed.
constexpr uint8_t OPT_FIX_CRCS = 0x01;
constexpr size_t RECORD_OFF_CRC = 12;

std::string encoded(uint32_t lane_count, const uint64_t synced[WAL_MAX_LANES]) {
  uint8_t out[WAL_SYNCED_RECORD_BYTES];
  wal_synced_record_encode(lane_count, synced, out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// One record in both modes (the same encoder bytes; only the option byte differs).
bool save_both(const std::string& dir, const std::string& name, const std::string& record) {
  return fuzz::save_seed(dir, name, std::string(1, '\0') + record) &&
         fuzz::save_seed(dir, name + "_fix_crcs", std::string(1, char(OPT_FIX_CRCS)) + record);
}

bool write_seeds(const std::string& dir) {
  uint64_t synced[WAL_MAX_LANES] = {};
  bool ok = save_both(dir, "empty_one_lane", encoded(1, synced));
  synced[0] = 1234;
  ok &= save_both(dir, "one_lane", encoded(1, synced));
  for (uint32_t l = 0; l < WAL_MAX_LANES; l++)
    synced[l] = 1000 * (l + 1) + l;
  ok &= save_both(dir, "four_lanes", encoded(4, synced));
  synced[15] = UINT64_MAX;
  ok &= save_both(dir, "all_lanes", encoded(WAL_MAX_LANES, synced));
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
  // An exact-size copy, so ASan sees any read past the end.
  std::vector<uint8_t> bytes(data + 1, data + size);
  if ((data[0] & OPT_FIX_CRCS) != 0 && bytes.size() == WAL_SYNCED_RECORD_BYTES)
    put_u32le(bytes.data() + RECORD_OFF_CRC, wal_synced_record_crc(bytes.data()));
  uint32_t lanes = UINT32_MAX;
  uint64_t synced[WAL_MAX_LANES];
  memset(synced, 0xA5, sizeof synced);
  if (wal_synced_record_decode(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &lanes, synced) != 0) return 0;
  if (bytes.size() != WAL_SYNCED_RECORD_BYTES || lanes > WAL_MAX_LANES) abort();
  uint8_t again[WAL_SYNCED_RECORD_BYTES];
  wal_synced_record_encode(lanes, synced, again);
  if (memcmp(again, bytes.data(), WAL_SYNCED_RECORD_BYTES) != 0) abort();
  return 0;
}
