// The durable small-file replace shared by ledgers.dat, sources.dat, currencies.dat, ledger_sources.dat,
// features.dat and genesis, plus the spin lock and bounded reads of their loaders.
// Invariant: every sync goes through ledger_durable.h (so crash tests can veto or kill at it); a failure
// before the rename leaves the previous file untouched and removes the temporary one.
// Callers: the save and load functions of the registry and feature files.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "engine/ledger_registry_internal.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_fault_seams.h"
#include "foundation/ledger_publish.h"

// The lock word is also a version: odd while a writer holds it, moved on by every unlock. Readers on hot paths
// (every staged item reads its ledger) can then read without writing the shared line, and retry on a change.
void registry_spin_lock(std::atomic<uint32_t>* word) {
  uint32_t seen = word->load(std::memory_order_relaxed);
  for (;;) {
    if ((seen & 1) == 0 &&
        word->compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    seen = word->load(std::memory_order_relaxed);
  }
}

void registry_spin_unlock(std::atomic<uint32_t>* word) { word->fetch_add(1, std::memory_order_release); }

uint32_t registry_read_begin(const std::atomic<uint32_t>* word) {
  for (;;) {
    uint32_t version = word->load(std::memory_order_acquire);
    if ((version & 1) == 0) return version;
  }
}

bool registry_read_retry(const std::atomic<uint32_t>* word, uint32_t version) {
  std::atomic_thread_fence(std::memory_order_acquire);
  return word->load(std::memory_order_relaxed) != version;
}

uint32_t registry_unix_now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? 0 : uint32_t(ts.tv_sec);
}

void registry_header_encode(const RegistryFileHeader* header, uint8_t out[REGISTRY_FILE_HEADER_SIZE]) {
  put_u32le(out + 0, header->magic);
  put_u32le(out + 4, header->version);
  put_u32le(out + 8, header->count);
  put_u32le(out + 12, header->word3);
}

void registry_header_decode(const uint8_t in[REGISTRY_FILE_HEADER_SIZE], RegistryFileHeader* header) {
  header->magic = get_u32le(in + 0);
  header->version = get_u32le(in + 4);
  header->count = get_u32le(in + 8);
  header->word3 = get_u32le(in + 12);
}

namespace {

// The registry tests fail each step of a save through the metadata fault seams.
int registry_publish_fault(int step, uint32_t site) {
  switch (step) {
    case LEDGER_PUBLISH_STEP_WRITE:
      return metadata_fault_should_fail_write(site);
    case LEDGER_PUBLISH_STEP_SYNC:
      return metadata_fault_should_fail_fsync(site);
    default:
      return metadata_fault_should_fail_rename();
  }
}

}  // namespace

RegistryReplaceResult registry_durable_replace(const char* path, const uint8_t* head, size_t head_len,
                                               const uint8_t* body, size_t body_len, mode_t mode, uint32_t fault_site) {
  if (strlen(path) + 4 >= REGISTRY_PATH_MAX) return REGISTRY_REPLACE_PATH_TOO_LONG;
  switch (ledger_publish_file(path, head, head_len, body, body_len, mode, registry_publish_fault, fault_site)) {
    case LEDGER_PUBLISH_OK:
      return REGISTRY_REPLACE_OK;
    case LEDGER_PUBLISH_DIR_SYNC_FAILED:
      return REGISTRY_REPLACE_DIR_SYNC_FAILED;
    case LEDGER_PUBLISH_PATH_TOO_LONG:
      return REGISTRY_REPLACE_PATH_TOO_LONG;
    default:
      return REGISTRY_REPLACE_FAILED;
  }
}
