// Export leases: up to 64 per node, each holding WAL reclaim at or below a global batch seq for one export
// pipeline, expired when not renewed within the TTL, force-released when too far behind, and persisted in
// export_leases.dat so a restart keeps the holds through a grace period. Included through engine/ledger_engine.h.
// Invariant: the persist mutex is taken before the registry mutex, never the other way round.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>

constexpr uint32_t EXPORT_LEASE_SLOTS = 64;
constexpr uint32_t EXPORT_LEASE_FILE_MAGIC = 0x53414C58;  // "XLAS"
constexpr uint32_t EXPORT_LEASE_FILE_VERSION = 3;
constexpr size_t EXPORT_LEASE_HEADER_SIZE = 16;
constexpr size_t EXPORT_LEASE_RECORD_V3_SIZE = 32;
constexpr size_t EXPORT_LEASE_RECORD_V1_SIZE = 24;
constexpr size_t EXPORT_LEASE_PATH_MAX = 1023;
constexpr size_t EXPORT_LEASE_TMP_PATH_MAX = 1088;
constexpr uint64_t EXPORT_LEASE_PERSIST_STEP = 1000;
static_assert(EXPORT_LEASE_HEADER_SIZE + EXPORT_LEASE_SLOTS * EXPORT_LEASE_RECORD_V3_SIZE == 2064);

struct ExportLeaseEntry {
  uint64_t key;              // pipeline id; 0 = free slot
  uint64_t held;             // reclaim stops at or below this global batch seq
  uint64_t last_renewal_ms;  // 0: loaded from the file and not renewed since
  uint64_t pin_position;
  uint32_t pinned;
  uint64_t pin_time_ms;      // never 0 once pinned
  uint64_t owner_tag;        // bit 0 clear; 0 = unbound
};

// Called on every renewal when installed: 0 fine, 3 the range is already reclaimed, other values a failure.
typedef int (*ExportLeaseForwardFn)(void* context, uint64_t key, uint64_t gseq, int pin, uint64_t pin_position);

struct ExportLeaseRegistry {
  std::mutex mutex;
  std::mutex persist_mutex;
  std::mutex claim_mutex;  // one owner claim at a time: the claim reads the term, then writes its frame
  ExportLeaseEntry slots[EXPORT_LEASE_SLOTS] = {};
  uint32_t ttl_ms = 0;  // 0: leases are off on this node
  uint64_t max_hold_batches = 0;
  char path[EXPORT_LEASE_PATH_MAX + 1] = {};
  uint64_t persist_step = 0;
  uint64_t last_persisted_floor = 0;
  uint8_t grace_pending = 0;
  uint64_t grace_deadline_ms = 0;
  uint64_t grace_periods = 0;
  uint64_t renewals = 0;
  uint64_t expirations = 0;
  uint64_t forced_releases = 0;
  uint64_t refused_no_slot = 0;
  ExportLeaseForwardFn forward_hook = nullptr;
  void* forward_context = nullptr;
};

int export_lease_init(ExportLeaseRegistry* registry, const char* path, uint32_t ttl_ms, uint64_t max_hold_batches);
void export_lease_open_serving(ExportLeaseRegistry* registry, uint64_t now_ms);
// 0 done; -1 no free slot; -2 held in memory but not durable, or the forward hook failed; -3 the hook says
// the range is already reclaimed; -4 (owned form) bound to another owner.
int export_lease_renew(ExportLeaseRegistry* registry, uint64_t key, uint64_t gseq, uint64_t now_ms);
int export_lease_renew_ex(ExportLeaseRegistry* registry, uint64_t key, uint64_t gseq, int pin, uint64_t pin_position,
                          uint64_t now_ms);
int export_lease_renew_owned(ExportLeaseRegistry* registry, uint64_t key, uint64_t gseq, int pin,
                             uint64_t pin_position, uint64_t owner, uint64_t now_ms);
uint64_t export_lease_owner_tag(uint64_t hash);
int export_lease_owner_ok(ExportLeaseRegistry* registry, uint64_t key, uint64_t owner);
int export_lease_drop(ExportLeaseRegistry* registry, uint64_t key);
uint64_t export_lease_floor(ExportLeaseRegistry* registry, uint64_t now_ms, uint64_t committed_gseq);
int export_lease_persist(ExportLeaseRegistry* registry, int force);
int export_lease_is_live(ExportLeaseRegistry* registry, uint64_t key, uint64_t now_ms, uint64_t committed_gseq,
                         uint64_t* out_last_renewal);
int export_lease_hold_of(ExportLeaseRegistry* registry, uint64_t key, uint64_t* out_held, uint64_t* out_pin);
uint32_t export_lease_snapshot(ExportLeaseRegistry* registry, ExportLeaseEntry* out, uint32_t max);
void export_lease_stats(ExportLeaseRegistry* registry, uint64_t* out_live, uint64_t* out_renewals,
                        uint64_t* out_expired, uint64_t* out_forced);
void export_lease_free(ExportLeaseRegistry* registry);
