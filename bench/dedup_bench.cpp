// Idempotency store cold tier: publish rate, lookup rates for absent and present identities, resident bytes per
// identity and disk reads per lookup.
// Usage: dedup_bench [identities, default 10000000] [identities per publish, default 1000000] [filter: 16|32]
//                    [shards, default 16] [mode: store|runs, default store]
//   store: the run back end through the store front (RUN_STORE_OPS over the sharded tier): each publish is one
//          persist_batch, i.e. one synced run per shard plus the COVERAGE record; the store is then reopened (so
//          resident memory is what an open tier holds and no merge runs during lookups) and probed.
//   runs:  the runs of one shard driven directly, one synced run per publish.
// Disk reads are the run handles' own count of record reads (pread of one 64-entry stride); resident memory is
// the growth of the process's anonymous resident bytes across the reopen.
//
// Results (Release; lscpu: AMD EPYC, 8 CPUs, 23 GB RAM, virtual machine; other builds running, load 2.5 to 8.5),
// store mode, 16 shards, 1 M identities per publish, lookups 1 M each, pages warm (files just written); "r" is disk
// reads per lookup, "CPU" the lookup thread's CPU time; runs are what background merges left when publishing ended:
// clang-format off
//   ids    fp      runs (max/shard)  publish       absent plain            absent batched (128)     present                  resident
//   10 M   16-bit  68 (6)            1.51 M ids/s  1.54 M/s  0.65 us 0.00005 r  -                     0.19 M/s  5.3 us 1.0000 r  3.10 B/id
//   10 M   16-bit  60 (6)            1.10 M ids/s  1.85 M/s  0.54 us 0.00005 r  2.26 M/s 0.44 us 0.00006 r  0.13 M/s  7.5 us 1.0000 r  3.10 B/id
//   10 M   32-bit  48 (6)            1.48 M ids/s  2.14 M/s  0.47 us 0.00000 r  -                     0.19 M/s  5.1 us 1.0000 r  5.48 B/id
//   100 M  16-bit  81 (8)            1.18 M ids/s  0.17 M/s  5.86 us 0.00007 r  0.68 M/s 1.45 us 0.00007 r  0.05 M/s 15.6 us 1.0001 r  3.06 B/id
//   100 M  16-bit  79 (8)            1.34 M ids/s  0.14 M/s  6.98 us 0.00008 r  -                     0.08 M/s  9.8 us 1.0000 r  3.07 B/id
//   100 M  16-bit  77 (8)            1.18 M ids/s  0.20 M/s  4.88 us 0.00008 r  1.14 M/s 0.86 us 0.00006 r  0.13 M/s  6.4 us 1.0001 r  3.06 B/id
//   100 M  32-bit  75 (7)            1.04 M ids/s  0.92 M/s  1.09 us 0.00000 r  1.24 M/s 0.80 us 0.00000 r  0.03 M/s 20.5 us 1.0000 r  5.44 B/id
// clang-format on
// Expected reads: absent about runs per shard x 2^-16 (16-bit; 2^-32 for 32-bit), present one stride read. At
// 100 M the resident sparse indexes and filters (300 MB) no longer fit the caches, so each run probed costs cache
// and TLB misses; batches amortise them. Present lookups read one 64-entry stride (3 KiB) by pread each.
// Runs mode (one shard driven directly, 10 runs of 1 M): 16-bit 1.89 M ids/s, absent 0.41 M/s with 0.0001 r,
// present 0.23 M/s with 1.000 r, 3.00 B/id; 32-bit 1.95 M ids/s, 0.44 M/s, 0.23 M/s, 5.38 B/id.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_run_handle.h"
#include "dedup/ledger_dedup_runset.h"
#include "dedup/ledger_dedup_runstore.h"
#include "dedup/ledger_dedup_shardset.h"
#include "foundation/ledger_log.h"

namespace {

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU time of the calling thread: lookups run on it alone, so this stays meaningful on a shared machine.
double thread_cpu_s() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void random_id(std::mt19937_64& rng, uint8_t* id) {
  for (int w = 0; w < 4; w++) {
    uint64_t v = rng();
    memcpy(id + 8 * w, &v, 8);
  }
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Anonymous resident bytes of this process (RssAnon), 0 when unreadable.
uint64_t rss_anon_bytes() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  uint64_t kb = 0;
  while (fgets(line, sizeof(line), f)) {
    if (sscanf(line, "RssAnon: %lu kB", &kb) == 1) break;
  }
  fclose(f);
  return kb * 1024;
}

struct Results {
  double publish_s = 0;
  double absent_s = 0, present_s = 0;
  double absent_cpu_s = 0, present_cpu_s = 0;
  uint64_t absent_reads = 0, present_reads = 0;
  double batched_s = 0, batched_cpu_s = 0;  // absent identities through batches of 128 (store mode)
  uint64_t batched_reads = 0;
  uint64_t wrong = 0, missed = 0;
  uint64_t resident = 0;   // measured: growth of anonymous resident bytes (store mode)
  uint64_t accounted = 0;  // filters, sparse indexes and block directories as the handles report them
  uint32_t max_runs = 0;
  uint32_t total_runs = 0;
};

constexpr uint64_t kProbes = 1000000;

// Publishes total identities in batches; fills the present sample (one identity in 97).
template <typename PublishFn>
bool publish_all(uint64_t total, uint64_t per_publish, std::vector<std::vector<uint8_t>>* sample, PublishFn publish,
                 double* seconds) {
  std::mt19937_64 rng(1);
  std::vector<PartitionEntry> batch(per_publish);
  uint64_t seq = 1;
  for (uint64_t done = 0; done < total; done += per_publish) {
    uint64_t n = std::min(per_publish, total - done);
    for (uint64_t i = 0; i < n; i++) {
      PartitionEntry& e = batch[i];
      memset(&e, 0, sizeof(e));
      random_id(rng, e.id);
      e.seq = seq++;
      e.result = int32_t(i % 8192);
      e.phase = 1;
      if (i % 97 == 0) sample->emplace_back(e.id, e.id + 32);
    }
    double t0 = now_s();
    if (!publish(batch.data(), n)) return false;
    *seconds += now_s() - t0;
  }
  return true;
}

template <typename LookupFn, typename ReadsFn>
void probe(const std::vector<std::vector<uint8_t>>& sample, LookupFn lookup, ReadsFn reads, Results* r) {
  std::mt19937_64 absent_rng(99);
  uint64_t reads0 = reads();
  double t0 = now_s(), c0 = thread_cpu_s();
  for (uint64_t i = 0; i < kProbes; i++) {
    uint8_t id[32];
    random_id(absent_rng, id);
    r->wrong += lookup(id) != 0;
  }
  r->absent_s = now_s() - t0;
  r->absent_cpu_s = thread_cpu_s() - c0;
  r->absent_reads = reads() - reads0;
  reads0 = reads();
  t0 = now_s();
  c0 = thread_cpu_s();
  // Present identities in a shuffled order, so consecutive probes do not walk one run's strides in order.
  std::vector<uint32_t> order(sample.size());
  for (uint32_t i = 0; i < order.size(); i++)
    order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  for (uint64_t i = 0; i < kProbes; i++)
    r->missed += lookup(sample[order[i % order.size()]].data()) != 1;
  r->present_s = now_s() - t0;
  r->present_cpu_s = thread_cpu_s() - c0;
  r->present_reads = reads() - reads0;
}

int bench_store(const char* dir, uint64_t total, uint64_t per_publish, int width, uint32_t shards, Results* r) {
  // Publishing runs in a child process, so the heap it grows and frees cannot hide the resident growth measured
  // below; the parent regenerates the same identities for its sample.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(fds[0]);
    double seconds = -1;
    DedupStoreHandle* ph = dedup_store_run_create(shards);
    if (ph) dedup_store_run_configure_filter(ph, width == 32 ? 2 : 0);
    if (ph && ph->ops->open(ph, dir) == 0) {
      std::vector<std::vector<uint8_t>> unused;
      double spent = 0;
      if (publish_all(
              total, per_publish, &unused,
              [&](const PartitionEntry* e, uint64_t n) { return ph->ops->persist_batch(ph, e, n) == 0; }, &spent)) {
        seconds = spent;
      }
      dedup_store_close(ph);
    }
    _exit(write(fds[1], &seconds, sizeof(seconds)) == ssize_t(sizeof(seconds)) ? 0 : 1);
  }
  close(fds[1]);
  double seconds = -1;
  bool got = read(fds[0], &seconds, sizeof(seconds)) == ssize_t(sizeof(seconds));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || seconds < 0) {
    fprintf(stderr, "publish failed (a shard over the run limit refuses publishes; use larger publishes)\n");
    return 1;
  }
  r->publish_s = seconds;
  std::vector<std::vector<uint8_t>> sample;
  double unused_s = 0;
  publish_all(
      total, per_publish, &sample, [](const PartitionEntry*, uint64_t) { return true; }, &unused_s);
  DedupStoreHandle* h = nullptr;
  // Reopen: resident memory of an open tier, and no merge is woken while probing.
  uint64_t rss0 = rss_anon_bytes();
  h = dedup_store_run_create(shards);
  if (!h || h->ops->open(h, dir) != 0) return 1;
  r->resident = rss_anon_bytes() - rss0;
  DedupRunTier* tier = static_cast<RunStoreState*>(h->state)->tier;
  r->max_runs = dedup_shardset_max_run_count(tier);
  std::vector<DedupRun*> runs;
  for (uint32_t s = 0; s < shards; s++) {
    ShardRunSet* set = dedup_shardset_test_runset(tier, s);
    for (uint32_t i = 0;; i++) {
      DedupRun* run = dedup_runset_test_run(set, i);
      if (!run) break;
      runs.push_back(run);
    }
  }
  auto reads = [&]() {
    uint64_t sum = 0;
    for (DedupRun* run : runs)
      sum += dedup_run_lookup_reads(run);
    return sum;
  };
  probe(
      sample, [&](const uint8_t* id) { return dedup_store_lookup(h, id, nullptr); }, reads, r);
  {
    // The write path's form: a batch consults each run's filters for all its identities at once.
    constexpr size_t kBatch = 128;
    std::mt19937_64 absent_rng(199);
    std::vector<uint8_t> ids(kBatch * 32);
    uint64_t reads0 = reads();
    double t0 = now_s(), c0 = thread_cpu_s();
    for (uint64_t done = 0; done < kProbes; done += kBatch) {
      for (size_t i = 0; i < kBatch; i++)
        random_id(absent_rng, &ids[i * 32]);
      void* batch = dedup_store_batch_begin(h, reinterpret_cast<const uint8_t(*)[32]>(ids.data()), kBatch, 0);
      for (size_t i = 0; i < kBatch; i++)
        r->wrong += dedup_store_lookup_batched(h, batch, &ids[i * 32], nullptr) != 0;
      dedup_store_batch_end(h, batch);
    }
    r->batched_s = now_s() - t0;
    r->batched_cpu_s = thread_cpu_s() - c0;
    r->batched_reads = reads() - reads0;
  }
  // Handles may load resident parts on first use: take the larger of the two samples.
  r->resident = std::max(r->resident, rss_anon_bytes() - rss0);
  for (DedupRun* run : runs) {
    DedupRunFilterInfo info;
    dedup_run_filter_info(run, &info);
    r->accounted += info.resident_bytes + 40ULL * ((dedup_run_entry_count(run) + 63) / 64);
  }
  r->total_runs = uint32_t(runs.size());
  for (DedupRun* run : runs)
    dedup_run_unref(run);
  dedup_store_close(h);
  return 0;
}

int bench_runs(const char* dir, uint64_t total, uint64_t per_publish, int width, Results* r) {
  std::vector<DedupRun*> runs;
  std::vector<std::vector<uint8_t>> sample;
  bool ok = publish_all(
      total, per_publish, &sample,
      [&](const PartitionEntry* e, uint64_t n) {
        char path[256];
        snprintf(path, sizeof(path), "%s/run-%012llu.sst", dir, (unsigned long long)runs.size() + 1);
        if (dedup_run_write_stats_filter(path, e, n, width == 32 ? 2 : 0, nullptr, nullptr, nullptr) != 0) {
          return false;
        }
        DedupRun* run = nullptr;
        if (dedup_run_verify_open(path, &run) != 0) return false;
        runs.push_back(run);
        return true;
      },
      &r->publish_s);
  if (!ok) return 1;
  for (DedupRun* run : runs) {
    DedupRunFilterInfo info;
    dedup_run_filter_info(run, &info);
    r->accounted += info.resident_bytes + 40ULL * ((dedup_run_entry_count(run) + 63) / 64);
  }
  r->resident = r->accounted;
  r->max_runs = uint32_t(runs.size());
  r->total_runs = r->max_runs;
  auto lookup_all = [&](const uint8_t* id) {
    for (size_t j = runs.size(); j-- > 0;) {
      int rc = dedup_run_lookup(runs[j], id, nullptr);
      if (rc != 0) return rc;
    }
    return 0;
  };
  auto reads = [&]() {
    uint64_t s = 0;
    for (DedupRun* run : runs)
      s += dedup_run_lookup_reads(run);
    return s;
  };
  probe(sample, lookup_all, reads, r);
  for (DedupRun* run : runs)
    dedup_run_close(run);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t total = argc > 1 ? strtoull(argv[1], nullptr, 10) : 10000000ULL;
  uint64_t per_publish = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1000000ULL;
  int width = argc > 3 ? atoi(argv[3]) : 16;
  uint32_t shards = argc > 4 ? uint32_t(strtoul(argv[4], nullptr, 10)) : 16;
  std::string mode = argc > 5 ? argv[5] : "store";
  if (total == 0 || per_publish == 0 || (width != 16 && width != 32) || (mode != "store" && mode != "runs")) {
    fprintf(stderr, "usage: dedup_bench [identities] [identities per publish] [16|32] [shards] [store|runs]\n");
    return 2;
  }
  ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
  char dir[] = "./dedup-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  Results r;
  int rc = mode == "store" ? bench_store(dir, total, per_publish, width, shards, &r)
                           : bench_runs(dir, total, per_publish, width, &r);
  nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (rc != 0) return rc;
  printf(
      "mode %s: identities %llu, %llu per publish, %d-bit fingerprints, %u shard(s), %u runs, at most %u per "
      "shard\n",
      mode.c_str(), (unsigned long long)total, (unsigned long long)per_publish, width, mode == "store" ? shards : 1,
      r.total_runs, r.max_runs);
  printf("publish          %.2f M identities/s (%.2f s)\n", double(total) / r.publish_s / 1e6, r.publish_s);
  double runs_per_shard = double(r.total_runs) / double(mode == "store" ? shards : 1);
  double fp_rate = width == 32 ? 1.0 / 4294967296.0 : 1.0 / 65536.0;
  printf(
      "lookup absent    %.2f M/s (%.2f us CPU each), %.5f disk reads per lookup (runs per shard x 2^-%d = "
      "%.5f), %llu answered other than absent\n",
      double(kProbes) / r.absent_s / 1e6, r.absent_cpu_s * 1e6 / double(kProbes),
      double(r.absent_reads) / double(kProbes), width, runs_per_shard * fp_rate, (unsigned long long)r.wrong);
  if (mode == "store") {
    printf("  batched (128)  %.2f M/s (%.2f us CPU each), %.5f disk reads per lookup\n",
           double(kProbes) / r.batched_s / 1e6, r.batched_cpu_s * 1e6 / double(kProbes),
           double(r.batched_reads) / double(kProbes));
  }
  printf("lookup present   %.2f M/s (%.2f us CPU each), %.4f disk reads per lookup, %llu not found\n",
         double(kProbes) / r.present_s / 1e6, r.present_cpu_s * 1e6 / double(kProbes),
         double(r.present_reads) / double(kProbes), (unsigned long long)r.missed);
  printf("resident memory  %.2f bytes per identity measured, %.2f accounted by the run handles\n",
         double(r.resident) / double(total), double(r.accounted) / double(total));
  return (r.wrong == 0 && r.missed == 0) ? 0 : 1;
}
