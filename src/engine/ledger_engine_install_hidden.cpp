// The install-hidden lookups every history reader and the boot scan make, and the free at shutdown.
// Invariant: a lookup takes the read lock for one probe and skips it when the set is empty; the table it probes is
// never changed once published (checkpoint's writers build a private one and swap it in).
// Called by the history readers (kind, at), the boot scan (scan filter) and the engine shutdown (free).
#include "engine/ledger_engine_install_hidden.h"

#include <stdlib.h>

#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "store/ledger_segment.h"

const InstallHiddenEntry* install_hidden_set_find(const InstallHiddenSet* s, uint64_t key) {
  if (s == nullptr || s->count == 0 || key == 0) return nullptr;
  uint64_t mask = s->capacity - 1;
  for (uint64_t i = install_hidden_fmix64(key) & mask, n = 0; n < s->capacity; i = (i + 1) & mask, n++) {
    const InstallHiddenEntry& e = s->slots[i];
    if (e.key == key) return &e;
    if (e.key == 0) return nullptr;
  }
  return nullptr;
}

bool install_hidden_entry_matches(const InstallHiddenEntry& e, const TxnSegmentRecord* record) {
  if (e.seq != txn_record_batch_seq(record)) return false;
  if (e.prefix != get_u64le(record->bytes)) return false;
  return e.crc_flag != 1 || e.crc == get_u32le(record->bytes + TxnSegmentRecord::CRC);
}

void install_hidden_set_free(InstallHiddenSet* s) {
  if (s == nullptr) return;
  free(s->slots);
  free(s);
}

uint8_t engine_install_hidden_kind(LedgerEngine* engine, uint64_t segment_id, uint32_t slot,
                                   const TxnSegmentRecord* record) {
  if (engine == nullptr || record == nullptr || engine->install_hidden_view.count.load() == 0) return 0;
  EngineInstallHiddenView* view = &engine->install_hidden_view;
  std::shared_lock<std::shared_mutex> hold(view->lock);
  const InstallHiddenEntry* e = install_hidden_set_find(view->set, install_hidden_location_key(segment_id, slot));
  return e != nullptr && install_hidden_entry_matches(*e, record) ? e->kind : 0;
}

uint8_t engine_install_hidden_at(LedgerEngine* engine, uint64_t segment_id, uint32_t slot) {
  if (engine == nullptr || engine->install_hidden_view.count.load() == 0) return 0;
  EngineInstallHiddenView* view = &engine->install_hidden_view;
  std::shared_lock<std::shared_mutex> hold(view->lock);
  const InstallHiddenEntry* e = install_hidden_set_find(view->set, install_hidden_location_key(segment_id, slot));
  return e != nullptr ? e->kind : 0;
}

int engine_install_hidden_scan_cb(void* engine, const TxnSegmentRecord* record, uint64_t segment_id, uint32_t slot) {
  if (engine == nullptr || record == nullptr) return 1;
  return engine_install_hidden_kind(static_cast<LedgerEngine*>(engine), segment_id, slot, record) ==
                 INSTALL_HIDDEN_KIND_HIDDEN
             ? 0
             : 1;
}

void engine_install_hidden_free(LedgerEngine* engine) {
  if (engine == nullptr) return;
  EngineInstallHiddenView* view = &engine->install_hidden_view;
  std::lock_guard<std::mutex> writer(view->writer);
  InstallHiddenSet* old;
  {
    std::unique_lock<std::shared_mutex> hold(view->lock);
    old = view->set;
    view->set = nullptr;
    view->count.store(0);
  }
  install_hidden_set_free(old);
}
