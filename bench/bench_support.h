// Shared by the benchmark programs: a monotonic clock, the disk's sync time, removal of a run's data directory,
// account ids as clients make them, and the account set a run starts with.
#pragma once

#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"

namespace benchsupport {

// The ledger and currency every benchmark's accounts live in.
constexpr uint32_t BENCH_LEDGER = 1;
constexpr uint32_t BENCH_CURRENCY = 840;

inline uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

// The device's sync time as a 4 KiB write + fdatasync of one file in dir, 200 rounds: median and 99th percentile
// in ms, both -1 when the probe cannot run.
struct SyncProbe {
  double median_ms = -1, p99_ms = -1;
};
inline SyncProbe sync_probe(const std::string& dir) {
  constexpr int PROBE_ROUNDS = 200;
  SyncProbe out;
  std::string path = dir + "/bench_sync_probe.XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back(0);
  int fd = mkstemp(name.data());
  if (fd < 0) return out;
  std::vector<char> page(4096, 'p');
  std::vector<uint64_t> took;
  for (int i = 0; i < PROBE_ROUNDS; i++) {
    uint64_t t0 = now_ns();
    if (pwrite(fd, page.data(), page.size(), 0) != ssize_t(page.size()) || fdatasync(fd) != 0) break;
    took.push_back(now_ns() - t0);
  }
  close(fd);
  unlink(name.data());
  if (took.empty()) return out;
  std::sort(took.begin(), took.end());
  out.median_ms = double(took[took.size() / 2]) / 1e6;
  out.p99_ms = double(took[took.size() * 99 / 100]) / 1e6;
  return out;
}
inline double sync_probe_median_ms(const std::string& dir) { return sync_probe(dir).median_ms; }

// The machine's CPU time from /proc/stat's first line: what the CPUs ran (user, nice, system, irq, softirq) and
// what a virtual machine's host took from them while they had work (steal).
struct CpuTimes {
  uint64_t ran = 0, steal = 0;
};
inline CpuTimes cpu_times() {
  CpuTimes out;
  FILE* f = fopen("/proc/stat", "r");
  if (f == nullptr) return out;
  unsigned long long v[8] = {};
  if (fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
             &v[7]) == 8) {
    out.ran = v[0] + v[1] + v[2] + v[5] + v[6];
    out.steal = v[7];
  }
  fclose(f);
  return out;
}
// Of the time the CPUs had work between two samples, the share the host took (0 on bare metal, and 0 when the
// second sample is missing or not later than the first).
inline double steal_share(const CpuTimes& before, const CpuTimes& after) {
  if (after.ran < before.ran || after.steal < before.steal) return 0.0;
  uint64_t ran = after.ran - before.ran, steal = after.steal - before.steal;
  return ran + steal > 0 ? double(steal) / double(ran + steal) : 0.0;
}

// nftw callback that removes every entry (with FTW_DEPTH, children first).
inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// 128 random-looking bits: a fixed mix of the account number.
inline void put_account_id(uint8_t out[16], uint64_t id) {
  uint64_t x = id * 0x9E3779B97F4A7C15ULL;
  x ^= x >> 29;
  put_u64le(out, x * 0xBF58476D1CE4E5B9ULL);
  put_u64le(out + 8, id);
}

// Accounts base + 1 .. base + accounts of one ledger, currency and tier, published in batches through the prepare and
// publish steps engine_create_account runs one at a time, so a million of them take seconds, not minutes.
inline bool create_accounts(LedgerEngine* e, uint64_t accounts, uint32_t ledger, uint32_t currency, uint64_t base = 0,
                            uint16_t tier = 0) {
  constexpr uint32_t CREATE_BATCH = 256;
  constexpr LedgerStatus UNWRITTEN = LedgerStatus(0x7FFFFFFE);  // an item the publish left unanswered
  std::vector<AccountRecord> prepared(CREATE_BATCH);
  std::vector<LedgerStatus> statuses(CREATE_BATCH);
  for (uint64_t first = 1; first <= accounts; first += CREATE_BATCH) {
    uint32_t n = uint32_t(accounts - first + 1 < CREATE_BATCH ? accounts - first + 1 : CREATE_BATCH);
    for (uint32_t i = 0; i < n; i++) {
      AccountCreateRequest r{};
      put_account_id(r.account_id, base + first + i);
      r.ledger = ledger;
      r.currency = currency;
      r.tier = tier;
      r.limit_low = INT64_MIN / 2;
      r.limit_high = INT64_MAX / 2;
      LedgerStatus st = engine_prepare_account_create(e, &r, &prepared[i]);
      if (st != OK) {
        fprintf(stderr, "account %llu refused: %u\n", (unsigned long long)(base + first + i), unsigned(st));
        return false;
      }
      statuses[i] = UNWRITTEN;
    }
    engine_publish_prepared_account_create_batch(e, prepared.data(), n, statuses.data());
    for (uint32_t i = 0; i < n; i++) {
      if (statuses[i] != OK) {
        fprintf(stderr, "account %llu refused: %u\n", (unsigned long long)(base + first + i), unsigned(statuses[i]));
        return false;
      }
    }
  }
  return true;
}

}  // namespace benchsupport
