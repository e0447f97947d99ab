// Fuzzes the dedup section of snapshots and checkpoints (versions 1 to 3, with or without deadlines): the header
// decoder, the in-memory parse, the coverage and deadline peeks, the loads into a fresh partition index (whole,
// in batches, and the overflow check) and the streamed load from a file region, over a memfd whose CRC matches.
// Invariant: the readers agree on what they accept, an accepted v3 header re-encodes to its own bytes, and an
// accepted section loads back from its re-serialisation to the same number of live entries. Input: a mode byte,
// then the section; mode bit 0 re-seals its checksums first (as the writer would), so mutations reach the rows.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dedup_seeds.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "store/ledger_dedup_section.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_pidx_checkpoint.h"

namespace {

constexpr uint32_t PARTITIONS = 16;
constexpr uint32_t SLOTS = 256;
constexpr uint64_t REGION_OFFSET = 4096;  // the section sits inside a larger file, as in a snapshot

struct Index : fuzz::Index {
  Index() : fuzz::Index(PARTITIONS, SLOTS) {}
};

void fill(PartitionIndex* index, uint64_t seed, uint32_t n) {
  uint64_t state = seed;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t id[32];
    for (int w = 0; w < 4; w++) {
      uint64_t v = fuzz::mix(&state);
      memcpy(id + 8 * w, &v, 8);
    }
    uint64_t r = fuzz::mix(&state);
    uint32_t p = partition_id_from_digest(id, index->partition_count);
    partition_lock(&index->slabs[p]);
    partition_insert(index, id, p, uint8_t((r >> 8) % 40), uint8_t(r % 7), 0, 0,
                     (r & 1) ? fuzz::mix(&state) % (1ULL << 60) : 0, (r >> 20) % (1ULL << 40) + 1,
                     int32_t((r >> 56) * 31));
    partition_unlock(&index->slabs[p]);
  }
  partition_index_grow_pending(index);
}

// Re-seals row, deadline and header CRCs at the format's offsets (versions 1 and 2 carry only the row CRC).
void reseal(std::vector<uint8_t>& s) {
  if (s.size() < 16) return;
  uint32_t version = get_u16le(s.data() + 4), stride = get_u16le(s.data() + 6);
  if (version == 3 && s.size() >= DEDUP_SECTION_HEADER) {
    uint64_t count = get_u64le(s.data() + 8);
    if (count <= DEDUP_MAX_ROWS && pidx_dedup_blob_len(count) == s.size()) {
      const uint8_t* rows = s.data() + DEDUP_SECTION_HEADER;
      put_u32le(s.data() + 24, count == 0 ? 0 : wal_crc32(rows, size_t(DEDUP_ROW_STRIDE * count)));
      const uint8_t* deadlines = rows + DEDUP_ROW_STRIDE * count;
      put_u32le(s.data() + 28, count == 0 ? 0 : wal_crc32(deadlines, size_t(DEDUP_DEADLINE_BYTES * count)));
    }
    put_u32le(s.data() + 44, wal_crc32(s.data(), 44));
  } else if (version == 1 || version == 2) {
    uint64_t header = version == 2 ? 24 : 16, count = get_u32le(s.data() + 8);
    if (header + uint64_t(stride) * count <= s.size())
      put_u32le(s.data() + 12, wal_crc32(s.data() + header, size_t(stride * count)));
  }
}

bool save_section(const std::string& dir, const std::string& name, PartitionIndex* index, const DedupSectionRow* extra,
                  const uint64_t* deadlines, uint64_t extra_count, uint64_t coverage) {
  uint8_t* section = nullptr;
  uint64_t len = 0;
  if (pidx_store_serialize_dedup_ex_exp(index, extra, deadlines, extra_count, coverage, &section, &len) != 0)
    return false;
  std::string bytes(reinterpret_cast<const char*>(section), size_t(len));
  bool ok = fuzz::save_seed(dir, name, std::string(1, '\0') + bytes) &&
            fuzz::save_seed(dir, name + "_resealed", std::string(1, '\1') + bytes);
  pidx_dedup_free(section);
  return ok;
}

bool write_seeds(const std::string& dir) {
  bool ok = true;
  Index idx;
  if (!idx.ready) return false;
  fill(&idx.index, 1, 200);
  ok &= save_section(dir, "index_200", &idx.index, nullptr, nullptr, 0, 0);
  ok &= save_section(dir, "index_200_covered", &idx.index, nullptr, nullptr, 0, 777);
  Index empty;
  if (!empty.ready) return false;
  ok &= save_section(dir, "coverage_only", &empty.index, nullptr, nullptr, 0, 42);
  // Extra rows as snapshot install passes them: a leaked reserve (voided, status 18, no seq) among them.
  DedupSectionRow rows[4] = {};
  uint64_t deadlines[4] = {0, 123456789, 0, 99};
  for (uint32_t i = 0; i < 4; i++) {
    memset(rows[i].id, int(0x11 * (i + 1)), 32);
    rows[i].status = uint8_t(i == 2 ? 18 : i);
    rows[i].phase = uint8_t(i == 2 ? PHASE_VOIDED : i);
    rows[i].seq = i == 2 ? 0 : 1000 + i;
    rows[i].index_in_frame = i;
  }
  ok &= save_section(dir, "extra_rows", &empty.index, rows, deadlines, 4, 0);
  Index small;
  if (!small.ready) return false;
  fill(&small.index, 2, 5);
  ok &= save_section(dir, "index_5_plus_extra", &small.index, rows, deadlines, 4, 5);
  return ok;
}

struct BatchCount {
  uint64_t entries = 0;
};

int count_batch(void* user, const PartitionEntry*, uint32_t count) {
  static_cast<BatchCount*>(user)->entries += count;
  return 0;
}

// A memfd holding the section at REGION_OFFSET; -1 when one cannot be made.
int region_fd(const uint8_t* data, size_t size) {
  int fd = memfd_create("dedup-section", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<uint8_t> lead(REGION_OFFSET, 0xEE);
  if (pwrite(fd, lead.data(), lead.size(), 0) != ssize_t(lead.size()) ||
      (size > 0 && pwrite(fd, data, size, off_t(REGION_OFFSET)) != ssize_t(size))) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size < 1) return 0;
  // The decoders read exactly the bytes they are given: a heap copy lets ASan see any read past the end.
  std::vector<uint8_t> copy(input + 1, input + input_size);
  if (input[0] & 1) reseal(copy);
  const size_t size = copy.size();
  const uint8_t* section = copy.empty() ? nullptr : copy.data();
  const uint64_t len = size;

  DedupHeaderDecoded h;
  int hdr = pidx_dedup_hdr_decode(section, size, len, &h);
  if (hdr == 0 && h.version == 3) {
    uint8_t again[DEDUP_SECTION_HEADER];
    pidx_dedup_hdr_encode(again, h.row_count, h.coverage_seq, h.rows_crc, h.deadlines_crc);
    if (memcmp(again, section, DEDUP_SECTION_HEADER) != 0) abort();
  }
  DedupHeaderDecoded parsed;
  const uint8_t* rows = nullptr;
  const uint8_t* deadlines = nullptr;
  int v3 = pidx_dedup_v3_parse_ram(section, len, &parsed, &rows, &deadlines);
  if (v3 == 0 && (hdr != 0 || parsed.row_count != h.row_count)) abort();
  (void)pidx_store_dedup_exp_ok(section, len);
  uint64_t peek_uncovered = 0;
  int peek = pidx_store_dedup_peek_coverage(section, len, &peek_uncovered);

  uint64_t live = 0;
  uint64_t load_uncovered = 0;
  int load = -1;
  {
    Index idx;
    if (!idx.ready) abort();
    uint64_t rows_out = 0;
    uint32_t partition_out = 0;
    (void)pidx_store_dedup_overflows_resident(&idx.index, PARTITIONS, section, len, 0, 0, &rows_out, &partition_out);
    load = pidx_store_load_dedup(&idx.index, PARTITIONS, section, len, &load_uncovered);
    live = pidx_store_live_count(&idx.index);
    if (load == 0 && len > 0 && peek != 0) abort();  // the peek refuses what the load took
    if (load == 0 && peek == 0 && peek_uncovered != load_uncovered) abort();
    if (load == 0 && live > 0) {
      // The loaded identities serialise to a section that loads back to as many of them.
      uint8_t* out = nullptr;
      uint64_t out_len = 0;
      if (pidx_store_serialize_dedup(&idx.index, load_uncovered, &out, &out_len) != 0) abort();
      Index back;
      if (!back.ready) abort();
      uint64_t back_uncovered = 0;
      int back_rc = pidx_store_load_dedup(&back.index, PARTITIONS, out, out_len, &back_uncovered);
      pidx_dedup_free(out);
      if (back_rc != 0 || pidx_store_live_count(&back.index) != live) abort();
    }
  }
  {
    Index idx;
    if (!idx.ready) abort();
    BatchCount batches;
    uint64_t uncovered = 0;
    int upto = pidx_store_load_dedup_upto_batches(&idx.index, PARTITIONS, section, len, &uncovered, 1ULL << 30,
                                                  count_batch, &batches);
    (void)upto;
  }

  // The streamed load reads the same bytes from a file region; given the CRC the snapshot records, it parses them.
  int fd = region_fd(section, size);
  if (fd >= 0) {
    uint32_t crc = size > 0 ? wal_crc32(section, size) : 0;
    BatchCount streamed;
    uint64_t uncovered = 0;
    int lost = 0;
    (void)pidx_store_load_dedup_from_fd_ex(fd, REGION_OFFSET, len, crc, count_batch, &streamed, &uncovered, &lost);
    (void)pidx_store_load_dedup_from_fd(fd, REGION_OFFSET, len, crc ^ 1, count_batch, &streamed, &uncovered);
    close(fd);
  }
  return 0;
}
