// The account store handle: one per meta directory, holding the directory, the lock every operation on its
// files takes, and the state kept over them in memory (change-log tail, history index, cut guard, replay buffer).
// Invariant: a handle's state is reached only under its own lock; closing a handle frees only what it holds.
// Callers: the engine's open and shutdown, tools and tests that work on a store directory.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "store/acct_store.h"
#include "store/acct_store_internal.h"

AcctStore* acct_store_open(const char* dir, const StorageKey* key) {
  if (dir == nullptr) return nullptr;
  AcctStore* store = new (std::nothrow) AcctStore();
  if (store == nullptr) return nullptr;
  store->dir = strdup(dir);
  if (store->dir == nullptr || pthread_mutex_init(&store->lock, nullptr) != 0) {
    free(store->dir);
    delete store;
    return nullptr;
  }
  store->key = key;
  store->hidx.cached_chunk = -1;
  return store;
}

void acct_store_close(AcctStore* store) {
  if (store == nullptr) return;
  hidx_drop(&store->hidx);
  v2r_free(&store->v2r);
  pthread_mutex_destroy(&store->lock);
  free(store->dir);
  delete store;
}

const char* acct_store_dir(const AcctStore* store) { return store != nullptr ? store->dir : nullptr; }

void acct_store_lock(AcctStore* store) { pthread_mutex_lock(&store->lock); }

void acct_store_unlock(AcctStore* store) { pthread_mutex_unlock(&store->lock); }
