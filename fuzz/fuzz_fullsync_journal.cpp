// Fuzzes the full-copy join journal reader (fullsync.dat: ledger_fullsync_read over a file, ledger_fullsync_parse
// over the bytes). Byte 0 holds the options; the rest is the file. Option bit 0 first puts back the CRC-32 at 3152
// (as the writer computes it), so mutated bodies reach the validity checks behind it. Oracles: the file and the
// byte parser agree; an accepted journal is valid, written back by the program's writer it reads back the same, and
// its encoding is the input file byte for byte (the body decodes losslessly).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"

namespace {

constexpr uint8_t OPT_FIX_CRC = 0x01;
constexpr size_t CRC_AT = LEDGER_FULLSYNC_FILE_SIZE - 8;

bool write_seeds(const std::string& dir) {
  bool ok = true;
  struct Seed {
    const char* name;
    uint64_t lo, hi;
    uint32_t stage;
  } seeds[] = {{"fresh", 1000, 1100, 1}, {"wide", 0, 64, 1}, {"adopted", 5, 9, 2}, {"rebuilt", 5, 9, 3}};
  for (const Seed& s : seeds) {
    LedgerFullsyncProgress p{};
    ok &= ledger_fullsync_init(&p, s.lo, s.hi, 100, 100 + LEDGER_FULLSYNC_RESERVED_IDS) == 0;
    if (s.stage > 1) {
      for (uint32_t i = 0; i < p.partition_count; i++)
        p.partitions[i] = {LEDGER_FULLSYNC_PART_ADOPTED,
                           1,
                           2,
                           i == 0 ? 3u : 0u,
                           i == 0 ? 1152u : 0u,
                           i == 0 ? 100u : 0u,
                           i == 0 ? 100u : 0u};
      p.seg_next = 101;
      p.stage = s.stage;
    }
    uint8_t file[LEDGER_FULLSYNC_FILE_SIZE];
    ledger_fullsync_encode(&p, file);
    std::string bytes(reinterpret_cast<const char*>(file), sizeof file);
    ok &= fuzz::save_seed(dir, s.name, std::string(1, '\0') + bytes);
    ok &= fuzz::save_seed(dir, std::string(s.name) + "_fixed", std::string(1, char(OPT_FIX_CRC)) + bytes);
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
  std::vector<uint8_t> file(data + 1, data + size);
  if ((data[0] & OPT_FIX_CRC) != 0 && file.size() >= LEDGER_FULLSYNC_FILE_SIZE)
    put_u32le(file.data() + CRC_AT, wal_crc32(file.data(), CRC_AT));
  static const std::string dir = fuzz::fresh_dir("fullsync");
  const std::string path = dir + "/" + LEDGER_FULLSYNC_FILE;
  fuzz::write_file(path, file.data(), file.size());
  LedgerFullsyncProgress read{};
  int rc = ledger_fullsync_read(path.c_str(), &read);
  LedgerFullsyncProgress parsed{};
  int parse_rc = ledger_fullsync_parse(file.data(), file.size(), &parsed);
  if ((rc == 1) != (parse_rc == 0)) abort();
  if (rc != 1) {
    if (rc != -1) abort();  // a file that exists is never "no join"
    return 0;
  }
  if (!ledger_fullsync_valid(&read)) abort();
  uint8_t again[LEDGER_FULLSYNC_FILE_SIZE];
  ledger_fullsync_encode(&read, again);
  if (file.size() != sizeof again || memcmp(again, file.data(), sizeof again) != 0) abort();
  const std::string copy = dir + "/copy.dat";
  if (ledger_fullsync_write(copy.c_str(), &read) != 0) abort();
  LedgerFullsyncProgress back{};
  if (ledger_fullsync_read(copy.c_str(), &back) != 1) abort();
  uint8_t back_bytes[LEDGER_FULLSYNC_FILE_SIZE];
  ledger_fullsync_encode(&back, back_bytes);
  if (memcmp(back_bytes, again, sizeof again) != 0) abort();
  return 0;
}
