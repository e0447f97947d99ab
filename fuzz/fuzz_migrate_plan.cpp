// Fuzzes the warm join plan decoder: the payload of reply 0x8c a joiner reads from its source. Oracle: an accepted
// plan has exactly (n + 4) x 16 bytes with n <= 4096 and the magic and version; encoding what was decoded gives back
// the input (the reserved u16 and u32 aside), and the decoder reads nothing past the bytes given. Seeds come from
// the encoder.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cluster/ledger_migrate.h"
#include "harness_support.h"

namespace {

std::string plan_of(uint32_t n, uint32_t status) {
  std::vector<SeqRange> ranges;
  for (uint32_t i = 0; i < n; i++)
    ranges.push_back(SeqRange{3073 + i * 1024ULL, 4096 + i * 1024ULL});
  MigPlanHeader h{7, status, 3072, 0, 5000, 1, MIG_WINDOW_FRAMES, 0, n};
  std::string out((n + 4) * MIG_SEQ_RANGE_BYTES, '\0');
  mig_wire_plan_encode(reinterpret_cast<uint8_t*>(out.data()), uint32_t(out.size()), &h, ranges.data(), n);
  return out;
}

bool write_seeds(const std::string& dir) {
  bool ok = fuzz::save_seed(dir, "two", plan_of(2, MIG_PLAN_USABLE));
  ok &= fuzz::save_seed(dir, "sizes_differ", plan_of(0, MIG_PLAN_WINDOW_SIZE_DIFFERS));
  ok &= fuzz::save_seed(dir, "full", plan_of(MIG_PLAN_MAX_RANGES, MIG_PLAN_SOURCE_LACKS_NEXT));
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (MIG_WIRE_MAX_SEGMENTS + 5) * MIG_SEQ_RANGE_BYTES) return 0;
  std::vector<uint8_t> bytes(data, data + size);  // exact size, so ASan sees a read past the end
  static std::vector<SeqRange> ranges(MIG_WIRE_MAX_SEGMENTS);
  MigPlanHeader h{};
  uint32_t n = 0;
  if (mig_wire_plan_decode(bytes.data(), uint32_t(size), &h, ranges.data(), &n) != 0) return 0;
  if (n > MIG_WIRE_MAX_SEGMENTS || size != (n + 4) * size_t(MIG_SEQ_RANGE_BYTES) || h.range_count != n) abort();
  std::vector<uint8_t> again(size);
  if (mig_wire_plan_encode(again.data(), uint32_t(again.size()), &h, ranges.data(), n) != int(size)) abort();
  memset(bytes.data() + 6, 0, 2);
  memset(bytes.data() + 60, 0, 4);
  if (memcmp(again.data(), bytes.data(), size) != 0) abort();
  return 0;
}
