// Export pipelines, partition groups and owners: the hooks the export requests call (served, durable ack, fetch and
// lease renewal, owner and group checks, tombstones), the group statistics, and the operator settings of boot.
// Invariant: a refusal changes nothing; a credit never exceeds what this node served; a shared key's credit only
// goes down. Callers: the export cursor and lease-owner requests, the lease registry's renewal hook, init.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_watermark.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "query/ledger_history_retention.h"
#include "query/ledger_history_retention_internal.h"
#include "query/ledger_history_retention_state.h"
#include "wal/wal.h"

namespace {

// Added to the last renewal time in hr_note_renewal: with a stored time of 100000, a renewal at
// 160000 leaves the registry undirtied and one at 160001 marks it dirty, so frequent fetches do
// not each cause a file write.
constexpr uint64_t RENEWAL_DIRTY_STEP_MS = 60000;
// Ten minutes between refusal warnings, measured against one registry-wide timestamp. A refusal of
// one pipeline therefore also quiets the warning for another, while the refusal counter still
// counts both.
constexpr uint64_t TOMBSTONE_LOG_SPACING_MS = 600000;
// These four states accompany an accepted page (return 0) and fill the state column of the
// statistics. Refusals return 1 with an EXPORT_GROUP_CONFLICT code instead, so a caller must read
// the return value before it interprets the code.
constexpr uint32_t GROUP_STATE_NOT_DECIDING = 2;
constexpr uint32_t GROUP_STATE_LATCHED = 3;
constexpr uint32_t GROUP_STATE_CORRUPT = 9;
constexpr uint32_t GROUP_STATE_NOT_EVALUATED = 10;
constexpr size_t PRINCIPAL_LOG_MAX = 516;

// Null when there is no engine or the configured retention is zero hours. Callers treat null as
// "feature off" and answer without touching the registry, and this check must come before
// RegistryLock, which dereferences engine->retention unconditionally.
HistoryRetention* retention_of(LedgerEngine* engine) {
  if (engine == nullptr || engine->config.history_retention_hours == 0) return nullptr;
  return engine->retention;
}

// One peer is enough to count as clustered. A node without peers is neither leader nor follower
// for the two helpers below, so single-node behaviour follows from both being false.
bool clustered(LedgerEngine* engine) { return cluster_peer_count(hr_cluster(engine)) > 0; }
bool clustered_leader(LedgerEngine* engine) {
  return clustered(engine) && cluster_raft_role(hr_cluster(engine)) == RAFT_ROLE_LEADER;
}
// Any role other than leader counts here, so a node in the middle of an election is handled like a
// follower.
bool clustered_follower(LedgerEngine* engine) {
  return clustered(engine) && cluster_raft_role(hr_cluster(engine)) != RAFT_ROLE_LEADER;
}

// The retention mutex with the lazy load and the reseed check every registry reader runs first.
struct RegistryLock {
  // The guard is a member and so is acquired before the body runs: the load and the reseed check
  // already execute under the mutex. The mutex is a plain std::mutex, so code holding this lock
  // must not call a function that takes it again, such as history_retention_tombstone_point.
  explicit RegistryLock(LedgerEngine* engine) : guard(engine->retention->mutex) {
    hr_lazy_load_locked(engine);
    hr_maybe_reseed_locked(engine);
  }
  std::lock_guard<std::mutex> guard;
};

// Both conditions matter: a forgotten record without the FINAL flag is not a tombstone, and such a
// pipeline can still come back through the ordinary renewal path.
bool tombstoned(const ExportPinRegistry& reg, int slot) {
  return reg.forget[slot].state == EXPORT_FORGET_FORGOTTEN && (reg.forget[slot].flags & EXPORT_FORGET_FINAL) != 0;
}

// Returns the index into pins, which is also the index into the parallel arrays forget,
// last_seen_ms, ack_term and autoforget.slots. Forgotten entries are found too, so callers have to
// test the flags themselves.
int find_slot(const ExportPinRegistry& reg, uint64_t pipeline) {
  for (uint32_t i = 0; i < reg.count; ++i) {
    if (reg.pins[i].pipeline_id == pipeline) return int(i);
  }
  return -1;
}

// Issues a stamp one above the highest registration or shared stamp held by any entry. With stamps
// 3, 7 and 5 the result is 8. The high water saved here is what an entry receives as shared_stamp
// when it is flagged, and replace_shared_locked later compares against it to tell keys registered
// before the flagging from those registered after.
uint64_t next_stamp(ExportPinRegistry& reg) {
  uint64_t stamp = 0;
  for (uint32_t i = 0; i < reg.count; ++i) {
    const ExportPinEntry& e = reg.pins[i];
    uint64_t own = e.registration_stamp > e.shared_stamp ? e.registration_stamp : e.shared_stamp;
    if (own > stamp) stamp = own;
  }
  reg.stamp_high_water = uint32_t(stamp + 1);
  return stamp + 1;
}

uint64_t committed_seq(LedgerEngine* engine) { return engine_export_committed_global_seq(engine); }

// Without a WAL the answer is 0, which makes every "position + 1 < wal_oldest" test in this code
// false: nothing is then considered lost.
uint64_t wal_oldest(LedgerEngine* engine) {
  return engine->wal != nullptr ? wal_oldest_retained_seq(engine->wal, 0) : 0;
}

// For changes whose caller answers the same whether or not the write succeeds. Paths that must
// report a failed write call the persist functions directly and turn the result into -1.
void persist_logged(LedgerEngine* engine) { (void)hr_pins_persist_logged_locked(engine, 0, nullptr); }

// Looks the pipeline up in the replicated coverage (spin flag taken here): 1 with a copy, else 0.
int replicated_entry(HistoryRetention* hr, uint64_t pipeline, ExportCoverageEntry* out, ExportCoverageForget* out_f) {
  int found = 0;
  hr_spin_lock(&hr->coverage);
  const ExportCoverage& cov = hr->coverage.cov;
  for (uint32_t i = 0; i < cov.entry_count && !found; ++i) {
    if (cov.entries[i].pipeline_id != pipeline) continue;
    *out = cov.entries[i];
    if (out_f != nullptr) *out_f = cov.forgets[i];
    found = 1;
  }
  hr_spin_unlock(&hr->coverage);
  return found;
}

// The result may point into buf, so buf has to outlive the log call that uses it. Principal names
// come from requests and are escaped before they reach a log line.
const char* principal_text(const char* principal, char* buf, size_t size) {
  if (principal == nullptr || principal[0] == '\0') return "(anonymous)";
  return ledger_log_escape_untrusted(buf, size, principal);
}

void log_bound(uint64_t pipeline, const char* principal) {
  char buf[PRINCIPAL_LOG_MAX];
  ledger_log_message(LOG_LEVEL_INFO, "history", "history_export_key_bound",
                     "[history] export pipeline 0x%016llx is bound to principal %s: requests for it from any other "
                     "principal are refused",
                     (unsigned long long)pipeline, principal_text(principal, buf, sizeof buf));
}

// The member view of the deciding source: registry entries and groups, or the replicated ones.
struct MemberView {
  struct Member {
    uint64_t id, group, owner;
    uint32_t index, count;
    bool forgotten;
  };
  struct Group {
    uint64_t id, owner;
    uint32_t count, generation, flags, plan_epoch;
  };
  uint32_t member_count = 0, group_count = 0;
  Member members[EXPORT_PIN_SLOTS];
  Group groups[EXPORT_GROUP_SLOTS];

  const Group* group(uint64_t id) const {
    for (uint32_t i = 0; i < group_count; ++i) {
      if (groups[i].id == id) return &groups[i];
    }
    return nullptr;
  }
  bool is_group(uint64_t id) const { return group(id) != nullptr; }
  // Skips forgotten members, so a forgotten pipeline does not block its id or its partition index
  // from being used again.
  const Member* live(uint64_t id) const {
    for (uint32_t i = 0; i < member_count; ++i) {
      if (members[i].id == id && !members[i].forgotten) return &members[i];
    }
    return nullptr;
  }
};

// Expects a freshly zeroed view, because it appends from the current counts. The registry branch
// relies on the caller's retention mutex, while the coverage branch takes the spin flag itself.
void hr_member_view_locked(LedgerEngine* engine, bool deciding, MemberView* view) {
  HistoryRetention* hr = engine->retention;
  if (deciding) {
    const ExportPinRegistry& reg = hr->registry;
    for (uint32_t i = 0; i < reg.count; ++i) {
      const ExportPinEntry& e = reg.pins[i];
      // Forgotten entries are copied with their mark rather than dropped, leaving the filtering to
      // live() and to the index check in the admission code.
      view->members[view->member_count++] = {e.pipeline_id,  e.group_id,     e.owner_hash,
                                             e.member_index, e.member_count, (e.flags & EXPORT_PIN_FORGOTTEN) != 0};
    }
    for (uint32_t i = 0; i < reg.group_count; ++i) {
      const ExportGroupEntry& g = reg.groups[i];
      view->groups[view->group_count++] = {g.group_id,   g.owner_hash, g.member_count,
                                           g.generation, g.flags,      g.plan_epoch};
    }
    return;
  }
  hr_spin_lock(&hr->coverage);
  const ExportCoverage& cov = hr->coverage.cov;
  // The second bound protects the fixed arrays of the view: a replicated count larger than the
  // slot constant is cut off rather than written past the end.
  for (uint32_t i = 0; i < cov.entry_count && i < EXPORT_PIN_SLOTS; ++i) {
    const ExportCoverageEntry& e = cov.entries[i];
    view->members[view->member_count++] = {e.pipeline_id,  e.group_id,     e.owner_hash,
                                           e.member_index, e.member_count, false};
  }
  for (uint32_t i = 0; i < cov.group_count && i < EXPORT_GROUP_SLOTS; ++i) {
    // Replicated groups are raw little-endian records: id at byte 0, member count at 8, generation
    // at 12, owner at 32, flags at 40 and plan epoch at 44. Whatever writes these records must
    // keep the same offsets, or the checks compare the wrong fields.
    const uint8_t* p = cov.groups[i];
    view->groups[view->group_count++] = {get_u64le(p),      get_u64le(p + 32), get_u32le(p + 8),
                                         get_u32le(p + 12), get_u32le(p + 40), get_u32le(p + 44)};
  }
  hr_spin_unlock(&hr->coverage);
}

// Collects the distinct partition indexes in a 64-bit mask, so live entries with indexes 0, 1, 1
// and 3 count as 3. Entries left from another partition count are skipped, as they say nothing
// about the current plan. Indexes of 64 and above are not counted.
uint32_t members_seen(const ExportPinRegistry& reg, const ExportGroupEntry& g) {
  uint64_t seen = 0;
  for (uint32_t i = 0; i < reg.count; ++i) {
    const ExportPinEntry& e = reg.pins[i];
    if (e.group_id != g.group_id || (e.flags & EXPORT_PIN_FORGOTTEN) != 0 || e.member_count != g.member_count) continue;
    if (e.member_index < 64) seen |= uint64_t(1) << e.member_index;
  }
  return uint32_t(__builtin_popcountll(seen));
}

// Runtime rows are addressed by group slot, and forgetting a group shifts the registry rows
// without shifting these. The id comparison turns a row that still belongs to the slot's previous
// group into "no runtime yet" instead of reporting its figures for the wrong group.
const ExportGroupRuntime* runtime_of(HistoryRetention* hr, uint32_t group_slot, uint64_t group_id) {
  const ExportGroupRuntime& rt = hr->purge.groups[group_slot];
  return rt.group_id == group_id ? &rt : nullptr;
}

// Positions restart at a + 1: a new incarnation of the pipeline's served positions.
void restart_at(ExportPinEntry& e, uint64_t a) {
  e.first_seen = a + 1;
  e.served_through = a;
  e.generation++;
}

}  // namespace

// Takes the first eight digest bytes as a little-endian number. Zero means "no owner" throughout
// the registry, hence a digest that happens to yield 0 is mapped to 1, and only a null or empty
// name gives 0.
uint64_t history_retention_owner_hash(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  uint8_t digest[LEDGER_SHA3_256_BYTES];
  ledger_sha3_256(name, strlen(name), digest);
  uint64_t hash = get_u64le(digest);
  return hash != 0 ? hash : 1;
}

// A leader may bind only once the registry term recorded in the coverage equals its current term.
// Before that its registry could lack an owner bound under an earlier leader, and binding then
// could hand the key to someone else. Followers do not bind, and a single node may always do so.
int hr_may_bind(LedgerEngine* engine) {
  if (!clustered(engine)) return 1;
  if (!clustered_leader(engine)) return 0;
  HistoryRetention* hr = engine->retention;
  hr_spin_lock(&hr->coverage);
  uint64_t registry_term = hr->coverage.registry_term;
  hr_spin_unlock(&hr->coverage);
  return registry_term == cluster_current_term(hr_cluster(engine)) ? 1 : 0;
}

// Returns 0 when no owner is known. The caller holds the retention mutex.
uint64_t hr_trusted_owner_locked(LedgerEngine* engine, uint64_t pipeline) {
  HistoryRetention* hr = engine->retention;
  bool deciding = hr_deciding(engine);
  uint64_t owner = 0;
  if (deciding) {
    int slot = find_slot(hr->registry, pipeline);
    if (slot >= 0 && (hr->registry.pins[slot].flags & EXPORT_PIN_FORGOTTEN) == 0) {
      owner = hr->registry.pins[slot].owner_hash;
    }
  }
  // A deciding node in a cluster falls back to the replicated owner when its own registry has
  // none, so a binding known only from replication is still enforced. On a single node the
  // registry alone decides.
  if (owner == 0 && (!deciding || clustered(engine))) {
    ExportCoverageEntry e{};
    if (replicated_entry(hr, pipeline, &e, nullptr)) owner = e.owner_hash;
  }
  return owner;
}

int history_retention_owner_check(LedgerEngine* engine, uint64_t pipeline, const char* principal) {
  return history_retention_owner_check_ex(engine, pipeline, principal, 1);
}

// Returns -1 on an owner mismatch and 0 otherwise, including when nothing could be bound. With
// may_bind at 0 this is a pure check that leaves the registry's owners unchanged.
int history_retention_owner_check_ex(LedgerEngine* engine, uint64_t pipeline, const char* principal, int may_bind) {
  HistoryRetention* hr = retention_of(engine);
  if (hr == nullptr || pipeline == 0) return 0;
  uint64_t hash = history_retention_owner_hash(principal);
  RegistryLock lock(engine);
  uint64_t trusted = hr_trusted_owner_locked(engine, pipeline);
  // An anonymous request hashes to 0 and therefore differs from any bound owner: once a key is
  // bound, a request without a principal is refused as well.
  if (trusted != 0 && trusted != hash) {
    char buf[PRINCIPAL_LOG_MAX];
    ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_key_owner_refused",
                       "[history] export pipeline 0x%016llx is bound to another principal; the request from %s is "
                       "refused (lease, pin and credit untouched). To rebind it: history_export_forget_pipelines",
                       (unsigned long long)pipeline, principal_text(principal, buf, sizeof buf));
    return -1;
  }
  // Binding happens on first use only: it needs a named principal, a key without an owner and a
  // node entitled to bind. Anonymous callers are accepted on an unbound key but leave it unbound.
  if (may_bind == 0 || hash == 0 || trusted != 0 || hr_may_bind(engine) == 0) return 0;
  int slot = -1;
  // The entry is requested with the UNSEEN flag because an owner check proves nothing about
  // reading. The first fetch or ack with a position clears the flag and sets the served range.
  hr_pin_find_or_add_locked(engine, pipeline, hr_clock(engine).wall_ms, 0, EXPORT_PIN_UNSEEN, &slot);
  if (slot < 0) return 0;  // the registry is full: accepted, nothing bound
  hr->registry.pins[slot].owner_hash = hash;
  persist_logged(engine);
  log_bound(pipeline, principal);
  return 0;
}

// Raises the served position, which is the ceiling for later acks. The value is clamped to the
// committed sequence first: with 500 served and 480 committed, 480 is recorded.
int history_retention_note_served(LedgerEngine* engine, uint64_t pipeline, uint64_t served_through) {
  HistoryRetention* hr = retention_of(engine);
  if (hr == nullptr || pipeline == 0) return 0;
  uint64_t committed = committed_seq(engine);
  uint64_t served = served_through < committed ? served_through : committed;
  RegistryLock lock(engine);
  // A leader that is not yet deciding records nothing. The same test guards acks and positioned
  // renewals.
  if (clustered_leader(engine) && !hr_deciding(engine)) return 0;
  ExportPinRegistry& reg = hr->registry;
  int slot = find_slot(reg, pipeline);
  if (slot < 0) return 0;
  ExportPinEntry& e = reg.pins[slot];
  // An unseen or forgotten entry has no valid served range to extend; it must first be restarted
  // at a position by a fetch, an ack or a group admission.
  if ((e.flags & (EXPORT_PIN_FORGOTTEN | EXPORT_PIN_UNSEEN)) != 0 || tombstoned(reg, slot)) return 0;
  // Moves upward only, so serving an old page again does not shrink the range. The unknown marker
  // is excluded because it is not a sequence; hr_note_renewal replaces it with a real position.
  if (e.served_through != EXPORT_SERVED_UNKNOWN && served > e.served_through) {
    e.served_through = served;
    hr_readto_write_locked(engine);
  }
  return 0;
}

// Turns an exporter's durable position into credit. Returns -1 when there is no slot or a required
// write failed, so the caller can tell that the ack is not recorded durably; a tombstoned pipeline
// gets 0 and no credit.
int history_retention_note_durable_ack(LedgerEngine* engine, uint64_t pipeline, uint64_t position, int exclusive_marker,
                                       int partitioned) {
  HistoryRetention* hr = retention_of(engine);
  if (hr == nullptr || pipeline == 0) return 0;
  // From here on, a is the last sequence the exporter holds durably. Unless the marker is -1 the
  // position is taken as exclusive, so 101 becomes 100; position 0 stays 0 instead of wrapping
  // around.
  uint64_t a = exclusive_marker != -1 && position != 0 ? position - 1 : position;
  uint64_t committed = committed_seq(engine);
  if (a > committed) a = committed;
  RegistryLock lock(engine);
  if (clustered_leader(engine) && !hr_deciding(engine)) return 0;
  uint64_t term = 0;
  if (clustered_leader(engine)) {
    term = cluster_current_term(hr_cluster(engine));
    // Zero is the value stored for an ack taken while not leading, and for a member that has just
    // joined. Lifting a zero term to 1 keeps an ack made to a leader distinguishable from both.
    if (term == 0) term = 1;
  }
  HrClock now = hr_clock(engine);
  ExportPinRegistry& reg = hr->registry;
  int slot = -1;
  int rc = hr_pin_find_or_add_locked(engine, pipeline, now.wall_ms, a + 1, 0, &slot);
  if (slot < 0) return -1;
  if (tombstoned(reg, slot)) return 0;
  ExportPinEntry& e = reg.pins[slot];
  reg.ack_term[slot] = term;
  reg.last_seen_ms[slot] = now.cluster_ms;
  // An ack revives a forgotten pipeline as a new incarnation: old credit and vouched range go, and
  // positions restart at the ack. Since served_through is then equal to a, this same ack can be
  // credited in full further down.
  if ((e.flags & EXPORT_PIN_FORGOTTEN) != 0) {
    e.credit = 0;
    e.flags &= ~(EXPORT_PIN_FORGOTTEN | EXPORT_PIN_AUTO_FORGOTTEN | EXPORT_PIN_UNSEEN);
    e.vouched_from = e.vouched_through = 0;
    restart_at(e, a);
    reg.dirty = true;
  } else if ((e.flags & EXPORT_PIN_UNSEEN) != 0) {
    e.flags &= ~EXPORT_PIN_UNSEEN;
    restart_at(e, a);
    reg.dirty = true;
  }
  e.renewed_ms = now.wall_ms;
  uint64_t u = e.served_through < a ? e.served_through : a;  // credited only up to what this node served
  bool persist_now = false;
  // A lone partition covers only some rows, so its position must not raise credit. Members of a
  // registered group take the other branch and earn their own credit, because the group as a whole
  // credits only the lowest of them. The flag test makes the warning and the immediate write
  // happen once.
  if (partitioned != 0 && e.group_id == 0) {
    if ((e.flags & EXPORT_PIN_PARTITIONED) == 0) {
      e.flags |= EXPORT_PIN_PARTITIONED;
      persist_now = true;
      ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_partitioned_no_credit",
                         "[history] export pipeline 0x%016llx is one partition of a partitioned export; its acks "
                         "cover only its own rows, so it holds ALL history on this node (no purge credit)",
                         (unsigned long long)pipeline);
    }
  } else {
    bool first_ack = e.acked_ms == 0;
    bool became_shared = false;
    // Compared with the previous credited position, not with the raw ack. The first ack has no
    // predecessor and cannot trip this.
    if (!first_ack && u < e.last_ack && (e.flags & EXPORT_PIN_SHARED) == 0) {
      e.flags |= EXPORT_PIN_SHARED;
      // Saves the stamp level at the moment of flagging. Only a key registered with a higher stamp
      // is later accepted as the replacement for this one.
      e.shared_stamp = reg.stamp_high_water;
      became_shared = true;
      ledger_log_message(
          LOG_LEVEL_ERROR, "history", "history_export_key_shared",
          "[history] export pipeline 0x%016llx acked %llu after %llu: its durable position went BACKWARDS. Two "
          "exporters share this lease key (same pipeline_id), or one was restored from an older checkpoint. Its "
          "credit is now FROZEN at the lowest ack seen (history above it is kept). To resume: give each lake its "
          "own pipeline_id, wait until the re-keyed exporter has registered (history_export_pipeline_registered), "
          "then start the node once with history_export_forget_pipelines=\"0x%016llx\"",
          (unsigned long long)pipeline, (unsigned long long)u, (unsigned long long)e.last_ack,
          (unsigned long long)pipeline);
    }
    bool shared = (e.flags & EXPORT_PIN_SHARED) != 0;
    // A normal key takes the maximum and a shared key the minimum. Acks of 500 and then 300 flag
    // the key and lower its credit to 300; a following 450 leaves it at 300, and a 200 lowers it
    // to 200.
    uint64_t credit = shared ? (u < e.credit ? u : e.credit) : (u > e.credit ? u : e.credit);
    bool shared_went_down = shared && credit < e.credit;
    if (credit != e.credit || became_shared) reg.dirty = true;
    e.credit = credit;
    e.last_ack = u;
    // An ordinary rise only marks the registry dirty, since losing it merely leaves a lower credit
    // that holds more history. A first ack, a lowered credit or a new SHARED flag is written at
    // once: losing a decrease would bring back a credit that is too high.
    persist_now = first_ack || shared_went_down || became_shared;
  }
  e.acked_ms = now.wall_ms;
  if (persist_now && hr_pins_persist_logged_locked(engine, pipeline, nullptr) != 0) return -1;
  return rc;
}

// Common path for fetches and lease renewals; without has_position it only keeps the entry alive.
// A result of 3 means the position lies below a tombstone and the lease was dropped, -1 means no
// slot or a failed write, and other values come from the slot lookup.
int hr_note_renewal(LedgerEngine* engine, uint64_t pipeline, int has_position, uint64_t a) {
  HistoryRetention* hr = retention_of(engine);
  if (hr == nullptr || pipeline == 0) return 0;
  RegistryLock lock(engine);
  bool deciding = hr_deciding(engine);
  if (has_position != 0 && clustered_leader(engine) && !deciding) return 0;
  bool leases_on = engine->export_leases.ttl_ms != 0;
  // A node that does not decide has no authoritative forget record, so it consults the replicated
  // one and refuses before adding or altering a local entry.
  if (has_position != 0 && !deciding) {
    ExportCoverageEntry ce{};
    ExportCoverageForget cf{};
    if (replicated_entry(hr, pipeline, &ce, &cf) && (ce.flags & COVERAGE_FLAG_AUTO_FORGOTTEN) != 0 &&
        cf.final_flag == 1 && a < cf.forget_point) {
      if (leases_on) export_lease_drop(&engine->export_leases, pipeline);
      return 3;
    }
  }
  HrClock now = hr_clock(engine);
  ExportPinRegistry& reg = hr->registry;
  int slot = -1;
  // A renewal without a position adds an unknown pipeline as UNSEEN, while one with a position
  // registers it as reading from a + 1.
  int rc = has_position != 0 ? hr_pin_find_or_add_locked(engine, pipeline, now.wall_ms, a + 1, 0, &slot)
                             : hr_pin_find_or_add_locked(engine, pipeline, now.wall_ms, 0, EXPORT_PIN_UNSEEN, &slot);
  // A full registry fails a request that carries a position, because that position cannot be
  // protected. A plain renewal has nothing to lose and succeeds.
  if (slot < 0) return has_position != 0 ? -1 : 0;
  ExportPinEntry& e = reg.pins[slot];
  // Only a positioned request on the deciding node can lift a tombstone, and only at or above the
  // forget point. With a forget point of 1000, position 999 is refused with 3, while 1000 goes on
  // to the reseed and the normal handling below.
  if (tombstoned(reg, slot)) {
    if (has_position == 0 || !deciding) return 0;
    if (a < reg.forget[slot].forget_point) {
      if (leases_on) export_lease_drop(&engine->export_leases, pipeline);
      return 3;
    }
    hr_af_reseed_locked(engine, slot, a);
  }
  // An auto-forgotten pipeline stays forgotten if the next record it needs has left the WAL. With
  // the oldest record at 1000, a = 998 returns here because 999 is gone, while a = 999 can
  // continue.
  if (has_position != 0 && (e.flags & EXPORT_PIN_AUTO_FORGOTTEN) != 0 && a + 1 < wal_oldest(engine)) return rc;
  if ((e.flags & EXPORT_PIN_FORGOTTEN) != 0) {
    if (has_position == 0) return rc;  // a forgotten pipeline comes back only with a read position
    e.flags &= ~(EXPORT_PIN_FORGOTTEN | EXPORT_PIN_UNSEEN | EXPORT_PIN_AUTO_FORGOTTEN);
    e.credit = 0;
    e.acked_ms = 0;
    e.vouched_from = e.vouched_through = 0;
    restart_at(e, a);
    // Coming back counts as a new registration, so the entry gets a fresh stamp. This is what lets
    // an operator forget a replacement key once and have it qualify for replace_shared_locked
    // after it pages again.
    e.registration_stamp = next_stamp(reg);
    ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_pipeline_returned",
                       "[history] forgotten export pipeline 0x%016llx renewed again; it holds history from here "
                       "until it durably acks",
                       (unsigned long long)pipeline);
    if (hr_pins_persist_locked(engine) != 0) rc = -1;
  }
  // Renewal times move the file only in 60 s steps; plain renewals refresh them too (they keep a pin alive).
  if (now.wall_ms > e.renewed_ms + RENEWAL_DIRTY_STEP_MS || now.wall_ms + RENEWAL_DIRTY_STEP_MS < e.renewed_ms) {
    reg.dirty = true;
  }
  e.renewed_ms = now.wall_ms;
  reg.last_seen_ms[slot] = now.cluster_ms;
  // The positions below are updated only from a real fetch. The two topmost values are kept out
  // because a + 1 would reach or pass the end of the 64-bit range.
  if (has_position == 0 || a >= UINT64_MAX - 1) return rc;

  // The order of these cases matters: unseen and unknown entries have no usable served_through, so
  // they must be settled before any comparison with a. After that come the inherited range, the
  // ordinary re-read or rewind, and finally the forward jump.
  if ((e.flags & EXPORT_PIN_UNSEEN) != 0) {
    e.flags &= ~EXPORT_PIN_UNSEEN;
    restart_at(e, a);
    reg.dirty = true;
  } else if (e.served_through == EXPORT_SERVED_UNKNOWN) {
    e.served_through = a;
    reg.dirty = true;
  } else if ((e.flags & EXPORT_PIN_INHERITED) != 0 && e.served_through < a && e.inherited_serve_bound >= a) {
    e.served_through = a;
  } else if (a <= e.served_through) {
    // Re-reading inside the served range changes nothing. If first_seen is 101 and the pipeline
    // fetches after 50, it restarts at 51 and its credit is cut to 50, so history it is about to
    // read again is not counted as exported. The lowered credit is written immediately.
    if (a + 1 < e.first_seen) {  // a rewind below where it was first seen
      restart_at(e, a);
      if (e.credit > a) e.credit = a;
      if (hr_pins_persist_locked(engine) != 0) rc = -1;
    }
  } else {
    uint64_t old_first = e.first_seen != 0 ? e.first_seen : 1;
    uint64_t old_served = e.served_through;
    ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_pipeline_jumped",
                       "[history] export pipeline 0x%016llx fetched after seq %llu but was only ever served through "
                       "%llu here: it skipped (%llu, %llu] (a re-seed or a restored checkpoint). It vouches only for "
                       "what it reads from seq %llu on; history it skipped is purged only if another pipeline read it",
                       (unsigned long long)pipeline, (unsigned long long)a, (unsigned long long)old_served,
                       (unsigned long long)old_served, (unsigned long long)a, (unsigned long long)(a + 1));
    // What remains vouched is the part both served here and credited. With first_seen 1, served
    // 500, credit 400 and a fetch after 800, the entry vouches for 1 to 400 and restarts at 801;
    // 401 to 800 is left uncovered by it.
    uint64_t through = e.credit < old_served ? e.credit : old_served;
    // Nothing is carried over when the pipeline has not acked, when it is a lone partition, or
    // when the range would be empty. Only one range fits, so a further jump replaces the earlier
    // one.
    bool keep = e.acked_ms != 0 && (e.flags & EXPORT_PIN_PARTITIONED) == 0 && old_first <= through;
    e.vouched_from = keep ? old_first : 0;
    e.vouched_through = keep ? through : 0;
    restart_at(e, a);
    if (hr_pins_persist_locked(engine) != 0) rc = -1;
  }
  return rc;
}

int hr_on_renew(LedgerEngine* engine, uint64_t pipeline, uint64_t position) {
  return hr_note_renewal(engine, pipeline, 1, position);
}

int history_retention_note_fetch(LedgerEngine* engine, uint64_t pipeline, uint64_t position) {
  return hr_note_renewal(engine, pipeline, 1, position);
}

// Goes to engine->retention directly, so a tombstone is still reported when the retention hours
// are configured as zero. Zero means there is no tombstone. The deciding node reads its registry,
// others the replicated coverage.
uint64_t history_retention_tombstone_point(LedgerEngine* engine, uint64_t pipeline) {
  HistoryRetention* hr = engine != nullptr ? engine->retention : nullptr;
  if (hr == nullptr || pipeline == 0) return 0;  // the replicated coverage lives in the retention state too
  std::lock_guard<std::mutex> guard(hr->mutex);
  hr_lazy_load_locked(engine);
  hr_maybe_reseed_locked(engine);
  if (hr_deciding(engine)) {
    int slot = find_slot(hr->registry, pipeline);
    return slot >= 0 && tombstoned(hr->registry, slot) ? hr->registry.forget[slot].forget_point : 0;
  }
  ExportCoverageEntry ce{};
  ExportCoverageForget cf{};
  if (!replicated_entry(hr, pipeline, &ce, &cf)) return 0;
  return (ce.flags & COVERAGE_FLAG_AUTO_FORGOTTEN) != 0 && cf.final_flag == 1 ? cf.forget_point : 0;
}

int history_retention_tombstone_refuses(LedgerEngine* engine, uint64_t pipeline, uint64_t resume_seq,
                                        uint64_t* out_forget_point) {
  // This call takes and releases the mutex itself, so it must stay ahead of the guard below;
  // holding the guard across it would lock the same mutex twice.
  uint64_t forget_point = history_retention_tombstone_point(engine, pipeline);
  // A resume exactly at the forget point is allowed, since the reader then continues with the
  // sequence after it.
  if (forget_point == 0 || resume_seq >= forget_point) return 0;
  if (out_forget_point != nullptr) *out_forget_point = forget_point;
  HistoryRetention* hr = engine->retention;
  std::lock_guard<std::mutex> guard(hr->mutex);
  hr->registry.tombstone_refusals++;
  uint64_t now = hr_clock(engine).wall_ms;
  uint64_t& last = hr->registry.last_tombstone_log_ms;
  // The last test lets the warning through after the clock has gone backwards. Zero is reserved
  // for "not logged yet", so a clock reading of 0 is stored as 1.
  if (last == 0 || now >= last + TOMBSTONE_LOG_SPACING_MS || now < last) {
    last = now != 0 ? now : 1;
    ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_tombstone_refused",
                       "[history] export pipeline 0x%016llx was auto-forgotten at seq %llu; a page resuming after "
                       "seq %llu is answered EXPORT_RANGE_RECLAIMED and changes nothing. Re-seed the lake at or "
                       "above seq %llu (accepting the gap), or forget the key (history_export_forget_pipelines)",
                       (unsigned long long)pipeline, (unsigned long long)forget_point, (unsigned long long)resume_seq,
                       (unsigned long long)forget_point);
  }
  return 1;
}

// Decides whether a page for one partition may be served, and registers the group and member if
// so. Returns 1 for a conflict named in out_code, -1 when the pipeline itself belongs to another
// principal, and 0 otherwise with the group's state in out_code. The conflict checks precede every
// group or member change, so a refused page leaves no trace in those tables.
int history_retention_group_admit(LedgerEngine* engine, uint64_t pipeline, uint64_t group, uint32_t member_index,
                                  uint32_t member_count, uint32_t plan_epoch, uint64_t resume_seq,
                                  const char* principal, uint32_t* out_code, uint32_t* out_members_seen,
                                  uint32_t* out_generation, uint32_t* out_member_count) {
  // Local sinks stand in for null output pointers, so the body can assign results without testing
  // each one.
  uint32_t code_sink = 0, seen_sink = 0, gen_sink = 0, count_sink = 0;
  uint32_t& code = out_code != nullptr ? *out_code : code_sink;
  uint32_t& seen = out_members_seen != nullptr ? *out_members_seen : seen_sink;
  uint32_t& generation = out_generation != nullptr ? *out_generation : gen_sink;
  uint32_t& echoed_count = out_member_count != nullptr ? *out_member_count : count_sink;
  code = 0;
  seen = 0;
  generation = 0;
  echoed_count = member_count;
  if (engine == nullptr || pipeline == 0 || group == 0 || member_count == 0 || member_index >= member_count) return 0;
  // Membership is recorded on the leader only. A follower refuses before looking at its own
  // tables.
  if (clustered_follower(engine)) {
    code = EXPORT_GROUP_CONFLICT_NOT_LEADER;
    return 1;
  }
  HistoryRetention* hr = retention_of(engine);
  if (hr == nullptr) {
    // With retention switched off there is no registry to consult, yet the page is accepted. The
    // state tells a leader that has applied its term barrier, or a single node, from a leader
    // still catching up.
    bool barrier = !clustered(engine) ||
                   cluster_leader_barrier_applied(hr_cluster(engine), cluster_current_term(hr_cluster(engine))) != 0;
    code = barrier ? GROUP_STATE_NOT_EVALUATED : GROUP_STATE_NOT_DECIDING;
    return 0;
  }
  uint64_t hash = history_retention_owner_hash(principal);
  char who[PRINCIPAL_LOG_MAX];
  RegistryLock lock(engine);
  bool deciding = hr_deciding(engine);
  auto* view = new MemberView();  // ~3 KB; kept off the request thread's stack
  std::unique_ptr<MemberView> view_owner(view);
  hr_member_view_locked(engine, deciding, view);

  const MemberView::Member* self = view->live(pipeline);
  // Pipelines and groups share one id space in the forget setting and in the plain check, so a
  // pipeline may not use a registered group's id, and the next test stops a group from naming an
  // id that is already a member of a group.
  if (view->is_group(pipeline)) {
    code = EXPORT_GROUP_CONFLICT_ID_IS_GROUP;
    return 1;
  }
  const MemberView::Member* group_named = view->live(group);
  if (group_named != nullptr && group_named->group != 0) {
    code = EXPORT_GROUP_CONFLICT_GROUP_IS_MEMBER;
    return 1;
  }
  if (self != nullptr && self->group != 0 && self->group != group) {
    code = EXPORT_GROUP_CONFLICT_OTHER_GROUP;
    return 1;
  }
  const MemberView::Group* known = view->group(group);
  uint64_t group_owner = known != nullptr ? known->owner : 0;
  // If the group is unknown or unowned but a live pipeline carries the same id, that pipeline's
  // owner applies. Another principal thus cannot take over a bound key by presenting it as a
  // group.
  if (group_owner == 0 && group_named != nullptr) group_owner = group_named->owner;
  if (group_owner != 0 && group_owner != hash) {
    if (deciding) {
      ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_key_owner_refused",
                         "[history] export partition group 0x%016llx is bound to another principal; the page from %s "
                         "is refused (lease, pin and credit untouched)",
                         (unsigned long long)group, principal_text(principal, who, sizeof who));
    }
    code = EXPORT_GROUP_CONFLICT_OWNER;
    return 1;
  }
  // A different partition count is accepted only with a newer plan epoch. For a known count of 4
  // at epoch 7, a page with count 8 and epoch 7 is refused and told 4; with epoch 8 it continues
  // to the repartitioning step.
  if (known != nullptr && known->count != member_count && plan_epoch <= known->plan_epoch) {
    code = EXPORT_GROUP_CONFLICT_STALE_PLAN;
    echoed_count = known->count;
    return 1;
  }
  for (uint32_t i = 0; i < view->member_count; ++i) {
    const MemberView::Member& m = view->members[i];
    // Only members of the same partition count are compared. After a repartition, entries of the
    // old plan may hold the same index numbers without being in conflict.
    if (m.forgotten || m.group != group || m.count != member_count) continue;
    if (m.id == pipeline && m.index != member_index) {
      code = EXPORT_GROUP_CONFLICT_OTHER_INDEX;
      return 1;
    }
    if (m.id != pipeline && m.index == member_index) {
      code = EXPORT_GROUP_CONFLICT_INDEX_TAKEN;
      return 1;
    }
  }
  // The pipeline's own binding is checked separately from the group's and has its own return
  // value, because it is a key refusal and not a group conflict.
  uint64_t own_owner = hr_trusted_owner_locked(engine, pipeline);
  if (own_owner != 0 && own_owner != hash) return -1;
  // A node that is not deciding has now run the same refusals against the replicated view, but
  // must stop before it creates or changes anything.
  if (!deciding) {
    code = GROUP_STATE_NOT_DECIDING;
    return 0;
  }

  ExportPinRegistry& reg = hr->registry;
  if (reg.corrupt) {
    code = GROUP_STATE_CORRUPT;
    return 0;
  }
  bool may_bind = hash != 0 && hr_may_bind(engine) != 0;
  int pin_slot = find_slot(reg, pipeline);
  // Room is checked for both tables before either is written, so a group is not created for a
  // member that has no slot. A forgotten entry counts as room because its slot can be taken over.
  bool registry_room = pin_slot >= 0 || reg.count < EXPORT_PIN_SLOTS;
  for (uint32_t i = 0; i < reg.count && !registry_room; ++i) {
    registry_room = (reg.pins[i].flags & EXPORT_PIN_FORGOTTEN) != 0;
  }
  int group_slot = -1;
  for (uint32_t i = 0; i < reg.group_count; ++i) {
    if (reg.groups[i].group_id == group) group_slot = int(i);
  }
  if (!registry_room || (group_slot < 0 && reg.group_count >= EXPORT_GROUP_SLOTS)) {
    ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_groups_full",
                       "[history] export page for 0x%016llx (group 0x%016llx) refused: the %s is full. Nothing was "
                       "recorded. Forget a dead group (history_export_forget_pipelines=\"group:0x...\") or pipeline",
                       (unsigned long long)pipeline, (unsigned long long)group,
                       registry_room ? "partition-group table" : "export-position registry");
    code = EXPORT_GROUP_CONFLICT_FULL;
    return 1;
  }
  if (group_slot < 0) {
    group_slot = int(reg.group_count++);
    ExportGroupEntry& g = reg.groups[group_slot];
    g = ExportGroupEntry{};
    g.group_id = group;
    g.member_count = member_count;
    g.plan_epoch = plan_epoch;
    g.generation = 1;
    g.owner_hash = may_bind ? hash : 0;
    // Clears whatever evaluation the slot's former group left behind, so the new group starts
    // unevaluated.
    hr->purge.groups[group_slot] = ExportGroupRuntime{};
    persist_logged(engine);
    ledger_log_message(LOG_LEVEL_INFO, "history", "history_export_group_registered",
                       "[history] export partition group 0x%016llx registered with %u member(s); it credits the "
                       "LOWEST of its members' durable acks once every member is present, seen reading, acked to "
                       "this leader and leased",
                       (unsigned long long)group, member_count);
  } else {
    ExportGroupEntry& g = reg.groups[group_slot];
    if (g.owner_hash == 0 && may_bind) {
      g.owner_hash = hash;
      reg.dirty = true;
    }
    if (g.member_count == member_count) {
      // With an unchanged partition count, only the epoch moves, and only forward; a page from an
      // older plan is still served but does not set it back.
      if (plan_epoch > g.plan_epoch) {
        g.plan_epoch = plan_epoch;
        reg.dirty = true;
      }
    } else {  // a newer plan with another partition count: latched until an operator forgets the group
      uint32_t old_count = g.member_count;
      g.member_count = member_count;
      // Raising the generation and latching belong together: acks gathered under the old
      // partitioning do not describe the new partitions, so no credit may be derived from a
      // mixture. This is written at once, since forgetting the latch over a restart would let
      // credit resume.
      g.generation++;
      g.flags |= EXPORT_GROUP_LATCHED;
      g.plan_epoch = plan_epoch;
      reg.group_generation_changes++;
      persist_logged(engine);
      ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_group_repartitioned",
                         "[history] export partition group 0x%016llx changed from %u to %u member(s) (generation "
                         "%u): it is LATCHED -- no credit, it holds all history -- until an operator forgets it "
                         "(history_export_forget_pipelines=\"group:0x%016llx\", then waive the gap; runbooks §12a "
                         "step 7)",
                         (unsigned long long)group, old_count, member_count, g.generation, (unsigned long long)group);
    }
  }

  uint64_t committed = committed_seq(engine);
  // A resume position beyond the committed sequence would register the member as having read
  // history that does not exist yet, so the start is clamped.
  uint64_t start = resume_seq < committed ? resume_seq : committed;
  HrClock now = hr_clock(engine);
  int slot = -1;
  hr_pin_find_or_add_locked(engine, pipeline, now.wall_ms, start + 1, 0, &slot);
  if (slot >= 0) {
    ExportPinEntry& e = reg.pins[slot];
    if (e.owner_hash == 0 && may_bind) {
      e.owner_hash = hash;
      reg.dirty = true;
      log_bound(pipeline, principal);
    }
    // All three values must match. A change of index or count makes the entry a new member, even
    // under the same pipeline id and group.
    bool same_member = e.group_id == group && e.member_index == member_index && e.member_count == member_count;
    if (tombstoned(reg, slot) && same_member && resume_seq >= reg.forget[slot].forget_point) {
      hr_af_reseed_locked(engine, slot, resume_seq);
    }
    // As with renewals, an auto-forgotten member whose next record has left the WAL is not
    // rejoined here. The page is still answered, but the entry remains forgotten.
    bool lost_wal = (e.flags & EXPORT_PIN_AUTO_FORGOTTEN) != 0 && start + 1 < wal_oldest(engine);
    bool already = same_member && (e.flags & EXPORT_PIN_FORGOTTEN) == 0;
    // Joining is a clean start: credit, acks, vouched range, forget record and flags, including a
    // tombstone for another membership, are reset so nothing earned under the old role counts for
    // the new one. A member already in place skips this, so ordinary pages keep their progress.
    if (!lost_wal && !already) {
      reg.forget[slot] = ExportForgetRecord{};
      hr->autoforget.slots[slot] = ExportAfSlot{};
      e.member_index = member_index;
      e.member_count = member_count;
      e.flags &= ~(EXPORT_PIN_FORGOTTEN | EXPORT_PIN_PARTITIONED | EXPORT_PIN_UNSEEN | EXPORT_PIN_INHERITED |
                   EXPORT_PIN_AUTO_FORGOTTEN);
      e.credit = e.acked_ms = e.last_ack = 0;
      e.vouched_from = e.vouched_through = 0;
      e.inherited_serve_bound = 0;
      restart_at(e, start);
      e.group_id = group;
      e.registration_stamp = next_stamp(reg);
      e.renewed_ms = now.wall_ms;
      reg.last_seen_ms[slot] = now.cluster_ms;
      // Zero marks that this member has not acked to the current leader, so an ack from before the
      // join does not count toward the group.
      reg.ack_term[slot] = 0;
      // The read position is written only after the registry write succeeded, so it does not get
      // ahead of a membership that was not stored.
      if (hr_pins_persist_locked(engine) == 0) hr_readto_write_locked(engine);
      ledger_log_message(LOG_LEVEL_INFO, "history", "history_export_group_member_joined",
                         "[history] export pipeline 0x%016llx is member %u of %u of partition group 0x%016llx, first "
                         "seen reading from seq %llu",
                         (unsigned long long)pipeline, member_index, member_count, (unsigned long long)group,
                         (unsigned long long)(start + 1));
    }
  }
  // Catches the small changes above, such as a new epoch or owner, that only set the dirty mark.
  // Steps that persisted on their own normally leave nothing to do here.
  if (reg.dirty) persist_logged(engine);
  const ExportGroupEntry& g = reg.groups[group_slot];
  const ExportGroupRuntime* rt = runtime_of(hr, uint32_t(group_slot), group);
  // A latch outranks the evaluated state, since the runtime row may still carry a result from
  // before the repartition. A missing row or a state of 0 is reported as not evaluated.
  code = (g.flags & EXPORT_GROUP_LATCHED) != 0 ? GROUP_STATE_LATCHED
         : rt != nullptr && rt->state != 0     ? rt->state
                                               : GROUP_STATE_NOT_EVALUATED;
  seen = members_seen(reg, g);
  generation = g.generation;
  echoed_count = g.member_count;
  return 0;
}

// Keeps an unpartitioned request from using a key that is a registered group or a live group
// member; its ack would otherwise be mistaken for that of a single partition. Forgotten members
// pass, because the view's live lookup skips them.
int history_retention_group_check_plain(LedgerEngine* engine, uint64_t pipeline, int ignored, uint32_t* out_code) {
  (void)ignored;
  if (out_code != nullptr) *out_code = 0;
  HistoryRetention* hr = retention_of(engine);
  if (hr == nullptr || pipeline == 0) return 0;
  RegistryLock lock(engine);
  std::unique_ptr<MemberView> view(new MemberView());
  hr_member_view_locked(engine, hr_deciding(engine), view.get());
  uint32_t code = 0;
  const MemberView::Member* self = view->live(pipeline);
  if (view->is_group(pipeline)) {
    code = EXPORT_GROUP_CONFLICT_PLAIN_GROUP;
  } else if (self != nullptr && self->group != 0) {
    code = EXPORT_GROUP_CONFLICT_PLAIN_MEMBER;
  }
  if (out_code != nullptr) *out_code = code;
  return code != 0 ? 1 : 0;
}

// Answers 1 when the hold that protects this pipeline's history has been let go. Coverage is read
// under its spin flag without the registry mutex, and the flag is dropped before the lease lookup.
int history_retention_group_hold_released(LedgerEngine* engine, uint64_t pipeline) {
  HistoryRetention* hr = engine != nullptr ? engine->retention : nullptr;
  if (hr == nullptr || pipeline == 0) return 0;
  ExportCoverageState& c = hr->coverage;
  int released = 0, carried = 0;
  hr_spin_lock(&c);
  uint64_t group = 0;
  for (uint32_t i = 0; i < c.cov.entry_count; ++i) {
    const ExportCoverageEntry& e = c.cov.entries[i];
    if (e.pipeline_id != pipeline) continue;
    group = e.group_id;
    carried = (e.flags & (COVERAGE_FLAG_LEASE | COVERAGE_FLAG_MEMBER)) != 0;
  }
  for (uint32_t r = 0; r < c.released_count && !released; ++r) {
    if (c.released[r] == pipeline) released = 1;
    // A group member is affected by the release of any of its siblings, because the group advances
    // only with its lowest member. The group test keeps pipelines outside a group, whose group id
    // is 0, from matching each other.
    for (uint32_t i = 0; i < c.cov.entry_count && !released && group != 0; ++i) {
      released = c.cov.entries[i].group_id == group && c.cov.entries[i].pipeline_id == c.released[r];
    }
  }
  hr_spin_unlock(&c);
  if (released) return 1;
  uint64_t held = 0, pin = 0;
  // The latches are consulted only after the released list gave no answer. A set lease latch
  // matters only if this pipeline has a lease hold, and the hold latch only if the coverage entry
  // is carried by a lease or a membership.
  if (engine->ckpt.lease_ring_latch.load() != 0 &&
      export_lease_hold_of(&engine->export_leases, pipeline, &held, &pin) != 0) {
    return 1;
  }
  return carried && engine->ckpt.hold_ring_latch.load() != 0 ? 1 : 0;
}

// Fills at most max_rows rows and returns how many were written. Groups come from the local
// registry even on a node that does not decide; the state column then says so, and the figures
// should be read with that in mind.
uint32_t history_retention_group_stats(LedgerEngine* engine, ExportGroupStatsRow* rows, uint32_t max_rows) {
  HistoryRetention* hr = retention_of(engine);
  if (hr == nullptr || rows == nullptr) return 0;
  RegistryLock lock(engine);
  bool deciding = hr_deciding(engine);
  const ExportPinRegistry& reg = hr->registry;
  uint32_t n = 0;
  for (uint32_t i = 0; i < reg.group_count && n < max_rows; ++i) {
    const ExportGroupEntry& g = reg.groups[i];
    ExportGroupStatsRow& row = rows[n++];
    row = ExportGroupStatsRow{};
    row.group_id = g.group_id;
    row.member_count = g.member_count;
    row.members_seen = members_seen(reg, g);
    row.generation = g.generation;
    const ExportGroupRuntime* rt = runtime_of(hr, i, g.group_id);
    // Without a matching runtime row these columns keep the zeros set above, which means "not
    // evaluated" rather than a measured credit of 0.
    if (rt != nullptr) {
      row.lowest_member_credit = rt->lowest_credit;
      row.group_credit = rt->group_credit;
      row.present = rt->present;
      row.acked = rt->acked;
      row.stalled = uint8_t(rt->stalled != 0);
    }
    row.state = uint8_t(!deciding                               ? GROUP_STATE_NOT_DECIDING
                        : (g.flags & EXPORT_GROUP_LATCHED) != 0 ? GROUP_STATE_LATCHED
                        : rt != nullptr && rt->state != 0       ? rt->state
                                                                : GROUP_STATE_NOT_EVALUATED);
  }
  return n;
}

// ---------------------------------------------------------------------------------------------------------------
// Operator settings applied at boot.

namespace {

constexpr const char* FORGET_SETTING = "history_export_forget_pipelines";

// Reads one number at *p: "0x" hexadecimal, otherwise decimal. A leading 0 is decimal on purpose: read as octal,
// "010" would name pipeline 8 and release another pipeline's unexported history. 1 with *p moved past it, else 0.
int parse_number(const char** p, uint64_t* out) {
  const char* s = *p;
  int base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  uint64_t value = 0;
  const char* digits = s;
  for (;; ++s) {
    int d = *s >= '0' && *s <= '9' ? *s - '0' : -1;
    if (base == 16 && d < 0 && ((*s | 0x20) >= 'a' && (*s | 0x20) <= 'f')) d = (*s | 0x20) - 'a' + 10;
    if (d < 0) break;
    // Tests before multiplying, so the product cannot wrap. The largest 64-bit value, ending in 5,
    // still passes in decimal, while the same digits ending in 6 are rejected. A wrapped value
    // would name a different pipeline.
    if (value > (UINT64_MAX - uint64_t(d)) / uint64_t(base)) return 0;  // overflow is not a number
    value = value * uint64_t(base) + uint64_t(d);
  }
  if (s == digits) return 0;
  *p = s;
  *out = value;
  return 1;
}

bool is_separator(char c) { return c == ' ' || c == ',' || c == '\t'; }

// Forgets the live members first and then removes the group row. The caller holds the retention
// mutex; the registry is only marked dirty here, not written.
void forget_group_locked(LedgerEngine* engine, uint64_t group) {
  HistoryRetention* hr = engine->retention;
  ExportPinRegistry& reg = hr->registry;
  int gslot = -1;
  for (uint32_t i = 0; i < reg.group_count; ++i) {
    if (reg.groups[i].group_id == group) gslot = int(i);
  }
  if (gslot < 0) {
    ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_group_forget_unknown",
                       "[history] history_export_forget_pipelines: partition group 0x%016llx is not registered; "
                       "nothing to forget (remove the entry)",
                       (unsigned long long)group);
    return;
  }
  uint32_t members = 0;
  for (uint32_t i = 0; i < reg.count; ++i) {
    ExportPinEntry& e = reg.pins[i];
    if (e.group_id != group) continue;
    if ((e.flags & EXPORT_PIN_FORGOTTEN) == 0) {
      hr_pin_forget_slot_locked(engine, int(i));
      members++;
    }
    // Members that were already forgotten are detached too. If they kept the old group id, they
    // would turn up again in a later group with the same id.
    e.group_id = 0;
    e.member_index = e.member_count = 0;
  }
  // Closes the gap so the rows stay contiguous, as every scan runs to group_count. Slots of later
  // groups drop by one, so a group slot kept across this call is no longer valid.
  for (uint32_t i = uint32_t(gslot); i + 1 < reg.group_count; ++i)
    reg.groups[i] = reg.groups[i + 1];
  reg.groups[--reg.group_count] = ExportGroupEntry{};
  reg.full = false;
  reg.dirty = true;
  ledger_log_message_audit(LOG_LEVEL_ERROR, "history", "history_export_group_forgotten_by_operator",
                           "[history] AUDIT: export partition group 0x%016llx and its %u member(s) forgotten by "
                           "operator config (history_export_forget_pipelines); they no longer hold history. Remove "
                           "the entry: left in place it forgets the group again at every start",
                           (unsigned long long)group, members);
}

void forget_pipeline_locked(LedgerEngine* engine, uint64_t id) {
  ExportPinRegistry& reg = engine->retention->registry;
  int slot = find_slot(reg, id);
  if (slot < 0) {
    // An unknown id is recorded as already forgotten, so the operator's decision is on file before
    // the pipeline first shows up; a later positioned fetch then takes the "returned" path. With
    // no free slot nothing is recorded.
    if (reg.count >= EXPORT_PIN_SLOTS) return;
    slot = int(reg.count++);
    reg.pins[slot] = ExportPinEntry{};
    reg.forget[slot] = ExportForgetRecord{};
    reg.pins[slot].pipeline_id = id;
    reg.pins[slot].flags = EXPORT_PIN_FORGOTTEN;
    reg.dirty = true;
    ledger_log_message_audit(LOG_LEVEL_ERROR, "history", "history_export_pin_forgotten_by_operator",
                             "[history] AUDIT: export pipeline 0x%016llx forgotten by operator config before it was "
                             "ever recorded",
                             (unsigned long long)id);
    return;
  }
  ExportPinEntry& e = reg.pins[slot];
  if ((e.flags & EXPORT_PIN_FORGOTTEN) != 0) return;
  // A plain forget would drop the frozen credit while two exporters still depend on the key, so
  // the shared case has to go through the "=>" form handled by replace_shared_locked.
  if ((e.flags & EXPORT_PIN_SHARED) != 0) {
    ledger_log_message(
        LOG_LEVEL_ERROR, "history", "history_export_forget_refused_shared",
        "[history] NOT forgetting export pipeline 0x%016llx (%s): it is flagged SHARED and its frozen credit (seq "
        "%llu) is what holds the slower lake's unexported history. Re-key ONE of the two lakes (a new pipeline_id), "
        "wait until it has paged under its new key (history_export_pipeline_registered), then use "
        "history_export_forget_pipelines=\"0x%016llx=>0x<new key>\". Naming any other key while both lakes still "
        "share this one would purge the slower lake's history. The key stays frozen",
        (unsigned long long)id, FORGET_SETTING, (unsigned long long)e.credit, (unsigned long long)id);
    return;
  }
  // Saved first because hr_pin_forget_slot_locked zeroes the credit, and the audit line has to
  // show the position that was given up.
  uint64_t credit = e.credit;
  hr_pin_forget_slot_locked(engine, slot);
  ledger_log_message_audit(LOG_LEVEL_ERROR, "history", "history_export_pin_forgotten_by_operator",
                           "[history] AUDIT: export pipeline 0x%016llx forgotten by operator config "
                           "(history_export_forget_pipelines); its position seq %llu no longer holds history. It "
                           "stays forgotten until it renews again",
                           (unsigned long long)id, (unsigned long long)credit);
}

// Clears a SHARED flag once the named replacement is shown to be a key registered after the
// flagging. Each refusal leaves the entry frozen as it was.
void replace_shared_locked(LedgerEngine* engine, uint64_t id, uint64_t replacement) {
  ExportPinRegistry& reg = engine->retention->registry;
  int slot = find_slot(reg, id);
  if (slot < 0 || (reg.pins[slot].flags & EXPORT_PIN_SHARED) == 0) {
    ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_forget_named_not_shared",
                       "[history] history_export_forget_pipelines: 0x%016llx=>0x%016llx ignored -- 0x%016llx is not "
                       "flagged SHARED (already cleared?). Remove the entry; to release the key use a plain forget "
                       "\"0x%016llx\"",
                       (unsigned long long)id, (unsigned long long)replacement, (unsigned long long)id,
                       (unsigned long long)id);
    return;
  }
  ExportPinEntry& e = reg.pins[slot];
  int rslot = find_slot(reg, replacement);
  const char* reason = nullptr;
  if (replacement == id) {
    reason = "the replacement is the shared key itself";
  } else if (rslot < 0 || (reg.pins[rslot].flags & EXPORT_PIN_FORGOTTEN) != 0 ||
             reg.pins[rslot].registration_stamp == 0) {
    reason =
        "the replacement has not registered on this node -- wait for history_export_pipeline_registered for it "
        "(the re-keyed exporter must page once)";
  } else if (reg.pins[rslot].registration_stamp <= e.shared_stamp) {
    reason =
        "the replacement registered BEFORE the key was flagged (or under a build without registration "
        "stamps), so it is not the re-keyed slower lake; if it is, forget it plainly once so it re-registers, "
        "then retry";
  }
  if (reason != nullptr) {
    ledger_log_message(LOG_LEVEL_ERROR, "history", "history_export_forget_refused_shared",
                       "[history] NOT forgetting SHARED export pipeline 0x%016llx => 0x%016llx (%s): %s. The key "
                       "stays frozen at seq %llu",
                       (unsigned long long)id, (unsigned long long)replacement, FORGET_SETTING, reason,
                       (unsigned long long)e.credit);
    return;
  }
  uint64_t credit = e.credit;
  HrClock now = hr_clock(engine);
  // Dropping to credit 0 holds more history, not less: the remaining exporter starts again as on a
  // first ack, so its next ack is not compared with the other exporter's old positions.
  e.credit = e.acked_ms = e.last_ack = 0;
  e.flags = 0;
  e.shared_stamp = 0;
  e.renewed_ms = now.wall_ms;
  reg.last_seen_ms[slot] = now.cluster_ms;
  e.registration_stamp = next_stamp(reg);
  reg.dirty = true;
  ledger_log_message_audit(
      LOG_LEVEL_ERROR, "history", "history_export_shared_key_cleared",
      "[history] AUDIT: shared export pipeline 0x%016llx cleared by operator config (history_export_forget_pipelines, "
      "replacement 0x%016llx verified); its frozen credit seq %llu is dropped and the key is RE-REGISTERED at credit "
      "0: it holds all history until the lake still using it durably acks. If that lake is gone for good, release "
      "the key with a plain forget \"0x%016llx\" (or history_export_pin_max_hours)",
      (unsigned long long)id, (unsigned long long)replacement, (unsigned long long)credit, (unsigned long long)id);
}

}  // namespace

// Gives up a pipeline's hold while keeping its slot, group link and served positions. The owner
// goes as well, which lets another principal bind the key afterwards. Only the dirty mark is set,
// so storing the change is up to the caller.
void hr_pin_forget_slot_locked(LedgerEngine* engine, int slot) {
  HistoryRetention* hr = engine->retention;
  ExportPinRegistry& reg = hr->registry;
  ExportPinEntry& e = reg.pins[slot];
  reg.forget[slot] = ExportForgetRecord{};
  hr->autoforget.slots[slot] = ExportAfSlot{};
  e.owner_hash = 0;
  e.credit = 0;
  e.acked_ms = 0;
  e.flags = (e.flags & ~EXPORT_PIN_SHARED) | EXPORT_PIN_FORGOTTEN;
  // A forgotten slot can be taken over, so the registry no longer counts as full.
  reg.full = false;
  reg.dirty = true;
}

// Walks entries of the forms "ID", "group:ID" and "ID=>ID", separated by spaces, commas or tabs,
// and applies each as it is read. Entries before a malformed one have therefore already taken
// effect when the walk stops.
void hr_apply_forget_list_locked(LedgerEngine* engine, const char* list) {
  if (list == nullptr) return;
  const char* p = list;
  while (*p != '\0') {
    while (is_separator(*p))
      ++p;
    if (*p == '\0') break;
    uint64_t id = 0;
    if (strncmp(p, "group:", 6) == 0) {
      const char* q = p + 6;
      // A malformed group entry ends the whole list, just like a malformed plain one; guessing
      // where the next entry begins could forget the wrong key.
      if (!parse_number(&q, &id) || (*q != '\0' && !is_separator(*q))) break;
      forget_group_locked(engine, id);
      p = q;
      continue;
    }
    const char* q = p;
    if (!parse_number(&q, &id)) break;  // the first entry that is not a number ends the list
    if (q[0] == '=' && q[1] == '>') {
      q += 2;
      uint64_t replacement = 0;
      // A bad replacement costs only this entry: the shared key is left alone and the scan moves
      // on to the next separator. For "0x10=>x, 0x20" the first entry is logged and skipped, and
      // 0x20 is still forgotten.
      if (!parse_number(&q, &replacement) || (*q != '\0' && !is_separator(*q))) {
        ledger_log_message(LOG_LEVEL_ERROR, "history", "history_export_forget_parse",
                           "[history] history_export_forget_pipelines: no key after \"=>\" for 0x%016llx; ignoring "
                           "that entry",
                           (unsigned long long)id);
        while (*q != '\0' && !is_separator(*q))
          ++q;
      } else {
        replace_shared_locked(engine, id, replacement);
      }
      p = q;
      continue;
    }
    // Trailing characters invalidate the number, so "12abc" ends the list and does not forget
    // pipeline 12. An id of 0 is skipped on the next line, since zero is not a valid pipeline
    // anywhere in this code.
    if (*q != '\0' && !is_separator(*q)) break;
    if (id != 0) forget_pipeline_locked(engine, id);
    p = q;
  }
}

// Rebuilds the declared list from scratch, then makes sure that each declared key has an entry.
// Parsing finishes before anything is registered, and keys read ahead of a parse error are still
// applied.
void hr_apply_expected_locked(LedgerEngine* engine, const char* list) {
  ExportPinRegistry& reg = engine->retention->registry;
  reg.declared_count = 0;
  const char* p = list != nullptr ? list : "";
  while (*p != '\0') {
    while (is_separator(*p))
      ++p;
    if (*p == '\0') break;
    const char* q = p;
    uint64_t id = 0;
    if (!parse_number(&q, &id) || (*q != '\0' && !is_separator(*q))) {
      char token[64];
      size_t n = 0;
      // Copies at most 63 characters of the offending entry, leaving room for the terminator; a
      // longer one is cut in the log.
      while (p[n] != '\0' && !is_separator(p[n]) && n + 1 < sizeof token)
        n++;
      memcpy(token, p, n);
      token[n] = '\0';
      ledger_log_message(LOG_LEVEL_ERROR, "history", "history_export_expected_parse",
                         "[history] history_export_expected_pipelines: cannot parse \"%s\"; the rest of the list is "
                         "ignored",
                         token);
      break;
    }
    p = q;
    // Zero is treated like a repeat and dropped silently. Ids are compared as numbers, so "7, 0x7,
    // 0" declares just one pipeline.
    bool duplicate = id == 0;
    for (uint32_t i = 0; i < reg.declared_count && !duplicate; ++i)
      duplicate = reg.declared[i] == id;
    if (duplicate) continue;
    if (reg.declared_count >= EXPORT_PIN_SLOTS) {
      ledger_log_message(LOG_LEVEL_ERROR, "history", "history_export_expected_full",
                         "[history] history_export_expected_pipelines lists more than %u keys; 0x%016llx and the "
                         "rest are ignored",
                         EXPORT_PIN_SLOTS, (unsigned long long)id);
      break;
    }
    reg.declared[reg.declared_count++] = id;
  }
  for (uint32_t i = 0; i < reg.declared_count; ++i) {
    uint64_t id = reg.declared[i];
    int slot = find_slot(reg, id);
    if (slot < 0) {
      // A declared pipeline that is not in the registry is added as UNSEEN with no position. It
      // holds history until its first positioned request restarts it there, so an exporter that
      // has not started yet does not lose its data.
      hr_pin_find_or_add_locked(engine, id, hr_clock(engine).wall_ms, 0, EXPORT_PIN_UNSEEN, &slot);
    } else if ((reg.pins[slot].flags & EXPORT_PIN_FORGOTTEN) != 0) {
      ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_expected_forgotten",
                         "[history] declared export pipeline 0x%016llx is FORGOTTEN in the registry (operator forget "
                         "or pin expiry); it holds nothing until it renews again",
                         (unsigned long long)id);
    }
  }
  if (reg.declared_count != 0) {
    ledger_log_message(LOG_LEVEL_INFO, "history", "history_export_expected",
                       "[history] %u declared export pipeline(s) (history_export_expected_pipelines): each holds all "
                       "history until it is seen reading",
                       reg.declared_count);
  }
}
