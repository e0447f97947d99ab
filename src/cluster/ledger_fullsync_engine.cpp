// The full-copy join's engine side: the journal's begin and check, the adoption of one partition at a time into
// sealed segments under reserved ids, the finish by stages, the account metadata history step, and the account
// history this node serves to a joining peer. See ledger_fullsync_engine.h for the invariants; the engine is
// reached through FullsyncEngineView.
#include "cluster/ledger_fullsync_engine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "cluster/ledger_fullsync_view.h"
#include "cluster/ledger_migrate.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "store/acct_store.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_segment.h"

namespace {

constexpr const char* COMPONENT = "cluster";
constexpr uint64_t REC_BYTES = TxnSegmentRecord::SIZE;
constexpr size_t PATH_BYTES = 512;
constexpr uint64_t LOG_EVERY_MS = 60000;
constexpr uint32_t META_COMMIT_TRIES = 6000;  // every 10 ms: 60 s
constexpr uint8_t RECORD_FLAG_NO_FRAME_INDEX = 0x08;
constexpr uint8_t RECORD_PHASE_EXPIRED = 3;
constexpr uint8_t ENTRY_PHASE_IN_FLIGHT_FIRST = 4, ENTRY_PHASE_IN_FLIGHT_LAST = 6;
// History-range statuses.
constexpr int RANGE_DONE = 0, RANGE_GAP = 2, RANGE_NOT_YET = 3, RANGE_BUDGET = 4, RANGE_BAD = 6;

// Sets errno and returns -1 in one expression, so a caller that logs or cleans up after a failure
// must copy errno first, because those calls may change it.
int fail(int err) {
  errno = err;
  return -1;
}

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The highest sequence already purged from the segments. Ranges here are (lo, hi], so with a floor
// of 200 the range (100, 500] still has (200, 500] to work on, and a record at exactly 200 counts
// as below the floor.
uint64_t history_floor(const FullsyncEngineView& v) { return segment_dir_purged_through_seq(v.segments); }

uint64_t rec_seq(const TxnSegmentRecord* r) { return get_u64le(r->bytes + TxnSegmentRecord::BATCH_SEQ); }
uint32_t rec_index(const TxnSegmentRecord* r) { return get_u32le(r->bytes + TxnSegmentRecord::ITEM_INDEX); }
uint32_t rec_crc(const TxnSegmentRecord* r) { return get_u32le(r->bytes + TxnSegmentRecord::CRC); }

// True once a minute per gate (the first call logs).
bool log_due(std::atomic<uint64_t>* last_ms) {
  if (last_ms == nullptr) return true;
  uint64_t now = ledger_now_ms();
  uint64_t last = last_ms->load();
  // A stored 0 means that nothing has been logged yet, so the age test is skipped for it.
  if (last != 0 && now - last < LOG_EVERY_MS) return false;
  // When several threads find the gate due together, the exchange lets one through and the others
  // get false. A clock reading of 0 is stored as 1, or the gate would look unused again.
  return last_ms->compare_exchange_strong(last, now == 0 ? 1 : now);
}

// Compares the encoded forms rather than the structs, so padding and anything the encoding leaves
// out cannot make two equal journals look different.
bool same_body(const LedgerFullsyncProgress& a, const LedgerFullsyncProgress& b) {
  uint8_t x[LEDGER_FULLSYNC_FILE_SIZE], y[LEDGER_FULLSYNC_FILE_SIZE];
  ledger_fullsync_encode(&a, x);
  ledger_fullsync_encode(&b, y);
  return memcmp(x, y, sizeof x) == 0;
}

// Every journal access resolves its path here, so begin, check, commit and finish agree on one
// file: in the snapshot directory when one is configured, otherwise in the data directory.
// Changing the rule would hide a journal that is already on disk.
int journal_path(const FullsyncEngineView& v, char* out, size_t size) {
  if (v.config == nullptr) return fail(EINVAL);
  const char* dir = v.config->snapshot_dir[0] != 0 ? v.config->snapshot_dir : v.config->data_dir;
  return ledger_fullsync_path(dir, out, size) == 0 ? 0 : fail(ENAMETOOLONG);
}

// Rewrites the journal. A replace whose directory sync failed still stands when reading it back gives exactly the
// new body: the rename happened, only its durability is in doubt, and the next rewrite syncs the directory again.
int journal_rewrite(const FullsyncEngineView& v, const LedgerFullsyncProgress& p) {
  char path[PATH_BYTES];
  if (journal_path(v, path, sizeof path) != 0) return -1;
  if (ledger_fullsync_write(path, &p) == 0) return 0;
  // Saved before the read-back, which may overwrite the errno of the failed write that is reported
  // below.
  int err = errno;
  LedgerFullsyncProgress back{};
  if (ledger_fullsync_read(path, &back) == 1 && same_body(back, p)) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "fullsync_journal_not_durable",
                       "[join] the journal was replaced but its directory sync failed (%s); carrying on with it\n",
                       strerror(err));
    return 0;
  }
  return fail(err);
}

// Drops the sealed segments [first, end) a join wrote: 0 with the count, or -1.
int drop_segments(const FullsyncEngineView& v, uint64_t first, uint64_t end, uint32_t* dropped) {
  *dropped = 0;
  // An empty or inverted range is a success with a count of 0, so callers need not test whether
  // any segment was written.
  if (first >= end) return 0;
  return segment_dir_drop_adopted(v.segments, first, end, dropped);
}

void log_orphans(uint32_t dropped, uint64_t past, const char* why) {
  if (dropped == 0) return;
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "fullsync_orphans_dropped",
                     "[join] dropped %u adopted segment(s) past id %llu: %s\n", dropped, ull(past), why);
}

// Orders by sequence, then index. The sort in engine_fullsync_adopt_open and the search in have_at
// must use this same order, or equal_range would miss records. Entries at one position compare
// equal and stay next to each other.
bool have_less(const FullsyncHave& a, const FullsyncHave& b) {
  return a.batch_seq != b.batch_seq ? a.batch_seq < b.batch_seq : a.index < b.index;
}

// The local records at (seq, index): [first, last) of the sorted have list.
std::pair<FullsyncHave*, FullsyncHave*> have_at(FullsyncAdoption* a, uint64_t seq, uint32_t index) {
  FullsyncHave key{};
  key.batch_seq = seq;
  key.index = index;
  return std::equal_range(a->have, a->have + a->have_count, key, have_less);
}

// Collects the local records during a history scan. The items array belongs to the caller of the
// scan, which frees it on failure or hands it to the adoption as its have list.
struct HaveBuild {
  LedgerEngine* engine;
  const FullsyncEngineView* view;
  FullsyncHave* items;
  uint64_t count, cap;
  bool no_memory;
};

// Scan callback that lists what this node holds in the partition. Kind 0 is a visible record and
// kind 2 one marked by the install; both are kept, because a marked copy must be hidden once the
// agreed copy is written.
int have_visit(void* context, uint64_t segment_id, uint32_t slot, const TxnSegmentRecord* record) {
  HaveBuild* b = static_cast<HaveBuild*>(context);
  uint8_t kind = b->view->hidden_kind(b->engine, segment_id, slot, record);
  if (kind != 0 && kind != 2) return 0;  // hidden for another reason: not this node's visible history
  if (b->count == b->cap) {
    // Doubles from 1024 entries: 1024, 2048, 4096. The old array stays valid when realloc fails,
    // so items is replaced only after the check and the caller can still free it.
    uint64_t cap = b->cap == 0 ? 1024 : b->cap * 2;
    void* grown = realloc(b->items, cap * sizeof(FullsyncHave));
    if (grown == nullptr) {
      // The flag lets the caller report ENOMEM, since the non-zero return that stops the scan does
      // not tell why it stopped.
      b->no_memory = true;
      return 1;
    }
    b->items = static_cast<FullsyncHave*>(grown);
    b->cap = cap;
  }
  FullsyncHave& h = b->items[b->count++];
  h = FullsyncHave{};
  h.batch_seq = rec_seq(record);
  h.index = rec_index(record);
  h.crc = rec_crc(record);
  // The ident covers selected bytes and the crc is the record's stored checksum. Keeping both
  // tells a different record (ident differs) from the same record with other cached fields (only
  // the crc differs).
  h.ident = fullsync_rec_ident(record->bytes);
  h.segment_id = segment_id;
  h.slot = slot;
  h.install_marked = kind == 2 ? 1 : 0;
  h.key_prefix = get_u64le(record->bytes + TxnSegmentRecord::TRANSFER_ID);
  return 0;
}

// Queues a local record to be hidden. Nothing is hidden until the commit passes the whole list to
// the engine, so an adoption aborted before that leaves the local records visible.
int add_replacement(FullsyncAdoption* a, const FullsyncHave& h) {
  if (a->replace_count == a->replace_cap) {
    uint64_t cap = a->replace_cap == 0 ? 256 : a->replace_cap * 2;
    void* grown = realloc(a->replace, cap * sizeof(FullsyncReplacement));
    if (grown == nullptr) return fail(ENOMEM);
    a->replace = static_cast<FullsyncReplacement*>(grown);
    a->replace_cap = cap;
  }
  a->replace[a->replace_count++] = {h.segment_id, h.slot, h.crc, h.batch_seq, h.key_prefix};
  return 0;
}

// Frees the three arrays and resets the struct. That also clears the open mark, so a later abort
// of the same adoption does nothing and cannot free twice.
void adoption_release(FullsyncAdoption* a) {
  free(a->buffer);
  free(a->have);
  free(a->replace);
  *a = FullsyncAdoption{};
}

// Writes the buffered records as the next reserved segment.
int flush_segment(const FullsyncEngineView& v, FullsyncAdoption* a) {
  // Nothing buffered is a success and uses no id, so a partition whose records were all held
  // already ends with first_segment 0.
  if (a->buffered == 0) return 0;
  // Ids come only from the range reserved in the journal. Going past seg_end could collide with
  // ids given to other segments.
  if (a->next_segment >= a->seg_end) return fail(ENOSPC);
  int rc = segment_dir_adopt_sealed(v.segments, a->next_segment, a->buffer, a->buffered);
  if (rc == -2) return fail(ENOSPC);
  if (rc != 0) return fail(errno != 0 ? errno : EIO);
  // 0 stands for no segment written yet, in the adoption and in the journal alike, so 0 cannot
  // serve as a segment id here.
  if (a->first_segment == 0) a->first_segment = a->next_segment;
  a->last_segment = a->next_segment++;
  a->written += a->buffered;
  a->buffered = 0;
  return 0;
}

// The record's index within its frame as the identity index files it.
uint32_t frame_index_of(const TxnSegmentRecord* r) {
  // Records with this flag, and expired ones below, are compared under index 0 whatever their own
  // index is. Using the real index would make the equal-sequence test in identity_cross_check skip
  // them.
  if ((r->bytes[TxnSegmentRecord::FLAGS] & RECORD_FLAG_NO_FRAME_INDEX) != 0) return 0;
  if (r->bytes[TxnSegmentRecord::PHASE] == RECORD_PHASE_EXPIRED) return 0;
  return rec_index(r);
}

// Checks pulled records against the installed identity set: 0 all agree, 1 with the first disagreement, -1 EIO.
int identity_cross_check(LedgerEngine* engine, const FullsyncEngineView& v, const TxnSegmentRecord* records,
                         uint32_t count, int* disagree, uint32_t* first) {
  *disagree = 0;
  // Entries at or below this floor are left out of the comparison.
  uint64_t retired = v.retire_floor(engine);
  for (uint32_t i = 0; i < count; i++) {
    const TxnSegmentRecord* r = &records[i];
    PartitionEntry entry{};
    int found = v.identity_entry(engine, r, &entry);
    if (found < 0) return fail(EIO);
    // Three cases prove nothing and are passed over: an identity the installed set does not have,
    // an entry in phases 4 to 6, and an entry at or below the retire floor.
    if (found == 0 || (entry.phase >= ENTRY_PHASE_IN_FLIGHT_FIRST && entry.phase <= ENTRY_PHASE_IN_FLIGHT_LAST) ||
        entry.seq <= retired)
      continue;
    uint64_t seq = rec_seq(r);
    // An entry older than the pulled record is a disagreement; a newer one is not, as the identity
    // may have been written again since. With a floor of 100 and an entry at 150, a record at 180
    // disagrees and one at 120 passes. At equal sequence and frame index, phase and status must
    // both match.
    bool differs =
        entry.seq < seq ||
        (entry.seq == seq && uint32_t(entry.result) == frame_index_of(r) &&
         (entry.phase != r->bytes[TxnSegmentRecord::PHASE] || entry.kind != r->bytes[TxnSegmentRecord::STATUS]));
    // The count is raised for each mismatch, while the index is stored only when the count was
    // still 0, so the log names the first one.
    if (differs && (*disagree)++ == 0) *first = i;
  }
  return *disagree == 0 ? 0 : 1;
}

}  // namespace

// FNV-1a over 94 selected bytes of the record, in the order of the spans. Bytes outside the spans
// do not affect the result, so two copies that differ only there count as the same record. Local
// and pulled records must both be hashed here; changing a span or the span order changes every
// value.
uint64_t fullsync_rec_ident(const uint8_t* record) {
  struct Span {
    size_t at, len;
  };
  static constexpr Span SPANS[] = {{0, 32}, {100, 1}, {140, 1}, {80, 12}, {228, 4}, {32, 40}, {232, 4}};
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const Span& s : SPANS) {
    for (size_t i = 0; i < s.len; i++) {
      h ^= record[s.at + i];
      h *= 0x100000001b3ULL;
    }
  }
  return h;
}

int engine_fullsync_path(LedgerEngine* engine, char* out, size_t size) {
  return journal_path(fullsync_engine_view(engine), out, size);
}

int engine_fullsync_load(LedgerEngine* engine, LedgerFullsyncProgress* progress_out) {
  char path[PATH_BYTES];
  if (engine == nullptr || progress_out == nullptr) return fail(EINVAL);
  if (engine_fullsync_path(engine, path, sizeof path) != 0) return -1;
  return ledger_fullsync_read(path, progress_out);
}

// Reserves the segment ids first and writes the journal last. Once the journal exists the sync is
// under way, and a stop before that leaves only reserved ids that nothing refers to. A range with
// lo >= hi is refused with EINVAL.
int engine_fullsync_begin(LedgerEngine* engine, uint64_t lo, uint64_t hi, LedgerFullsyncProgress* progress_out) {
  FullsyncEngineView v = fullsync_engine_view(engine);
  if (engine == nullptr || v.segments == nullptr || lo >= hi) return fail(EINVAL);
  char path[PATH_BYTES];
  if (journal_path(v, path, sizeof path) != 0) return -1;
  LedgerFullsyncProgress p{};
  int rc = ledger_fullsync_read(path, &p);
  // A journal already in place means a sync is in progress. Overwriting it would lose the record
  // of which segments that sync has adopted.
  if (rc == 1) return fail(EEXIST);
  if (rc < 0) return -1;
  uint64_t first = 0, end = 0;
  rc = segment_dir_reserve_ids(v.segments, LEDGER_FULLSYNC_RESERVED_IDS, &first, &end);
  if (rc == -2) return fail(ENOSPC);
  if (rc != 0) return -1;
  if (ledger_fullsync_init(&p, lo, hi, first, end) != 0) return fail(EINVAL);
  if (ledger_fullsync_write(path, &p) != 0) return -1;
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "fullsync_begin",
                     "[join] full-copy sync of history (%llu, %llu] begins: %u partition(s), segment ids %llu..%llu "
                     "reserved\n",
                     ull(lo), ull(hi), p.partition_count, ull(first), ull(end - 1));
  if (progress_out != nullptr) *progress_out = p;
  return 0;
}

// Returns 1 when a sync was begun, 0 when there is nothing to do or it is not the time, and -1
// with errno when the begin failed. It starts at most one sync per call, since there is one
// journal.
int engine_fullsync_begin_pending(LedgerEngine* engine) {
  FullsyncEngineView v = fullsync_engine_view(engine);
  if (engine == nullptr || v.install_mutex == nullptr) return 0;
  // Only tries the lock, so the driver does not wait behind an install. A busy lock or a prestaged
  // install gives 0 and leaves the decision to a later call.
  std::unique_lock<std::mutex> hold(*v.install_mutex, std::try_to_lock);
  if (!hold.owns_lock() || v.prestaged(engine) != 0) return 0;
  SeqRange gaps[FULLSYNC_GAPS_MAX];
  uint32_t n = v.record_gaps(engine, gaps);
  uint64_t floor = history_floor(v);
  for (uint32_t i = 0; i < n; i++) {
    // Cuts off what is already purged. With a floor of 200, the gap (100, 500] begins as (200,
    // 500], while the gap (50, 150] has nothing left and is skipped.
    uint64_t lo = std::max(gaps[i].lo, floor);
    if (gaps[i].hi <= lo) continue;
    if (engine_fullsync_begin(engine, lo, gaps[i].hi, nullptr) == 0) {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "fullsync_begin_late",
                         "[join] began the full-copy sync of the install gap (%llu, %llu] from the driver: its adopted "
                         "segments sit above some live ones (purged later)\n",
                         ull(lo), ull(gaps[i].hi));
      return 1;
    }
    // Kept before the log gate and the log call, as the value is both logged and returned.
    int err = errno;
    if (log_due(v.begin_failed_log_ms)) {
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "fullsync_begin_failed",
                         "[join] could not begin the full-copy sync of (%llu, %llu]: %s; retrying (logged once a "
                         "minute)\n",
                         ull(lo), ull(gaps[i].hi), strerror(err));
    }
    return fail(err);
  }
  return 0;
}

// Tells whether the journal still has an install gap to fill: 1 carry on, 0 abandoned with its
// segments and journal removed, -1 on an error. Doubt counts as 1, because abandoning throws away
// adopted data.
int engine_fullsync_check_in_force(LedgerEngine* engine, const LedgerFullsyncProgress* progress) {
  FullsyncEngineView v = fullsync_engine_view(engine);
  if (engine == nullptr || !ledger_fullsync_valid(progress)) return fail(EINVAL);
  // The finish fills the gap before it removes the journal. A stop between the two leaves a
  // journal at this stage with no gap, and the test below would then drop segments that are in
  // use.
  if (progress->stage == LEDGER_FULLSYNC_STAGE_REBUILT) return 1;
  std::unique_lock<std::mutex> hold(*v.install_mutex, std::try_to_lock);
  if (!hold.owns_lock() || v.prestaged(engine) != 0) return 1;
  SeqRange gaps[FULLSYNC_GAPS_MAX];
  uint32_t n = v.record_gaps(engine, gaps);
  // Extends coverage from the start of the range through each gap that touches it. For (100, 500],
  // the gaps (100, 300] and (300, 500] raise it to 300 and then 500, so the sync stays in force;
  // (100, 300] alone stops at 300 and it is abandoned. This single pass joins gaps given in
  // ascending order. What is purged counts as covered.
  uint64_t covered = std::max(progress->lo, history_floor(v));
  for (uint32_t i = 0; i < n && covered < progress->hi; i++) {
    if (gaps[i].lo <= covered && gaps[i].hi > covered) covered = gaps[i].hi;
  }
  if (covered >= progress->hi) return 1;
  // The install it began for was backed out or narrowed: what it adopted has no gap to fill.
  uint32_t dropped = 0;
  // The segments go before the journal, because the journal is what names their ids. If the
  // removal fails afterwards, the next call can repeat both steps.
  if (drop_segments(v, progress->seg_first, progress->seg_end, &dropped) != 0) return -1;
  char path[PATH_BYTES];
  if (journal_path(v, path, sizeof path) != 0 || ledger_fullsync_remove(path) != 0) return -1;
  ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "fullsync_journal_stale",
                     "[join] the full-copy sync of (%llu, %llu] is no longer over an install gap (the install it "
                     "began for backed out or narrowed it): abandoned, %u adopted segment(s) dropped\n",
                     ull(progress->lo), ull(progress->hi), dropped);
  return 0;
}

// Prepares the adoption of one partition: clears leftovers, lists the local records in its range
// and allocates the write buffer. The caller's adoption is set only at the very end, so a failed
// open leaves it closed and needs no abort. It must be closed on entry, or its arrays would leak.
int engine_fullsync_adopt_open(LedgerEngine* engine, const LedgerFullsyncProgress* progress, uint32_t partition,
                               uint64_t source_node, uint64_t agreed_count, FullsyncAdoption* adoption) {
  FullsyncEngineView v = fullsync_engine_view(engine);
  if (engine == nullptr || adoption == nullptr || adoption->open != 0 || !ledger_fullsync_valid(progress) ||
      progress->stage != LEDGER_FULLSYNC_STAGE_SYNCING || partition >= progress->partition_count ||
      progress->partitions[partition].state == LEDGER_FULLSYNC_PART_ADOPTED)
    return fail(EINVAL);
  uint64_t lo = 0, hi = 0;
  if (ledger_history_bucket_range(progress->lo, progress->hi, partition, &lo, &hi) != 0) return fail(EINVAL);
  uint32_t dropped = 0;
  // The journal moves seg_next only when a partition is committed, so anything from seg_next on
  // belongs to an adoption that never finished. It has to go first, since the new adoption writes
  // under the same ids.
  if (drop_segments(v, progress->seg_next, progress->seg_end, &dropped) != 0) return fail(EIO);
  log_orphans(dropped, progress->seg_next, "an interrupted adoption left them");

  FullsyncAdoption a{};
  a.floor = history_floor(v);
  HaveBuild build{engine, &v, nullptr, 0, 0, false};
  // Local records at or below the floor are not listed, and engine_fullsync_adopt_add does not
  // look for them either. A partition purged in full skips the scan and starts with an empty list.
  uint64_t from = std::max(lo, a.floor);
  int rc = from < hi ? segment_history_digest_scan(v.segments, from, hi, have_visit, &build, nullptr) : 0;
  if (build.no_memory || rc != 0) {
    free(build.items);
    return fail(build.no_memory ? ENOMEM : EIO);
  }
  // have_at does a binary search on this list, so it must be sorted before the first batch
  // arrives.
  std::sort(build.items, build.items + build.count, have_less);
  a.buffer = static_cast<TxnSegmentRecord*>(malloc(size_t(FULLSYNC_SEGMENT_RECORDS) * REC_BYTES));
  if (a.buffer == nullptr) {
    free(build.items);
    return fail(ENOMEM);
  }
  a.have = build.items;
  a.have_count = build.count;
  a.partition = partition;
  a.source_node = source_node;
  a.agreed_count = agreed_count;
  a.lo = lo;
  a.hi = hi;
  a.next_segment = progress->seg_next;
  a.seg_end = progress->seg_end;
  a.open = 1;
  *adoption = a;
  return 0;
}

// Takes one batch of pulled records. All checks run over the whole batch before anything is taken,
// so a refused batch leaves the adoption unchanged. A failure in the last loop, from memory or a
// segment write, can come with part of the batch already folded, so the caller must then abort and
// not send the batch again.
int engine_fullsync_adopt_add(LedgerEngine* engine, FullsyncAdoption* a, const TxnSegmentRecord* records,
                              uint32_t count) {
  FullsyncEngineView v = fullsync_engine_view(engine);
  if (engine == nullptr || a == nullptr || a->open == 0 || (records == nullptr && count != 0)) return fail(EINVAL);
  // Tested before anything else, so a source cannot make this node write more than the agreed
  // count. With 1000 agreed and 900 received, a batch of 100 passes and one of 101 is refused.
  if (a->received + count > a->agreed_count) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "fullsync_stream_over_count",
                       "[join] partition %u from node %llu: the stream passes the %llu record(s) the voters agreed on "
                       "(%llu so far, %u more); not adopted, the source is suspect\n",
                       a->partition, ull(a->source_node), ull(a->agreed_count), ull(a->received), count);
    return fail(EBADMSG);
  }
  uint64_t last = a->last_seq;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t seq = rec_seq(&records[i]);
    // Each record must lie in (lo, hi], must not go back in sequence and must match its own
    // checksum. Equal sequences are allowed, as several records can share one and differ by index.
    if (seq <= a->lo || seq > a->hi || seq < last || txn_record_crc32(&records[i]) != rec_crc(&records[i]))
      return fail(EINVAL);
    last = seq;
  }
  int disagree = 0;
  uint32_t first = 0;
  int checked = identity_cross_check(engine, v, records, count, &disagree, &first);
  if (checked < 0) return -1;
  if (checked > 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "fullsync_identity_mismatch",
                       "[join] partition %u from node %llu: %d record(s) disagree with the installed dedup set "
                       "(first: seq %llu index %u); not adopted, the source is suspect\n",
                       a->partition, ull(a->source_node), disagree, ull(rec_seq(&records[first])),
                       rec_index(&records[first]));
    return fail(EPERM);
  }
  // Nothing of the batch is taken while any record differs from the one this node holds at its position.
  for (uint32_t i = 0; i < count; i++) {
    uint64_t ident = fullsync_rec_ident(records[i].bytes);
    auto range = have_at(a, rec_seq(&records[i]), rec_index(&records[i]));
    for (FullsyncHave* h = range.first; h != range.second; h++) {
      // A different crc with the same ident is no conflict; the last loop replaces that copy.
      if (h->ident == ident) continue;
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "fullsync_local_record_differs",
                         "[join] partition %u: this node holds a different record at seq %llu index %u than the one "
                         "the voters agree on; not adopted -- run digest-at-cut against a voter\n",
                         a->partition, ull(rec_seq(&records[i])), rec_index(&records[i]));
      return fail(EEXIST);
    }
  }
  for (uint32_t i = 0; i < count; i++) {
    const TxnSegmentRecord* r = &records[i];
    // Every record is folded, including those that are not written below, because the agreed
    // digest covers the whole partition.
    ledger_history_rec_fold(&a->digest, r->bytes);
    a->received++;
    a->last_seq = rec_seq(r);
    // Already purged on this node, so writing it would bring back history that was removed. It
    // still counts as received, and the commit takes it off the number of records written.
    if (a->last_seq <= a->floor) {
      a->below_floor++;
      continue;
    }
    auto range = have_at(a, a->last_seq, rec_index(r));
    FullsyncHave* held = range.first != range.second ? range.first : nullptr;
    // A visible local record is matched once, and the commit compares these matches with the
    // number of visible records. If the crc agrees too, the local copy serves and nothing is
    // written. A marked copy is never matched, so it falls through to be replaced.
    if (held != nullptr && held->matched == 0 && held->install_marked == 0) {
      held->matched = 1;
      a->matched++;
      if (held->crc == rec_crc(r)) {
        a->held++;
        continue;
      }
    }
    // Held with other cached fields, or marked by the install: the agreed copy is written, the local one hidden.
    if (held != nullptr && held->replaced == 0) {
      if (add_replacement(a, *held) != 0) return -1;
      held->replaced = 1;
    }
    a->buffer[a->buffered++] = *r;
    // Full segments are written as the stream comes in, so memory stays at one segment's worth of
    // records. These segments are not in the journal yet, and an abort or the next open drops
    // them.
    if (a->buffered == FULLSYNC_SEGMENT_RECORDS && flush_segment(v, a) != 0) return -1;
  }
  return 0;
}

// Drops the segments this adoption wrote and frees its memory. It does nothing for a null or
// closed adoption, so it may follow a failed commit, which has already aborted by itself.
void engine_fullsync_adopt_abort(LedgerEngine* engine, FullsyncAdoption* a) {
  if (a == nullptr || a->open == 0) return;
  FullsyncEngineView v = fullsync_engine_view(engine);
  if (a->first_segment != 0) {
    uint32_t dropped = 0;
    drop_segments(v, a->first_segment, a->last_segment + 1, &dropped);
    log_orphans(dropped, a->first_segment - 1, "the partition was not adopted");
  }
  adoption_release(a);
}

// Makes the partition final in a fixed order: checks, last segment, hiding of replaced local
// records, journal. Until the journal is rewritten the partition is not adopted, and its segments
// are orphans that the next open removes. Any refusal after the open test also aborts the
// adoption, so the caller has nothing to release.
int engine_fullsync_adopt_commit(LedgerEngine* engine, LedgerFullsyncProgress* progress, FullsyncAdoption* a,
                                 const HistoryDigest128* agreed_digest) {
  FullsyncEngineView v = fullsync_engine_view(engine);
  auto refuse = [&](int err) {
    engine_fullsync_adopt_abort(engine, a);
    return fail(err);
  };
  if (a == nullptr || a->open == 0) return fail(EINVAL);
  if (engine == nullptr || agreed_digest == nullptr || !ledger_fullsync_valid(progress) ||
      progress->stage != LEDGER_FULLSYNC_STAGE_SYNCING || a->partition >= progress->partition_count ||
      progress->partitions[a->partition].state == LEDGER_FULLSYNC_PART_ADOPTED)
    return refuse(EINVAL);
  // The last, partly filled segment needs one more id. With seg_end 41, a next id of 40 gives 41
  // and fits, while 41 gives 42 and is refused.
  uint64_t ids_needed = a->buffered != 0 ? 1 : 0;
  // The first segment written must be the one the journal expects next. Otherwise the journal has
  // moved since the open, and recording these ids would break its account of the used range.
  if ((a->first_segment != 0 && a->first_segment != progress->seg_next) ||
      a->next_segment + ids_needed > progress->seg_end)
    return refuse(ENOSPC);
  // Decides whether the whole stream is the agreed partition. It also catches a short stream,
  // since the batches are only checked against going over the agreed count.
  if (!ledger_digest128_equal(&a->digest, agreed_digest)) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "fullsync_partition_digest_mismatch",
                       "[join] partition %u (%llu, %llu] from node %llu: %llu record(s) do not fold to the agreed "
                       "digest; not adopted\n",
                       a->partition, ull(a->lo), ull(a->hi), ull(a->source_node), ull(a->received));
    return refuse(EBADMSG);
  }
  // Counts the local records that must appear in the agreed history. With 5 held and 1 of them
  // marked, 4 must have matched; if only 3 did, this node shows a record the voters do not have,
  // and the partition is refused.
  uint64_t visible = 0;
  for (uint64_t i = 0; i < a->have_count; i++)
    visible += a->have[i].install_marked == 0 ? 1 : 0;
  if (a->matched != visible) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "fullsync_local_record_differs",
                       "[join] partition %u (%llu, %llu]: this node holds %u visible record(s) in the range the "
                       "voters' agreed history does not contain (%u of %u matched); not adopted -- run "
                       "digest-at-cut against a voter\n",
                       a->partition, ull(a->lo), ull(a->hi), unsigned(visible - a->matched), unsigned(a->matched),
                       unsigned(visible));
    return refuse(EEXIST);
  }
  for (uint64_t i = 0; i < a->have_count; i++) {
    FullsyncHave& h = a->have[i];
    // What is left are marked records the stream did not replace. They are hidden as well, so that
    // only the agreed history remains in the range.
    if (h.install_marked == 0 || h.replaced != 0) continue;
    if (add_replacement(a, h) != 0) return refuse(ENOMEM);
    h.replaced = 1;
  }
  if (flush_segment(v, a) != 0) return refuse(errno);
  if (a->replace_count != 0 && v.hide(engine, a->replace, a->replace_count) != 0) {
    int err = errno != 0 ? errno : EIO;
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "fullsync_replace_failed",
                       "[join] partition %u: hiding this node's %u replaced record(s) failed (%s); not adopted\n",
                       a->partition, unsigned(a->replace_count), strerror(err));
    return refuse(err);
  }
  // Works on a copy, so the caller's progress changes only once the journal on disk holds the same
  // state.
  LedgerFullsyncProgress next = *progress;
  LedgerFullsyncPartition& part = next.partitions[a->partition];
  part.state = LEDGER_FULLSYNC_PART_ADOPTED;
  part.adoptions++;
  part.source_node = a->source_node;
  // Counts only what was written: 1000 received with 100 below the floor and 50 already held gives
  // 850. The byte figure from it is what engine_fullsync_over_budget adds up.
  part.records = a->received - a->below_floor - a->held;
  part.bytes = part.records * REC_BYTES;
  part.first_segment = a->first_segment;
  part.last_segment = a->last_segment;
  // A partition that wrote no segment leaves seg_next alone, so the next one uses the same id.
  if (a->first_segment != 0) next.seg_next = a->last_segment + 1;
  if (journal_rewrite(v, next) != 0) return refuse(errno);
  *progress = next;
  if (a->replace_count != 0) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "fullsync_records_replaced",
                       "[join] partition %u (%llu, %llu]: %u record(s) held here carried other cached fields than "
                       "the voters' (rows written above an apply hole); this node's copies are hidden and the agreed "
                       "ones served\n",
                       a->partition, ull(a->lo), ull(a->hi), unsigned(a->replace_count));
  }
  if (a->held != 0) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "fullsync_records_already_held",
                       "[join] partition %u (%llu, %llu]: %llu of %llu agreed record(s) were already held here (rows "
                       "above an apply hole) and were not written again\n",
                       a->partition, ull(a->lo), ull(a->hi), ull(a->held), ull(a->received));
  }
  adoption_release(a);
  return 0;
}

// Adopts a partition that is complete in memory. The digest is checked before the open, so a wrong
// set touches neither segments nor buffers. A failed add must be aborted here, whereas a failed
// commit has cleaned up by itself.
int engine_fullsync_adopt_partition(LedgerEngine* engine, LedgerFullsyncProgress* progress, uint32_t partition,
                                    const TxnSegmentRecord* records, uint32_t count,
                                    const HistoryDigest128* agreed_digest, uint64_t source_node) {
  if (agreed_digest == nullptr || (records == nullptr && count != 0)) return fail(EINVAL);
  HistoryDigest128 digest{};
  for (uint32_t i = 0; i < count; i++)
    ledger_history_rec_fold(&digest, records[i].bytes);
  if (!ledger_digest128_equal(&digest, agreed_digest)) return fail(EBADMSG);
  FullsyncAdoption a{};
  if (engine_fullsync_adopt_open(engine, progress, partition, source_node, count, &a) != 0) return -1;
  if (engine_fullsync_adopt_add(engine, &a, records, count) != 0) {
    int err = errno;
    engine_fullsync_adopt_abort(engine, &a);
    return fail(err);
  }
  return engine_fullsync_adopt_commit(engine, progress, &a, agreed_digest);
}

// Returns 1 when the adopted bytes plus add_bytes would pass the configured limit; a limit of 0 or
// no config means none. Reaching the limit exactly is allowed: with a limit of 1000 and 700
// adopted, adding 300 gives 0 and adding 301 gives 1.
int engine_fullsync_over_budget(const NodeConfig* config, const LedgerFullsyncProgress* progress, uint64_t add_bytes,
                                uint64_t* sum_out) {
  uint64_t sum = 0;
  if (progress != nullptr) {
    for (uint32_t i = 0; i < progress->partition_count && i < LEDGER_FULLSYNC_PARTITIONS_MAX; i++) {
      if (progress->partitions[i].state == LEDGER_FULLSYNC_PART_ADOPTED) sum += progress->partitions[i].bytes;
    }
  }
  if (sum_out != nullptr) *sum_out = sum;
  uint64_t max = config != nullptr ? config->join_sync_max_bytes : 0;
  return max != 0 && max < sum + add_bytes ? 1 : 0;
}

// Runs from the journal's stage onward: all partitions adopted, indexes rebuilt, gap filled,
// journal removed. Each stage is journaled before the next begins, so a restart continues where it
// stopped. EAGAIN means call again later with the same progress; stages already reached are not
// repeated.
int engine_fullsync_finish(LedgerEngine* engine, LedgerFullsyncProgress* progress) {
  FullsyncEngineView v = fullsync_engine_view(engine);
  if (engine == nullptr || !ledger_fullsync_valid(progress)) return fail(EINVAL);
  LedgerFullsyncProgress p = *progress;
  if (p.stage == LEDGER_FULLSYNC_STAGE_SYNCING) {
    for (uint32_t i = 0; i < p.partition_count; i++) {
      if (p.partitions[i].state != LEDGER_FULLSYNC_PART_ADOPTED) return fail(EAGAIN);
    }
    p.stage = LEDGER_FULLSYNC_STAGE_ADOPTED;
    if (journal_rewrite(v, p) != 0) return -1;
    *progress = p;
  }
  if (p.stage == LEDGER_FULLSYNC_STAGE_ADOPTED) {
    // The rebuild reads the adopted history; the checkpoint it publishes is what lets a restart trust it.
    uint64_t generation = v.install_generation(engine);
    // Read together with the generation before the rebuild, so that the checkpoint is never
    // labelled with a sequence beyond what the rebuild was asked to cover.
    uint64_t applied = v.applied_position(engine);
    if (v.rebuild_query_indexes(engine, applied) != 0) return fail(EAGAIN);
    std::lock_guard<std::mutex> hold(*v.install_mutex);
    // The rebuild ran without the lock. An install finishing meanwhile changes the generation, and
    // indexes built over the earlier state must not be published. From here the lock keeps it
    // stable.
    if (v.install_generation(engine) != generation) return fail(EAGAIN);
    uint64_t seq = v.snapshot_seq(engine);
    // Uses the snapshot's sequence when there is one, but no more than was rebuilt. With 900
    // applied, a snapshot at 800 gives 800, while 950 or 0 gives 900.
    if (seq == 0 || seq > applied) seq = applied;
    int published = 0;
    if (v.publish_query_checkpoint(engine, seq, &published) < 0) return fail(EIO);
    // With checkpoints enabled, one must really be published before the stage advances. With them
    // disabled there is nothing to wait for.
    if (v.config->disable_query_index_checkpoints == 0 && published == 0) {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "fullsync_finish_qidx_not_published",
                         "[join] the query-index checkpoint after the full-copy rebuild was not published (through "
                         "seq %llu); the install gap stays until one is -- retrying\n",
                         ull(seq));
      return fail(EAGAIN);
    }
    p.stage = LEDGER_FULLSYNC_STAGE_REBUILT;
    if (journal_rewrite(v, p) != 0) return -1;
    *progress = p;
  }
  if (v.lane_count <= 1) {
    uint64_t hold = v.export_hold(engine);
    uint64_t oldest = v.wal_oldest(engine);
    // UINT64_MAX means no exporter holds a position. A hold at 500 with the oldest WAL entry at
    // 800 makes the finish wait; at 800 or above it goes on.
    if (hold != UINT64_MAX && hold < oldest) {
      if (log_due(v.wait_export_log_ms)) {
        ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "fullsync_wait_export",
                           "[join] the full-copy sync waits for a leased exporter: it resumes at seq %llu, below this "
                           "node's WAL (from %llu); the join ends once it passes (logged once a minute)\n",
                           ull(hold), ull(oldest));
      }
      return fail(EAGAIN);
    }
  }
  // The lock taken for the checkpoint was released at the end of its block. It is a plain mutex,
  // so widening that block to reach here would deadlock.
  std::lock_guard<std::mutex> hold(*v.install_mutex);
  // The gap is filled before the journal is removed. In the other order, a stop in between would
  // leave an open gap and no record that its data had been adopted. This way the restart finds the
  // rebuilt stage and fills the same range again.
  if (v.record_gap_fill(engine, p.lo, p.hi) != 0) return -1;
  char path[PATH_BYTES];
  if (journal_path(v, path, sizeof path) != 0 || ledger_fullsync_remove(path) != 0) return -1;
  uint64_t records = 0, segments = 0;
  for (uint32_t i = 0; i < p.partition_count; i++) {
    const LedgerFullsyncPartition& part = p.partitions[i];
    records += part.records;
    // A partition's segments have consecutive ids, so 12 to 14 counts as 3. One without segments
    // has 0 here and is left out.
    if (part.first_segment != 0) segments += part.last_segment - part.first_segment + 1;
  }
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "fullsync_complete",
                     "[join] full-copy sync of history (%llu, %llu] complete: %llu record(s) adopted in %llu "
                     "segment(s); the install gap is filled\n",
                     ull(p.lo), ull(p.hi), ull(records), ull(segments));
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Account metadata history.

int engine_fullsync_meta_next(LedgerEngine* engine, uint64_t* lo_out, uint64_t* hi_out) {
  FullsyncEngineView v = fullsync_engine_view(engine);
  if (engine == nullptr) return 0;
  uint64_t activation = v.activation_seq(engine);
  if (activation == 0) return 0;
  SeqRange gaps[FULLSYNC_GAPS_MAX];
  uint32_t n = v.meta_gaps(engine, gaps);
  for (uint32_t i = 0; i < n; i++) {
    if (gaps[i].hi <= activation) continue;
    if (lo_out != nullptr) *lo_out = std::max(gaps[i].lo, activation);
    if (hi_out != nullptr) *hi_out = gaps[i].hi;
    return 1;
  }
  return 0;
}

// Adds a third answer: -1 while the barrier is closed or an install is prestaged. The caller must
// not take that for 0, which says no gap is left.
int engine_fullsync_meta_next_ready(LedgerEngine* engine, uint64_t* lo_out, uint64_t* hi_out) {
  FullsyncEngineView v = fullsync_engine_view(engine);
  if (engine != nullptr && (v.barrier_closed(engine) != 0 || v.prestaged(engine) != 0)) return -1;
  return engine_fullsync_meta_next(engine, lo_out, hi_out);
}

int engine_fullsync_meta_open(LedgerEngine* engine, uint64_t lo, uint64_t hi, FullsyncMetaStep* step) {
  FullsyncEngineView v = fullsync_engine_view(engine);
  if (engine == nullptr || step == nullptr || lo >= hi) return fail(EINVAL);
  // The caller sets the stop flag's pointer before the open, so it is carried over the reset.
  // Losing it would leave the commit's wait deaf to a stop.
  const std::atomic<uint8_t>* stop = step->stop;
  *step = FullsyncMetaStep{};
  step->lo = lo;
  step->hi = hi;
  step->stop = stop;
  // Removes staged events of an earlier step that did not finish; otherwise they would be merged
  // along with this one's.
  return acct_store_history_stage_drop(v.acct_store) == 0 ? 0 : fail(EIO);
}

// Checks the whole batch, then stages it, then folds it into the digest. The step's position and
// digest move only after the append succeeded, so a batch refused by a check leaves the step as it
// was.
int engine_fullsync_meta_add(LedgerEngine* engine, FullsyncMetaStep* step, const uint8_t* events,
                             const uint8_t* positions, uint32_t count) {
  FullsyncEngineView v = fullsync_engine_view(engine);
  if (engine == nullptr || step == nullptr || ((events == nullptr || positions == nullptr) && count != 0))
    return fail(EINVAL);
  if (count == 0) return 0;
  std::vector<AccountHistoryEvent> evs(count);
  std::vector<AccountHistoryPosition> pos(count);
  uint64_t last_seq = step->last_seq;
  uint32_t last_index = step->last_index;
  bool has_last = step->has_last != 0;
  for (uint32_t i = 0; i < count; i++) {
    memcpy(evs[i].bytes, events + size_t(i) * ACCOUNT_EVENT_BYTES, ACCOUNT_EVENT_BYTES);
    const uint8_t* at = positions + size_t(i) * FULLSYNC_EVENT_POSITION_BYTES;
    // A position is 16 bytes, little-endian: sequence in 8, event index in 4, flags in 4.
    // page_visit writes the same layout, so the two must change together.
    pos[i] = {get_u64le(at), get_u32le(at + 8), get_u32le(at + 12)};
    uint8_t kind = evs[i].bytes[AccountHistoryEvent::KIND];
    // Positions must strictly rise, within a batch and from one batch to the next. After (70, 2),
    // both (70, 3) and (71, 0) pass and a second (70, 2) is refused. The has_last mark lets the
    // first event through, whatever its index.
    bool after =
        !has_last || pos[i].frame_seq > last_seq || (pos[i].frame_seq == last_seq && pos[i].event_index > last_index);
    if (pos[i].frame_seq <= step->lo || pos[i].frame_seq > step->hi || !after ||
        (kind != ACCOUNT_HISTORY_CREATE && kind != ACCOUNT_HISTORY_LIMIT_UPDATE))
      return fail(EINVAL);
    // The accounts themselves are already installed, so a CREATE for one this node lacks cannot
    // belong to the same history.
    if (kind == ACCOUNT_HISTORY_CREATE && v.account_held(engine, evs[i].bytes) == 0) {
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "fullsync_meta_unknown_account",
                         "[join] a pulled CREATE event at seq %llu names an account this node does not hold; the "
                         "metadata history is not adopted, the source is suspect\n",
                         ull(pos[i].frame_seq));
      return fail(EPERM);
    }
    last_seq = pos[i].frame_seq;
    last_index = pos[i].event_index;
    has_last = true;
  }
  if (acct_store_history_stage_append(v.acct_store, evs.data(), pos.data(), count) != 0) return fail(EIO);
  // Folds position and flags along with the event, just as digest_visit does on the serving side.
  // The two must stay the same for the digests to be comparable.
  for (uint32_t i = 0; i < count; i++)
    ledger_account_event_fold(&step->digest, evs[i].bytes, pos[i].frame_seq, pos[i].event_index, pos[i].flags);
  step->added += count;
  step->last_seq = last_seq;
  step->last_index = last_index;
  step->has_last = 1;
  return 0;
}

// Merges the staged events once their digest is the agreed one. Failures before and during the
// merge drop the staging file, so the step has to start again from its open.
int engine_fullsync_meta_commit(LedgerEngine* engine, FullsyncMetaStep* step, const HistoryDigest128* agreed_digest) {
  FullsyncEngineView v = fullsync_engine_view(engine);
  if (engine == nullptr || step == nullptr || agreed_digest == nullptr) return fail(EINVAL);
  auto drop = [&](int err) {
    acct_store_history_stage_drop(v.acct_store);
    return fail(err);
  };
  if (!ledger_digest128_equal(&step->digest, agreed_digest)) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "fullsync_meta_digest_mismatch",
                       "[join] %llu pulled account history event(s) do not fold to the agreed digest; not adopted\n",
                       ull(step->added));
    return drop(EBADMSG);
  }
  for (uint32_t attempt = 0; attempt < META_COMMIT_TRIES; attempt++) {
    // Checked on every round, so a stop, a closed barrier or a prestaged install ends the wait
    // after about one 10 ms sleep and not after the full 60 s. This is also why the lock is only
    // tried.
    if (v.barrier_closed(engine) != 0 || v.prestaged(engine) != 0 || (step->stop != nullptr && step->stop->load() != 0))
      return drop(EBUSY);
    std::unique_lock<std::mutex> hold(*v.install_mutex, std::try_to_lock);
    if (!hold.owns_lock()) {
      usleep(10000);
      continue;
    }
    // With no events, engine_fullsync_meta_add never appended anything, so the staging file has to
    // be created here.
    if (step->added == 0) {
      // The merge replaces the range with the staging file's events: none at all is a valid answer too.
      char path[PATH_BYTES];
      snprintf(path, sizeof path, "%s/%s", acct_store_dir(v.acct_store), FULLSYNC_META_STAGE_FILE);
      int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return drop(EIO);
      close(fd);
    }
    if (acct_store_history_stage_commit(v.acct_store, step->lo, step->hi) != 0) return drop(EIO);
    // The staged events are merged by now, so a failure here drops nothing and returns the errno
    // as it is.
    if (v.meta_gap_fill(engine, step->lo, step->hi) != 0) return -1;
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "fullsync_meta_adopted",
                       "[join] account metadata history (%llu, %llu] adopted: %llu event(s), merged in place of this "
                       "node's own\n",
                       ull(step->lo), ull(step->hi), ull(step->added));
    return 0;
  }
  return drop(EBUSY);
}

// ---------------------------------------------------------------------------------------------------------------
// Account history served to a joining peer.

namespace {

// The checks both serving forms share: RANGE_DONE when the range can be walked.
int account_range_status(LedgerEngine* engine, const FullsyncEngineView& v, uint64_t lo, uint64_t hi) {
  // The checks go from permanent to passing reasons: a bad request, history this node does not
  // have, then history it has not applied yet. Only the last one can be cured by asking again a
  // little later.
  if (engine == nullptr || v.acct_store == nullptr || lo >= hi) return RANGE_BAD;
  uint64_t activation = v.activation_seq(engine);
  // Metadata history starts at the activation sequence, so a range from exactly there is served.
  // engine_fullsync_meta_next cuts its ranges to the same point.
  if (activation == 0 || lo < activation) return RANGE_GAP;
  SeqRange gaps[FULLSYNC_GAPS_MAX];
  uint32_t n = v.meta_gaps(engine, gaps);
  for (uint32_t i = 0; i < n; i++) {
    // Overlap test for ranges open at the low end. Against a gap (100, 200], a request for (200,
    // 300] only touches it and is served, while (150, 300] is refused.
    if (gaps[i].lo < hi && gaps[i].hi > lo) return RANGE_GAP;
  }
  if (v.applied_watermark(engine) < hi) return RANGE_NOT_YET;
  return RANGE_DONE;
}

// Turns a budget into an absolute time on the monotonic clock: 250 ms is now plus 250000000 ns. A
// budget of 0 gives 0 and not the current time, which would already have run out.
uint64_t deadline_of(uint32_t budget_ms) {
  return budget_ms == 0 ? 0 : ledger_mono_ns() + uint64_t(budget_ms) * 1000000;
}

struct DigestWalk {
  HistoryDigest128 digest;
  uint64_t rows;
};

int digest_visit(void* context, const AccountHistoryEvent* event, const AccountHistoryPosition* position, uint64_t) {
  DigestWalk* w = static_cast<DigestWalk*>(context);
  ledger_account_event_fold(&w->digest, event->bytes, position->frame_seq, position->event_index, position->flags);
  w->rows++;
  return 0;
}

// State of one page: the position to resume after, the output arrays and what has been written so
// far. The arrays belong to the caller and must have room for limit entries.
struct PageWalk {
  bool has_cursor;
  uint64_t cursor_seq;
  uint32_t cursor_index;
  uint32_t limit, kept;
  uint8_t* events;
  uint8_t* positions;
  uint8_t more;
  uint64_t offset;
};

int page_visit(void* context, const AccountHistoryEvent* event, const AccountHistoryPosition* position,
               uint64_t end_offset) {
  PageWalk* w = static_cast<PageWalk*>(context);
  // Skips everything up to and including the last event the peer already has. This keeps pages
  // free of repeats even when the walk starts from the beginning of the range again.
  if (w->has_cursor && (position->frame_seq < w->cursor_seq ||
                        (position->frame_seq == w->cursor_seq && position->event_index <= w->cursor_index)))
    return 0;
  memcpy(w->events + size_t(w->kept) * ACCOUNT_EVENT_BYTES, event->bytes, ACCOUNT_EVENT_BYTES);
  uint8_t* at = w->positions + size_t(w->kept) * FULLSYNC_EVENT_POSITION_BYTES;
  put_u64le(at, position->frame_seq);
  put_u32le(at + 8, position->event_index);
  put_u32le(at + 12, position->flags);
  // The offset just after the last kept event. It is handed out as the resume word, so the next
  // page need not walk the range from its start.
  w->offset = end_offset;
  if (++w->kept < w->limit) return 0;
  // Set when the page is full, without looking ahead. A range that ends exactly at the limit also
  // reports more, and the peer must accept an empty page after it.
  w->more = 1;
  return 1;
}

}  // namespace

// Digests one range of the account history for comparison with other nodes. The outputs are zeroed
// first, so a status other than done never comes with a partial result.
int engine_account_history_digest(LedgerEngine* engine, uint64_t lo, uint64_t hi, uint32_t budget_ms,
                                  uint8_t* digest_out, uint64_t* rows_out) {
  if (digest_out != nullptr) memset(digest_out, 0, HISTORY_DIGEST_BYTES);
  if (rows_out != nullptr) *rows_out = 0;
  if (digest_out == nullptr) return RANGE_BAD;
  FullsyncEngineView v = fullsync_engine_view(engine);
  int status = account_range_status(engine, v, lo, hi);
  if (status != RANGE_DONE) return status;
  DigestWalk w{};
  int truncated = 0;
  if (acct_store_history_walk(v.acct_store, lo, hi, 0, deadline_of(budget_ms), digest_visit, &w, &truncated) != 0)
    return RANGE_BAD;
  // A digest over part of the range would match nobody's, so a walk cut short by its deadline
  // gives only the budget status.
  if (truncated != 0) return RANGE_BUDGET;
  ledger_digest128_put(digest_out, &w.digest);
  if (rows_out != nullptr) *rows_out = w.rows;
  return RANGE_DONE;
}

// Serves up to limit events of the range. The sequence and index say where to resume and decide
// what is sent; the resume word is only a shortcut into the log. A peer continues by passing its
// last position and the returned next value.
int engine_account_history_page(LedgerEngine* engine, uint64_t lo, uint64_t hi, uint32_t budget_ms,
                                const uint64_t* resume_seq, const uint32_t* resume_index, const uint64_t* resume_word,
                                uint32_t limit, uint8_t* events_out, uint8_t* positions_out, uint32_t* count_out,
                                uint8_t* more_out, uint64_t* next_out) {
  if (count_out != nullptr) *count_out = 0;
  if (more_out != nullptr) *more_out = 0;
  if (next_out != nullptr) *next_out = 0;
  if (events_out == nullptr || positions_out == nullptr || count_out == nullptr || limit == 0) return RANGE_BAD;
  FullsyncEngineView v = fullsync_engine_view(engine);
  int status = account_range_status(engine, v, lo, hi);
  if (status != RANGE_DONE) return status;
  PageWalk w{};
  // Both halves are needed to place the cursor. With one missing, the page starts at the beginning
  // of the range or at the resume word.
  w.has_cursor = resume_seq != nullptr && resume_index != nullptr;
  w.cursor_seq = w.has_cursor ? *resume_seq : 0;
  w.cursor_index = w.has_cursor ? *resume_index : 0;
  w.limit = limit;
  w.events = events_out;
  w.positions = positions_out;
  uint64_t from = resume_word != nullptr ? *resume_word : 0;
  // Computed once, so the second walk after a stale offset runs on what is left of the same
  // budget.
  uint64_t deadline = deadline_of(budget_ms);
  int truncated = 0;
  int rc = acct_store_history_walk(v.acct_store, lo, hi, from, deadline, page_visit, &w, &truncated);
  // Only a walk that began at an offset is tried again. One that failed from the start would fail
  // the same way.
  if (rc != 0 && from != 0) {
    // The offset no longer names a record boundary (the log was rewritten): start over from the range's beginning.
    w.kept = 0;
    w.more = 0;
    w.offset = 0;
    rc = acct_store_history_walk(v.acct_store, lo, hi, 0, deadline, page_visit, &w, &truncated);
  }
  if (rc != 0) return RANGE_BAD;
  if (truncated != 0) {
    // Events collected before the deadline are still sent, with more set so that the peer comes
    // back. With none, a page would show no progress, so the budget status is returned.
    if (w.kept == 0) return RANGE_BUDGET;
    w.more = 1;
  }
  *count_out = w.kept;
  if (more_out != nullptr) *more_out = w.more;
  if (next_out != nullptr) *next_out = w.offset;
  return RANGE_DONE;
}
