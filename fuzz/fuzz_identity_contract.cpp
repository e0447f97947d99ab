// Fuzzes the identity contract file of a data directory: the input is an options byte, then the file (no file at
// all when the input is empty), read and then established against a fixed bucket count in a fresh directory for
// each input. Bit 0 of the options re-seals the file first (its CRC over bytes 0..59, as the writer computes it),
// so a mutated bucket count reaches the comparison behind the CRC.
// Invariant checked: establish accepts exactly a readable contract of that bucket count, never rewrites an existing
// file, and a contract it creates reads back with its bucket count. Run by scripts/run-fuzz.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_identity_contract.h"
#include "harness_support.h"

namespace {

constexpr uint32_t BUCKET_COUNT = 4096;
constexpr uint8_t OPT_FIX_CRCS = 0x01;

bool write_seeds(const std::string& dir) {
  bool ok = true;
  for (uint32_t buckets : {BUCKET_COUNT, 1u, 65536u, 0xFFFFFFFFu}) {
    std::string data_dir = fuzz::fresh_dir("seed");
    char err[512] = {};
    if (identity_contract_establish(data_dir.c_str(), buckets, err, sizeof err) != 0) return false;
    std::string bytes = fuzz::read_file(data_dir + "/" + IDENTITY_CONTRACT_FILE_NAME);
    if (bytes.size() != IDENTITY_CONTRACT_SIZE) return false;
    std::string name = "contract_" + std::to_string(buckets);
    ok &= fuzz::save_seed(dir, name, std::string(1, '\0') + bytes);
    ok &= fuzz::save_seed(dir, name + "_resealed", std::string(1, char(OPT_FIX_CRCS)) + bytes);
  }
  ok &= fuzz::save_seed(dir, "absent", std::string());
  ok &= fuzz::save_seed(dir, "empty_file", std::string(1, '\0'));
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  std::string data_dir = fuzz::fresh_dir("data");
  std::string path = data_dir + "/" + IDENTITY_CONTRACT_FILE_NAME;
  const bool present = input_size > 0;
  std::vector<uint8_t> file;
  if (present) file.assign(input + 1, input + input_size);
  if (present && (input[0] & OPT_FIX_CRCS) != 0 && file.size() >= IDENTITY_CONTRACT_SIZE)
    put_u32le(file.data() + IDENTITY_CONTRACT_OFF_CRC, wal_crc32(file.data(), IDENTITY_CONTRACT_OFF_CRC));
  const uint8_t* data = file.data();
  const size_t size = file.size();
  if (present && !fuzz::write_file(path, data, size)) abort();

  uint32_t stored = 0;
  int read_rc = identity_contract_read(data_dir.c_str(), &stored);
  if (read_rc != 0 && read_rc != -1) abort();
  char err[1024];
  memset(err, 'x', sizeof err);
  int rc = identity_contract_establish(data_dir.c_str(), BUCKET_COUNT, err, sizeof err);
  if (rc != 0 && rc != -1) abort();
  if (rc != 0 && strnlen(err, sizeof err) >= sizeof err) abort();

  if (!present) {
    // No file: establish creates one, which reads back with the count it was given.
    uint32_t created = 0;
    if (rc != 0 || identity_contract_read(data_dir.c_str(), &created) != 0 || created != BUCKET_COUNT) abort();
    return 0;
  }
  if ((rc == 0) != (read_rc == 0 && stored == BUCKET_COUNT)) abort();
  std::string after = fuzz::read_file(path);
  if (after.size() != size || (size != 0 && memcmp(after.data(), data, size) != 0)) abort();
  return 0;
}
