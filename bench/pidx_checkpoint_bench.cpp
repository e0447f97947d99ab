// Partition-index checkpoint throughput: full checkpoint write and reload (entry-image v7 and compact v6),
// the chained form (base write, reload), and the size of an incremental delta after 1 % of the identities
// changed. MB/s = file bytes / wall time; the index has 4096 partitions as in the engine.
// Usage: pidx_checkpoint_bench [identities, default 4000000]; files go to $TMPDIR (else /tmp).
//
// Results, two runs (Release, build/rel with tests off; 8-core AMD EPYC virtual machine, 24 GiB, ext4 on a
// virtual disk, files in the page cache), 4,000,000 identities, receiving index sized like the source:
//   form          file bytes     write MB/s   reload MB/s
//   full v7       256,000,344    543 / 547    114 / 132   (whole body read into one buffer, then inserted)
//   compact v6    224,000,344    441 / 421    354 / 279
//   chain base    256,000,064    545 / 395    391 / 293   (524,288 buckets of about 8 rows)
//   delta after 1 % of identities changed (20,000 updated, 20,000 replaced): 30,201,704 bytes = 11.8 % of the
//   base (56,762 buckets, 468,353 rows), written in 0.28 / 0.33 s, nearly all of it the fingerprint walk;
//   base + delta reload 0.83 / 0.85 s.
// A changed identity rewrites its whole bucket (about 8 rows), so a 1 % change rewrites about 11 % of the rows.
// Reload time is dominated by partition-index table allocation and page faults, not by the file format.
#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "store/ledger_partition_index.h"
#include "store/ledger_pidx_checkpoint.h"

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

uint64_t dir_bytes(const std::string& dir, const char* prefix) {
  uint64_t total = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (struct dirent* de = readdir(d))
    if (strncmp(de->d_name, prefix, strlen(prefix)) == 0) total += file_size(dir + "/" + de->d_name);
  closedir(d);
  return total;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void fill_entry(std::mt19937_64& rng, uint8_t id[32], uint8_t* phase, uint8_t* status, uint64_t* seq,
                uint64_t* deadline, uint64_t* seg, uint64_t* slot, int32_t* idx) {
  for (int i = 0; i < 32; i += 8) {
    uint64_t w = rng();
    memcpy(id + i, &w, 8);
  }
  uint64_t r = rng();
  *phase = uint8_t(1 + r % 3);  // final phases: the compact form applies
  *status = uint8_t((r >> 8) % 4);
  *seq = (r >> 16) % (1ULL << 40) + 1;
  *deadline = 0;
  *seg = (r >> 20) % 100000;
  *slot = r % (1u << 20);
  *idx = int32_t(r % 8192);
}

int insert(PartitionIndex* index, std::mt19937_64& rng, std::vector<std::array<uint8_t, 32>>* ids) {
  uint8_t id[32], phase, status;
  uint64_t seq, deadline, seg, slot;
  int32_t idx;
  fill_entry(rng, id, &phase, &status, &seq, &deadline, &seg, &slot, &idx);
  uint32_t p = ((uint32_t(id[0]) << 4) | (id[1] >> 4)) & (index->partition_count - 1);
  partition_lock(&index->slabs[p]);
  int rc = partition_insert(index, id, p, status, phase, seg, slot, deadline, seq, idx);
  partition_unlock(&index->slabs[p]);
  if (ids != nullptr) {
    std::array<uint8_t, 32> a;
    memcpy(a.data(), id, 32);
    ids->push_back(a);
  }
  return rc;
}

// The receiving index is created the way the engine creates it for this many identities; the loader then
// presizes it from the file.
uint32_t g_slots_per_partition = 256;

bool load(const std::string& dir, double* seconds) {
  PartitionIndex index{};
  if (partition_index_init_ex(&index, nullptr, 4096, g_slots_per_partition, 0, 0) != 0) return false;
  double t0 = now_s();
  int rc = pidx_store_read(dir.c_str(), nullptr, &index, nullptr, nullptr, nullptr);
  *seconds = now_s() - t0;
  partition_index_destroy(&index);
  return rc == 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t n = argc > 1 ? strtoull(argv[1], nullptr, 10) : 4000000;
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/pidx-bench-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) return 1;
  std::string root = buf.data();
  std::string full = root + "/full", compact = root + "/compact", chain = root + "/chain";

  PartitionIndex index{};
  uint32_t per_partition = 1;
  while (per_partition * 4096ull * 7 / 10 < n * 2)
    per_partition <<= 1;
  if (partition_index_init_ex(&index, nullptr, 4096, per_partition, 0, 0) != 0) return 1;
  g_slots_per_partition = per_partition;
  std::mt19937_64 rng(12345);
  std::vector<std::array<uint8_t, 32>> ids;
  ids.reserve(n);
  for (uint64_t i = 0; i < n; ++i)
    if (insert(&index, rng, &ids) != 0) return 1;
  printf("identities: %llu\n", (unsigned long long)n);

  struct Row {
    const char* what;
    std::string dir;
    int compact;
  } rows[] = {{"full v7", full, 0}, {"compact v6", compact, 1}};
  for (const Row& r : rows) {
    double t0 = now_s();
    if (pidx_store_write_impl(r.dir.c_str(), nullptr, &index, 100, 1, nullptr, r.compact, 1, 0) != 0) return 2;
    double write_s = now_s() - t0;
    uint64_t bytes = file_size(r.dir + "/partition_idx.dat");
    double read_s = 0;
    if (!load(r.dir, &read_s)) return 3;
    printf("%-11s bytes=%llu  write %.1f MB/s (%.2f s)  reload %.1f MB/s (%.2f s)\n", r.what, (unsigned long long)bytes,
           bytes / 1e6 / write_s, write_s, bytes / 1e6 / read_s, read_s);
  }

  double t0 = now_s();
  if (pidx_store_write_incremental_cov(chain.c_str(), nullptr, &index, 100, 1, nullptr, 0) != 0) return 4;
  double base_s = now_s() - t0;
  PidxChainStats st;
  pidx_store_chain_stats(chain.c_str(), &st);
  uint64_t base_bytes = st.last_bytes;
  double read_s = 0;
  if (!load(chain, &read_s)) return 5;
  printf("chain base  bytes=%llu  write %.1f MB/s (%.2f s)  reload %.1f MB/s (%.2f s)  buckets=%llu\n",
         (unsigned long long)base_bytes, base_bytes / 1e6 / base_s, base_s, base_bytes / 1e6 / read_s, read_s,
         (unsigned long long)st.buckets);

  // 1 %: half updated in place (a newer terminal seq), half replaced by new identities.
  uint64_t changes = n / 100;
  for (uint64_t i = 0; i < changes; ++i) {
    const auto& id = ids[(i * 2654435761ull) % ids.size()];
    uint32_t p = ((uint32_t(id[0]) << 4) | (id[1] >> 4)) & 4095;
    partition_lock(&index.slabs[p]);
    if (i % 2 == 0) {
      PartitionEntry* e = partition_probe(&index, id.data(), p);
      if (e != nullptr) e->seq += 1;
    } else {
      partition_tombstone(&index, id.data(), p);
    }
    partition_unlock(&index.slabs[p]);
    if (i % 2 == 1 && insert(&index, rng, nullptr) != 0) return 6;
  }
  t0 = now_s();
  if (pidx_store_write_incremental_cov(chain.c_str(), nullptr, &index, 200, 2, nullptr, 0) != 0) return 7;
  double delta_s = now_s() - t0;
  pidx_store_chain_stats(chain.c_str(), &st);
  printf("delta after 1%% change (%llu identities): bytes=%llu (%.1f%% of base) rows=%llu buckets=%llu  %.2f s "
         "(scan %.2f s)\n",
         (unsigned long long)changes, (unsigned long long)st.last_bytes, 100.0 * st.last_bytes / base_bytes,
         (unsigned long long)st.last_rows, (unsigned long long)st.last_buckets, delta_s, st.last_scan_ns / 1e9);
  if (!load(chain, &read_s)) return 8;
  printf("chain reload (base + delta) %.2f s, chain files %llu bytes\n", read_s,
         (unsigned long long)dir_bytes(chain, "partition_idx.chain."));
  partition_index_destroy(&index);
  nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
