// Fuzzes the export-lease file reader: the input is export_leases.dat, loaded by export_lease_init as boot recovery
// does, then read through the snapshot, hold and floor calls. A fresh registry per input. Oracle: the leases
// loaded, persisted by the program's writer and loaded again, are the same leases in the same order.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "engine/ledger_export_lease.h"
#include "harness_support.h"

namespace {

constexpr uint32_t TTL_MS = 1000;
constexpr uint64_t MAX_HOLD = 1000000;

bool same_lease(const ExportLeaseEntry& a, const ExportLeaseEntry& b) {
  return a.key == b.key && a.held == b.held && a.last_renewal_ms == b.last_renewal_ms &&
         a.pin_position == b.pin_position && a.pinned == b.pinned && a.pin_time_ms == b.pin_time_ms &&
         a.owner_tag == b.owner_tag;
}

bool write_seeds(const std::string& dir) {
  bool ok = true;
  std::string scratch = fuzz::fresh_dir("seeds");
  std::string path = scratch + "/export_leases.dat";
  // One lease, then a mix of plain, pinned and owner-bound leases, then a full table.
  const uint32_t sizes[] = {1, 5, EXPORT_LEASE_SLOTS};
  for (uint32_t n : sizes) {
    auto reg = std::make_unique<ExportLeaseRegistry>();
    ok &= export_lease_init(reg.get(), path.c_str(), TTL_MS, MAX_HOLD) == 0;
    for (uint32_t i = 0; i < n; i++) {
      uint64_t key = 0x5000 + i;
      if (i % 3 == 1) {
        ok &= export_lease_renew_ex(reg.get(), key, 900 + i, 1, 800 + i, 1700000000000ULL) == 0;
      } else if (i % 3 == 2) {
        ok &= export_lease_renew_owned(reg.get(), key, 700 + i, 0, 0, export_lease_owner_tag(0x77770000 + i),
                                       1700000000000ULL) == 0;
      } else {
        ok &= export_lease_renew(reg.get(), key, 600 + i, 1700000000000ULL) == 0;
      }
    }
    ok &= export_lease_persist(reg.get(), 1) == 0;
    export_lease_free(reg.get());
    ok &= fuzz::save_seed(dir, "leases_" + std::to_string(n), fuzz::read_file(path));
  }
  return ok;
}

uint32_t load(ExportLeaseRegistry* reg, const std::string& path, ExportLeaseEntry* out) {
  if (export_lease_init(reg, path.c_str(), TTL_MS, MAX_HOLD) != 0) abort();
  return export_lease_snapshot(reg, out, EXPORT_LEASE_SLOTS);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dir = fuzz::fresh_dir("leases");
  std::string path = dir + "/export_leases.dat";
  fuzz::write_file(path, data, size);
  ExportLeaseEntry first[EXPORT_LEASE_SLOTS];
  uint32_t n;
  {
    auto reg = std::make_unique<ExportLeaseRegistry>();
    n = load(reg.get(), path, first);
    if (n > 0) {
      uint64_t held = 0, pin = 0;
      if (export_lease_hold_of(reg.get(), first[0].key, &held, &pin) != 1) abort();
      // Loaded leases are held through the grace period: nothing expires before serving starts.
      if (export_lease_floor(reg.get(), 2000000000000ULL, 0) > first[0].held) abort();
    }
    uint64_t live = 0;
    export_lease_stats(reg.get(), &live, nullptr, nullptr, nullptr);
    if (live != n) abort();
    if (export_lease_persist(reg.get(), 1) != 0) abort();
    export_lease_free(reg.get());
  }
  auto again = std::make_unique<ExportLeaseRegistry>();
  ExportLeaseEntry second[EXPORT_LEASE_SLOTS];
  uint32_t m = load(again.get(), path, second);
  if (m != n) abort();
  for (uint32_t i = 0; i < n; i++)
    if (!same_lease(first[i], second[i])) abort();
  export_lease_free(again.get());
  return 0;
}
