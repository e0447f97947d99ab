// Per-account table of a store's history index: for each account asked about, where its newest positioned event
// and its newest unpositioned event lie in the log, brought up to date incrementally from the scan end.
// Invariant: a slot's newest fields reflect every whole record of [0, scan end) for that account.
// Callers: the engine when it applies an account update again (boot replay, a follower catching up).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "store/acct_store.h"
#include "store/acct_store_internal.h"

namespace {

constexpr uint64_t GOLDEN = 0x9E3779B97F4A7C15ULL;

uint64_t splitmix_final(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

// Gives the slot where probing for the key begins. capacity must be a power of two for the mask to
// work: with 64 slots, the mask 63 keeps the result in 0..63.
uint32_t slot_start(const AccountKey& k, uint32_t capacity) {
  uint64_t m1 = splitmix_final((k.id_hi + GOLDEN) ^ k.id_lo);
  if (m1 == 0) m1 = GOLDEN;
  uint64_t swapped = (uint64_t{k.ledger} << 32) | k.currency;  // the ledger-and-currency word, halves swapped
  uint64_t m2 = splitmix_final(m1 ^ (swapped + GOLDEN));
  if (m2 == 0) m2 = 0x7F4A7C15ULL;
  return static_cast<uint32_t>(m2) & (capacity - 1);
}

// Linear probing that takes an unused slot as proof of absence. This holds because slots are never
// removed one by one: the table only grows or is freed whole.
HistoryAccountSlot* table_find(HistoryLogIndex* ix, const AccountKey& k) {
  if (ix->account_capacity == 0) return nullptr;
  uint32_t pos = slot_start(k, ix->account_capacity);
  for (uint32_t probes = 0; probes < ix->account_capacity; probes++) {
    HistoryAccountSlot* s = &ix->accounts[pos];
    if (!s->used) return nullptr;
    if (acct_key_equal(&s->key, &k)) return s;
    pos = (pos + 1) & (ix->account_capacity - 1);
  }
  return nullptr;
}

// Returns the key's own slot or the first unused one on its probe path. It works on a bare array,
// so table_grow can fill the new array before the index points to it.
HistoryAccountSlot* table_place(HistoryAccountSlot* slots, uint32_t capacity, const AccountKey& k) {
  uint32_t pos = slot_start(k, capacity);
  for (uint32_t probes = 0; probes < capacity; probes++) {
    if (!slots[pos].used || acct_key_equal(&slots[pos].key, &k)) return &slots[pos];
    pos = (pos + 1) & (capacity - 1);
  }
  return nullptr;
}

// Keeps the table at most about half full, so probe paths stay short and end at a free slot. For
// 31 accounts need is 64 and the first 64 slots suffice; the 32nd needs 66 and doubles the table
// to 128. Growth moves the slots, so slot pointers taken earlier are no longer valid.
int table_grow(HistoryLogIndex* ix, uint32_t want_count) {
  uint64_t need = 2ULL * want_count + 2;
  if (ix->account_capacity >= need) return 0;
  uint32_t cap = ix->account_capacity ? ix->account_capacity : 64;
  while (cap < need) cap *= 2;
  HistoryAccountSlot* grown = static_cast<HistoryAccountSlot*>(calloc(cap, sizeof(HistoryAccountSlot)));
  // The old table is still in place here, so a failed allocation loses nothing.
  if (!grown) return -1;
  for (uint32_t i = 0; i < ix->account_capacity; i++) {
    if (ix->accounts[i].used) *table_place(grown, cap, ix->accounts[i].key) = ix->accounts[i];
  }
  free(ix->accounts);
  ix->accounts = grown;
  ix->account_capacity = cap;
  return 0;
}

// Empties the account table but keeps the chunk index. account_scan_end goes back to 0 with it,
// since no slot reflects any record any more.
void table_free(HistoryLogIndex* ix) {
  free(ix->accounts);
  ix->accounts = nullptr;
  ix->account_capacity = 0;
  ix->account_count = 0;
  ix->account_scan_end = 0;
  ix->account_rescan = 0;
  ix->account_wanted = 0;
}

// Raises the peak without ever lowering it. The loop is needed because the peak can be reset by a
// reader that does not take the lock; a failed exchange reloads cur and the comparison is made
// again.
void peak_raise(AcctStore* store, uint64_t v) {
  uint64_t cur = store->account_index_keys_peak.load();
  while (cur < v && !store->account_index_keys_peak.compare_exchange_weak(cur, v)) {
  }
}

// Adds the key when absent. 0 added or present, 1 the table is full, -1 growth failed.
int table_add(AcctStore* store, HistoryLogIndex* ix, const AccountKey& k) {
  if (table_find(ix, k)) return 0;
  if (ix->account_count >= HISTORY_ACCOUNT_KEYS_MAX) return 1;
  if (table_grow(ix, ix->account_count + 1) != 0) return -1;
  HistoryAccountSlot* s = table_place(ix->accounts, ix->account_capacity, k);
  memset(s, 0, sizeof(*s));
  s->key = k;
  s->used = 1;
  s->is_new = 1;
  ix->account_count++;
  // The log up to account_scan_end was read without looking for this key, so its slot stays
  // incomplete until that part has been read again.
  ix->account_rescan = 1;
  peak_raise(store, ix->account_count);
  return 0;
}

// Applies the records of [start, end) to the slots; both offsets must be record bounds. With
// rescan set only new slots are updated, because the others already reflect that range.
int scan_range(AcctStore* store, HistoryLogIndex* ix, int fd, const char* path, uint64_t start, uint64_t end,
               bool rescan) {
  const StorageKey* key = store->key;
  if (start >= end) return 0;
  if (lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return -1;
  uint64_t at = start;
  while (at < end) {
    AccountHistoryEvent e;
    AccountHistoryPosition p;
    // These bytes were indexed as whole records, so even an end of log is a failure here.
    if (history_read_next(key, fd, path, &e, nullptr, &p) != 1) return -1;
    off_t after = lseek(fd, 0, SEEK_CUR);
    if (after < 0) return -1;
    store->account_index_records.fetch_add(1);
    AccountKey k = acct_event_key(&e);
    HistoryAccountSlot* s = table_find(ix, k);
    if (s && (!rescan || s->is_new)) {
      if (p.frame_seq != 0) {
        const AccountHistoryPosition& n = s->newest_position;
        // The highest position wins, not the last one in the log. On equal positions the later
        // record is taken: with (9,1) held, another (9,1) replaces it and (9,0) does not.
        if (n.frame_seq == 0 || n.frame_seq < p.frame_seq ||
            (n.frame_seq == p.frame_seq && n.event_index <= p.event_index)) {
          s->newest_position = p;
          s->newest_start = at;
          s->newest_end = static_cast<uint64_t>(after);
        }
      } else {
        // Stored plus one so that 0 can mean none: a record at offset 0 is kept as 1. The scan
        // runs forward, so the last write is the newest such record.
        s->unpositioned_start_plus1 = at + 1;
      }
    }
    at = static_cast<uint64_t>(after);
  }
  return 0;
}

// Brings the table up to date for the key. Lock held.
HistoryLogIndex* hacct_get_locked(AcctStore* store, const char* path, int* full_out, const AccountKey& key) {
  *full_out = 0;
  // Must come before the key is added, because refreshing the index may drop it together with the
  // whole account table.
  HistoryLogIndex* ix = hidx_get_locked(store);
  if (!ix) return nullptr;
  int added = table_add(store, ix, key);
  if (added == 1) {
    *full_out = 1;
    return nullptr;
  }
  if (added < 0) return nullptr;
  // Nothing to read: no key was added since the last scan and the log has not grown past it.
  if (!ix->account_rescan && ix->account_scan_end >= ix->indexed_end) return ix;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  // A missing log is accepted only while the index is empty; then there is nothing to scan and the
  // slots stay blank.
  if (fd < 0 && !(errno == ENOENT && ix->indexed_end == 0)) {
    table_free(ix);
    return nullptr;
  }
  int rc = 0;
  if (fd >= 0) {
    // If account_scan_end is 0 the scan below starts at byte 0 anyway and serves the new keys too.
    if (ix->account_rescan && ix->account_scan_end > 0) {
      rc = scan_range(store, ix, fd, path, 0, ix->account_scan_end, true);
    }
    // Runs after the rescan so that new slots see the log in file order. The other way round, an
    // older unpositioned record would overwrite a newer one.
    if (rc == 0) rc = scan_range(store, ix, fd, path, ix->account_scan_end, ix->indexed_end, false);
    close(fd);
  }
  // A scan that stopped midway leaves some slots ahead of account_scan_end, so the table is thrown
  // away and built again on the next request.
  if (rc != 0) {
    table_free(ix);
    return nullptr;
  }
  if (ix->account_rescan) {
    for (uint32_t i = 0; i < ix->account_capacity; i++) ix->accounts[i].is_new = 0;
  }
  ix->account_rescan = 0;
  ix->account_scan_end = ix->indexed_end;
  return ix;
}

}  // namespace

// Brings the chunk index up to date and empties the account table, which also clears the
// account_wanted mark. Returns -1 if the log cannot be indexed.
int acct_store_history_index_warm(AcctStore* store) {
  if (!store) return -1;
  pthread_mutex_lock(&store->lock);
  HistoryLogIndex* ix = hidx_get_locked(store);
  if (ix) table_free(ix);
  pthread_mutex_unlock(&store->lock);
  return ix ? 0 : -1;
}

// Registers keys without scanning for them, so that the first lookup afterwards reads the log once
// for all of them instead of once per new key. Returns 0, 1 if the table is full, or -1 on
// failure; keys added before the stop remain.
int acct_store_history_account_want(AcctStore* store, const AccountKey* keys, uint32_t n) {
  if (!store || (!keys && n > 0)) return -1;
  pthread_mutex_lock(&store->lock);
  int rc = 0;
  HistoryLogIndex* ix = hidx_get_locked(store);
  if (!ix) {
    rc = -1;
  } else {
    ix->account_wanted = 1;
    for (uint32_t i = 0; i < n; i++) {
      int added = table_add(store, ix, keys[i]);
      if (added != 0) {
        rc = added;
        break;
      }
    }
  }
  pthread_mutex_unlock(&store->lock);
  return rc;
}

// Only looks at an index that already exists, so asking never reads the log. Without an index the
// answer is 0.
int acct_store_history_account_wanted(AcctStore* store) {
  if (!store) return 0;
  pthread_mutex_lock(&store->lock);
  int wanted = 0;
  HistoryLogIndex* ix = hidx_find_locked(store);
  if (ix) wanted = ix->account_wanted;
  pthread_mutex_unlock(&store->lock);
  return wanted;
}

// Returns 1 with the account's newest positioned event, 0 if it has none, -2 if the table has no
// room for the key, and -1 on other failures. The outputs are written only on 1.
int acct_store_history_account_newest(AcctStore* store, AccountHistoryEvent* event_out,
                                      AccountHistoryPosition* position_out, uint64_t* end_offset_out,
                                      const AccountKey* key) {
  if (!store || !event_out || !position_out || !end_offset_out || !key) return -1;
  char path[ACCT_STORE_PATH_MAX];
  if (acct_store_join(path, sizeof path, store->dir, "accounts.history.log") != 0) return -1;
  pthread_mutex_lock(&store->lock);
  int full = 0;
  int rc = -1;
  HistoryLogIndex* ix = hacct_get_locked(store, path, &full, *key);
  if (!ix) {
    rc = full ? -2 : -1;
  } else {
    HistoryAccountSlot* s = table_find(ix, *key);
    if (s && s->newest_position.frame_seq == 0) {
      rc = 0;
    } else if (s) {
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        AccountHistoryEvent e;
        AccountHistoryPosition p;
        // The slot holds offsets and a position but not the event, so the record is read again. It
        // must still carry the position the slot remembers; otherwise the call fails instead of
        // returning a different event.
        if (lseek(fd, static_cast<off_t>(s->newest_start), SEEK_SET) >= 0 &&
            history_read_next(store->key, fd, path, &e, nullptr, &p) == 1 &&
            p.frame_seq == s->newest_position.frame_seq && p.event_index == s->newest_position.event_index) {
          off_t after = lseek(fd, 0, SEEK_CUR);
          *event_out = e;
          *position_out = p;
          *end_offset_out = after < 0 ? s->newest_end : static_cast<uint64_t>(after);
          rc = 1;
        }
        close(fd);
      }
    }
  }
  pthread_mutex_unlock(&store->lock);
  return rc;
}

// Returns 1 if an unpositioned event of the account starts at or after offset, 0 if not, and -1 or
// -2 as the newest-event lookup does.
int acct_store_history_account_unpositioned_from(AcctStore* store, uint64_t offset, const AccountKey* key) {
  if (!store || !key) return -1;
  char path[ACCT_STORE_PATH_MAX];
  if (acct_store_join(path, sizeof path, store->dir, "accounts.history.log") != 0) return -1;
  pthread_mutex_lock(&store->lock);
  int full = 0;
  int rc;
  HistoryLogIndex* ix = hacct_get_locked(store, path, &full, *key);
  if (!ix) {
    rc = full ? -2 : -1;
  } else {
    HistoryAccountSlot* s = table_find(ix, *key);
    // Knowing the newest start is enough, since any older one lies lower. A record at 500 is
    // stored as 501: offsets 400 and 500 give 1, offset 501 gives 0.
    rc = (s && s->unpositioned_start_plus1 != 0 && s->unpositioned_start_plus1 - 1 >= offset) ? 1 : 0;
  }
  pthread_mutex_unlock(&store->lock);
  return rc;
}

uint64_t acct_store_history_account_index_records(const AcctStore* store) {
  return store ? store->account_index_records.load() : 0;
}
// Reading resets the peak. It then stays 0 until another key is added, even if the table still
// holds keys.
uint64_t acct_store_history_account_index_keys_peak(AcctStore* store) {
  return store ? store->account_index_keys_peak.exchange(0) : 0;
}
