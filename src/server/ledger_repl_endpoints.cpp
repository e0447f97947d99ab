// The follower's replica-apply thread and its wake.
// TODO: applying committed frames through the committed-frame apply lands with the follower replication
// endpoints; until then the thread only waits for wakes and for the server's stop, so start and stop keep their
// shape on the generic and fabric ports.
#include "server/ledger_server_internal.h"

void server_repl_apply_wake(void* arg) {
  LedgerServer* s = static_cast<LedgerServer*>(arg);
  pthread_mutex_lock(&s->repl_mutex);
  if (s->repl_depth < s->repl_capacity) {
    s->repl_depth++;
    s->repl_counters[0].fetch_add(1);
  } else {
    s->repl_counters[2].fetch_add(1);
  }
  pthread_cond_signal(&s->repl_cond);
  pthread_mutex_unlock(&s->repl_mutex);
}

void* server_repl_apply_thread(void* arg) {
  LedgerServer* s = static_cast<LedgerServer*>(arg);
  pthread_mutex_lock(&s->repl_mutex);
  while (s->stop.load() == 0) {
    if (s->repl_depth > 0) {
      s->repl_depth--;
      s->repl_counters[1].fetch_add(1);
      pthread_cond_broadcast(&s->repl_space_cond);
      continue;
    }
    server_cond_timedwait_cancel_safe(&s->repl_cond, &s->repl_mutex, 100);
  }
  pthread_mutex_unlock(&s->repl_mutex);
  return nullptr;
}
