// Account store formats: history event keys and normal form, store images, the creation
// fingerprint mix, seal nonces and the header-only format probes.
// Invariant: every file image the store writes has the balances, record seq and unused bytes zero.
// Callers: the rest of the account store, the engine's account directory, the snapshot writer.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "store/acct_store.h"
#include "foundation/ledger_endian.h"
#include "store/acct_store_internal.h"

// Works in place when in and out are the same record; the 32-byte clear from offset 32 covers all
// four balances, and the 16-byte clear from offset 80 covers the record seq and the unused bytes
// after it. The limits at 64 to 79 lie between the two and survive, as do the key, tier, flags,
// creation fields and value.
void acct_store_image(const AccountRecord* in, AccountRecord* out) {
  if (out != in) memcpy(out->bytes, in->bytes, AccountRecord::SIZE);
  memset(out->bytes + AccountRecord::ZERO_28, 0, 4);
  memset(out->bytes + AccountRecord::CREDITS_POSTED, 0, 32);
  memset(out->bytes + AccountRecord::RECORD_SEQ, 0, 16);
  out->bytes[AccountRecord::ZERO_104] = 0;
  memset(out->bytes + AccountRecord::ZERO_120, 0, 8);
}

// Compares no keys, so the caller must already have matched the image to this account. The 16-byte
// copy takes both limits at once, as they are adjacent.
void acct_store_update_apply(AccountRecord* account, const AccountRecord* image) {
  memcpy(account->bytes + AccountRecord::LIMIT_LOW, image->bytes + AccountRecord::LIMIT_LOW, 16);
  uint16_t flags = acct_get_u16(account, AccountRecord::FLAGS);
  uint16_t inactive = acct_get_u16(image, AccountRecord::FLAGS) & ACCOUNT_FLAG_INACTIVE;
  // Clears the bit before taking the image's, so an update can switch it off as well as on:
  // account flags 0x0101 with image flags 0x0012 give 0x0001, and the image's other bits are
  // dropped.
  acct_put_u16(account, AccountRecord::FLAGS, uint16_t((flags & ~ACCOUNT_FLAG_INACTIVE) | inactive));
}

// The shifts and multipliers are those of the splitmix64 finalizer. Records keep part of the
// result, so changing any constant or the order of the two limits would stop stored fingerprints
// from matching newly computed ones. The casts to unsigned make the multiplications wrap instead
// of overflowing a signed type.
uint64_t acct_creation_fingerprint_mix(int64_t limit_low, int64_t limit_high) {
  uint64_t g = static_cast<uint64_t>(limit_low) ^ 0x9E3779B97F4A7C15ULL;
  uint64_t h = static_cast<uint64_t>(limit_high) ^ ((g ^ (g >> 30)) * 0xBF58476D1CE4E5B9ULL);
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 31;
  return h;
}

AccountKey acct_event_key(const AccountHistoryEvent* e) {
  AccountKey k{};
  k.id_lo = acct_event_get_u64(e, AccountHistoryEvent::ID);
  k.id_hi = acct_event_get_u64(e, AccountHistoryEvent::ID + 8);
  k.ledger = acct_event_get_u32(e, AccountHistoryEvent::LEDGER);
  k.currency = acct_event_get_u32(e, AccountHistoryEvent::CURRENCY);
  return k;
}

// A value left behind while has-value is 0 carries no meaning; clearing it lets two events that
// mean the same compare equal byte for byte.
void acct_event_normalize(AccountHistoryEvent* e) {
  memset(e->bytes + AccountHistoryEvent::ZERO_75, 0, 5);
  if (e->bytes[AccountHistoryEvent::HAS_VALUE] == 0) memset(e->bytes + AccountHistoryEvent::VALUE, 0, 8);
}

// Per process: a seal nonce must never repeat, and the stores of one process may seal under one key.
static std::atomic<uint64_t> g_acct_seal_nonce_counter{0};

// A failed clock read gives 0, which leaves a seal nonce built from the counter and the pid alone.
uint64_t acct_store_realtime_ns(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t acct_store_seal_nonce(void) {
  // The atomic add gives concurrent callers different counter values; the first call gets 1.
  uint64_t c = g_acct_seal_nonce_counter.fetch_add(1) + 1;
  return c ^ acct_store_realtime_ns() ^ (static_cast<uint64_t>(getpid()) << 32);
}

// A result that does not fit is refused, not used cut short. snprintf returns the length without
// the terminator, so a 512-byte buffer holds at most 511 characters and n equal to out_size is
// already too long.
int acct_store_join(char* out, size_t out_size, const char* dir, const char* name) {
  if (!dir || !name) return -1;
  int n = snprintf(out, out_size, "%s/%s", dir, name);
  if (n < 0 || static_cast<size_t>(n) >= out_size) return -1;
  return 0;
}

// A directory that already exists counts as success. Only the last path component is created, so a
// missing parent gives -1.
int acct_store_mkdir(const char* dir) {
  if (mkdir(dir, 0755) == 0 || errno == EEXIST) return 0;
  return -1;
}

// Reads up to len bytes from the start of a file; -1 when it cannot be opened.
static ssize_t probe_head(const char* path, uint8_t* buf, size_t len) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = ledger_read_full(fd, buf, len);
  close(fd);
  return n;
}

static void probe_report(const char* path, char* path_out, size_t path_out_size, uint32_t* found_version,
                         uint32_t found, uint32_t* supported_version, uint32_t supported) {
  if (path_out && path_out_size > 0) snprintf(path_out, path_out_size, "%s", path);
  if (found_version) *found_version = found;
  if (supported_version) *supported_version = supported;
}

// Checks the checkpoint, the change log and the history log in that order and reports the first
// refused version. A file that is absent, too short or has another magic is passed over, so 0
// means no refused version was found at the head of a file, not that the files are whole.
int acct_store_probe_unsupported(AcctStore* store, char* path_out, size_t path_out_size, uint32_t* found_version,
                                 uint32_t* supported_version) {
  if (!store) return 0;
  const char* dir = store->dir;
  char path[ACCT_STORE_PATH_MAX];
  uint8_t head[ACCT_CHECKPOINT_HEADER_SIZE];
  if (acct_store_join(path, sizeof(path), dir, "accounts.dat") == 0 &&
      probe_head(path, head, sizeof(head)) == static_cast<ssize_t>(sizeof(head)) &&
      get_u32le(head) == ACCT_CHECKPOINT_MAGIC && head[ACCT_CKPT_OFF_VERSION] != ACCT_CHECKPOINT_VERSION) {
    probe_report(path, path_out, path_out_size, found_version, head[ACCT_CKPT_OFF_VERSION], supported_version,
                 ACCT_CHECKPOINT_VERSION);
    return 1;
  }
  // Eight bytes are enough for a log, as the magic ends at 4 and the version is byte 4; only the
  // first record is looked at.
  if (acct_store_join(path, sizeof(path), dir, "accounts.meta.log") == 0 && probe_head(path, head, 8) == 8 &&
      get_u32le(head) == ACCT_META_MAGIC && head[ACCT_META_OFF_VERSION] != ACCT_META_VERSION) {
    probe_report(path, path_out, path_out_size, found_version, head[ACCT_META_OFF_VERSION], supported_version,
                 ACCT_META_VERSION);
    return 1;
  }
  // History has a range of readable versions: 2 and 3 pass, while 1 or 4 is reported with 3 as the
  // supported one.
  if (acct_store_join(path, sizeof(path), dir, "accounts.history.log") == 0 && probe_head(path, head, 8) == 8 &&
      get_u32le(head) == ACCT_HISTORY_MAGIC &&
      (head[ACCT_HIST_OFF_VERSION] < ACCT_HISTORY_VERSION_OLD || head[ACCT_HIST_OFF_VERSION] > ACCT_HISTORY_VERSION)) {
    probe_report(path, path_out, path_out_size, found_version, head[ACCT_HIST_OFF_VERSION], supported_version,
                 ACCT_HISTORY_VERSION);
    return 1;
  }
  return 0;
}

// Bytes of a history record after its first 24, by the header's version and sealed flag.
static size_t history_rest_after_24(uint8_t version, uint8_t flags) {
  // A version 3 header is 32 bytes, so 8 header bytes and the 80-byte event remain; a version 2
  // header ends at 24. Sealed records add 16, giving whole records of 112 or 128 bytes and 104 or
  // 120 bytes. Every version other than 3 gets the version 2 size.
  size_t rest = (version == ACCT_HISTORY_VERSION) ? 88 : 80;
  if (flags & ACCT_HIST_FLAG_SEALED) rest += ACCT_SEAL_TAG_KEPT;
  return rest;
}

// Hops from header to header without reading events or checking CRCs, and stops at a short read or
// a foreign magic. Returns -1 when the file cannot be opened or its first header is not
// recognised, so an empty log also gives -1. Takes no lock.
int acct_store_history_max_version(const char* history_path, uint32_t* version_out) {
  if (!history_path) return -1;
  int fd = open(history_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint32_t highest = 0;
  int seen = 0;
  off_t off = 0;
  for (;;) {
    uint8_t h[ACCT_HIST_HEADER_V2];
    if (ledger_pread_full(fd, h, sizeof(h), off) != static_cast<ssize_t>(sizeof(h))) break;
    if (get_u32le(h) != ACCT_HISTORY_MAGIC) break;
    uint8_t version = h[ACCT_HIST_OFF_VERSION];
    seen = 1;
    if (version > highest) highest = version;
    // No version 1 record size is known here, so the next header cannot be located; the version
    // has already been counted above.
    if (version == 1) break;
    off += static_cast<off_t>(sizeof(h) + history_rest_after_24(version, h[ACCT_HIST_OFF_FLAGS]));
  }
  close(fd);
  if (!seen) return -1;
  if (version_out) *version_out = highest;
  return 0;
}

// Returns 1 when a version 1 header is met, 0 when none is or the log does not exist, and -1 when
// the path or the open fails. Takes the store's lock itself, so the caller must not hold it.
int acct_store_history_needs_migration(AcctStore* store) {
  char path[ACCT_STORE_PATH_MAX];
  if (!store || acct_store_join(path, sizeof(path), store->dir, "accounts.history.log") != 0) return -1;
  pthread_mutex_lock(&store->lock);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is read before the unlock, which could change it.
    int missing = (errno == ENOENT);
    pthread_mutex_unlock(&store->lock);
    return missing ? 0 : -1;
  }
  int answer = 0;
  off_t off = 0;
  for (;;) {
    uint8_t h[ACCT_HIST_HEADER_V2];
    if (ledger_pread_full(fd, h, sizeof(h), off) != static_cast<ssize_t>(sizeof(h))) break;
    if (get_u32le(h) == ACCT_HISTORY_MAGIC && h[ACCT_HIST_OFF_VERSION] == 1) {
      answer = 1;
      break;
    }
    off += static_cast<off_t>(sizeof(h) + history_rest_after_24(h[ACCT_HIST_OFF_VERSION], h[ACCT_HIST_OFF_FLAGS]));
  }
  close(fd);
  pthread_mutex_unlock(&store->lock);
  return answer;
}
