// Boot replay over an older build's history log: while the log holds only unpositioned records, replayed
// events are held in memory; at the end of replay the leading ones the log already holds (matched against
// its unpositioned tail, also when an older leader logged each twice) are dropped and the rest appended.
// Invariant: an event is written once: never both as the older build's record and as a replayed one.
// Callers: boot recovery (abort before replay, finish after it) and the engine during replay.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "foundation/ledger_log.h"
#include "store/acct_store.h"
#include "store/acct_store_internal.h"

namespace {

// The store's buffer while one is open. Lock held.
HistoryReplayBuffer* v2r_find_locked(AcctStore* store) { return store->v2r.in_use ? &store->v2r : nullptr; }

int v2r_add(HistoryReplayBuffer* b, const AccountHistoryEvent* events, const AccountHistoryPosition* positions,
            uint32_t n) {
  uint64_t need = uint64_t{b->count} + n;
  if (need > UINT32_MAX / 2) return -1;
  if (need > b->capacity) {
    uint32_t cap = b->capacity ? b->capacity : 256;
    while (cap < need) cap *= 2;
    AccountHistoryEvent* ev = static_cast<AccountHistoryEvent*>(realloc(b->events, cap * sizeof(AccountHistoryEvent)));
    if (!ev) return -1;
    b->events = ev;
    AccountHistoryPosition* pos =
        static_cast<AccountHistoryPosition*>(realloc(b->positions, cap * sizeof(AccountHistoryPosition)));
    if (!pos) return -1;
    b->positions = pos;
    b->capacity = cap;
  }
  for (uint32_t i = 0; i < n; i++) {
    b->events[b->count + i] = events[i];
    if (positions) {
      b->positions[b->count + i] = positions[i];
    } else {
      memset(&b->positions[b->count + i], 0, sizeof(AccountHistoryPosition));
    }
  }
  b->count += n;
  return 0;
}

// Equal byte for byte except the timestamp (0..7) and the old limits (32..47).
bool events_match(const AccountHistoryEvent& a, const AccountHistoryEvent& b) {
  return memcmp(a.bytes + 8, b.bytes + 8, 24) == 0 && memcmp(a.bytes + 48, b.bytes + 48, 32) == 0;
}

// The largest m <= limit for which the last m of `tail` match events[0 .. m-1] pairwise; 0 for none.
uint32_t longest_match(const std::vector<AccountHistoryEvent>& tail, const AccountHistoryEvent* events,
                       uint32_t limit) {
  for (uint32_t m = limit; m >= 1; m--) {
    size_t base = tail.size() - m;
    bool all = true;
    for (uint32_t j = 0; j < m && all; j++) all = events_match(tail[base + j], events[j]);
    if (all) return m;
  }
  return 0;
}

}  // namespace

void v2r_free(HistoryReplayBuffer* b) {
  free(b->events);
  free(b->positions);
  memset(b, 0, sizeof(*b));
}

int v2r_open_locked(AcctStore* store) { return v2r_find_locked(store) != nullptr; }

int acct_store_append_history_replay(AcctStore* store, const AccountHistoryEvent* events,
                                     const AccountHistoryPosition* positions, uint32_t n) {
  if (!store || !events) return -1;
  if (n == 0) return 0;
  if (strlen(store->dir) >= ACCT_STORE_PATH_MAX) return -1;
  pthread_mutex_lock(&store->lock);
  HistoryReplayBuffer* b = v2r_find_locked(store);
  if (!b) {
    HistoryLogIndex* ix = hidx_get_locked(store);
    if (!ix || ix->indexed_end == 0 || ix->max_position.frame_seq != 0) {
      pthread_mutex_unlock(&store->lock);
      return acct_store_append_history_batch_pos(store, events, positions, n);
    }
    b = &store->v2r;
    memset(b, 0, sizeof(*b));
    b->in_use = 1;
  }
  int rc = v2r_add(b, events, positions, n);
  pthread_mutex_unlock(&store->lock);
  return rc;
}

int acct_store_history_replay_finish(AcctStore* store) {
  if (!store) return -1;
  char path[ACCT_STORE_PATH_MAX];
  if (acct_store_join(path, sizeof path, store->dir, "accounts.history.log") != 0) return -1;
  pthread_mutex_lock(&store->lock);
  HistoryReplayBuffer* slot = v2r_find_locked(store);
  if (!slot) {
    pthread_mutex_unlock(&store->lock);
    return 0;
  }
  HistoryReplayBuffer b = *slot;
  memset(slot, 0, sizeof(*slot));
  const uint32_t N = b.count;
  if (N == 0) {
    pthread_mutex_unlock(&store->lock);
    v2r_free(&b);
    return 0;
  }
  // The log's unpositioned events, the last 2N of them kept in log order.
  std::vector<AccountHistoryEvent> ring;
  uint64_t T = 0;
  int rc = 0;
  try {
    ring.resize(2ULL * N);
  } catch (...) {
    rc = -1;
  }
  int fd = rc == 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (rc == 0 && fd < 0) rc = -1;
  while (rc == 0) {
    AccountHistoryEvent e;
    AccountHistoryPosition p;
    int r = history_read_next(store->key, fd, path, &e, nullptr, &p);
    if (r < 0) rc = -1;
    if (r != 1) break;
    if (p.frame_seq == 0) ring[T++ % ring.size()] = e;
  }
  if (fd >= 0) close(fd);
  pthread_mutex_unlock(&store->lock);
  if (rc != 0) {
    v2r_free(&b);
    return -1;
  }
  uint64_t kept = T < ring.size() ? T : ring.size();
  std::vector<AccountHistoryEvent> tail;
  for (uint64_t k = T - kept; k < T; k++) tail.push_back(ring[k % ring.size()]);
  uint32_t m = longest_match(tail, b.events, static_cast<uint32_t>(std::min<uint64_t>(N, T)));
  bool folded = false;
  if (m == 0 && T > 0) {
    std::vector<AccountHistoryEvent> unique;
    for (size_t i = 0; i < tail.size(); i++) {
      if (i > 0 && events_match(tail[i], tail[i - 1])) continue;
      unique.push_back(tail[i]);
    }
    m = longest_match(unique, b.events, static_cast<uint32_t>(std::min<uint64_t>(N, unique.size())));
    folded = m > 0;
  }
  if (m < N) {
    for (uint32_t i = m; i < N; i++) {
      uint8_t kind = b.events[i].bytes[AccountHistoryEvent::KIND];
      if (kind != ACCOUNT_HISTORY_CREATE && kind != ACCOUNT_HISTORY_LIMIT_UPDATE) rc = -1;
    }
    if (rc == 0) rc = acct_store_append_history_batch_pos(store, b.events + m, b.positions + m, N - m);
  }
  if (m > 0) {
    ledger_log_message(LOG_LEVEL_INFO, "storage", "history_replay_v2_matched",
                       "[acct_store] %u of %u replayed history event(s) were already in the log, written unpositioned "
                       "by an older build%s: not written again\n",
                       m, N, folded ? " (each twice in a row, as an older leader logged them)" : "");
  }
  v2r_free(&b);
  return rc;
}

int acct_store_history_replay_abort(AcctStore* store) {
  if (!store) return 0;
  pthread_mutex_lock(&store->lock);
  HistoryReplayBuffer* b = v2r_find_locked(store);
  if (b) v2r_free(b);
  pthread_mutex_unlock(&store->lock);
  return 0;
}
