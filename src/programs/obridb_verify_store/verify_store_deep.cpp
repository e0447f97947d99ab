// The deep check of an opened engine and the verdict the verifier prints. It reads the engine's structures in
// place and changes nothing; the first issue ends the check.
// Invariant: an entry is counted either as cross-checked against a readable record or as history-purged, so on a
// passing store the two counts add up to the consistency check's live entries.
// Callers: verify_store_cli.cpp and the tests.
#include <inttypes.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>

#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_query_flags.h"
#include "engine/ledger_pending_index.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_transfer.h"
#include "programs/obridb_verify_store/verify_store.h"
#include "query/ledger_txn_scan.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_segment.h"
#include "store/ledger_transfer_id.h"
#include "wal/wal.h"

namespace obridb_verify_store {

namespace {

// Size of the leg buffer in cross_check, passed along as the capacity of the collecting call. A
// tiered hold has two legs, so this leaves room to spare.
constexpr uint32_t TIERED_LEGS_MAX = 4;

// State shared by the passes of one check. partition_pass fills sums and sum_row and the counters
// that pending_index_pass and account_pass then compare against. It is handed around by pointer; a
// copy would free sums twice, because the destructor owns that array.
struct DeepRun {
  LedgerEngine* engine = nullptr;
  SegmentDirectory* segments = nullptr;
  VerifyDeepCounters* counters = nullptr;
  char* issue = nullptr;
  // Size of the caller's issue buffer, which fail() never writes past.
  size_t issue_size = 0;
  // Rows of PendingDebitSum, starting at PENDING_DEBIT_FIRST_ROWS and doubling.
  PendingDebitSum* sums = nullptr;
  uint32_t sum_count = 0;
  uint32_t sum_capacity = 0;
  // Holds row numbers rather than pointers, because growing sums may move the whole array.
  std::unordered_map<std::string, uint32_t> sum_row;  // account key -> row, so no pass is quadratic
  // Each segment's id and record count, taken once under the table lock.
  std::vector<std::pair<uint64_t, uint32_t>> segment_list;
  // Built on the first pointerless entry: the best record location per (identity, phase, result code).
  bool by_identity_built = false;
  // Values are packed location words, segment id above slot, which check_entry unpacks just as it
  // does an entry's own location.
  std::unordered_map<std::string, uint64_t> by_identity;
  ~DeepRun() { free(sums); }
};

// Writes the issue into the caller's buffer, cut to fit, and returns -1 so that a check can end
// with "return fail(...)". The callers pass that -1 straight up, so the first message is not
// overwritten by a later one. The attribute lets the compiler check the arguments against the
// format.
__attribute__((format(printf, 2, 3))) int fail(DeepRun* run, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(run->issue, run->issue_size, fmt, ap);
  va_end(ap);
  return -1;
}

// The record's identity: the stored one, else derived from its key as the engine keys its partition entries.
void record_identity(const LedgerEngine* engine, const TxnSegmentRecord* r, uint8_t id[32]) {
  if (r->bytes[TxnSegmentRecord::IDENTITY_PRESENT] != 0) {
    memcpy(id, r->bytes + TxnSegmentRecord::IDENTITY, 32);
    return;
  }
  // One byte longer than the longest id and zeroed, so the copied id stays NUL-terminated even at
  // full length.
  char txn[TxnSegmentRecord::TXN_ID_MAX + 1] = {};
  uint8_t len = r->bytes[TxnSegmentRecord::TXN_ID_LEN];
  // The length byte comes from the record, so it is capped before the copy; a larger value would
  // run past both the record's id field and txn.
  if (len > TxnSegmentRecord::TXN_ID_MAX) len = TxnSegmentRecord::TXN_ID_MAX;
  memcpy(txn, r->bytes + TxnSegmentRecord::TXN_ID, len);
  (void)partition_id_for_key(get_u32le(r->bytes + TxnSegmentRecord::SOURCE_ID),
                             get_u32le(r->bytes + TxnSegmentRecord::CURRENCY), txn, int8_t(len),
                             get_u32le(r->bytes + TxnSegmentRecord::LEDGER), engine->partition_index.partition_count,
                             engine->config.use_iso20022_ref_size ? 1 : 0, id);
}

// Builds a 34-byte key: 32 identity bytes, then phase, then result code. The length is given
// explicitly because the identity may contain zero bytes. Phase and result are part of the key so
// that records sharing an identity but differing in either do not replace one another.
std::string identity_key(const uint8_t id[32], uint8_t phase, uint8_t result) {
  std::string key(reinterpret_cast<const char*>(id), 32);
  key.push_back(char(phase));
  key.push_back(char(result));
  return key;
}

// An entry in the pending phase whose result code is 0. Only these entries add to the pending
// debit sums and to the count compared with the pending index.
bool open_hold(const PartitionEntry* e) { return e->phase == PHASE_PENDING && e->kind == 0; }

// Reads every slot of every listed segment, whether or not a partition entry points to it, so
// damage in an unreferenced record is found too. Slots are numbered from 1; slot 0 is what
// check_entry takes as "no location".
int history_pass(DeepRun* run) {
  VerifyDeepCounters* c = run->counters;
  for (const auto& [segment_id, count] : run->segment_list) {
    for (uint32_t slot = 1; slot <= count; slot++) {
      TxnSegmentRecord record;
      int rc = segment_read_record(run->segments, segment_id, slot, &record);
      // The read checks the CRC itself and answers DAMAGED when it (or the seal) does not hold.
      if (rc == SEGMENT_READ_DAMAGED || (rc == SEGMENT_READ_OK && txn_record_verify(&record) != 0)) {
        return fail(run, "txn record CRC failed: segment=%" PRIu64 " slot=%u", segment_id, slot);
      }
      // Any other result also ends the check, a purged one included: a segment in the list must be
      // readable up to its recorded count.
      if (rc != SEGMENT_READ_OK) return fail(run, "segment read failed: segment=%" PRIu64 " slot=%u", segment_id, slot);
      c->segment_records_scanned++;
      c->segment_records_crc_checked++;
      uint64_t seq = txn_record_batch_seq(&record);
      if (seq > c->segment_max_batch_seq) c->segment_max_batch_seq = seq;
    }
  }
  // A stored record may not carry a batch seq the engine has not published. With 120 published, a
  // record of batch 120 passes and one of batch 121 fails. With no records the maximum stays 0 and
  // the test passes.
  if (c->segment_max_batch_seq > run->engine->published_batch_seq.load()) {
    return fail(run, "segment max batch_seq is ahead of engine current_batch_seq");
  }
  return 0;
}

// Every readable record with a valid CRC, by identity, phase and result code: the highest batch seq wins, a later
// record on an equal seq.
void build_identity_map(DeepRun* run) {
  // Set even if the map ends up empty, so the full scan over all segments runs at most once per
  // check.
  run->by_identity_built = true;
  std::unordered_map<std::string, uint64_t> best_seq;
  for (const auto& [segment_id, count] : run->segment_list) {
    for (uint32_t slot = 1; slot <= count; slot++) {
      TxnSegmentRecord record;
      // Unreadable or corrupt records are left out instead of failing here; an entry that needed
      // one finds no match and is judged by its seq in check_entry.
      if (segment_read_record(run->segments, segment_id, slot, &record) != SEGMENT_READ_OK) continue;
      if (txn_record_verify(&record) != 0) continue;
      uint8_t id[32];
      record_identity(run->engine, &record, id);
      std::string key = identity_key(id, record.bytes[TxnSegmentRecord::PHASE], record.bytes[TxnSegmentRecord::STATUS]);
      uint64_t seq = txn_record_batch_seq(&record);
      auto found = best_seq.find(key);
      // Strictly greater, so an equal seq replaces the earlier find. For records met with seqs 7,
      // 9, 9 and then 8, the location kept is that of the second 9.
      if (found != best_seq.end() && found->second > seq) continue;
      best_seq[key] = seq;
      run->by_identity[key] = segment_location_word(segment_id, slot);
    }
  }
}

// The account key (id, ledger, currency) as the sums are looked up by it.
std::string account_key(const uint8_t id[16], uint32_t ledger, uint32_t currency) {
  // 16 bytes of id, 4 of ledger and 4 of currency. add_pending_debit and account_pass must build
  // the key alike, or every account with holds would look up an expected sum of 0.
  uint8_t key[24];
  memcpy(key, id, 16);
  put_u32le(key + 16, ledger);
  put_u32le(key + 20, currency);
  return std::string(reinterpret_cast<const char*>(key), sizeof(key));
}

// Adds amount to the row of the record's debit account, making the row on first sight. Returns 0,
// or -1 with the issue set when the sum overflows or memory runs out.
int add_pending_debit(DeepRun* run, const TxnSegmentRecord* r, int64_t amount) {
  const uint8_t* account = r->bytes + TxnSegmentRecord::DEBIT_ACCOUNT_ID;
  uint32_t ledger = get_u32le(r->bytes + TxnSegmentRecord::LEDGER);
  uint32_t currency = get_u32le(r->bytes + TxnSegmentRecord::CURRENCY);
  std::string key = account_key(account, ledger, currency);
  auto found = run->sum_row.find(key);
  if (found != run->sum_row.end()) {
    PendingDebitSum* row = &run->sums[found->second];
    // The builtin reports signed overflow instead of leaving it undefined. The wrapped value it
    // stores is not used, as the check ends here.
    if (__builtin_add_overflow(row->amount, amount, &row->amount)) {
      return fail(run, "pending debit accumulator overflow");
    }
    return 0;
  }
  if (run->sum_count == run->sum_capacity) {
    // Doubling a 32-bit capacity of 2^31 wraps to 0; the comparison below then yields nullptr, so
    // this ends as an out-of-memory failure rather than a shrunken array.
    uint32_t capacity = run->sum_capacity == 0 ? PENDING_DEBIT_FIRST_ROWS : run->sum_capacity * 2;
    void* grown =
        capacity > run->sum_capacity ? realloc(run->sums, size_t(capacity) * sizeof(PendingDebitSum)) : nullptr;
    // The result is held in grown until it is known to be good. On failure run->sums still points
    // to the old array, which the destructor frees.
    if (grown == nullptr) return fail(run, "out of memory building pending debit sums");
    run->sums = static_cast<PendingDebitSum*>(grown);
    run->sum_capacity = capacity;
  }
  // The row number is the count before the increment on the next line, so the map entry and the
  // row it names stay in step.
  run->sum_row.emplace(std::move(key), run->sum_count);
  PendingDebitSum* row = &run->sums[run->sum_count++];
  memcpy(row->account_id, account, 16);
  row->ledger = ledger;
  row->currency = currency;
  row->amount = amount;
  return 0;
}

// One open hold's record: its amount debited to its debit account.
int add_hold_leg(DeepRun* run, const TxnSegmentRecord* r) {
  // The stored 64 bits are read as signed, so a value of 2^63 or more shows up as negative and is
  // refused before it can lower a sum.
  int64_t amount = int64_t(get_u64le(r->bytes + TxnSegmentRecord::AMOUNT));
  if (amount < 0) return fail(run, "pending txn record has negative amount");
  return add_pending_debit(run, r, amount);
}

// An entry whose history is gone: counted, unless it is an open hold, whose PENDING record must still exist.
int purged_entry(DeepRun* run, const PartitionEntry* e) {
  // The hold's amount is known only from its record, so without it the account's expected pending
  // debits could not be worked out.
  if (open_hold(e)) return fail(run, "open 2PC hold's PENDING record was purged by history retention");
  run->counters->partition_entries_history_purged++;
  return 0;
}

// Compares an entry with the record found for it and, for an open hold, adds the amounts to the
// pending sums. The CRC is tested first because every later comparison relies on the record's
// bytes. Returns 0 or -1 with the issue set.
int cross_check(DeepRun* run, uint32_t pid, const PartitionEntry* e, uint64_t segment_id, uint32_t slot,
                const TxnSegmentRecord* r) {
  if (txn_record_verify(r) != 0) {
    return fail(run, "partition entry points to corrupt record: pid=%u segment=%" PRIu64 " slot=%u", pid, segment_id,
                slot);
  }
  uint8_t id[32];
  record_identity(run->engine, r, id);
  if (memcmp(id, e->id, 32) != 0) return fail(run, "partition entry digest does not match referenced txn record");
  if (r->bytes[TxnSegmentRecord::PHASE] != e->phase) {
    return fail(run, "partition entry phase does not match referenced txn record");
  }
  if (r->bytes[TxnSegmentRecord::STATUS] != e->kind) {
    return fail(run, "partition entry result_code does not match referenced txn record");
  }
  // Counted once per entry, even when a tiered hold adds several leg records below; otherwise the
  // total would exceed the live entries.
  run->counters->partition_entries_cross_checked++;
  if (!open_hold(e)) return 0;
  // One per hold, not per leg, since this is the number pending_index_pass expects the index to
  // hold.
  run->counters->pending_partition_entries++;
  if (add_hold_leg(run, r) != 0) return -1;
  if ((r->bytes[TxnSegmentRecord::FLAGS] & TRANSFER_FLAG_TIERED) == 0) return 0;
  // A tiered hold debits two accounts, one leg record each, written by one batch under one identity; its entry
  // locates only one of them.
  TxnSegmentRecord legs[TIERED_LEGS_MAX];
  uint32_t n = 0;
  // Fetches the pending records of the same identity and batch, so a record of another batch
  // cannot be added to this hold.
  if (engine_collect_txn_records_by_id_phase_batch(run->engine, txn_record_batch_seq(r), PHASE_PENDING, legs,
                                                   TIERED_LEGS_MAX, &n, e->id, nullptr) != 0) {
    return 0;  // the other leg's account then shows the shortfall
  }
  for (uint32_t k = 0; k < n; k++) {
    // The record already added above is among those fetched and is skipped by comparing its bytes.
    // With legs of 60 on account A and 40 on account B and an entry locating A's leg, 60 is added
    // first, A's leg is then skipped, and 40 is added for B.
    if (memcmp(legs[k].bytes, r->bytes, TxnSegmentRecord::SIZE) != 0 && add_hold_leg(run, &legs[k]) != 0) return -1;
  }
  return 0;
}

// Finds the record behind a live entry and ends in one of three ways: cross-checked, counted as
// purged, or failed. An entry with a location is looked up there only; one without goes through
// the identity map.
int check_entry(DeepRun* run, uint32_t pid, const PartitionEntry* e) {
  uint64_t segment_id = e->location >> PARTITION_LOCATION_SHIFT;
  // The low bits hold the slot and the bits above them the segment id. The mask works only while
  // PARTITION_SLOT_LIMIT is a power of two.
  uint32_t slot = uint32_t(e->location & (PARTITION_SLOT_LIMIT - 1));
  TxnSegmentRecord record;
  // A zero in either half means the entry carries no location.
  if (segment_id != 0 && slot != 0) {
    int rc = segment_read_record(run->segments, segment_id, slot, &record);
    if (rc == SEGMENT_READ_PURGED) return purged_entry(run, e);
    if (rc != SEGMENT_READ_OK) {
      return fail(run, "partition entry points to unreadable record: segment=%" PRIu64 " slot=%u", segment_id, slot);
    }
    return cross_check(run, pid, e, segment_id, slot, &record);
  }
  if (!run->segment_list.empty()) {
    // Built only on demand, because it reads every record a second time.
    if (!run->by_identity_built) build_identity_map(run);
    auto found = run->by_identity.find(identity_key(e->id, e->phase, e->kind));
    if (found != run->by_identity.end()) {
      segment_id = found->second >> PARTITION_LOCATION_SHIFT;
      slot = uint32_t(found->second & (PARTITION_SLOT_LIMIT - 1));
      // If this read fails, control falls through to the seq test below instead of failing at
      // once.
      if (segment_read_record(run->segments, segment_id, slot, &record) == SEGMENT_READ_OK) {
        return cross_check(run, pid, e, segment_id, slot, &record);
      }
    }
  }
  // A missing record is accepted only when retention explains it. With history purged through seq
  // 500, an entry of seq 480 counts as purged and one of seq 501 fails. A seq of 0 gives nothing
  // to compare, so it fails as well.
  if (e->seq == 0 || e->seq > segment_dir_purged_through_seq(run->segments)) {
    return fail(run, "pointerless partition entry has no matching segment record");
  }
  return purged_entry(run, e);
}

// Walks partitions, then sprigs, then table slots, and checks each used slot. It must run before
// pending_index_pass and account_pass, which read the totals it gathers.
int partition_pass(DeepRun* run) {
  const PartitionIndex* index = &run->engine->partition_index;
  // An index without slabs has no entries to check; the verdict still compares the resulting count
  // of 0 with the consistency report.
  if (index->slabs == nullptr) return 0;
  for (uint32_t p = 0; p < index->partition_count; p++) {
    const PartitionSlab* slab = &index->slabs[p];
    if (slab->sprig_count == 0) continue;
    if (slab->sprigs == nullptr) return fail(run, "partition slab has sprig_count but no sprig array");
    for (uint32_t s = 0; s < slab->sprig_count && s < PARTITION_MAX_SPRIGS; s++) {
      const PartitionSprig* sprig = &slab->sprigs[s];
      for (uint32_t i = 0; sprig->table != nullptr && i < sprig->slots; i++) {
        const PartitionEntry* e = &sprig->table[i];
        // Slots in any other state, such as tombstones, are passed over, so they enter neither
        // count.
        if (e->state == PARTITION_SLOT_USED && check_entry(run, p, e) != 0) return -1;
      }
    }
  }
  return 0;
}

// Compares totals only: the index must hold as many live holds as partition_pass found open. The
// lock covers just the count.
int pending_index_pass(DeepRun* run) {
  pc_lock(run->engine);
  uint64_t live = pc_live_count_locked(run->engine);
  pc_unlock(run->engine);
  if (live != run->counters->pending_partition_entries) {
    return fail(run, "pending index live count does not match pending partition entries");
  }
  return 0;
}

// Compares each account's stored pending debits with the sum rebuilt from the hold records, so it
// relies on partition_pass having seen every entry.
int account_pass(DeepRun* run) {
  const AccountDirectory* dir = &run->engine->accounts;
  for (uint32_t s = 0; dir->slabs != nullptr && s < dir->slab_count; s++) {
    const AccountSlab* slab = &dir->slabs[s];
    for (uint32_t i = 0; slab->records != nullptr && i < slab->count; i++) {
      const AccountRecord* a = &slab->records[i];
      int64_t pending = int64_t(acct_get_u64(a, AccountRecord::DEBITS_PENDING));
      uint32_t ledger = acct_get_u32(a, AccountRecord::LEDGER), currency = acct_get_u32(a, AccountRecord::CURRENCY);
      auto found = run->sum_row.find(account_key(a->bytes + AccountRecord::ID, ledger, currency));
      // An account without open holds must store exactly 0, so an amount left behind by a finished
      // hold is caught too.
      int64_t expected = found != run->sum_row.end() ? run->sums[found->second].amount : 0;
      if (pending != expected) return fail(run, "account debits_pending mismatch in slab=%u index=%u", s, i);
      // Counts only accounts with a nonzero amount, though every account is compared.
      if (pending != 0) run->counters->pending_debit_accounts_checked++;
    }
  }
  return 0;
}

// Regular files directly inside dir; 0 when it is not a directory.
uint64_t regular_files_in(const std::string& dir) {
  // A directory that cannot be opened for any reason also gives 0; the number is only printed and
  // does not affect the verdict.
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  uint64_t n = 0;
  while (struct dirent* e = readdir(d)) {
    struct stat st;
    // Symbolic links are not followed, so a link to a regular file is not counted. An entry whose
    // status cannot be read is skipped.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) n++;
  }
  closedir(d);
  return n;
}

// Called only once every check has passed, which is why the status line is a fixed PASS.
void print_report(LedgerEngine* engine, const ConsistencyReport* report, const VerifyDeepCounters* c,
                  const char* data_dir, FILE* out) {
  std::string dir = data_dir;
  struct stat st;
  // lstat looks at the name itself, so a symbolic link called accounts.dat is reported as not
  // present.
  bool accounts_dat = lstat((dir + "/accounts.dat").c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // May be null, in which case both WAL rows print 0.
  WalState* wal = engine->wal;
  ClusterState* cluster = engine->runtime.cluster;
  // Rows are printed in the order listed here.
  const struct {
    const char* name;
    uint64_t value;
  } rows[] = {
      {"current_batch_seq", engine->published_batch_seq.load()},
      {"wal_seq", wal != nullptr ? wal_lane_assigned_seq(wal, 0) : 0},
      {"wal_durable_seq", wal != nullptr ? wal_lane_durable_seq(wal, 0) : 0},
      {"cluster_commit_index", cluster_commit_index(cluster)},
      {"cluster_apply_index", cluster_last_applied_index(cluster)},
      {"query_reads_safe", ledger_query_state_reads_safe(engine) != 0 ? 1u : 0u},
      {"accounts_checked", report->accounts_checked},
      {"partition_live_entries", report->partition_live_entries},
      {"partition_tombstones", report->partition_tombstones},
      {"pending_index_live_entries", report->pending_index_live_entries},
      {"hot_ring_live_entries", report->hot_ring_live_entries},
      {"segment_records_scanned", c->segment_records_scanned},
      {"segment_records_crc_checked", c->segment_records_crc_checked},
      {"segment_max_batch_seq", c->segment_max_batch_seq},
      {"partition_entries_cross_checked", c->partition_entries_cross_checked},
      {"partition_entries_history_purged", c->partition_entries_history_purged},
      {"history_purged_below_segment_id", segment_dir_purged_below_id(engine->segments)},
      {"pending_partition_entries", c->pending_partition_entries},
      {"pending_debit_accounts_checked", c->pending_debit_accounts_checked},
      {"wal_files", regular_files_in(dir + "/wal")},
      {"segment_files", regular_files_in(dir + "/segments")},
      {"accounts_dat_present", accounts_dat ? 1u : 0u},
  };
  fprintf(out, "ObriDB verify-store report\n==========================\n");
  fprintf(out, "%-36s %s\n", "status", "PASS");
  fprintf(out, "%-36s %s\n", "data_dir", data_dir);
  for (const auto& row : rows)
    fprintf(out, "%-36s %" PRIu64 "\n", row.name, row.value);
  fprintf(out,
          "\nNOTE: foundation verifier uses normal recovery + read-only consistency checks.\n"
          "Run against a stopped node or filesystem snapshot.\n");
}

}  // namespace

// Returns 0 when all four passes hold, else -1 with the first issue in the buffer. The counters
// are then filled only as far as the check got.
int verify_store_deep_check(LedgerEngine* engine, VerifyDeepCounters* counters, char* issue, size_t issue_size) {
  // The caller may hand in uninitialised counters, and the passes only add to them or raise them.
  memset(counters, 0, sizeof(*counters));
  // An empty text lets the caller tell that no message was written.
  if (issue_size > 0) issue[0] = 0;
  DeepRun run;
  run.engine = engine;
  run.segments = engine->segments;
  run.counters = counters;
  run.issue = issue;
  run.issue_size = issue_size;
  // Without a segment table the list stays empty: history_pass has nothing to read and pointerless
  // entries skip the identity map.
  if (run.segments != nullptr && run.segments->table != nullptr) {
    segment_dir_read_lock(run.segments);
    for (uint32_t i = 0; i < run.segments->count; i++) {
      run.segment_list.emplace_back(run.segments->table[i].segment_id, run.segments->table[i].count.load());
    }
    // Released before the passes start, so the record reads run on the copied ids and counts
    // without this lock held.
    segment_dir_read_unlock(run.segments);
  }
  // The order matters. partition_pass produces the hold count and the debit sums that the two
  // passes after it compare, and the first failure stops the rest.
  if (history_pass(&run) != 0 || partition_pass(&run) != 0 || pending_index_pass(&run) != 0 ||
      account_pass(&run) != 0) {
    return -1;
  }
  return 0;
}

// Runs the deep check and ties its result to the consistency report, which must already be filled.
// Failures go to err, even with quiet set; a pass goes to out.
int verify_store_verdict(LedgerEngine* engine, const ConsistencyReport* report, const char* data_dir, bool quiet,
                         FILE* out, FILE* err) {
  VerifyDeepCounters counters;
  char issue[VERIFY_ISSUE_BYTES];
  if (verify_store_deep_check(engine, &counters, issue, sizeof(issue)) != 0) {
    fprintf(err, "verify-store: FAIL\ndeep_verify_error: %s\n",
            issue[0] != 0 ? issue : "deep verify-store cross-check failed");
    return VERIFY_EXIT_FAIL;
  }
  // Every live entry must fall into one of the two counts: with 100 live entries, 90 cross-checked
  // and 10 purged pass, while 90 and 9 fail.
  uint64_t deep = counters.partition_entries_cross_checked + counters.partition_entries_history_purged;
  if (deep != report->partition_live_entries) {
    fprintf(err,
            "verify-store: FAIL\ndeep_verify_error: partition live entry count mismatch (consistency=%" PRIu64
            ", deep=%" PRIu64 ")\n",
            report->partition_live_entries, counters.partition_entries_cross_checked);
    return VERIFY_EXIT_FAIL;
  }
  if (quiet) {
    fputs("verify-store: PASS\n", out);
  } else {
    print_report(engine, report, &counters, data_dir, out);
  }
  return VERIFY_EXIT_PASS;
}

// Runs the engine's consistency check first and goes on to the deep check only if it passes, since
// the verdict needs the report's live entry count.
int verify_store_check_engine(LedgerEngine* engine, const char* data_dir, bool quiet, FILE* out, FILE* err) {
  std::unique_ptr<ConsistencyReport> report(new (std::nothrow) ConsistencyReport());
  if (report == nullptr) {
    fputs("out of memory\n", err);
    // Running out of memory says nothing about the store, so it does not return the FAIL code.
    return VERIFY_EXIT_USAGE;
  }
  ledger_consistency_report_init(report.get());
  LedgerStatus status = ledger_engine_check_consistency(engine, report.get());
  // The first recorded violation is the more exact message; the status text stands in when the
  // check failed without recording one.
  if (status != 0) {
    fprintf(err, "verify-store: FAIL\nconsistency_error: %s\n",
            report->first_violation[0] != 0 ? report->first_violation : ledger_status_str(status));
    return VERIFY_EXIT_FAIL;
  }
  return verify_store_verdict(engine, report.get(), data_dir, quiet, out, err);
}

}  // namespace obridb_verify_store
