// Fuzzes the full-copy sync's record digest reply decoder: the 80-byte payload of reply 0x90 a joiner reads from a
// voter. Oracle: only exactly 80 bytes with the magic and version are accepted, and never a non-zero digest beside
// a non-zero status; encoding what was decoded gives back the input (the reserved byte 7 aside), and nothing is
// read past the bytes given. Seeds come from the encoder.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cluster/ledger_migrate.h"
#include "harness_support.h"

namespace {

std::string reply_of(uint32_t status, const HistoryDigest128& digest, uint64_t rows) {
  MigRecDigestReply r{};
  r.key_format = 2;
  r.source_node_id = 3;
  r.status = status;
  r.retry_after_ms = mig_rec_retry_hint_ms(int32_t(status));
  r.lo = 800;
  r.hi = 900;
  r.history_floor = 64;
  r.digest = digest;
  r.rows = rows;
  std::string out(MIG_REC_DIGEST_REPLY_BYTES, '\0');
  mig_wire_rec_digest_reply_encode(reinterpret_cast<uint8_t*>(out.data()), uint32_t(out.size()), &r);
  return out;
}

bool write_seeds(const std::string& dir) {
  bool ok = fuzz::save_seed(dir, "done", reply_of(0, HistoryDigest128{5, 0x1122334455667788ULL, 42}, 5));
  ok &= fuzz::save_seed(dir, "not_yet", reply_of(3, HistoryDigest128{}, 0));
  ok &= fuzz::save_seed(dir, "over_budget", reply_of(4, HistoryDigest128{}, 4096));
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4 * MIG_REC_DIGEST_REPLY_BYTES) return 0;
  std::vector<uint8_t> bytes(data, data + size);  // exact size, so ASan sees a read past the end
  MigRecDigestReply r{};
  int rc = mig_wire_rec_digest_reply_decode(bytes.data(), uint32_t(size), &r);
  if ((size != MIG_REC_DIGEST_REPLY_BYTES) != (rc == -1)) abort();
  if (rc != 0) return 0;
  const HistoryDigest128 zero = {};
  if (r.status != 0 && !ledger_digest128_equal(&r.digest, &zero)) abort();
  uint8_t again[MIG_REC_DIGEST_REPLY_BYTES];
  if (mig_wire_rec_digest_reply_encode(again, sizeof(again), &r) != int(size)) abort();
  bytes[7] = 0;
  if (memcmp(again, bytes.data(), size) != 0) abort();
  return 0;
}
