// Idempotency store cold tier over run files: publish rate (run writer incl. sort, filters and syncs), lookup
// rates for absent and present identities across the live runs newest first, resident bytes per identity
// (fuse filters, sparse indexes, block directories) and disk reads per lookup.
// Usage: dedup_bench [identities, default 10000000] [identities per run, default 1000000] [filter: 16|32]
// The sharded tier and the run back end are not in this build yet: the runs of one shard are driven directly.
//
// Results, one run each (Release; lscpu: AMD EPYC, 8 CPUs, virtual machine; other builds running), 10 M
// identities in 10 runs of 1 M, lookups 1 M each, pages warm (files just written):
//   fingerprints  publish          absent lookups                present lookups              resident
//   16-bit        1.89 M ids/s     0.41 M/s, 0.0001 reads/lookup  0.23 M/s, 1.000 reads/lookup  3.00 B/id
//   32-bit        1.95 M ids/s     0.44 M/s, 0.0000 reads/lookup  0.23 M/s, 1.000 reads/lookup  5.38 B/id
// An absent lookup probes the filters of all 10 runs; a present one probes on average half of them and reads
// one 64-entry stride (3 KiB) through the resident sparse index.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_run_handle.h"

namespace {

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void random_id(std::mt19937_64& rng, uint8_t* id) {
  for (int w = 0; w < 4; w++) {
    uint64_t v = rng();
    memcpy(id + 8 * w, &v, 8);
  }
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

int main(int argc, char** argv) {
  uint64_t total = argc > 1 ? strtoull(argv[1], nullptr, 10) : 10000000ULL;
  uint64_t per_run = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1000000ULL;
  int width = argc > 3 ? atoi(argv[3]) : 16;
  if (total == 0 || per_run == 0 || (width != 16 && width != 32)) {
    fprintf(stderr, "usage: dedup_bench [identities] [identities per run] [16|32]\n");
    return 2;
  }
  char dir[] = "./dedup-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;

  // Publish: partition entries in, one synced run per batch.
  std::mt19937_64 rng(1);
  std::vector<PartitionEntry> batch(per_run);
  std::vector<DedupRun*> runs;
  std::vector<std::vector<uint8_t>> sample_present;
  double publish_s = 0;
  uint64_t seq = 1;
  for (uint64_t done = 0; done < total; done += per_run) {
    uint64_t n = std::min(per_run, total - done);
    for (uint64_t i = 0; i < n; i++) {
      PartitionEntry& e = batch[i];
      memset(&e, 0, sizeof(e));
      random_id(rng, e.id);
      e.seq = seq++;
      e.phase = 1;
      if (i % 97 == 0) sample_present.emplace_back(e.id, e.id + 32);
    }
    char path[256];
    snprintf(path, sizeof(path), "%s/run-%012llu.sst", dir, (unsigned long long)runs.size() + 1);
    double t0 = now_s();
    if (dedup_run_write_stats_filter(path, batch.data(), n, width == 32 ? 2 : 0, nullptr, nullptr, nullptr) != 0) {
      fprintf(stderr, "run write failed\n");
      return 1;
    }
    publish_s += now_s() - t0;
    DedupRun* r = nullptr;
    if (dedup_run_verify_open(path, &r) != 0) {
      fprintf(stderr, "run open failed\n");
      return 1;
    }
    runs.push_back(r);
  }
  uint64_t resident = 0;
  for (DedupRun* r : runs) {
    DedupRunFilterInfo info;
    dedup_run_filter_info(r, &info);
    resident += info.resident_bytes + 40ULL * ((dedup_run_entry_count(r) + 63) / 64);
  }

  auto lookup_all = [&](const uint8_t* id) {
    for (size_t j = runs.size(); j-- > 0;) {
      int rc = dedup_run_lookup(runs[j], id, nullptr);
      if (rc != 0) return rc;
    }
    return 0;
  };
  auto reads = [&]() {
    uint64_t s = 0;
    for (DedupRun* r : runs) s += dedup_run_lookup_reads(r);
    return s;
  };

  const uint64_t probes = 1000000;
  std::mt19937_64 absent_rng(99);
  uint64_t reads0 = reads(), wrong = 0;
  double t0 = now_s();
  for (uint64_t i = 0; i < probes; i++) {
    uint8_t id[32];
    random_id(absent_rng, id);
    wrong += lookup_all(id) != 0;
  }
  double absent_s = now_s() - t0;
  uint64_t absent_reads = reads() - reads0;

  reads0 = reads();
  uint64_t present_probes = 0, missed = 0;
  t0 = now_s();
  for (uint64_t i = 0; i < probes; i++) {
    const auto& id = sample_present[i % sample_present.size()];
    missed += lookup_all(id.data()) != 1;
    present_probes++;
  }
  double present_s = now_s() - t0;
  uint64_t present_reads = reads() - reads0;

  printf("identities %llu in %zu runs of %llu, %d-bit fingerprints\n", (unsigned long long)total, runs.size(),
         (unsigned long long)per_run, width);
  printf("publish          %.2f M identities/s (%.2f s, sort + write + filters + fdatasync per run)\n",
         double(total) / publish_s / 1e6, publish_s);
  printf("lookup absent    %.2f M/s, %.4f disk reads per lookup, %llu answered other than absent\n",
         double(probes) / absent_s / 1e6, double(absent_reads) / double(probes), (unsigned long long)wrong);
  printf("lookup present   %.2f M/s, %.3f disk reads per lookup, %llu not found\n",
         double(present_probes) / present_s / 1e6, double(present_reads) / double(present_probes),
         (unsigned long long)missed);
  printf("resident memory  %.2f bytes per identity (filters, sparse indexes, block directories)\n",
         double(resident) / double(total));
  for (DedupRun* r : runs) dedup_run_close(r);
  nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return (wrong == 0 && missed == 0) ? 0 : 1;
}
