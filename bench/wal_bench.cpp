// WAL write throughput against the disk's own limit, in one run: first the raw limit (1 MiB writes, each
// followed by fdatasync, in the same directory), then 1, 8 and 64 concurrent submitters of 1024-record frames
// (128-byte records, 128 KiB payloads) for each back end: records/s, MB/s of payload and p50/p99 wait.
// Run by hand: build/release/bench/wal_bench [directory on the disk to measure] [seconds per case].
// Machine: 8 cores, shared VM, ext4 on a virtio disk; Release, GCC; 2 s per case, default group settings
// (linger 2 ms, early flush at 4 batches), single node, lane 0. One run:
//   raw limit (1 MiB pwrite + fdatasync): 409.9 MB/s
//   backend   subm   records/s    MB/s  % of raw   p50 us   p99 us
//   fdatasync 1        2282042   292.1      71%      420      752   (inline writes: one sync per frame)
//   fdatasync 8        3487078   446.3     109%     2194     6166
//   fdatasync 64       4172920   534.1     130%    13950    30566
//   io_uring  1        1853468   237.2      58%      532      870   (inline writes)
//   io_uring  8        3224529   412.7     101%     2662     5088
//   io_uring  64       4276344   547.4     134%    16352    27519
//   async     1         450517    57.7      14%     2233     3145   (a lone submitter waits out the linger)
//   async     8        5826702   745.8     182%      495    30934
//   async     64       5458445   698.7     170%     4217    60140
// Group commit beats the raw limit because one sync covers many 128 KiB frames; the raw case syncs every MiB.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <ftw.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "wal/wal.h"

namespace {

constexpr uint32_t RECORDS_PER_FRAME = 1024;
constexpr uint32_t RECORD_BYTES = 128;
constexpr uint32_t FRAME_PAYLOAD = RECORDS_PER_FRAME * RECORD_BYTES;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

std::string make_dir(const std::string& base) {
  std::string templ = base + "/wal-bench-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) {
    perror("mkdtemp");
    exit(1);
  }
  return buf.data();
}

void remove_dir(const std::string& dir) { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

double raw_limit_bytes_per_s(const std::string& base, double seconds) {
  std::string dir = make_dir(base);
  std::string path = dir + "/raw";
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) {
    perror("open");
    exit(1);
  }
  std::vector<uint8_t> buf(1 << 20, 0x5A);
  uint64_t written = 0;
  uint64_t start = ledger_mono_ns();
  uint64_t deadline = start + uint64_t(seconds * 1e9);
  while (ledger_mono_ns() < deadline) {
    if (pwrite(fd, buf.data(), buf.size(), (off_t)written) != (ssize_t)buf.size() || fdatasync(fd) != 0) {
      perror("raw write");
      exit(1);
    }
    written += buf.size();
  }
  double elapsed = double(ledger_mono_ns() - start) / 1e9;
  close(fd);
  remove_dir(dir);
  return double(written) / elapsed;
}

struct CaseResult {
  double records_per_s;
  double mb_per_s;
  double p50_us;
  double p99_us;
  uint64_t syncs_groups;
  uint64_t failures;
};

CaseResult run_case(const std::string& base, const char* backend, bool async_flush, uint32_t submitters,
                    double seconds) {
  std::string dir = make_dir(base);
  auto config = std::make_unique<NodeConfig>();
  ledger_config_defaults(config.get());
  NodeConfig& c = *config;
  snprintf(c.data_dir, sizeof(c.data_dir), "%s", dir.c_str());
  snprintf(c.wal_backend, sizeof(c.wal_backend), "%s", backend);
  c.async_flush = async_flush ? 1 : 0;
  c.wal_segment_bytes = 64ULL << 20;
  c.wal_segment_count = 64;
  c.replica_count = 0;
  WalSettings settings;
  wal_settings_from_config(&c, &settings);
  WalState* wal = wal_state_alloc();
  if (wal == nullptr || wal_open(wal, &settings) != 0) {
    perror("wal_open");
    exit(1);
  }
  std::atomic<bool> go{false}, stop{false};
  std::atomic<uint64_t> frames{0}, failures{0};
  std::vector<std::vector<uint64_t>> waits(submitters);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < submitters; t++) {
    threads.emplace_back([&, t] {
      waits[t].reserve(1 << 16);
      while (!go.load()) std::this_thread::yield();
      while (!stop.load()) {
        WalSubmitBatch* b = wal_batch_alloc(wal, FRAME_PAYLOAD);
        if (b == nullptr) break;
        b->lane = 0;
        b->frame_type = WAL_FRAME_TYPE_DATA;
        b->ledger_id = -2;  // a batch of length-prefixed records
        b->count = RECORDS_PER_FRAME;
        b->payload_len = FRAME_PAYLOAD;
        memset(b->payload, int(t), 64);  // the rest stays as the pool left it
        uint64_t t0 = ledger_mono_ns();
        uint64_t seq = wal_submit_and_wait(wal, b);
        waits[t].push_back(ledger_mono_ns() - t0);
        wal_batch_free(wal, b);
        if (seq == 0) {
          failures++;
          break;
        }
        frames++;
      }
    });
  }
  uint64_t start = ledger_mono_ns();
  go = true;
  usleep(useconds_t(seconds * 1e6));
  stop = true;
  for (auto& th : threads) th.join();
  double elapsed = double(ledger_mono_ns() - start) / 1e9;
  WalMetrics m;
  wal_get_metrics(wal, &m);
  wal_shutdown(wal);
  wal_state_free(wal);
  remove_dir(dir);
  std::vector<uint64_t> all;
  for (auto& w : waits) all.insert(all.end(), w.begin(), w.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : double(all[size_t(p * double(all.size() - 1))]) / 1000.0; };
  CaseResult r;
  r.records_per_s = double(frames.load()) * RECORDS_PER_FRAME / elapsed;
  r.mb_per_s = double(frames.load()) * FRAME_PAYLOAD / elapsed / 1e6;
  r.p50_us = pct(0.50);
  r.p99_us = pct(0.99);
  r.syncs_groups = m.groups;
  r.failures = failures.load();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // The directory under test: the first argument, else the working directory (the disk being measured).
  std::string base = argc > 1 ? argv[1] : ".";
  double seconds = argc > 2 ? atof(argv[2]) : 2.0;
  ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  double raw = raw_limit_bytes_per_s(base, seconds);
  printf("raw limit (1 MiB pwrite + fdatasync): %.1f MB/s\n", raw / 1e6);
  printf("%-9s %-5s %10s %12s %9s %10s %10s %9s\n", "backend", "subm", "records/s", "MB/s", "% of raw", "p50 us",
         "p99 us", "groups");
  struct Backend {
    const char* name;
    const char* key;
    bool async_flush;
  } backends[] = {{"fdatasync", "sync", false}, {"io_uring", "io_uring", false}, {"async", "sync", true}};
  for (const Backend& be : backends) {
    for (uint32_t n : {1u, 8u, 64u}) {
      CaseResult r = run_case(base, be.key, be.async_flush, n, seconds);
      printf("%-9s %-5u %10.0f %12.1f %8.0f%% %10.0f %10.0f %9llu%s\n", be.name, n, r.records_per_s, r.mb_per_s,
             100.0 * r.mb_per_s * 1e6 / raw, r.p50_us, r.p99_us, (unsigned long long)r.syncs_groups,
             r.failures ? "  (failures)" : "");
      fflush(stdout);
    }
  }
  return 0;
}
