// Fuzzes one run file of the idempotency store's cold tier through the handle the run set uses: open (header,
// resident sparse index, fuse filter), whole-body verification, lookups of identities taken from the input and of a
// fixed one, filter verdicts, prefetch, reads, a stream over every entry, and the verify-by-path the merges use.
// Invariant: nothing read from the file is trusted before its checks; a run whose body verifies yields, by read and
// by stream, exactly the entries its header counts. Input: a mode byte, then the run file's bytes; mode bit 0
// re-seals the checksums first (as the writer would), so mutations reach the checks behind them.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_run_handle.h"
#include "dedup_seeds.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "store/ledger_partition_index.h"

namespace {

constexpr uint32_t INPUT_IDS = 4;
constexpr size_t READ_MAX = 256;
constexpr uint64_t STREAM_MAX = 1u << 16;  // entries streamed per input at most

// Re-seals body, filter and header CRCs in the order the writer computes them, at the format's offsets.
void reseal(std::vector<uint8_t>& f) {
  if (f.size() < DEDUP_RUN_HEADER_SIZE) return;
  uint64_t n = get_u32le(f.data() + DEDUP_RUN_OFF_COUNT), m = get_u32le(f.data() + DEDUP_RUN_OFF_INDEX_COUNT);
  uint64_t body = DEDUP_RUN_ENTRY_SIZE * n + DEDUP_RUN_INDEX_ENTRY_SIZE * m;
  uint64_t section = DEDUP_RUN_HEADER_SIZE + body + 4;
  if (f.size() >= section) {
    put_u32le(f.data() + section - 4, wal_crc32(f.data() + DEDUP_RUN_HEADER_SIZE, size_t(body)));
    if (f.size() > section)
      put_u32le(f.data() + DEDUP_RUN_OFF_FILTER_CRC, wal_crc32(f.data() + section, size_t(f.size() - section)));
  }
  put_u32le(f.data() + DEDUP_RUN_OFF_HEADER_CRC, wal_crc32(f.data(), DEDUP_RUN_OFF_HEADER_CRC));
}

bool save_run(const std::string& out, const std::string& name, uint64_t seed, uint32_t n, int mode) {
  std::string path = fuzz::fresh_dir("seed") + "/run.sst";
  std::vector<PartitionEntry> rows = fuzz::dedup_entries(seed, n, true);
  if (dedup_run_write_stats_filter(path.c_str(), rows.data(), rows.size(), mode, nullptr, nullptr, nullptr) != 0)
    return false;
  std::string bytes = fuzz::read_file(path);
  return fuzz::save_seed(out, name, std::string(1, '\0') + bytes) &&
         fuzz::save_seed(out, name + "_resealed", std::string(1, '\1') + bytes);
}

bool write_seeds(const std::string& out) {
  bool ok = true;
  ok &= save_run(out, "empty", 1, 0, 0);
  ok &= save_run(out, "one", 2, 1, 0);
  ok &= save_run(out, "fp16_150", 3, 150, 0);
  ok &= save_run(out, "fp32_150", 4, 150, 2);
  // Several filter blocks in a small file: two sparse-index entries (128 run entries) per block.
  dedup_run_test_fuse_block_strides(2);
  ok &= save_run(out, "fp16_blocks", 5, 700, 0);
  ok &= save_run(out, "fp32_blocks", 6, 300, 2);
  dedup_run_test_fuse_block_strides(0);
  // A run written without a filter section (nothing expected at open).
  std::string path = fuzz::fresh_dir("seed") + "/run.sst";
  DedupRunWriter* w = nullptr;
  if (dedup_run_writer_open(path.c_str(), 0, &w) != 0) return false;
  std::vector<PartitionEntry> rows = fuzz::dedup_entries(7, 90, true);
  std::vector<DedupRunEntry> runs(rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    memset(&runs[i], 0, sizeof runs[i]);
    memcpy(runs[i].id, rows[i].id, 32);
    terminal_id_pack(rows[i].seq, uint32_t(rows[i].result), &runs[i].terminal_id);
    runs[i].status = rows[i].kind;
    runs[i].phase = rows[i].phase;
  }
  std::sort(runs.begin(), runs.end(),
            [](const DedupRunEntry& a, const DedupRunEntry& b) { return memcmp(a.id, b.id, 32) < 0; });
  for (const DedupRunEntry& e : runs)
    ok &= dedup_run_writer_append(w, &e) == 0;
  ok &= dedup_run_writer_finish(w) == 0;
  ok &= fuzz::save_seed(out, "no_filter", std::string(1, '\0') + fuzz::read_file(path));
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  // Small stream chunks, so entries split across chunk ends are read as they would be in a large run.
  dedup_run_stream_test_chunk(4096);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size < 1) return 0;
  std::vector<uint8_t> file(input + 1, input + input_size);
  if (input[0] & 1) reseal(file);
  const uint8_t* data = file.data();
  const size_t size = file.size();
  std::string path = fuzz::fresh_dir("in") + "/run-000000000001.sst";
  fuzz::write_file(path, data, size);
  (void)dedup_run_path_has_header(path.c_str());

  // Identities to look up: the first entries as the input holds them, one mutated, and a fixed one.
  std::vector<std::vector<uint8_t>> ids;
  for (uint32_t i = 0; i < INPUT_IDS; i++) {
    uint64_t off = dedup_run_record_off(i);
    if (off + DEDUP_RUN_ENTRY_SIZE > size) break;
    DedupRunEntry e;
    dedup_run_entry_decode(data + off, &e);
    ids.emplace_back(e.id, e.id + 32);
  }
  if (!ids.empty()) {
    ids.push_back(ids[0]);
    ids.back()[31] ^= 1;
  }
  ids.emplace_back(32, uint8_t(0x5A));

  DedupRun* run = nullptr;
  if (dedup_run_open(path.c_str(), &run) != 0) {
    (void)dedup_run_verify_path(path.c_str());
    return 0;
  }
  uint32_t count = dedup_run_entry_count(run);
  DedupRunFilterInfo info;
  dedup_run_filter_info(run, &info);
  uint64_t min_seq = 0, max_seq = 0;
  (void)dedup_run_header_seq_range(run, &min_seq, &max_seq);

  // Verdicts and hints first, as a batched lookup takes them before any read.
  std::vector<uint8_t> flat(ids.size() * 32);
  for (size_t i = 0; i < ids.size(); i++)
    memcpy(flat.data() + 32 * i, ids[i].data(), 32);
  const uint8_t(*id_array)[32] = reinterpret_cast<const uint8_t(*)[32]>(flat.data());
  std::vector<uint8_t> verdicts(ids.size());
  dedup_run_filter_verdict_many(run, id_array, nullptr, ids.size(), verdicts.data());
  (void)dedup_run_prefetch_many(run, id_array, ids.size());
  (void)dedup_run_prefetch_many_hinted(run, id_array, verdicts.data(), 1, ids.size());
  for (size_t i = 0; i < ids.size(); i++) {
    DedupRunEntry found;
    uint64_t offset = 0, length = 0;
    (void)dedup_run_stride_range(run, ids[i].data(), &offset, &length);
    (void)dedup_run_prefetch(run, ids[i].data());
    (void)dedup_run_absent_without_read(run, ids[i].data(), verdicts[i]);
    (void)dedup_run_lookup_hinted(run, ids[i].data(), &found, verdicts[i]);
    (void)dedup_run_lookup(run, ids[i].data(), &found);
  }

  int verified = dedup_run_verify(run);
  std::vector<DedupRunEntry> out(READ_MAX);
  size_t got = 0;
  int read_rc = dedup_run_read(run, 0, out.data(), out.size(), &got);
  if (verified == 0 && read_rc == 0 && got != (count < READ_MAX ? count : READ_MAX)) abort();
  if (count > 0) (void)dedup_run_read(run, count - 1, out.data(), out.size(), &got);

  DedupRunStream* stream = dedup_run_stream_open(run, 0, 0);
  if (stream != nullptr) {
    uint64_t streamed = 0;
    bool failed = false;
    while (streamed < STREAM_MAX) {
      size_t n = 0;
      if (dedup_run_stream_read(stream, out.data(), out.size(), &n) != 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      streamed += n;
    }
    // A verified body holds every entry the header counts; the stream must deliver each of them.
    if (verified == 0 && !failed && count <= STREAM_MAX && streamed != count) abort();
    dedup_run_stream_close(stream);
  }
  dedup_run_close(run);
  (void)dedup_run_verify_path(path.c_str());
  return 0;
}
