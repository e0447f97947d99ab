// features.dat (the active mask and the activation positions) and the genesis file (the upgrade gates a data
// directory was created with).
// Invariant: a features.dat is trusted only after its magic, version, length and CRC check out, and a mask
// with a bit this build does not support is refused, never narrowed; both files are replaced durably.
// Callers: boot recovery and the command-line tool (load), metadata apply and snapshot install (save),
// engine open (probe, genesis read), boot recovery and snapshot install (genesis write).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "engine/ledger_registry.h"
#include "engine/ledger_registry_internal.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"

namespace {

// A version 1 file ends after these 16 bytes. Versions 3 and 4 go on with the extension, a 32-bit
// block length, the record block and a CRC.
constexpr size_t FEATURES_HEADER_SIZE = 16;       // magic, version, mask
constexpr size_t FEATURES_EXTENSION_SIZE = 16;    // retired idem-deadline floor and activation seq
constexpr size_t FEATURES_BLOCK_OFFSET = 36;      // after the extension and the length word
constexpr size_t FEATURES_CRC_SIZE = 4;
constexpr size_t GENESIS_LINE_MAX = 64;
static_assert(FEATURES_BLOCK_OFFSET == FEATURES_HEADER_SIZE + FEATURES_EXTENSION_SIZE + 4);

void log_corrupt(const char* path) {
  ledger_log_message(LOG_LEVEL_FATAL, "engine", "features_dat_corrupt",
                     "[features] FATAL: %s is unreadable or corrupt; refusing to start. Restore it from backup, "
                     "or re-seed this node from a peer\n",
                     path);
}

// Lets each failed check in ledger_features_load close, log and return in one statement. A short
// read ends here too, whether the file was cut or the read failed.
LedgerStatus corrupt(int fd, const char* path) {
  if (fd >= 0) close(fd);
  log_corrupt(path);
  return ERR_CORRUPTION;
}

}  // namespace

LedgerStatus ledger_features_save(FeatureSet* set, const char* path) {
  if (set == nullptr || path == nullptr) return ERR_CONFIG;
  uint8_t block[FEATURE_RECORD_BLOCK_MAX];
  // The owner table travels only in snapshots; features.dat keeps the positions.
  size_t block_len = ledger_features_encode_block(set, block, sizeof block, false);
  uint64_t mask = set->active_mask.load(std::memory_order_acquire);
  // The lease-owner feature forces version 4 even with no positions; otherwise positions give 3
  // and a bare mask gives 1. With only the hp position set, the block is 24 bytes and the file 36
  // + 24 + 4 = 64. With the owner feature and no positions it is version 4 and 40 bytes.
  uint32_t version = ((mask >> FEATURE_EXPORT_LEASE_OWNER) & 1) ? 4 : (block_len > 0 ? 3 : 1);

  uint8_t file[FEATURES_BLOCK_OFFSET + FEATURE_RECORD_BLOCK_MAX + FEATURES_CRC_SIZE];
  memset(file, 0, sizeof file);
  put_u32le(file + 0, FEATURES_DAT_MAGIC);
  put_u32le(file + 4, version);
  put_u64le(file + 8, mask);
  size_t len = FEATURES_HEADER_SIZE;
  if (version != 1) {
    // Bytes 16..31 stay zero: the retired extension is never written.
    put_u32le(file + 32, uint32_t(block_len));
    memcpy(file + FEATURES_BLOCK_OFFSET, block, block_len);
    len = FEATURES_BLOCK_OFFSET + block_len;
    // The CRC covers everything from the magic to the end of the block, and the loader recomputes
    // it over the same range. Whatever is added before it must be written before this line.
    put_u32le(file + len, wal_crc32(file, len));
    len += FEATURES_CRC_SIZE;
  }
  return registry_replace_status(
      registry_durable_replace(path, file, len, nullptr, 0, 0644, METADATA_FAULT_SITE_OTHER));
}

LedgerStatus ledger_features_load(FeatureSet* set, const char* path) {
  if (set == nullptr || path == nullptr) return ERR_CONFIG;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that does not exist counts as a fresh store and gets the defaults. On other open
    // failures the set is left alone, since defaults would hide the features the file records.
    if (errno != ENOENT) return ERR_DISK_WRITE;
    set->active_mask.store(FEATURE_ALWAYS_ON_MASK);
    set->hp_activation_seq.store(0);
    set->hp_activation_hlc.store(0);
    set->jfs_activation_seq.store(0);
    return OK;
  }
  uint8_t file[FEATURES_BLOCK_OFFSET + FEATURE_RECORD_BLOCK_MAX + FEATURES_CRC_SIZE];
  if (ledger_read_full(fd, file, FEATURES_HEADER_SIZE) != ssize_t(FEATURES_HEADER_SIZE)) return corrupt(fd, path);
  uint32_t magic = get_u32le(file);
  uint32_t version = get_u32le(file + 4);
  uint64_t mask = get_u64le(file + 8);
  if (magic != FEATURES_DAT_MAGIC) return corrupt(fd, path);
  uint64_t legacy_floor = 0;
  uint64_t legacy_seq = 0;
  uint32_t block_len = 0;
  if (version == 3 || version == 4) {
    size_t rest = FEATURES_BLOCK_OFFSET - FEATURES_HEADER_SIZE;
    if (ledger_read_full(fd, file + FEATURES_HEADER_SIZE, rest) != ssize_t(rest)) return corrupt(fd, path);
    legacy_floor = get_u64le(file + 16);
    legacy_seq = get_u64le(file + 24);
    block_len = get_u32le(file + 32);
    // The length is bounded before it sizes the read and locates the CRC. An empty block is
    // refused for version 3 only: ledger_features_save picks 3 just when there are records, while
    // 4 may have none.
    if (block_len > FEATURE_RECORD_BLOCK_MAX || (block_len == 0 && version == 3)) return corrupt(fd, path);
    size_t tail = block_len + FEATURES_CRC_SIZE;
    if (ledger_read_full(fd, file + FEATURES_BLOCK_OFFSET, tail) != ssize_t(tail)) return corrupt(fd, path);
    uint32_t stored_crc = get_u32le(file + FEATURES_BLOCK_OFFSET + block_len);
    // The CRC is compared before the mask or the records are used, so decoding starts from bytes
    // that match what was written.
    if (stored_crc != wal_crc32(file, FEATURES_BLOCK_OFFSET + block_len)) return corrupt(fd, path);
  } else if (version != 1) {
    close(fd);
    ledger_log_message(LOG_LEVEL_FATAL, "engine", "features_dat_version_refused",
                       "[features] FATAL: %s is features.dat version %u; this build reads versions 1, 3 and 4 (2 "
                       "was written only by the retired idem-deadline feature). Recreate the store, or re-seed "
                       "this node from a peer\n",
                       path, version);
    return ERR_CORRUPTION;
  }
  close(fd);
  // This check and the next come before the first store, so a refused file leaves the set as it
  // was. They return ERR_CONFIG, not ERR_CORRUPTION, because the file itself is intact.
  if (!ledger_features_supports_all_active(mask)) {
    ledger_log_message(LOG_LEVEL_FATAL, "engine", "features_dat_unknown_feature",
                       "[features] FATAL: %s records active features 0x%llx that this build does not support "
                       "(supported 0x%llx). Run a build that supports them, or recreate the store / re-seed this "
                       "node from a peer\n",
                       path, (unsigned long long)mask, (unsigned long long)FEATURE_SUPPORTED_MASK);
    return ERR_CONFIG;
  }
  // Version 1 has no extension, so both values are still 0 there and the check passes.
  if (legacy_floor != 0 || legacy_seq != 0) {
    ledger_log_message(LOG_LEVEL_FATAL, "engine", "features_dat_idem_deadline_refused",
                       "[features] FATAL: %s carries the retired idem-deadline extension (legacy floor %llu, "
                       "activation seq %llu); this build has no clock-based idempotency window. Recreate the "
                       "store, or re-seed this node from a peer\n",
                       path, (unsigned long long)legacy_floor, (unsigned long long)legacy_seq);
    return ERR_CONFIG;
  }
  set->active_mask.store(mask | FEATURE_ALWAYS_ON_MASK, std::memory_order_release);
  // The setters used by the decoder are write-once, so the positions are cleared first; otherwise
  // loading into a used set would keep its old ones. The owner table is not reset here.
  set->hp_activation_seq.store(0);
  set->hp_activation_hlc.store(0);
  set->jfs_activation_seq.store(0);
  if (block_len == 0) return OK;
  LedgerStatus status = ledger_features_decode_records(set, file + FEATURES_BLOCK_OFFSET, block_len);
  // The descriptor is already closed, so this logs directly instead of going through corrupt().
  // The new mask is in place by now: a failed decode leaves the set changed.
  if (status == ERR_CORRUPTION) log_corrupt(path);
  return status;
}

// Returns 1 only for a full header with the right magic and a version other than 1, 3 or 4.
// Missing, short and foreign files give 0, so 0 does not mean that the file will load. It neither
// logs nor touches a feature set.
int ledger_features_probe_unsupported(const char* path, uint32_t* version_out) {
  if (path == nullptr) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint8_t head[FEATURES_HEADER_SIZE];
  ssize_t got = ledger_read_full(fd, head, sizeof head);
  close(fd);
  if (got != ssize_t(sizeof head) || get_u32le(head) != FEATURES_DAT_MAGIC) return 0;
  uint32_t version = get_u32le(head + 4);
  if (version == 1 || version == 3 || version == 4) return 0;
  if (version_out != nullptr) *version_out = version;
  return 1;
}

int ledger_genesis_write(const char* directory, uint32_t gates) {
  if (directory == nullptr || directory[0] == 0) return -1;
  char path[REGISTRY_PATH_MAX];
  int n = snprintf(path, sizeof path, "%s/genesis", directory);
  // snprintf returns the length it wanted to write; a value at or above the buffer size means a
  // cut path, which would name a different file.
  if (n < 0 || size_t(n) >= sizeof path) return -1;
  char line[GENESIS_LINE_MAX];
  // The longest line, with eight hex digits, is 34 characters, so the buffer cannot cut it and len
  // is the true length.
  int len = snprintf(line, sizeof line, "obridb-genesis 1 gates=0x%x\n", gates);
  // A directory sync that fails leaves the new name unproven across a crash: report it, the caller retries.
  RegistryReplaceResult rc = registry_durable_replace(path, reinterpret_cast<const uint8_t*>(line), size_t(len),
                                                      nullptr, 0, 0600, METADATA_FAULT_SITE_OTHER);
  return rc == REGISTRY_REPLACE_OK ? 0 : -1;
}

// A result of 0 covers a missing or unreadable file, a malformed line and another format version,
// as well as a file that records no gates; callers cannot tell these apart.
uint32_t ledger_genesis_read(const char* directory) {
  if (directory == nullptr || directory[0] == 0) return 0;
  char path[REGISTRY_PATH_MAX];
  int n = snprintf(path, sizeof path, "%s/genesis", directory);
  if (n < 0 || size_t(n) >= sizeof path) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // One byte more than the read limit, so that the terminator fits even when all 64 bytes are
  // filled.
  char text[GENESIS_LINE_MAX + 1];
  ssize_t got = ledger_read_full(fd, text, GENESIS_LINE_MAX);
  close(fd);
  if (got <= 0) return 0;
  text[got] = 0;
  unsigned version = 0;
  unsigned gates = 0;
  // Both numbers must convert. The text 0x is matched literally and %x takes the digits after it,
  // so gates=0x5 yields 5.
  if (sscanf(text, "obridb-genesis %u gates=0x%x", &version, &gates) != 2 || version != 1) return 0;
  return gates;
}
