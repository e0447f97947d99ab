// Fuzzes the chunked snapshot install a follower runs for a leader's snapshot: byte 0 steers the split (1..4
// chunks, bits 0-1), the chain mode the follower expects (bit 2 on, bits 3-4 which), whether an older generation
// is already current (bit 5) and whether the file is re-sealed first (bit 6: header, account and section CRCs put
// back as the writer computes them, so mutations reach the checks behind them); the rest is the shipped file. The
// expected seq and term come from the file's own header, so sound files get past the identity check and reach
// the whole-file check and the publish.
// Invariant checked: an install that reports success left a current file that verifies and names that seq/term.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "harness_support.h"
#include "snapshot_seeds.h"
#include "store/snapshot_store.h"

namespace {

constexpr uint32_t MAX_CALLS = 16;  // resumes included
const int CHAIN_MODES[4] = {0, 1, 2, 255};
constexpr uint8_t CONTROL_FIX_CRCS = 0x40;

std::string g_base;  // an older generation, made once by the writer

bool write_seeds(const std::string& out) {
  // Byte 0 per version: 1..4 chunks in turn, every other one over an older generation, the later ones with the
  // chain mode checked (mode 1, as written); a last seed expects another mode and is turned away. Each version
  // also once re-sealed, split once more and with the older generation the other way round.
  const uint8_t controls[] = {0x00, 0x21, 0x02, 0x23, 0x0C, 0x2D, 0x0E};
  bool ok = true;
  uint32_t i = 0;
  for (uint32_t version : fuzz::SNAPSHOT_SEED_VERSIONS) {
    std::string bytes = fuzz::snapshot_seed(version, 2);
    uint8_t control = controls[i++];
    std::string name = "v" + std::to_string(version);
    ok &= !bytes.empty() && fuzz::save_seed(out, name, std::string(1, char(control)) + bytes);
    uint8_t resealed = uint8_t((control & 0x1C) | ((control + 1) & 3) | (~control & 0x20) | CONTROL_FIX_CRCS);
    ok &= fuzz::save_seed(out, name + "_resealed", std::string(1, char(resealed)) + bytes);
  }
  std::string other_mode = fuzz::snapshot_seed(6, 1);
  ok &= !other_mode.empty() && fuzz::save_seed(out, "v6_other_mode", std::string(1, char(0x04)) + other_mode);
  return ok;
}

void reset_thread_state() {
  snapshot_store_unpin();
  snapshot_store_stage_feature_records(nullptr, 0);
  snapshot_store_stage_history_coverage(nullptr, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  g_base = fuzz::snapshot_seed(3, 1);
  if (g_base.empty()) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  reset_thread_state();
  uint8_t control = data[0];
  std::vector<uint8_t> shipped(data + 1, data + size);
  if (control & CONTROL_FIX_CRCS) fuzz::snapshot_reseal(shipped.data(), shipped.size());
  const uint8_t* file = shipped.data();
  uint64_t total = shipped.size();
  uint32_t chunks = (control & 3) + 1;
  int expected_mode = (control & 4) ? CHAIN_MODES[(control >> 3) & 3] : -1;
  bool older_generation = (control & 0x20) != 0;

  std::string dir = fuzz::fresh_dir("in");
  if (older_generation) fuzz::write_file(dir + "/" + fuzz::SNAPSHOT_SEED_FILE, g_base);
  uint64_t expected_seq = 0, expected_term = 0;
  if (total >= SNAPSHOT_HEADER_BYTES) {
    SnapshotFileHeader h;
    snapshot_header_decode(file, &h);
    expected_seq = h.seq;
    expected_term = h.term;
  }

  // Chunk k covers [k * total / chunks, (k + 1) * total / chunks); a resume answer moves to where it points.
  uint64_t offset = 0;
  bool published = false;
  for (uint32_t call = 0; call < MAX_CALLS; call++) {
    uint32_t k = uint32_t(offset * chunks / (total != 0 ? total : 1));
    uint64_t end = (uint64_t(k) + 1) * total / chunks;
    if (end <= offset) end = total;
    uint8_t last = end >= total ? 1 : 0;
    int chain_mode = 0;
    uint64_t next = 0;
    int rc = snapshot_store_stage_chunk_ex(dir.c_str(), nullptr, file + offset, offset, uint32_t(end - offset), total,
                                           last, expected_seq, expected_term, expected_mode, &chain_mode, &next);
    if (rc == 1) {
      if (next > total) abort();
      offset = next;
      continue;
    }
    if (rc != 0 || last) {
      published = rc == 0 && last;
      break;
    }
    if (next != end) abort();
    offset = next;
  }
  if (published) {
    uint32_t count = 0;
    uint64_t seq = 0, term = 0, file_size = 0;
    if (snapshot_store_verify_file((dir + "/" + fuzz::SNAPSHOT_SEED_FILE).c_str(), nullptr) != 0) abort();
    if (snapshot_store_read_meta(dir.c_str(), &count, &seq, &term, &file_size) == 0 &&
        (seq != expected_seq || term != expected_term || file_size != total))
      abort();
    uint64_t prev_seq = 0;
    (void)snapshot_store_read_prev_seq(dir.c_str(), &prev_seq);
  }
  reset_thread_state();
  return 0;
}
