// Export leases: registration and renewal, expiry and forced release at the floor computation, the grace period
// of leases loaded at start, and the durable file export_leases.dat (version 3 written, 1 to 3 read).
// Invariant: a new registration is answered 0 only once it is durable; a plain renewal never moves a hold back;
// the file is replaced by rename of a synced temporary and the directory is synced after.
// Callers: the server's export handlers (renew), WAL reclaim (floor, persist), history retention (drop).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "engine/ledger_export_lease.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_publish.h"

namespace {

// A ttl of 0 turns the registry off; each public entry that tests this then answers as if no lease
// existed, and renewals are only forwarded.
bool enabled(const ExportLeaseRegistry* r) { return r != nullptr && r->ttl_ms != 0; }

// Key 0 marks a free slot, so zeroing the record both releases it and clears its pin, owner and
// renewal time for the next user. Callers hold the registry mutex.
void slot_free(ExportLeaseEntry* e) { memset(e, 0, sizeof(*e)); }

bool read_full(int fd, uint8_t* buf, size_t len) { return ledger_read_full(fd, buf, len) == ssize_t(len); }

// Fills the slots from the file during init. It takes no lock, so it relies on running before
// other threads use the registry, and it needs path and ttl_ms already set.
void load_file(ExportLeaseRegistry* r) {
  int fd = open(r->path, O_RDONLY | O_CLOEXEC);
  // The first start has no file yet, so this returns with the slots still empty.
  if (fd < 0) return;
  uint8_t header[EXPORT_LEASE_HEADER_SIZE];
  bool ok = read_full(fd, header, sizeof(header));
  uint32_t version = ok ? get_u32le(header + 4) : 0;
  uint32_t count = ok ? get_u32le(header + 8) : 0;
  // count is bounded before the loop because it becomes the index into the slots.
  if (!ok || get_u32le(header) != EXPORT_LEASE_FILE_MAGIC || version < 1 || version > 3 ||
      count > EXPORT_LEASE_SLOTS) {
    close(fd);
    ledger_log_message(LOG_LEVEL_ERROR, "export", "lease_file_unreadable",
                       "[export-lease] %s is unreadable or corrupt; no reclaim holds are in force until a consumer "
                       "re-registers. Frames a lagging consumer still needs may be reclaimed.",
                       r->path);
    return;
  }
  size_t record_size = version == 3 ? EXPORT_LEASE_RECORD_V3_SIZE : EXPORT_LEASE_RECORD_V1_SIZE;
  uint32_t loaded = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint8_t rec[EXPORT_LEASE_RECORD_V3_SIZE];
    if (!read_full(fd, rec, record_size)) break;
    uint64_t key = get_u64le(rec);
    if (key == 0) continue;  // keeps its place: record n loads into slot n
    ExportLeaseEntry* e = &r->slots[i];
    e->key = key;
    e->held = get_u64le(rec + 8);
    // Zero means not renewed since start. The floor computation releases such a lease once the
    // grace period has passed unless a renewal stamps it first.
    e->last_renewal_ms = 0;
    uint64_t third = get_u64le(rec + 16);
    if (version == 3) {
      uint64_t owner_word = get_u64le(rec + 24);
      e->pin_position = third;
      // Bit 0 of the stored owner word carries the pinned flag and the other bits the tag: a tag
      // of 6 on a pinned lease is stored as 7 and splits back into pinned 1 and tag 6.
      e->pinned = uint32_t(owner_word & 1);
      e->owner_tag = owner_word & ~uint64_t(1);
    } else if (version == 2 && third != 0) {
      e->pin_position = third;
      e->pinned = 1;
    }
    if (e->pinned) e->pin_time_ms = 1;  // the pin time is not stored; it is never 0 once pinned
    loaded++;
  }
  close(fd);
  // Grace is armed only when something was loaded, since every loaded lease has a zero renewal
  // time and would otherwise expire at the first floor computation.
  if (loaded > 0 && r->ttl_ms != 0) {
    r->grace_pending = 1;
    ledger_log_message(LOG_LEVEL_INFO, "export", "lease_grace_pending",
                       "[export-lease] %u lease(s) loaded from %s are held until this node serves export requests, "
                       "then for one export_lease_ttl_ms (%u ms) so their consumers can renew",
                       loaded, r->path, r->ttl_ms);
  }
}

// Writes the file from the slots; persist mutex held, registry mutex not held.
int persist_locked(ExportLeaseRegistry* r, int force) {
  // The header space is reserved now and filled after the walk, when the number of occupied slots
  // is known.
  std::vector<uint8_t> image(EXPORT_LEASE_HEADER_SIZE);
  uint64_t lowest = UINT64_MAX;
  uint32_t count = 0;
  {
    // The slots are copied under the registry mutex and the file is written after its release, so
    // renewals and floor computations do not wait for the disk. The persist mutex keeps two
    // writers off the same temporary path and guards last_persisted_floor.
    std::lock_guard<std::mutex> guard(r->mutex);
    for (const ExportLeaseEntry& e : r->slots) {
      if (e.key == 0) continue;
      uint8_t rec[EXPORT_LEASE_RECORD_V3_SIZE];
      put_u64le(rec, e.key);
      put_u64le(rec + 8, e.held);
      put_u64le(rec + 16, e.pin_position);
      put_u64le(rec + 24, e.owner_tag | (e.pinned ? 1 : 0));
      image.insert(image.end(), rec, rec + sizeof(rec));
      if (e.held < lowest) lowest = e.held;
      count++;
    }
  }
  bool has_lowest = count > 0;
  // An unforced write is skipped while the lowest hold has risen by less than persist_step. With a
  // step of 100 and a persisted floor of 1000, a lowest hold of 1050 is skipped, while 1100 or 990
  // is written. Only the lowest hold is compared, so a change to another lease does not trigger a
  // write by itself. An empty registry, or a persisted floor of 0, always writes.
  if (!force && has_lowest && r->last_persisted_floor != 0 && lowest >= r->last_persisted_floor &&
      lowest - r->last_persisted_floor < r->persist_step) {
    return 0;
  }
  put_u32le(image.data(), EXPORT_LEASE_FILE_MAGIC);
  put_u32le(image.data() + 4, EXPORT_LEASE_FILE_VERSION);
  put_u32le(image.data() + 8, count);
  put_u32le(image.data() + 12, 0);
  char tmp[EXPORT_LEASE_TMP_PATH_MAX];
  int n = snprintf(tmp, sizeof(tmp), "%s.tmp", r->path);
  if (n < 0 || size_t(n) >= sizeof(tmp)) return -1;
  LedgerPublish pub;
  pub.sync_kind = LEDGER_SYNC_FSYNC;
  if (ledger_publish_begin(&pub, r->path, tmp, 0644) != LEDGER_PUBLISH_OK) return -1;
  ledger_publish_write(&pub, image.data(), image.size());
  LedgerPublishResult published = ledger_publish_commit(&pub);
  if (published == LEDGER_PUBLISH_FAILED) return -1;
  // Here the rename has happened but the directory sync has not succeeded. Returning before
  // last_persisted_floor is updated keeps the next unforced call from measuring its step against
  // this write.
  if (published != LEDGER_PUBLISH_OK) {
    ledger_log_message(LOG_LEVEL_ERROR, "export", "lease_dir_fsync_failed",
                       "[export-lease] parent-directory fsync failed after renaming %s; the lease file is NOT "
                       "durably linked and may vanish on a crash",
                       r->path);
    return -1;
  }
  r->last_persisted_floor = has_lowest ? lowest : 0;
  return 0;
}

// Shared body of the three renew entries. Returns 0 on success, -1 when no slot is free, -2 when
// persisting or the forward hook failed, -3 when the hook answered 3, and -4 when the lease
// belongs to another owner. Slots change under the registry mutex; the hook and the file write run
// after it is released.
int renew_common(ExportLeaseRegistry* r, uint64_t key, uint64_t gseq, int pin, uint64_t pin_position,
                 bool owned, uint64_t owner, uint64_t now_ms) {
  if (r == nullptr || key == 0) return 0;
  if (!enabled(r)) {
    if (r->forward_hook == nullptr) return 0;
    int hook = r->forward_hook(r->forward_context, key, gseq, pin, pin_position);
    return hook == 3 ? -3 : (hook != 0 ? -2 : 0);
  }
  bool fresh = false;
  bool new_binding = false;
  bool refused = false;
  {
    std::lock_guard<std::mutex> guard(r->mutex);
    ExportLeaseEntry* slot = nullptr;
    for (ExportLeaseEntry& e : r->slots) {
      if (e.key == key) {
        slot = &e;
        break;
      }
    }
    // Checked before anything changes, so a refused caller neither refreshes the lease nor reaches
    // the hook. An owned call with owner 0 is refused on a bound lease too, while calls with owned
    // false skip the check.
    if (slot != nullptr && owned && slot->owner_tag != 0 && slot->owner_tag != owner) return -4;
    if (slot == nullptr) {
      for (ExportLeaseEntry& e : r->slots) {
        if (e.key == 0) {
          slot = &e;
          break;
        }
      }
      if (slot == nullptr) {
        // A full table does not return here: the hook still runs below, and its answer 3 takes
        // precedence over -1.
        r->refused_no_slot++;
        refused = true;
      } else {
        slot_free(slot);
        slot->key = key;
        slot->held = gseq;
        fresh = true;
      }
    }
    if (slot != nullptr) {
      // The first owned call with a non-zero owner claims an unowned lease. The binding is written
      // to the file like a new registration, so that it outlasts a restart.
      if (owned && slot->owner_tag == 0 && owner != 0) {
        slot->owner_tag = owner;
        new_binding = true;
      }
      // A new pin replaces the old one, so it can move the hold either way. The hold is the
      // smaller of pin position and gseq: pin 300 with gseq 500 holds 300, while pin 300 with gseq
      // 200 lowers the pin and holds 200.
      if (pin) {
        slot->pinned = 1;
        slot->pin_position = pin_position;
        slot->pin_time_ms = now_ms == 0 ? 1 : now_ms;
        if (gseq < slot->pin_position) slot->pin_position = gseq;
        slot->held = slot->pin_position;
      } else if (slot->pinned) {
        // Once pinned, a lease does not advance with its renewals: with the pin at 300, gseq 900
        // still holds 300, and gseq 250 lowers both to 250. No renewal clears the pin; it goes
        // when the slot is freed or when another pin replaces it.
        if (gseq < slot->pin_position) slot->pin_position = gseq;
        // Without a pin the hold only rises: held 500 with gseq 400 stays at 500, though the
        // renewal time is still refreshed.
        slot->held = slot->pin_position;
      } else if (gseq > slot->held) {
        slot->held = gseq;
      }
      slot->last_renewal_ms = now_ms;
      r->renewals++;
    }
  }
  int hook = 0;
  if (r->forward_hook != nullptr) {
    hook = r->forward_hook(r->forward_context, key, gseq, pin, pin_position);
    if (hook == 3) return -3;
  }
  if (refused) return -1;
  if (fresh || new_binding) {
    if (r->path[0] != 0) {
      int rc;
      {
        // persist_locked takes the registry mutex inside the persist mutex. Keep that order:
        // asking for the persist mutex while holding the registry mutex could deadlock.
        std::lock_guard<std::mutex> guard(r->persist_mutex);
        rc = persist_locked(r, 1);
      }
      if (rc != 0) {
        ledger_log_message(LOG_LEVEL_ERROR, "export", "lease_persist_failed",
                           "[export-lease] registration for pipeline 0x%016llx is held in memory but could NOT be "
                           "persisted to %s; it will not survive a restart, and reclaim would then be free to "
                           "delete frames this consumer has not read",
                           (unsigned long long)key, r->path);
        return -2;
      }
    }
    if (fresh) {
      ledger_log_message(LOG_LEVEL_INFO, "export", "lease_registered",
                         "[export-lease] pipeline 0x%016llx registered at gseq %llu; WAL reclaim will hold at or "
                         "below this position",
                         (unsigned long long)key, (unsigned long long)gseq);
    }
  }
  // A non-zero hook answer is reported only here, after the local lease has been updated and, if
  // new, written.
  return hook != 0 ? -2 : 0;
}

}  // namespace

// Resets the whole record without locking, so it must finish before other threads use the
// registry. It also clears the forward hook, which therefore has to be installed afterwards. A
// path that is too long is refused rather than truncated.
int export_lease_init(ExportLeaseRegistry* r, const char* path, uint32_t ttl_ms, uint64_t max_hold_batches) {
  if (r == nullptr) return -1;
  if (path != nullptr && strlen(path) > EXPORT_LEASE_PATH_MAX) return -1;
  memset(r->slots, 0, sizeof(r->slots));
  memset(r->path, 0, sizeof(r->path));
  r->last_persisted_floor = 0;
  r->grace_pending = 0;
  r->grace_deadline_ms = 0;
  r->grace_periods = 0;
  r->renewals = r->expirations = r->forced_releases = r->refused_no_slot = 0;
  r->forward_hook = nullptr;
  r->forward_context = nullptr;
  r->ttl_ms = ttl_ms;
  r->max_hold_batches = max_hold_batches;
  r->persist_step = EXPORT_LEASE_PERSIST_STEP;
  if (path != nullptr) snprintf(r->path, sizeof(r->path), "%s", path);
  // Runs last because loading reads path and ttl_ms and may set grace_pending, which the resets
  // above would wipe.
  if (r->path[0] != 0) load_file(r);
  return 0;
}

// Starts the clock of the grace period: with a ttl of 30000 and now_ms 100000, expiry stays off
// until 130000. Clearing grace_pending makes later calls return early, so the deadline is not
// pushed back.
void export_lease_open_serving(ExportLeaseRegistry* r, uint64_t now_ms) {
  if (!enabled(r)) return;
  {
    std::lock_guard<std::mutex> guard(r->mutex);
    if (!r->grace_pending) return;
    r->grace_pending = 0;
    r->grace_deadline_ms = now_ms + r->ttl_ms;
    r->grace_periods++;
  }
  ledger_log_message(LOG_LEVEL_INFO, "export", "lease_grace_start",
                     "[export-lease] serving export requests: loaded leases stay held for %u ms (one "
                     "export_lease_ttl_ms) so their consumers can renew",
                     r->ttl_ms);
}

int export_lease_renew(ExportLeaseRegistry* r, uint64_t key, uint64_t gseq, uint64_t now_ms) {
  return renew_common(r, key, gseq, 0, 0, false, 0, now_ms);
}

int export_lease_renew_ex(ExportLeaseRegistry* r, uint64_t key, uint64_t gseq, int pin, uint64_t pin_position,
                          uint64_t now_ms) {
  return renew_common(r, key, gseq, pin, pin_position, false, 0, now_ms);
}

// owner must have bit 0 clear, as export_lease_owner_tag produces it. The value is compared and
// stored unmasked, but bit 0 is used for the pinned flag in the file, so an odd owner would not
// match its own lease after a reload.
int export_lease_renew_owned(ExportLeaseRegistry* r, uint64_t key, uint64_t gseq, int pin, uint64_t pin_position,
                             uint64_t owner, uint64_t now_ms) {
  return renew_common(r, key, gseq, pin, pin_position, true, owner, now_ms);
}

// Clears bit 0 for the pinned flag while keeping 0 as the mark for no owner. A hash of 1 would
// become 0, so it maps to 2; a hash of 7 becomes 6. Hashes that differ only in bit 0 share a tag.
uint64_t export_lease_owner_tag(uint64_t hash) {
  if (hash == 0) return 0;
  if (hash == 1) return 2;
  return hash & ~uint64_t(1);
}

// Answers 0 only when the key has a lease bound to a different owner. A disabled registry, an
// unknown key and an unbound lease all answer 1.
int export_lease_owner_ok(ExportLeaseRegistry* r, uint64_t key, uint64_t owner) {
  if (!enabled(r) || key == 0) return 1;
  std::lock_guard<std::mutex> guard(r->mutex);
  for (const ExportLeaseEntry& e : r->slots) {
    if (e.key == key) return (e.owner_tag == 0 || e.owner_tag == owner) ? 1 : 0;
  }
  return 1;
}

int export_lease_drop(ExportLeaseRegistry* r, uint64_t key) {
  if (r == nullptr || key == 0) return 0;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> guard(r->mutex);
    for (ExportLeaseEntry& e : r->slots) {
      if (e.key == key) {
        slot_free(&e);
        dropped = true;
      }
    }
  }
  // The write comes after the registry mutex is released, to keep the lock order, and is forced
  // because the step test could otherwise skip it and leave the dropped lease in the file. With
  // ttl_ms 0 the drop stays in memory.
  if (dropped && r->path[0] != 0 && r->ttl_ms != 0) {
    std::lock_guard<std::mutex> guard(r->persist_mutex);
    persist_locked(r, 1);
  }
  return dropped ? 1 : 0;
}

// Returns the lowest gseq still held, or UINT64_MAX when nothing holds. This is not a pure query:
// it is where expired and overdue leases are actually freed, before they can lower the result.
uint64_t export_lease_floor(ExportLeaseRegistry* r, uint64_t now_ms, uint64_t committed_gseq) {
  if (!enabled(r)) return UINT64_MAX;
  uint64_t floor = UINT64_MAX;
  std::lock_guard<std::mutex> guard(r->mutex);
  // Without a loaded lease the deadline stays 0, so expiry is on from the start. While grace is
  // pending or running, no lease expires by time, renewed or not.
  bool expiry_on = !r->grace_pending && now_ms >= r->grace_deadline_ms;
  for (ExportLeaseEntry& e : r->slots) {
    if (e.key == 0) continue;
    if (expiry_on && (e.last_renewal_ms == 0 || now_ms - e.last_renewal_ms > r->ttl_ms)) {
      ledger_log_message(LOG_LEVEL_WARN, "export", "lease_expired",
                         "[export-lease] pipeline 0x%016llx lease expired (no renewal within %u ms); its hold at "
                         "gseq %llu is released",
                         (unsigned long long)e.key, r->ttl_ms, (unsigned long long)e.held);
      slot_free(&e);
      r->expirations++;
      continue;
    }
    // The lag limit applies during grace as well. The first comparison keeps the unsigned
    // subtraction from wrapping when the hold is ahead of the committed position. With a limit of
    // 1000 and committed 5000, a hold at 4000 stays and one at 3999 is released.
    if (r->max_hold_batches != 0 && committed_gseq > e.held && committed_gseq - e.held > r->max_hold_batches) {
      ledger_log_message(LOG_LEVEL_ERROR, "export", "lease_force_expired",
                         "[export-lease] pipeline 0x%016llx is %llu batches behind (committed %llu, held %llu), "
                         "past export_lease_max_hold_batches=%llu. RELEASING the hold: frames it has not consumed "
                         "may now be reclaimed and will NOT be recoverable.",
                         (unsigned long long)e.key, (unsigned long long)(committed_gseq - e.held),
                         (unsigned long long)committed_gseq, (unsigned long long)e.held,
                         (unsigned long long)r->max_hold_batches);
      slot_free(&e);
      r->forced_releases++;
      continue;
    }
    if (e.held < floor) floor = e.held;
  }
  return floor;
}

int export_lease_persist(ExportLeaseRegistry* r, int force) {
  if (!enabled(r) || r->path[0] == 0) return 0;
  std::lock_guard<std::mutex> guard(r->persist_mutex);
  return persist_locked(r, force);
}

// Applies the time and lag limits of the floor computation without freeing anything. It does not
// consider grace, so a loaded lease answers 0 until it is renewed, even while the floor still
// honours its hold.
int export_lease_is_live(ExportLeaseRegistry* r, uint64_t key, uint64_t now_ms, uint64_t committed_gseq,
                         uint64_t* out_last_renewal) {
  if (out_last_renewal != nullptr) *out_last_renewal = 0;
  if (!enabled(r) || key == 0) return 0;
  std::lock_guard<std::mutex> guard(r->mutex);
  for (const ExportLeaseEntry& e : r->slots) {
    if (e.key != key) continue;
    if (e.last_renewal_ms == 0 || now_ms - e.last_renewal_ms > r->ttl_ms) return 0;
    if (r->max_hold_batches != 0 && committed_gseq > e.held && committed_gseq - e.held > r->max_hold_batches) {
      return 0;
    }
    if (out_last_renewal != nullptr) *out_last_renewal = e.last_renewal_ms;
    return 1;
  }
  return 0;
}

// The return value tells whether a lease was found; the outputs alone cannot, because they are
// zeroed first and an unpinned lease also reports a pin of 0.
int export_lease_hold_of(ExportLeaseRegistry* r, uint64_t key, uint64_t* out_held, uint64_t* out_pin) {
  if (out_held != nullptr) *out_held = 0;
  if (out_pin != nullptr) *out_pin = 0;
  if (!enabled(r) || key == 0) return 0;
  std::lock_guard<std::mutex> guard(r->mutex);
  for (const ExportLeaseEntry& e : r->slots) {
    if (e.key != key) continue;
    if (out_held != nullptr) *out_held = e.held;
    if (out_pin != nullptr) *out_pin = e.pinned ? e.pin_position : 0;
    return 1;
  }
  return 0;
}

// Copies occupied slots packed together, so an index in out is not a slot number. Entries beyond
// max are left out, and the returned count does not show that.
uint32_t export_lease_snapshot(ExportLeaseRegistry* r, ExportLeaseEntry* out, uint32_t max) {
  if (r == nullptr || out == nullptr || max == 0) return 0;
  std::lock_guard<std::mutex> guard(r->mutex);
  uint32_t n = 0;
  for (const ExportLeaseEntry& e : r->slots) {
    if (e.key == 0) continue;
    if (n == max) break;
    out[n++] = e;
  }
  return n;
}

void export_lease_stats(ExportLeaseRegistry* r, uint64_t* out_live, uint64_t* out_renewals, uint64_t* out_expired,
                        uint64_t* out_forced) {
  uint64_t live = 0, renewals = 0, expired = 0, forced = 0;
  if (r != nullptr) {
    std::lock_guard<std::mutex> guard(r->mutex);
    // Counts occupied slots, so a lease past its ttl is still included until a floor computation
    // frees it.
    for (const ExportLeaseEntry& e : r->slots) live += e.key != 0 ? 1 : 0;
    renewals = r->renewals;
    expired = r->expirations;
    forced = r->forced_releases;
  }
  if (out_live != nullptr) *out_live = live;
  if (out_renewals != nullptr) *out_renewals = renewals;
  if (out_expired != nullptr) *out_expired = expired;
  if (out_forced != nullptr) *out_forced = forced;
}

void export_lease_free(ExportLeaseRegistry*) {
  // The two mutexes are destroyed with the registry's owner; nothing is held outside the record.
}
