// The identity contract file: its 64-byte codec, the reader and the create-or-check at engine open.
// Invariant: an existing contract is never rewritten; a failed creation leaves no contract behind.
// Called by the engine's open through identity_contract_establish().
#include "foundation/ledger_identity_contract.h"
#include "foundation/ledger_endian.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_publish.h"

static_assert(IDENTITY_CONTRACT_SIZE == 64);
// The CRC must be the last field, because its offset also serves as the number of bytes it covers.
static_assert(IDENTITY_CONTRACT_OFF_CRC + 4 == IDENTITY_CONTRACT_SIZE);
// Pins the end of the bucket count at byte 12, where the zero padding starts.
static_assert(IDENTITY_CONTRACT_OFF_BUCKETS + 4 == 12);

namespace {



void encode_contract(uint32_t bucket_count, uint8_t out[IDENTITY_CONTRACT_SIZE]) {
  // The padding is part of what the CRC covers, so it needs defined bytes before the checksum is
  // taken.
  memset(out, 0, IDENTITY_CONTRACT_SIZE);
  put_u32le(out + IDENTITY_CONTRACT_OFF_MAGIC, IDENTITY_CONTRACT_MAGIC);
  put_u32le(out + IDENTITY_CONTRACT_OFF_VERSION, IDENTITY_CONTRACT_VERSION);
  put_u32le(out + IDENTITY_CONTRACT_OFF_BUCKETS, bucket_count);
  // Must come last: it sums the 60 bytes before it, so a field written afterwards would make the
  // contract fail its own check.
  put_u32le(out + IDENTITY_CONTRACT_OFF_CRC, wal_crc32(out, IDENTITY_CONTRACT_OFF_CRC));
}

// dir + "/identity_contract"; false when it does not fit.
bool contract_path(const char* data_dir, char out[IDENTITY_CONTRACT_PATH_MAX]) {
  int n = snprintf(out, IDENTITY_CONTRACT_PATH_MAX, "%s/%s", data_dir, IDENTITY_CONTRACT_FILE_NAME);
  // snprintf returns the length it wanted, so a result of 600 or more means the path was cut.
  // Using a cut path would address a different file.
  return n > 0 && size_t(n) < IDENTITY_CONTRACT_PATH_MAX;
}

// Reads up to the first 64 bytes; the number read, or -1 when the file cannot be opened or read.
ssize_t read_head(const char* path, uint8_t out[IDENTITY_CONTRACT_SIZE]) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  // pread may return fewer bytes than asked, so the loop continues from the offset reached until
  // 64 bytes are in or the file ends. A longer file is accepted and its tail ignored.
  while (got < IDENTITY_CONTRACT_SIZE) {
    ssize_t n = pread(fd, out + got, IDENTITY_CONTRACT_SIZE - got, off_t(got));
    // A read interrupted by a signal is repeated at the same offset rather than reported as an
    // unreadable contract.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return -1;
    }
    // End of file before 64 bytes: the short count is returned, and the rest of out stays unset,
    // so callers must compare the count before they use the bytes.
    if (n == 0) break;
    got += size_t(n);
  }
  close(fd);
  return ssize_t(got);
}

// Publishes the contract whole: temporary, data sync, rename, directory sync.
int create_contract(const char* path, uint32_t bucket_count, char* err, size_t err_size) {
  uint8_t bytes[IDENTITY_CONTRACT_SIZE];
  encode_contract(bucket_count, bytes);

  // Room for the longest path (599 characters) plus ".tmp" and the NUL, 604 bytes in all, so the
  // name of the temporary cannot be cut.
  char tmp_path[IDENTITY_CONTRACT_PATH_MAX + 8];
  snprintf(tmp_path, sizeof tmp_path, "%s.tmp", path);
  unlink(tmp_path);  // a leftover is removed, not reused: the temporary is always a fresh file with this mode
  LedgerPublish pub;
  pub.sync_kind = LEDGER_SYNC_FDATASYNC;
  if (ledger_publish_begin(&pub, path, tmp_path, 0600) != LEDGER_PUBLISH_OK) {
    ledger_msgf(err, err_size, "identity contract: cannot create %s", tmp_path);
    return -1;
  }
  ledger_publish_write(&pub, bytes, sizeof bytes);
  LedgerPublishResult published = ledger_publish_commit(&pub);
  // This result is told apart from the other failures because it does not unlink path; the branch
  // below covers the case where the name is already in place.
  if (published == LEDGER_PUBLISH_FAILED) {
    ledger_msgf(err, err_size, "identity contract: cannot durably write %s", path);
    return -1;
  }
  if (published != LEDGER_PUBLISH_OK) {
    // The name may not survive a crash: take it back so the next start creates it again.
    unlink(path);
    ledger_msgf(err, err_size, "identity contract: cannot make the name of %s durable", path);
    return -1;
  }
  // Logged only once the publish has fully succeeded, so the line is not written for a contract
  // that was taken back.
  ledger_log_message(LOG_LEVEL_INFO, "config", "identity_contract_created",
                     "[identity] contract established: dedup_bucket_count=%u (fixed for the life of this data "
                     "directory)",
                     bucket_count);
  return 0;
}

}  // namespace

int identity_contract_read(const char* data_dir, uint32_t* bucket_count_out) {
  if (data_dir == nullptr || bucket_count_out == nullptr) return -1;
  char path[IDENTITY_CONTRACT_PATH_MAX];
  if (!contract_path(data_dir, path)) return -1;
  uint8_t bytes[IDENTITY_CONTRACT_SIZE];
  // The length test has to come first: after a short read the tail of bytes is uninitialised, and
  // the field checks below would read it.
  if (read_head(path, bytes) != ssize_t(IDENTITY_CONTRACT_SIZE)) return -1;
  if (get_u32le(bytes + IDENTITY_CONTRACT_OFF_MAGIC) != IDENTITY_CONTRACT_MAGIC) return -1;
  if (get_u32le(bytes + IDENTITY_CONTRACT_OFF_VERSION) != IDENTITY_CONTRACT_VERSION) return -1;
  // The stored checksum is compared with one computed over bytes 0..59, so damage in the bucket
  // count or the padding is caught before the caller's variable is written.
  if (get_u32le(bytes + IDENTITY_CONTRACT_OFF_CRC) != wal_crc32(bytes, IDENTITY_CONTRACT_OFF_CRC)) return -1;
  *bucket_count_out = get_u32le(bytes + IDENTITY_CONTRACT_OFF_BUCKETS);
  return 0;
}

// Three outcomes: no file leads to creation, a file with the same count returns 0, and anything
// else returns -1 with a message and leaves the file as it is. The engine must not open on -1.
int identity_contract_establish(const char* data_dir, uint32_t bucket_count, char* err, size_t err_size) {
  char path[IDENTITY_CONTRACT_PATH_MAX];
  // An empty directory name would put the contract at the file-system root.
  if (data_dir == nullptr || data_dir[0] == '\0' || bucket_count == 0 || !contract_path(data_dir, path)) {
    // A bucket count of 0 is refused here, before it could be written into a contract that is
    // fixed for good.
    ledger_msgf(err, err_size, "identity contract: invalid arguments");
    return -1;
  }

  // Only the existence of the file is of interest; st itself is not read.
  struct stat st;
  if (stat(path, &st) != 0) return create_contract(path, bucket_count, err, err_size);

  uint8_t head[IDENTITY_CONTRACT_SIZE];
  // identity_contract_read answers every problem with the same -1, so the version is looked at
  // separately to give that case its own message. The CRC is not checked yet, so a file with the
  // right magic but another version is reported by version even if its checksum does not match.
  if (read_head(path, head) == ssize_t(IDENTITY_CONTRACT_SIZE) &&
      get_u32le(head + IDENTITY_CONTRACT_OFF_MAGIC) == IDENTITY_CONTRACT_MAGIC) {
    uint32_t version = get_u32le(head + IDENTITY_CONTRACT_OFF_VERSION);
    if (version != IDENTITY_CONTRACT_VERSION) {
      ledger_log_message(LOG_LEVEL_FATAL, "config", "identity_contract_version_refused",
                         "[identity] FATAL: %s is version %u; this build reads version %u only. Nothing was "
                         "modified. Recreate the store, or wipe this node and re-seed it from a peer",
                         path, version, IDENTITY_CONTRACT_VERSION);
      ledger_msgf(err, err_size,
                  "identity contract %s is version %u (this build reads %u); refusing to start -- recreate the "
                  "store or re-seed the node from a peer",
                  path, version, IDENTITY_CONTRACT_VERSION);
      return -1;
    }
  }

  // Reads the file again, now with the full check. This also catches what the block above let
  // pass: a short file, a wrong magic or a bad CRC.
  uint32_t stored = 0;
  if (identity_contract_read(data_dir, &stored) != 0) {
    ledger_msgf(err, err_size,
                "identity contract at %s is unreadable, empty or corrupt — refusing to start rather than "
                "assume a bucket count. Restore it from a backup, or recreate the store / re-seed the node from "
                "a peer",
                path);
    return -1;
  }
  // With 1024 stored and 2048 configured, the open is refused; the stored value wins and neither
  // side is adjusted.
  if (stored != bucket_count) {
    ledger_msgf(err, err_size,
                "dedup_bucket_count=%u but this data directory was initialised with %u. This value is the "
                "identity ownership unit and is fixed for the life of the cluster — changing it re-homes "
                "every identity, so retries would be admitted as new transfers. Restore dedup_bucket_count=%u, "
                "or initialise a fresh data_dir.",
                bucket_count, stored, stored);
    return -1;
  }
  return 0;
}
