// Identity key format: the boot step that reads or infers <meta dir>/identity_key_format, the settle at the end of
// the engine open, and the judging of history records and stored keys they share.
// Invariant: nothing is written when a judgement refuses; records and keys that cannot be read are skipped, never
// guessed. Called by boot recovery and the engine open (ledger_engine_open.cpp).
#include "apply/ledger_identity_key_format.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "apply/ledger_emit_cert.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_segment.h"
#include "store/ledger_transfer_id.h"

namespace {

constexpr const char* COMPONENT = "recovery";
// These names fill the "this store's %s" part of the messages, so the operator sees which source
// the verdict came from.
constexpr const char* SAMPLE_KEYS = "duplicate-detection keys";
constexpr const char* SAMPLE_COLD = "cold duplicate-detection keys";

// Brought to exactly 0 or 1 so it can be compared with the verdicts, where 1 stands for iso20022
// and 0 for sha3.
int configured(const LedgerEngine* engine) { return engine->config.use_iso20022_ref_size ? 1 : 0; }
const char* format_text(int iso) { return iso ? "iso20022" : "sha3"; }

// True for every key in the iso20022 form. A full digest passes by chance about once in 2^48,
// which is why a zero tail is taken as proof.
bool tail_zero(const uint8_t* key) {
  for (size_t i = LEDGER_TRANSFER_ID_ISO_BYTES; i < LEDGER_TRANSFER_ID_BYTES; i++)
    if (key[i] != 0) return false;
  return true;
}

bool all_zero(const uint8_t* key) {
  for (size_t i = 0; i < LEDGER_TRANSFER_ID_BYTES; i++)
    if (key[i] != 0) return false;
  return true;
}

void note_verdict(KeyFormatTally* t, int iso) {
  (iso ? t->iso20022 : t->sha3)++;
  // The first verdict sets newest and later ones leave it, so the order in which a sampler feeds
  // records matters; ikf_from_segments goes from the highest segment and slot down.
  if (t->newest == IKF_NEWEST_NONE) t->newest = uint8_t(iso);
}

// The record's transaction id (NUL-terminated copy) and its length, or -1 when the length is outside 1..36.
int record_txn(const TxnSegmentRecord* r, char txn[TxnSegmentRecord::TXN_ID_MAX + 1]) {
  uint8_t len = r->bytes[TxnSegmentRecord::TXN_ID_LEN];
  // The length byte comes from storage and bounds the copy below. The buffer is one byte longer
  // than the maximum, so an id of full length still ends in NUL.
  if (len < 1 || len > TxnSegmentRecord::TXN_ID_MAX) return -1;
  memset(txn, 0, TxnSegmentRecord::TXN_ID_MAX + 1);
  memcpy(txn, r->bytes + TxnSegmentRecord::TXN_ID, len);
  return len;
}

// The SHA3-256 id of a record's key: 0, or -1 when the key is refused.
int record_sha3(const TxnSegmentRecord* r, const char* txn, int len, uint8_t out[32]) {
  // Derived again from the record's own fields, so the caller can hold the result against the id
  // the record stores.
  return ledger_derive_transfer_id_ex(
             get_u32le(r->bytes + TxnSegmentRecord::SOURCE_ID), get_u32le(r->bytes + TxnSegmentRecord::LEDGER),
             get_u32le(r->bytes + TxnSegmentRecord::CURRENCY), txn, int8_t(len), 0, out, nullptr) == 0
             ? 0
             : -1;
}

// Called after ikf_judge has passed with at least one verdict, so all verdicts agree with the
// config and the count chosen by iso is the one that is not zero.
void log_inferred(const char* path, const KeyFormatTally* t, int iso) {
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "identity_key_format_inferred",
                     "[recovery] %s was absent: this store's %s are in the %s format (%u sampled), as "
                     "use_iso20022_ref_size says; recorded\n",
                     path, t->sample, format_text(iso), iso ? t->iso20022 : t->sha3);
}

int create_dir(const char* dir, char* err, size_t err_size) {
  // EEXIST is also the answer when a plain file has the name, hence the stat. Only the last path
  // component is created; a missing parent fails here.
  if (mkdir(dir, 0755) == 0 || errno == EEXIST) {
    struct stat st;
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    errno = ENOTDIR;
  }
  snprintf(err, err_size, "cannot create meta_dir %s: %s", dir, strerror(errno));
  return -1;
}

// The partition index's used entries in partition order, each judged with its history locator. Entries are copied
// out under the partition lock and judged outside it, so no record read runs under a partition lock.
void sample_partition_index(LedgerEngine* engine, KeyFormatTally* t) {
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr) return;
  uint64_t visited = 0;
  std::vector<PartitionEntry> batch;
  for (uint32_t p = 0; p < index->partition_count; p++) {
    if (ikf_verdicts(t) >= IKF_MAX_VERDICTS || visited >= IKF_MAX_KEYS) return;
    batch.clear();
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    // push_back can throw, and an exception leaving this function would skip partition_unlock and
    // leave the partition locked.
    try {
      // visited counts keys already judged and batch.size() those copied but not yet judged;
      // together they keep the copying within IKF_MAX_KEYS across partitions.
      for (uint32_t s = 0; s < slab->sprig_count && visited + batch.size() < IKF_MAX_KEYS; s++) {
        const PartitionSprig& sprig = slab->sprigs[s];
        for (uint32_t i = 0; i < sprig.slots && visited + batch.size() < IKF_MAX_KEYS; i++)
          if (sprig.table[i].state == PARTITION_SLOT_USED) batch.push_back(sprig.table[i]);
      }
    } catch (...) {
      // Out of memory: judge what was copied.
    }
    partition_unlock(slab);
    for (const PartitionEntry& e : batch) {
      if (ikf_verdicts(t) >= IKF_MAX_VERDICTS) return;
      visited++;
      // The location packs the segment id above PARTITION_LOCATION_SHIFT and the slot in the low
      // bits, so ikf_note_key can fetch the record that should confirm the key.
      ikf_note_key(engine, t, e.id, e.location >> PARTITION_LOCATION_SHIFT,
                   uint32_t(e.location & (PARTITION_SLOT_LIMIT - 1)));
    }
  }
}

int cold_scan_adapter(void* user, const DedupRunEntry* entry, uint8_t, uint8_t, uint64_t, uint32_t) {
  return ikf_cold_cb(static_cast<KeyFormatTally*>(user), entry->id);
}

}  // namespace

int ikf_path(const LedgerEngine* engine, char* out, size_t size) {
  // snprintf returns the length it wanted, so a result of size or more means the path was cut; it
  // is refused rather than used to open some other file.
  int n = snprintf(out, size, "%s/%s", engine_account_store_dir(engine), IKF_FILE);
  return n > 0 && size_t(n) < size ? 0 : -1;
}

void ikf_from_segments(LedgerEngine* engine, KeyFormatTally* t) {
  SegmentDirectory* dir = engine != nullptr ? engine->segments : nullptr;
  if (dir == nullptr || dir->table == nullptr) return;
  struct Seg {
    uint64_t id;
    uint32_t count;
  };
  // Held across the record reads as well as the listing, and released at the single exit below;
  // the loops therefore break and never return.
  segment_dir_read_lock(dir);
  std::vector<Seg> segs;
  try {
    for (uint32_t i = 0; i < dir->count; i++) {
      const SegmentEntry* e = &dir->table[i];
      uint32_t count = e->count.load(std::memory_order_acquire);
      if (count != 0) segs.push_back(Seg{e->segment_id, count});
    }
  } catch (...) {
    // Without memory for the list the walk adds no verdict, the same outcome as an empty history.
    segs.clear();
  }
  std::sort(segs.begin(), segs.end(), [](const Seg& a, const Seg& b) { return a.id > b.id; });
  uint32_t read = 0;
  bool named = false;
  for (const Seg& s : segs) {
    // Slots are numbered from 1: a count of 3 reads slots 3, 2, 1. Stopping at 1 also keeps the
    // unsigned slot from wrapping.
    for (uint32_t slot = s.count; slot >= 1; slot--) {
      if (read >= IKF_MAX_READS || ikf_verdicts(t) >= IKF_MAX_VERDICTS) break;
      TxnSegmentRecord r;
      // Counted before the read, so unreadable records use up the budget too and a damaged store
      // cannot stretch the boot.
      read++;
      if (segment_read_record(dir, s.id, slot, &r) != SEGMENT_READ_OK) continue;
      char txn[TxnSegmentRecord::TXN_ID_MAX + 1];
      int len = record_txn(&r, txn);
      if (len < 0) continue;
      // A record without a currency gives no verdict on the format; it is only counted as legacy,
      // which later stops the settle from inferring sha3.
      if (get_u32le(r.bytes + TxnSegmentRecord::CURRENCY) == 0) {
        t->legacy++;
        continue;
      }
      uint8_t full[32];
      if (record_sha3(&r, txn, len, full) != 0) continue;
      // A digest ending in six zero bytes is the same in both forms: it says nothing.
      if (tail_zero(full)) continue;
      const uint8_t* stored = r.bytes + TxnSegmentRecord::TRANSFER_ID;
      uint8_t cut[32];
      // The iso20022 form is the same digest with its last six bytes zeroed. Digests already
      // ending that way were skipped, so cut and full differ and a stored id can match at most
      // one.
      memcpy(cut, full, 32);
      memset(cut + LEDGER_TRANSFER_ID_ISO_BYTES, 0, LEDGER_TRANSFER_ID_BYTES - LEDGER_TRANSFER_ID_ISO_BYTES);
      if (memcmp(stored, cut, 32) == 0) {
        note_verdict(t, 1);
      } else if (memcmp(stored, full, 32) == 0) {
        note_verdict(t, 0);
      } else {
        continue;
      }
      // Named at the first verdict only, so when history tells nothing the later samplers put in
      // their own name.
      if (!named) {
        t->sample = "segment records";
        named = true;
      }
    }
    // The break inside the slot loop leaves just that segment; this repeat of the test ends the
    // whole walk.
    if (read >= IKF_MAX_READS || ikf_verdicts(t) >= IKF_MAX_VERDICTS) break;
  }
  segment_dir_read_unlock(dir);
}

void ikf_note_key(LedgerEngine* engine, KeyFormatTally* t, const uint8_t key[32], uint64_t segment_id, uint32_t slot) {
  if (all_zero(key)) return;
  // A zero tail settles iso20022 without a read. A full-length key is only a candidate for sha3
  // and needs its history record to confirm it.
  if (tail_zero(key)) {
    note_verdict(t, 1);
    return;
  }
  SegmentDirectory* dir = engine != nullptr ? engine->segments : nullptr;
  // No engine, no locator or a spent read budget leaves the key unverified instead of guessed.
  // Cold keys arrive with a null engine, so full-length ones end here.
  if (dir == nullptr || segment_id == 0 || slot == 0 || t->reads >= IKF_MAX_READS) {
    t->unverified++;
    return;
  }
  t->reads++;
  TxnSegmentRecord r;
  char txn[TxnSegmentRecord::TXN_ID_MAX + 1];
  int len = -1;
  // The locator alone proves nothing: the record must carry this very key before its fields are
  // used to derive one.
  if (segment_read_record(dir, segment_id, slot, &r) == SEGMENT_READ_OK &&
      memcmp(r.bytes + TxnSegmentRecord::TRANSFER_ID, key, 32) == 0) {
    len = record_txn(&r, txn);
  }
  if (len < 0) {
    t->unverified++;
    return;
  }
  uint8_t derived[32];
  if (get_u32le(r.bytes + TxnSegmentRecord::CURRENCY) != 0) {
    if (record_sha3(&r, txn, len, derived) == 0 && memcmp(derived, key, 32) == 0) {
      note_verdict(t, 0);
    } else {
      t->unverified++;
    }
    return;
  }
  // For a record without a currency the key is derived through the partition index's own function.
  // engine is not null here, because a null one gave no segment directory above.
  partition_id_for_key(get_u32le(r.bytes + TxnSegmentRecord::SOURCE_ID), 0, txn, int8_t(len),
                       get_u32le(r.bytes + TxnSegmentRecord::LEDGER), engine->partition_index.partition_count,
                       configured(engine), derived);
  if (memcmp(derived, key, 32) == 0) {
    t->legacy++;
  } else {
    t->unverified++;
  }
}

int ikf_cold_cb(KeyFormatTally* t, const uint8_t key[32]) {
  // Tested before and after the key: the second test stops the scan on the key that reaches a
  // limit, the first covers a tally that was already full on entry.
  if (ikf_verdicts(t) >= IKF_MAX_VERDICTS || t->cold_visited >= IKF_MAX_KEYS) {
    // Lets the settle tell a scan stopped on purpose from one that failed, since both can end with
    // a non-zero result.
    t->scan_stopped = 1;
    return 1;
  }
  t->cold_visited++;
  ikf_note_key(nullptr, t, key, 0, 0);
  if (ikf_verdicts(t) >= IKF_MAX_VERDICTS || t->cold_visited >= IKF_MAX_KEYS) {
    t->scan_stopped = 1;
    return 1;
  }
  return 0;
}

// No verdicts, or verdicts that all match the config, give 0. Only sha3 with the setting at 1, or
// only iso20022 with it at 0, is refused with the value to set; both formats together are refused
// under either setting.
int ikf_judge(LedgerEngine* engine, const KeyFormatTally* t, const char* path, char* err, size_t err_size) {
  int u = configured(engine);
  static const char* ABSENT_ONE =
      "%s is absent (a store written before the record, or an older backup) and this store's %s are in the %s "
      "format (%u sampled), but the config says use_iso20022_ref_size = %d: that changes every duplicate-detection "
      "key, so a retry of an acknowledged transfer would post again. Set use_iso20022_ref_size = %d";
  if (t->iso20022 == 0) {
    if (t->sha3 == 0 || u == 0) return 0;
    snprintf(err, err_size, ABSENT_ONE, path, t->sample, "sha3", t->sha3, 1, 0);
    return -1;
  }
  if (t->sha3 != 0) {
    snprintf(err, err_size,
             "%s is absent and this store's %s hold idempotency keys of BOTH formats (%u iso20022, %u sha3 sampled): "
             "use_iso20022_ref_size was changed on it by a build that did not refuse that, so retries of some "
             "acknowledged transfers are not detected as duplicates under either value. Choose the value it keeps "
             "(its newest records use %d), set use_iso20022_ref_size to it, and write \"iso20022\" (1) or \"sha3\" "
             "(0) into %s before starting",
             path, t->sample, t->iso20022, t->sha3, t->newest == 1 ? 1 : 0, path);
    return -1;
  }
  if (u == 1) return 0;
  snprintf(err, err_size, ABSENT_ONE, path, t->sample, "iso20022", t->iso20022, 0, 1);
  return -1;
}

// Writes the configured format, not the sampled one, so it must follow a successful ikf_judge;
// otherwise the file could contradict the stored keys.
int ikf_write(LedgerEngine* engine, const char* path, char* err, size_t err_size) {
  char text[16];
  int n = snprintf(text, sizeof(text), "%s\n", format_text(configured(engine)));
  if (durable_small_file(path, text, size_t(n)) != 0) {
    snprintf(err, err_size, "cannot record the idempotency key format in %s: %s", path, strerror(errno));
    return -1;
  }
  return 0;
}

int recovery_identity_key_format_boot(LedgerEngine* engine, char* err, size_t err_size) {
  if (engine == nullptr) return -1;
  // Cleared first, so each early return leaves the settle with nothing to do; only a boot whose
  // history gave no verdict sets it again.
  engine->key_format_to_settle = 0;
  if (engine->config.data_dir[0] == '\0') return 0;
  char path[1100];
  if (ikf_path(engine, path, sizeof(path)) != 0) {
    snprintf(err, err_size, "cannot read %s/%s: %s", engine_account_store_dir(engine), IKF_FILE,
             strerror(ENAMETOOLONG));
    return -1;
  }
  int u = configured(engine);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // One byte more than is read, so the terminator written at text[len] stays in bounds even
    // after a full read.
    char text[IKF_FILE_MAX_READ + 1] = {};
    ssize_t got = ledger_read_full(fd, text, IKF_FILE_MAX_READ);
    // Saved because close may overwrite errno before the message is built.
    int read_errno = errno;
    close(fd);
    if (got < 0) {
      snprintf(err, err_size, "cannot read %s: %s", path, strerror(read_errno));
      return -1;
    }
    size_t len = size_t(got);
    // Only the first line counts: "sha3" and a newline give length 4, and whatever follows is
    // ignored.
    for (size_t i = 0; i < len; i++) {
      if (text[i] == '\n') {
        len = i;
        break;
      }
    }
    text[len] = '\0';
    // The length must match exactly, so "sha3" with a trailing space or carriage return is treated
    // as damaged rather than accepted.
    bool is_iso = len == 8 && memcmp(text, "iso20022", 8) == 0;
    bool is_sha3 = len == 4 && memcmp(text, "sha3", 4) == 0;
    if ((is_iso && u == 1) || (is_sha3 && u == 0)) return 0;
    if (is_iso || is_sha3) {
      snprintf(err, err_size,
               "this store's idempotency keys are in the %s format (%s), but the config says use_iso20022_ref_size = "
               "%d (%s): changing it on a populated store changes every duplicate-detection key, so a retry of an "
               "acknowledged transfer would post again. Set use_iso20022_ref_size = %d. In a cluster every node must "
               "use the format of the cluster's data: a node of the other format, even on an empty data directory, is "
               "refused by its peers",
               text, path, u, format_text(u), is_iso ? 1 : 0);
      return -1;
    }
    // The content may be arbitrary bytes and is quoted in the error, so everything outside
    // printable ASCII becomes a question mark.
    for (size_t i = 0; i < len; i++)
      if (uint8_t(text[i]) < 0x20 || uint8_t(text[i]) > 0x7E) text[i] = '?';
    snprintf(err, err_size,
             "%s is unreadable: it holds \"%s\", not \"iso20022\" or \"sha3\" (empty or damaged), so this node cannot "
             "tell which idempotency key format its store uses. Restore the file from a backup of this node, or "
             "delete it: the next boot then reads the format off the store's own records and refuses if "
             "use_iso20022_ref_size disagrees with them",
             path, text);
    return -1;
  }
  // Only a missing file may lead to inference. Taking a permission or I/O error for absence could
  // replace a record that exists.
  if (errno != ENOENT) {
    snprintf(err, err_size, "cannot read %s: %s", path, strerror(errno));
    return -1;
  }
  // The directory must exist before ikf_write can put the file in it; on a new store this is where
  // it is made.
  if (create_dir(engine_account_store_dir(engine), err, err_size) != 0) return -1;
  KeyFormatTally tally;
  tally.engine = engine;
  ikf_from_segments(engine, &tally);
  if (ikf_judge(engine, &tally, path, err, err_size) != 0) return -1;
  if (ikf_verdicts(&tally) == 0) {
    // Nothing in history tells; the keys the open loads say more, so the settle decides.
    engine->key_format_to_settle = 1;
    return 0;
  }
  log_inferred(path, &tally, u);
  return ikf_write(engine, path, err, err_size);
}

int recovery_identity_key_format_settle(LedgerEngine* engine, char* err, size_t err_size) {
  if (engine == nullptr) return -1;
  if (engine->key_format_to_settle == 0) return 0;
  // Cleared before the work, so a second call does nothing, even after a failure.
  engine->key_format_to_settle = 0;
  char path[1100];
  if (ikf_path(engine, path, sizeof(path)) != 0) {
    snprintf(err, err_size, "cannot record the idempotency key format in %s/%s: %s", engine_account_store_dir(engine),
             IKF_FILE, strerror(ENAMETOOLONG));
    return -1;
  }
  int u = configured(engine);
  KeyFormatTally tally;
  tally.engine = engine;
  // Boot's tally was local to it, so history is read again; the legacy count it gives is needed
  // below even when there is still no verdict.
  ikf_from_segments(engine, &tally);
  if (ikf_verdicts(&tally) == 0) {
    sample_partition_index(engine, &tally);
    if (ikf_verdicts(&tally) != 0) tally.sample = SAMPLE_KEYS;
  }
  // Each source is tried only while the ones before it gave no verdict: segment records, then the
  // partition index, then the cold tier.
  if (ikf_verdicts(&tally) == 0 && engine->dedup_store != nullptr) {
    int rc = dedup_store_scan_all(engine->dedup_store, cold_scan_adapter, &tally);
    // A non-zero result counts as a failure only when the callback did not ask for the stop. An
    // incomplete scan must not be read as "no keys", or the configured format would be recorded
    // unchecked.
    if (rc != 0 && tally.scan_stopped == 0) {
      snprintf(err, err_size,
               "%s is absent and this store's cold-tier duplicate-detection keys cannot be read (the dedup store's "
               "scan failed), so whether use_iso20022_ref_size = %d matches them cannot be decided and nothing is "
               "recorded. Fix the storage fault and restart, or write the format this store's keys use, \"iso20022\" "
               "(1) or \"sha3\" (0), into %s by hand",
               path, u, path);
      return -1;
    }
    if (ikf_verdicts(&tally) != 0) tally.sample = SAMPLE_COLD;
  }
  // Twelve unverified keys and no legacy ones become twelve sha3 verdicts, so a config asking for
  // iso20022 is refused below. A single legacy find blocks the inference.
  if (ikf_verdicts(&tally) == 0 && tally.legacy == 0 && tally.unverified != 0) {
    // Full-length keys that no record confirms can only be sha3: the iso20022 form ends in six zero bytes.
    tally.sha3 = tally.unverified;
    tally.newest = 0;
    tally.sample = SAMPLE_KEYS;
  }
  if (ikf_judge(engine, &tally, path, err, err_size) != 0) return -1;
  if (ikf_verdicts(&tally) != 0) log_inferred(path, &tally, u);
  // A store that yields no verdict gets the configured format recorded without the log line, and
  // from the next boot a changed setting is refused against this file.
  return ikf_write(engine, path, err, err_size);
}
