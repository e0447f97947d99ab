// How a credential source (the API-key file, the issuer's key set) is faring, shared by both back ends: when it
// last loaded, since when its refreshes fail, and how often they failed.
// Invariant: only a successful load clears the failure clock; every word is an atomic read without a lock by the
// validations and the metrics getter.
#pragma once

#include <stdint.h>

#include <atomic>

// A failed refresh is logged at most once per minute.
constexpr uint64_t CREDENTIAL_FAILURE_LOG_INTERVAL_NS = 60ULL * 1000000000ULL;

struct CredentialHealth {
  std::atomic<uint64_t> last_success_ns{0};   // monotonic; 0 before the first success
  std::atomic<uint64_t> failing_since_ns{0};  // the first failure after the last success; 0 while healthy
  std::atomic<uint64_t> last_failure_log_ns{0};
  std::atomic<uint64_t> failures{0};
};

inline void credential_health_note_success(CredentialHealth* h, uint64_t now_ns) {
  h->last_success_ns.store(now_ns);
  h->failing_since_ns.store(0);
}

// Counts one failed refresh and starts the failure clock: true when this failure is the one to log (none logged
// before, or the last more than a minute ago).
inline bool credential_health_note_failure(CredentialHealth* h, uint64_t now_ns) {
  h->failures.fetch_add(1);
  uint64_t healthy = 0;
  h->failing_since_ns.compare_exchange_strong(healthy, now_ns);
  uint64_t last = h->last_failure_log_ns.load();
  if (last != 0 && now_ns - last <= CREDENTIAL_FAILURE_LOG_INTERVAL_NS) return false;
  return h->last_failure_log_ns.compare_exchange_strong(last, now_ns);
}

// True when refreshes have failed for at least grace_ns (0: never stale).
inline bool credential_health_stale(const CredentialHealth* h, uint64_t grace_ns, uint64_t now_ns) {
  uint64_t since = h->failing_since_ns.load();
  return grace_ns != 0 && since != 0 && now_ns - since >= grace_ns;
}

// The failure count and whole seconds since the last success (0 before one).
inline void credential_health_figures(const CredentialHealth* h, uint64_t now_ns, uint64_t* failures_out,
                                      uint64_t* age_seconds_out) {
  if (failures_out != nullptr) *failures_out = h->failures.load();
  uint64_t last = h->last_success_ns.load();
  if (age_seconds_out != nullptr && last != 0) *age_seconds_out = (now_ns - last) / 1000000000ULL;
}
