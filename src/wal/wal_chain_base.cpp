// The chain base file: per lane, up to 8 (seq, head) points where a restarted node can pick the hash chain up
// again after old segments were reclaimed. Loaded here and written whole through a temporary file.
// Invariant: a reader trusts the file only when magic, version, sizes and CRC check out; anything else loads
// as "no bases", so a damaged file pauses chains rather than seeding them wrongly.
// Callers: offline chain verification and boot seeding (load); checkpoints (store).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "foundation/ledger_durable.h"
#include "planning/ledger_io_stats.h"
#include "wal/wal_internal.h"

static_assert(WAL_CHAIN_BASE_BYTES == 48);
static_assert(WAL_CHAIN_BASE_FILE_HEAD == 24);

namespace {

constexpr size_t BASE_OFF_SEQ = 0;
constexpr size_t BASE_OFF_KNOWN = 8;
constexpr size_t BASE_OFF_HEAD = 9;

void sort_newest_first(WalChainBase* bases, uint32_t n) {
  for (uint32_t i = 1; i < n; i++)
    for (uint32_t j = i; j > 0 && bases[j - 1].seq < bases[j].seq; j--) {
      WalChainBase t = bases[j];
      bases[j] = bases[j - 1];
      bases[j - 1] = t;
    }
}

bool write_all(int fd, const uint8_t* p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

}  // namespace

int wal_chain_base_load(const char* wal_dir, WalChainBaseSet* out, int* out_present) {
  if (out != nullptr) memset(out, 0, sizeof(*out));
  if (out_present != nullptr) *out_present = 0;
  if (wal_dir == nullptr || out == nullptr) return -1;
  char path[WAL_PATH_MAX + 32];
  snprintf(path, sizeof(path), "%s/chain_base.dat", wal_dir);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  if (out_present != nullptr) *out_present = 1;
  uint8_t head[WAL_CHAIN_BASE_FILE_HEAD];
  int rc = -1;
  uint8_t* body = nullptr;
  do {
    if (wal_pread_full(fd, head, 16, 0) != 16) break;
    uint32_t lanes = wal_get_u32le(head + 8);
    if (wal_get_u32le(head) != WAL_CHAIN_BASE_MAGIC || lanes > WAL_MAX_LANES) break;
    uint32_t version = wal_get_u32le(head + 4);
    if (version != WAL_CHAIN_BASE_VERSION) {
      WAL_LOG(LOG_LEVEL_ERROR, "chain_base_version_unsupported",
              "[WAL] %s is chain_base version %u; this build reads version %u -- ignoring it (chain verification "
              "pauses until the next checkpoint)",
              path, version, WAL_CHAIN_BASE_VERSION);
      break;
    }
    if (wal_pread_full(fd, head + 16, 8, 16) != 8) break;
    uint32_t slots = wal_get_u32le(head + 16);
    if (slots < 1 || slots > WAL_CHAIN_BASES_PER_LANE) break;
    size_t body_len = size_t(lanes) * slots * WAL_CHAIN_BASE_BYTES;
    body = static_cast<uint8_t*>(malloc(8 + body_len));
    if (body == nullptr) break;
    memcpy(body, head + 16, 8);
    if (body_len > 0 && wal_pread_full(fd, body + 8, body_len, WAL_CHAIN_BASE_FILE_HEAD) != (ssize_t)body_len) break;
    if (wal_crc32(body, 8 + body_len) != wal_get_u32le(head + 12)) break;
    out->lane_count = lanes;
    out->mode = wal_get_u32le(head + 20);
    for (uint32_t l = 0; l < lanes; l++) {
      for (uint32_t s = 0; s < slots; s++) {
        const uint8_t* b = body + 8 + (size_t(l) * slots + s) * WAL_CHAIN_BASE_BYTES;
        uint64_t seq = wal_get_u64le(b + BASE_OFF_SEQ);
        if (b[BASE_OFF_KNOWN] == 0 || seq == 0 || out->count[l] >= WAL_CHAIN_BASES_PER_LANE) continue;
        WalChainBase& base = out->bases[l][out->count[l]++];
        base.seq = seq;
        base.known = 1;
        memcpy(base.head, b + BASE_OFF_HEAD, WAL_CHAIN_HEAD_BYTES);
      }
      sort_newest_first(out->bases[l], out->count[l]);
    }
    rc = 0;
  } while (false);
  free(body);
  close(fd);
  if (rc != 0) memset(out, 0, sizeof(*out));
  return rc;
}

int wal_chain_base_store(const char* wal_dir, const WalChainBaseSet* set) {
  if (wal_dir == nullptr || set == nullptr || set->lane_count > WAL_MAX_LANES) return -1;
  size_t body_len = size_t(set->lane_count) * WAL_CHAIN_BASES_PER_LANE * WAL_CHAIN_BASE_BYTES;
  uint8_t* file = static_cast<uint8_t*>(calloc(1, WAL_CHAIN_BASE_FILE_HEAD + body_len));
  if (file == nullptr) return -1;
  wal_put_u32le(file, WAL_CHAIN_BASE_MAGIC);
  wal_put_u32le(file + 4, WAL_CHAIN_BASE_VERSION);
  wal_put_u32le(file + 8, set->lane_count);
  wal_put_u32le(file + 16, WAL_CHAIN_BASES_PER_LANE);
  wal_put_u32le(file + 20, set->mode);
  for (uint32_t l = 0; l < set->lane_count; l++) {
    uint32_t n = set->count[l] < WAL_CHAIN_BASES_PER_LANE ? set->count[l] : WAL_CHAIN_BASES_PER_LANE;
    for (uint32_t s = 0; s < n; s++) {
      uint8_t* b = file + WAL_CHAIN_BASE_FILE_HEAD + (size_t(l) * WAL_CHAIN_BASES_PER_LANE + s) * WAL_CHAIN_BASE_BYTES;
      wal_put_u64le(b + BASE_OFF_SEQ, set->bases[l][s].seq);
      b[BASE_OFF_KNOWN] = set->bases[l][s].known ? 1 : 0;
      memcpy(b + BASE_OFF_HEAD, set->bases[l][s].head, WAL_CHAIN_HEAD_BYTES);
    }
  }
  wal_put_u32le(file + 12, wal_crc32(file + 16, 8 + body_len));
  char path[WAL_PATH_MAX + 32], tmp[WAL_PATH_MAX + 40];
  snprintf(path, sizeof(path), "%s/chain_base.dat", wal_dir);
  snprintf(tmp, sizeof(tmp), "%s/chain_base.dat.tmp", wal_dir);
  int rc = -1;
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ledger_io_bytes_add(IO_CLASS_WAL, WAL_CHAIN_BASE_FILE_HEAD + body_len);
    bool ok = write_all(fd, file, WAL_CHAIN_BASE_FILE_HEAD + body_len) && ledger_sync_fd(fd, 0) == 0;
    close(fd);
    if (ok && rename(tmp, path) == 0) {
      rc = ledger_fsync_dir(wal_dir) == 0 ? 0 : -1;  // the new file is in place even when this fails
    } else {
      unlink(tmp);
    }
  }
  free(file);
  return rc;
}
