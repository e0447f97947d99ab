// Fuzzes the warm join offer decoder: the payload of message 99 any peer or client with the admin role sends.
// Oracle: an accepted offer has exactly (n + 1) x 48 bytes with n <= 4096 and the magic and version; encoding what
// was decoded gives back the input (the two reserved u16 and the reserved words aside), and the decoder reads
// nothing past the bytes given. Seeds come from the encoder.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cluster/ledger_migrate.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"

namespace {

std::string offer_of(uint32_t n) {
  std::vector<MigWindow> windows;
  for (uint32_t i = 0; i < n; i++)
    windows.push_back(MigWindow{i * 1024ULL + 1, (i + 1) * 1024ULL, 1, 2, 1024, 0x9E3779B97F4A7C15ULL * (i + 1)});
  MigOfferHeader h{3, MIG_WINDOW_FRAMES, n * 1024ULL, n};
  std::string out((n + 1) * MIG_WINDOW_BYTES, '\0');
  mig_wire_offer_encode(reinterpret_cast<uint8_t*>(out.data()), uint32_t(out.size()), &h, windows.data(), n);
  return out;
}

bool write_seeds(const std::string& dir) {
  bool ok = fuzz::save_seed(dir, "empty", offer_of(0));
  ok &= fuzz::save_seed(dir, "three", offer_of(3));
  std::string cut = offer_of(2);
  cut.resize(cut.size() - 1);
  ok &= fuzz::save_seed(dir, "cut", cut);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (MIG_WIRE_MAX_SEGMENTS + 2) * MIG_WINDOW_BYTES) return 0;
  std::vector<uint8_t> bytes(data, data + size);  // exact size, so ASan sees a read past the end
  static std::vector<MigWindow> windows(MIG_WIRE_MAX_SEGMENTS);
  MigOfferHeader h{};
  uint32_t n = 0;
  if (mig_wire_offer_decode(bytes.data(), uint32_t(size), &h, windows.data(), &n) != 0) return 0;
  if (n > MIG_WIRE_MAX_SEGMENTS || size != (n + 1) * size_t(MIG_WINDOW_BYTES) || h.window_count != n) abort();
  std::vector<uint8_t> again(size);
  if (mig_wire_offer_encode(again.data(), uint32_t(again.size()), &h, windows.data(), n) != int(size)) abort();
  // Reserved fields are stamped zero by the encoder and ignored by the decoder.
  memset(bytes.data() + 6, 0, 2);
  memset(bytes.data() + 24, 0, 16);
  memset(bytes.data() + 44, 0, 4);
  if (memcmp(again.data(), bytes.data(), size) != 0) abort();
  return 0;
}
