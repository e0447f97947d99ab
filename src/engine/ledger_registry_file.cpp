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

void registry_spin_lock(std::atomic<uint32_t>* word) {
  uint32_t expected = 0;
  while (!word->compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    expected = 0;
  }
}

void registry_spin_unlock(std::atomic<uint32_t>* word) { word->exchange(0, std::memory_order_release); }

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

// The directory that holds path: up to its last '/', "/" for a file in the root, "." for a bare name.
void parent_dir_of(const char* path, char* out, size_t out_size) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    snprintf(out, out_size, ".");
  } else if (slash == path) {
    snprintf(out, out_size, "/");
  } else {
    snprintf(out, out_size, "%.*s", int(slash - path), path);
  }
}

}  // namespace

RegistryReplaceResult registry_durable_replace(const char* path, const uint8_t* head, size_t head_len,
                                               const uint8_t* body, size_t body_len, mode_t mode) {
  char tmp[REGISTRY_PATH_MAX];
  int n = snprintf(tmp, sizeof tmp, "%s.tmp", path);
  if (n < 0 || size_t(n) >= sizeof tmp) return REGISTRY_REPLACE_PATH_TOO_LONG;

  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return REGISTRY_REPLACE_FAILED;
  bool ok = true;
  if (head_len > 0) {
    if (metadata_fault_should_fail_write() != 0 || ledger_write_full(fd, head, head_len) != 0) ok = false;
  }
  if (ok && body_len > 0) {
    if (metadata_fault_should_fail_write() != 0 || ledger_write_full(fd, body, body_len) != 0) ok = false;
  }
  if (ok && (metadata_fault_should_fail_fsync() != 0 || ledger_sync_fd(fd, LEDGER_SYNC_FSYNC) != 0)) ok = false;
  int saved_errno = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (ok && (metadata_fault_should_fail_rename() != 0 || rename(tmp, path) != 0)) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok) {
    unlink(tmp);
    errno = saved_errno;
    return REGISTRY_REPLACE_FAILED;
  }
  char dir[REGISTRY_PATH_MAX];
  parent_dir_of(path, dir, sizeof dir);
  if (ledger_fsync_dir(dir) != 0) return REGISTRY_REPLACE_DIR_SYNC_FAILED;
  return REGISTRY_REPLACE_OK;
}
