// Fuzzes the warm join range reply decoder: the payload of reply 0x8d a joiner reads from its source, and the frame
// entries inside its chunk. Oracle: an accepted reply is exactly 56 bytes plus its chunk length with the magic and
// version, its chunk points right behind the header; encoding what was decoded gives back the input (the reserved
// u16 and the three pad bytes aside); every whole entry of the chunk decodes and re-encodes to its bytes (pad
// aside), and nothing is read past the bytes given. Seeds come from the encoders.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cluster/ledger_migrate.h"
#include "harness_support.h"

namespace {

std::string reply_of(uint32_t status, const std::vector<uint8_t>& chunk, uint64_t total) {
  MigRangeReplyHeader h{2, status, 10, 20, 0, total, uint32_t(chunk.size()), uint8_t(chunk.size() == total)};
  std::string out(MIG_RANGE_REPLY_HEADER_BYTES + chunk.size(), '\0');
  mig_wire_range_reply_encode(reinterpret_cast<uint8_t*>(out.data()), uint32_t(out.size()), &h, chunk.data());
  return out;
}

bool write_seeds(const std::string& dir) {
  std::vector<uint8_t> chunk;
  for (uint64_t seq = 10; seq <= 12; seq++) {
    uint8_t entry[MIG_FRAME_ENTRY_BYTES];
    MigFrameEntry e{seq, 3, 0x12345678, -2, 8, 0, seq};
    mig_frame_entry_encode(&e, entry);
    chunk.insert(chunk.end(), entry, entry + sizeof(entry));
    chunk.insert(chunk.end(), 8, uint8_t(seq));
  }
  bool ok = fuzz::save_seed(dir, "three_entries", reply_of(MIG_PULL_CHUNK, chunk, chunk.size()));
  ok &= fuzz::save_seed(dir, "not_retained", reply_of(MIG_PULL_NOT_RETAINED, {}, 0));
  chunk.resize(70);
  ok &= fuzz::save_seed(dir, "mid_entry", reply_of(MIG_PULL_CHUNK, chunk, 144));
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4 * (MIG_RANGE_REPLY_HEADER_BYTES + MIG_RANGE_CHUNK_MAX)) return 0;
  std::vector<uint8_t> bytes(data, data + size);  // exact size, so ASan sees a read past the end
  MigRangeReplyHeader h{};
  const uint8_t* chunk = nullptr;
  int rc = mig_wire_range_reply_decode(bytes.data(), uint32_t(size), &h, &chunk);
  if ((size < MIG_RANGE_REPLY_HEADER_BYTES) != (rc == -1)) abort();
  if (rc != 0) return 0;
  if (size != MIG_RANGE_REPLY_HEADER_BYTES + size_t(h.chunk_len) ||
      chunk != bytes.data() + MIG_RANGE_REPLY_HEADER_BYTES)
    abort();
  std::vector<uint8_t> again(size);
  if (mig_wire_range_reply_encode(again.data(), uint32_t(size), &h, chunk) != int(size)) abort();
  memset(bytes.data() + 6, 0, 2);
  memset(bytes.data() + 53, 0, 3);
  if (memcmp(again.data(), bytes.data(), size) != 0) abort();
  for (size_t at = 0; at + MIG_FRAME_ENTRY_BYTES <= h.chunk_len; at += MIG_FRAME_ENTRY_BYTES) {
    MigFrameEntry e{};
    mig_frame_entry_decode(chunk + at, &e);
    uint8_t entry[MIG_FRAME_ENTRY_BYTES];
    mig_frame_entry_encode(&e, entry);
    uint8_t want[MIG_FRAME_ENTRY_BYTES];
    memcpy(want, chunk + at, sizeof(want));
    memset(want + 29, 0, 3);
    if (memcmp(entry, want, sizeof(entry)) != 0) abort();
  }
  return 0;
}
