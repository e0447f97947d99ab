// Identity rebuild from history segments, the marker of truncated WAL suffixes and its strand hook.
// Invariant: only records of committed frames come back: a record superseded at its (seq, index) by a newer
// record, one the committed WAL frame at its seq does not carry, or one a marker line voids is never restored;
// when a truncation cannot be recorded the engine halts instead of letting a later rebuild restore it.
// Called by boot recovery (rebuild), the query-index rebuild (insert step), the WAL (hook), snapshot install.
#include "engine/ledger_identity_rebuild.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <vector>

#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "store/ledger_transfer_id.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

namespace {

// Tested against the record's FLAGS byte; record_frame_index returns 0 for records that have it
// set.
constexpr uint8_t RECORD_FLAG_NO_FRAME_INDEX = 0x08;

// A copy of one directory entry, taken once per pass. The supersession map and the record scan
// both use this count, so a bitmap position means the same record in both.
struct SegInfo {
  uint64_t id;
  uint32_t count;
  uint64_t lowest;
  uint64_t highest;
  uint8_t closed;
  uint64_t bit_base;  // first bitmap position of this segment
};

// Voids records with first <= seq <= last that lie at or before slot count of segment segment_id.
// Later records at the same seqs are not touched.
struct MarkerLine {
  uint64_t first;
  uint64_t last;
  uint64_t segment_id;
  uint32_t count;
};

// One entry of the open-addressing table in build_supersession. Seq 0 marks a free entry; id4 is
// the first four bytes of the identity, enough there to tell two records at one position apart.
struct SupersedeSlot {
  uint64_t seq;
  uint32_t index;
  uint32_t id4;
};
static_assert(sizeof(SupersedeSlot) == 16);

// An open WAL is asked for its own lane count; the configured count serves while there is none.
bool multi_lane(const LedgerEngine* engine) {
  if (engine->wal != nullptr) return wal_lane_count(engine->wal) >= 2;
  return engine->config.wal_lane_count >= 2;
}

std::string marker_path(const LedgerEngine* engine) {
  return std::string(engine->segments->path) + "/" + TRUNCATED_RECORDS_MARKER;
}

// The record's identity (stored, or derived from its key) and its partition.
uint32_t record_identity(const LedgerEngine* engine, const TxnSegmentRecord* r, uint8_t id[32]) {
  uint32_t count = engine->partition_index.partition_count;
  // A stored identity is used as it is, and its partition follows from the digest. The key-derived
  // path below is for records without one.
  if (r->bytes[TxnSegmentRecord::IDENTITY_PRESENT] != 0) {
    memcpy(id, r->bytes + TxnSegmentRecord::IDENTITY, 32);
    return partition_id_from_digest(id, count);
  }
  // The length byte is not checked here. Callers must have refused values above TXN_ID_MAX, as
  // build_supersession and rebuild_core do, or the copy overruns this buffer.
  char txn[TxnSegmentRecord::TXN_ID_MAX + 1] = {};
  uint8_t len = r->bytes[TxnSegmentRecord::TXN_ID_LEN];
  memcpy(txn, r->bytes + TxnSegmentRecord::TXN_ID, len);
  return partition_id_for_key(get_u32le(r->bytes + TxnSegmentRecord::SOURCE_ID),
                              get_u32le(r->bytes + TxnSegmentRecord::CURRENCY), txn, int8_t(len),
                              get_u32le(r->bytes + TxnSegmentRecord::LEDGER), count,
                              engine->config.use_iso20022_ref_size ? 1 : 0, id);
}

// Expired records and records flagged as having no frame index report 0, whatever their ITEM_INDEX
// field holds.
int32_t record_frame_index(const TxnSegmentRecord* r) {
  if (r->bytes[TxnSegmentRecord::PHASE] == PHASE_EXPIRED) return 0;
  if ((r->bytes[TxnSegmentRecord::FLAGS] & RECORD_FLAG_NO_FRAME_INDEX) != 0) return 0;
  return int32_t(get_u32le(r->bytes + TxnSegmentRecord::ITEM_INDEX));
}

uint64_t supersede_hash(uint64_t seq, uint32_t index) {
  uint64_t h = seq * 0x9E3779B97F4A7C15ULL ^ uint64_t(index) * 0xC2B2AE3D27D4EB4FULL;
  // The table index is taken from the low bits, so the high bits are folded into them.
  return h ^ (h >> 31);
}

// Bits set for records superseded by a newer record at the same (seq, index). false when memory runs out.
bool build_supersession(LedgerEngine* engine, const std::vector<SegInfo>& segs, uint64_t positions,
                        std::vector<uint64_t>* bits) {
  // Doubling keeps the table at most half full, so each probe below reaches a free entry and ends.
  // 10000 positions need at least 20000 slots, which doubling from 4096 would make 32768. The
  // minimum must be a power of two, since the mask is size - 1.
  uint64_t size = REBUILD_SUPERSEDE_MIN_SLOTS;
  while (size < positions * 2)
    size <<= 1;
  std::vector<SupersedeSlot> table;
  try {
    table.assign(size, SupersedeSlot{0, 0, 0});
    bits->assign((positions + 63) / 64, 0);
  } catch (...) {
    return false;
  }
  uint64_t mask = size - 1;
  // The walk goes from the newest segment and highest slot backwards, so the first record to claim
  // a (seq, index) is the newest. If segment 7 claims (500, 2) with identity A, a record for (500,
  // 2) with identity B in segment 6 gets its bit set. An older copy with the same identity is not
  // marked.
  for (size_t k = segs.size(); k-- > 0;) {
    const SegInfo& s = segs[k];
    // Slots are numbered from 1, which also lets this unsigned countdown stop at 0.
    for (uint32_t slot = s.count; slot >= 1; slot--) {
      TxnSegmentRecord r;
      if (segment_read_record(engine->segments, s.id, slot, &r) != SEGMENT_READ_OK) continue;
      uint64_t seq = txn_record_batch_seq(&r);
      // Seq 0 would look like a free table entry, and an overlong id must not reach
      // record_identity.
      if (seq == 0 || r.bytes[TxnSegmentRecord::TXN_ID_LEN] > TxnSegmentRecord::TXN_ID_MAX) continue;
      uint8_t id[32];
      record_identity(engine, &r, id);
      uint32_t index = txn_record_item_index(&r);
      uint32_t id4 = get_u32le(id);
      for (uint64_t pos = supersede_hash(seq, index) & mask;; pos = (pos + 1) & mask) {
        SupersedeSlot* e = &table[pos];
        if (e->seq == 0) {
          *e = SupersedeSlot{seq, index, id4};
          break;
        }
        if (e->seq == seq && e->index == index) {
          if (e->id4 != id4) {
            uint64_t bit = s.bit_base + slot;
            (*bits)[bit / 64] |= uint64_t(1) << (bit % 64);
          }
          break;
        }
      }
    }
  }
  return true;
}

// Parses "%llu %llu %llu %u\n" strictly. false on anything else.
bool parse_marker_line(const std::string& line, MarkerLine* out) {
  const char* p = line.c_str();
  uint64_t v[4];
  for (int i = 0; i < 4; i++) {
    // strtoull would accept leading blanks and a sign, so a digit is required first. Errno is
    // cleared because that is how it reports overflow.
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    v[i] = strtoull(p, &end, 10);
    if (errno != 0 || end == p) return false;
    p = end;
    if (i < 3) {
      if (*p != ' ') return false;
      p++;
    }
  }
  // Nothing may follow the fourth number, the slot count must fit 32 bits and the range must not
  // be reversed. "501 520 7 12" passes and voids seqs 501 to 520 through segment 7 slot 12.
  if (*p != 0 || v[3] > 0xFFFFFFFFULL || v[0] > v[1]) return false;
  *out = MarkerLine{v[0], v[1], v[2], uint32_t(v[3])};
  return true;
}

void read_marker(LedgerEngine* engine, std::vector<MarkerLine>* lines) {
  std::string path = marker_path(engine);
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return;
  std::string line;
  bool ok = true;
  int c;
  while (ok) {
    line.clear();
    while ((c = fgetc(f)) != EOF && c != '\n')
      line.push_back(char(c));
    if (c == EOF && line.empty()) break;
    MarkerLine m;
    // A last line without its newline is refused even if it parses, because a cut append can leave
    // a shorter but valid number. The lines before it still apply.
    if (c == EOF || !parse_marker_line(line, &m)) {
      size_t n = lines->size();
      ledger_log_message(LOG_LEVEL_WARN, "engine", "truncated_records_marker_malformed",
                         "[recovery] %s: malformed line after %u entr%s; the rest is ignored (records it named may "
                         "come back as identities that refuse)\n",
                         path.c_str(), unsigned(n), n == 1 ? "y" : "ies");
      ok = false;
      break;
    }
    lines->push_back(m);
  }
  fclose(f);
}

// Positions compare by segment first, then slot. For the line "501 520 7 12", seq 510 is voided at
// segment 7 slot 12 and anywhere in segment 6, but kept at segment 7 slot 13, which was written
// after the truncation was recorded.
bool marker_voids(const std::vector<MarkerLine>& lines, uint64_t seq, uint64_t segment_id, uint32_t slot) {
  for (const MarkerLine& m : lines) {
    if (seq < m.first || seq > m.last) continue;
    if (segment_id < m.segment_id || (segment_id == m.segment_id && slot <= m.count)) return true;
  }
  return false;
}

// The identities the committed frame at one seq carries, cached for the last seq asked.
struct FrameIdentities {
  uint64_t seq = 0;
  bool known = false;  // false: the check is off for records of this seq
  std::vector<std::array<uint8_t, 32>> ids;
};

// Visitor callback: the context is the ids vector of the cache being filled.
void collect_identity(const LedgerWalDecoded* record, uint64_t, uint32_t, void* context) {
  std::array<uint8_t, 32> id;
  memcpy(id.data(), record->transfer_id, 32);
  static_cast<std::vector<std::array<uint8_t, 32>>*>(context)->push_back(id);
}

void fetch_frame_identities(LedgerEngine* engine, uint64_t seq, FrameIdentities* cache) {
  if (cache->seq == seq && seq != 0) return;
  // The seq is stored before the fetch, so a frame that cannot be read is remembered too, with
  // known false, and not fetched again for the next record of that seq.
  cache->seq = seq;
  cache->known = false;
  cache->ids.clear();
  WalFrameHeader header;
  uint8_t* payload = nullptr;
  uint32_t len = 0;
  // On failure known stays false and the caller restores the record without this check: a frame
  // that cannot be fetched proves nothing against it.
  if (wal_fetch_frame(engine->wal, 0, seq, &header, &payload, &len) != 0) return;
  if (header.batch_seq != seq) {
    free(payload);
    return;
  }
  if (header.frame_type != WAL_FRAME_TYPE_DATA) {
    // Known with an empty list means that a segment record claiming this seq matches nothing and
    // is not restored.
    cache->known = true;  // metadata and configuration frames carry no identity
  } else {
    int rc = wal_frame_visit_terminal_identities(header.ledger_id, seq, payload, len, collect_identity, &cache->ids);
    // With other results known stays false, so a partly filled list is never compared against.
    if (rc == WAL_VISIT_OK || rc == WAL_VISIT_NOOP) {
      cache->known = true;
      if (rc == WAL_VISIT_NOOP) cache->ids.clear();
    }
  }
  free(payload);
  // rebuild_core looks identities up with a binary search, which needs sorted ids.
  std::sort(cache->ids.begin(), cache->ids.end());
}

// Runs under the directory read lock taken by rebuild_locked. With a null out_missing the first
// identity that cannot be restored fails the pass; otherwise misses are counted and the scan goes
// on.
int rebuild_core(LedgerEngine* engine, uint64_t above, uint64_t upto, uint64_t* out_missing) {
  if (engine->partition_index.slabs == nullptr || engine->segments == nullptr) return -1;
  EngineRebuildState* st = &engine->rebuild;
  SegmentDirectory* dir = engine->segments;
  // 1. Segments in id order.
  std::vector<SegInfo> segs;
  uint64_t positions = 0;
  try {
    for (uint32_t i = 0; dir->table != nullptr && i < dir->count; i++) {
      const SegmentEntry* e = &dir->table[i];
      segs.push_back(SegInfo{e->segment_id, e->count.load(std::memory_order_acquire), e->lowest_seq, e->highest_seq,
                             e->not_appendable, 0});
    }
  } catch (...) {
    return -1;
  }
  // build_supersession depends on ascending ids to find the newest record first.
  std::sort(segs.begin(), segs.end(), [](const SegInfo& a, const SegInfo& b) { return a.id < b.id; });
  for (SegInfo& s : segs) {
    s.bit_base = positions;
    // One position more than the count, because slots start at 1 and position 0 of each segment
    // stays unused. Counts of 3 and 5 give bases 0 and 4 and 10 positions in total.
    positions += uint64_t(s.count) + 1;
  }
  // The supersession map, the marker and the WAL comparison apply only to a node with a single
  // lane; engine_wal_strand_hook writes no marker lines for other nodes either.
  bool single = !multi_lane(engine);
  // 2. Supersession map.
  std::vector<uint64_t> superseded;
  if (single) {
    // Past the bound the map stays empty and the pass continues; the marker and WAL checks below
    // still filter records.
    if (positions > REBUILD_SUPERSEDE_MAX_POSITIONS) {
      ledger_log_message(LOG_LEVEL_WARN, "engine", "dedup_rebuild_supersede_skipped",
                         "[recovery] %llu segment records exceed the supersession map bound (%u); records of a "
                         "truncated WAL suffix may come back as identities (they refuse never-posted transfers; they "
                         "never post one twice)\n",
                         (unsigned long long)positions, unsigned(REBUILD_SUPERSEDE_MAX_POSITIONS));
    } else if (!build_supersession(engine, segs, positions, &superseded)) {
      return -1;
    }
  }
  // 3. Marker.
  std::vector<MarkerLine> marker;
  if (single) read_marker(engine, &marker);
  // 4. The records.
  uint64_t floor = rebuild_retirement_floor(engine);
  uint64_t ckpt = st->pidx_checkpoint_seq.load();
  uint64_t bound = st->replay_bound.load();
  uint64_t wal_superseded = 0, voided = 0, restored = 0;
  FrameIdentities frame;
  for (const SegInfo& s : segs) {
    if (s.lowest == 0 || s.lowest > upto) continue;
    // The highest seq rules out a segment only when it is closed; one that still takes appends is
    // scanned in full.
    if (s.closed && s.highest <= above) continue;
    for (uint32_t slot = 1; slot <= s.count; slot++) {
      TxnSegmentRecord r;
      // An unreadable record fails the whole pass, since its identity would otherwise be missing
      // without notice.
      if (segment_read_record(dir, s.id, slot, &r) != SEGMENT_READ_OK) return -1;
      uint64_t seq = txn_record_batch_seq(&r);
      // With above 100, upto 900, a checkpoint at 400 and a replay bound of 800, records at seqs
      // 401 to 799 are restored. A bound of 0 means no limit.
      if (seq <= above || seq > upto || seq <= ckpt || (bound != 0 && seq >= bound)) continue;
      uint64_t bit = s.bit_base + slot;
      // The empty test covers several lanes and a skipped map; without it the index would read
      // past an empty vector.
      if (!superseded.empty() && (superseded[bit / 64] >> (bit % 64) & 1) != 0) continue;
      if (marker_voids(marker, seq, s.id, slot)) {
        voided++;
        continue;
      }
      if (r.bytes[TxnSegmentRecord::TXN_ID_LEN] > TxnSegmentRecord::TXN_ID_MAX) return -1;
      uint8_t id[32];
      uint32_t partition = record_identity(engine, &r, id);
      if (single && engine->wal != nullptr) {
        try {
          fetch_frame_identities(engine, seq, &frame);
        } catch (...) {
          return -1;
        }
        if (frame.known) {
          std::array<uint8_t, 32> key;
          memcpy(key.data(), id, 32);
          // The record claims this seq but the committed frame there does not hold its identity,
          // so it comes from a frame that was replaced.
          if (!std::binary_search(frame.ids.begin(), frame.ids.end(), key)) {
            wal_superseded++;
            continue;
          }
        }
      }
      int step = rebuild_identity_step(engine, &r, id, partition, s.id, slot, floor, "the dedup rebuild from segments",
                                       &restored);
      if (step == REBUILD_STEP_MISSING) {
        if (out_missing == nullptr) return -1;
        (*out_missing)++;
      }
    }
  }
  // 5.
  st->wal_superseded_skips.store(wal_superseded);
  st->truncation_skips.store(voided);
  st->restored.store(restored);
  if (wal_superseded != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "engine", "dedup_rebuild_wal_superseded",
                       "[recovery] %llu segment record(s) name an identity the committed WAL frame at their seq does "
                       "not carry (a truncated suffix replaced by other content); not restored\n",
                       (unsigned long long)wal_superseded);
  }
  if (voided != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "engine", "dedup_rebuild_truncated_voided",
                       "[recovery] %llu segment record(s) belong to frames a WAL suffix truncation discarded "
                       "(truncated_records.marker); not restored\n",
                       (unsigned long long)voided);
  }
  return 0;
}

// A pass that could not re-create every identity latches the node durably: a retry of a missing transfer would
// be admitted again. The latch's lowest seq is the pass's lowest miss.
void latch_pass_misses(LedgerEngine* engine, uint64_t missed, uint64_t through) {
  if (missed == 0) return;
  EngineRebuildState* st = &engine->rebuild;
  RecoveryLatchState& latches = engine->latches;
  if (st->insert_full_seen.load() != 0) latches.dedup_missing_cause_full.store(1);
  uint64_t lowest = st->lowest_missing_seq.load();
  uint64_t cur = latches.dedup_missing_lowest.load();
  // Lowers the latch to the smallest miss, with 0 meaning unset: from 0, a miss at 700 stores 700,
  // a later 650 replaces it and 900 changes nothing. A failed exchange reloads cur, and the
  // condition is tested again.
  while (lowest != 0 && (cur == 0 || lowest < cur) &&
         !latches.dedup_missing_lowest.compare_exchange_weak(cur, lowest)) {
  }
  engine_dedup_rebuild_missing_latch(engine, missed, through, "the dedup rebuild from segments");
}

int rebuild_locked(LedgerEngine* engine, uint64_t above, uint64_t upto, uint64_t* out_missing) {
  if (engine == nullptr || engine->segments == nullptr) return -1;
  // Asking for a count starts the pass statistics afresh. Without it they keep accumulating, which
  // is why the misses of this pass are taken as a difference below.
  if (out_missing != nullptr) {
    *out_missing = 0;
    engine->rebuild.misses.store(0);
    engine->rebuild.lowest_missing_seq.store(0);
    engine->rebuild.insert_full_seen.store(0);
  }
  uint64_t misses_before = engine->rebuild.misses.load();
  segment_dir_read_lock(engine->segments);
  int rc;
  // Exceptions become -1 here so that the read lock is released and the latch step still runs.
  try {
    rc = rebuild_core(engine, above, upto, out_missing);
  } catch (...) {
    rc = -1;
  }
  segment_dir_read_unlock(engine->segments);
  // Runs for failed passes too: with a null out_missing, a miss is itself what ends the pass with
  // -1.
  latch_pass_misses(engine, engine->rebuild.misses.load() - misses_before, upto);
  return rc;
}

}  // namespace

uint64_t rebuild_retirement_floor(LedgerEngine* engine) {
  if (engine == nullptr || engine->segments == nullptr) return 0;
  SegmentDirectory* dir = engine->segments;
  // Outside replay the floor counts only once lane 0 is synced through floor_position. With floor
  // 900 and position 1000, a WAL synced to 950 gives 0, so nothing is treated as retired; synced
  // to 1000 it gives 900.
  if (engine->wal != nullptr && engine->replay_active.load() == 0 &&
      wal_synced_through(engine->wal, 0) < dir->floor_position) {
    return 0;
  }
  return dir->floor.load();
}

// Works on the slab without locking it; rebuild_identity_step calls it with the partition lock
// held and after a probe found no entry.
int rebuild_insert_identity(LedgerEngine* engine, const TxnSegmentRecord* record, const uint8_t id[32],
                            uint32_t partition, uint64_t segment_id, uint32_t slot, uint32_t* insert_full_out) {
  if (insert_full_out != nullptr) *insert_full_out = 0;
  EngineRebuildState* st = &engine->rebuild;
  uint64_t seq = txn_record_batch_seq(record);
  uint64_t floor = rebuild_retirement_floor(engine);
  // A record at or below the floor is counted and left out. Seq 0 is exempt, as it gives no
  // position to compare.
  if (seq != 0 && seq <= floor) {
    st->retired_skips.fetch_add(1);
    return REBUILD_RETIRED;
  }
  PartitionIndex* index = &engine->partition_index;
  uint64_t target = engine->config.dedup_hot_target_entries;
  if (target != 0 && engine->dedup_store != nullptr && engine->dedup_store->ops != nullptr &&
      engine->dedup_store->ops->persist_batch != nullptr) {
    // Each partition gets an equal share of the hot target, at least 1: a target of 1000000 over
    // 4096 partitions gives 244.
    uint64_t share = std::max<uint64_t>(1, target / index->partition_count);
    PartitionEntry cold{};
    // Once a slab holds its share, an identity already in the cold store at this seq or a newer
    // one stays there. If the cold entry is older or absent, the hot insert goes ahead so that the
    // newer state is not lost.
    if (index->slabs[partition].live.load() >= share && dedup_store_lookup(engine->dedup_store, id, &cold) == 1 &&
        cold.seq >= seq) {
      st->found_in_cold.fetch_add(1);
      return REBUILD_IN_COLD;
    }
  }
  // partition_insert does not say why it failed; a change in this counter marks the failure as one
  // of capacity.
  uint64_t cap_before = index->insert_failures.load();
  if (partition_insert(index, id, partition, record->bytes[TxnSegmentRecord::STATUS],
                       record->bytes[TxnSegmentRecord::PHASE], segment_id, slot, 0, seq,
                       record_frame_index(record)) == 0) {
    return REBUILD_INSERTED;
  }
  if (insert_full_out != nullptr && index->insert_failures.load() != cap_before) *insert_full_out = 1;
  return REBUILD_INSERT_FAILED;
}

void rebuild_note_missing(LedgerEngine* engine, const TxnSegmentRecord* record, uint32_t partition,
                          uint32_t insert_full, const char* who) {
  EngineRebuildState* st = &engine->rebuild;
  uint64_t seq = txn_record_batch_seq(record);
  uint64_t before = st->misses.fetch_add(1);
  uint64_t low = st->lowest_missing_seq.load();
  // Keeps the smallest seq missed, with 0 as unset; a failed exchange reloads low and the test
  // repeats.
  while ((low == 0 || seq < low) && !st->lowest_missing_seq.compare_exchange_weak(low, seq)) {
  }
  // Set before the early return, so that a capacity failure on a later, unlogged miss is recorded
  // as well.
  if (insert_full != 0) st->insert_full_seen.store(1);
  if (before != 0) return;
  ledger_log_message(LOG_LEVEL_ERROR, "engine", "rebuild_dedup_identity_missing",
                     "[rebuild] %s could not re-create the idempotency entry of the record at seq=%llu (partition "
                     "%u): %s. Per-slab cap %llu (idem_slab_max_slots=%u, 0 = derived from max_transfers); raise "
                     "idem_slab_max_slots (or max_transfers) and restart. Further misses in this pass are counted, "
                     "not logged\n",
                     who != nullptr ? who : "the dedup rebuild from segments", (unsigned long long)seq, partition,
                     insert_full != 0 ? "insert_full -- the slab is at its capacity cap" : "partition_insert failed",
                     (unsigned long long)engine->partition_index.slot_cap, engine->config.idem_slab_max_slots);
}

// Brings one record into the index: updates the entry if the identity is there, inserts it
// otherwise. REBUILD_STEP_DONE also covers records that were skipped on purpose;
// REBUILD_STEP_MISSING means that neither the index nor the cold store can answer for this seq.
int rebuild_identity_step(LedgerEngine* engine, const TxnSegmentRecord* r, const uint8_t id[32], uint32_t partition,
                          uint64_t segment_id, uint32_t slot, uint64_t floor, const char* who, uint64_t* restored) {
  EngineRebuildState* st = &engine->rebuild;
  PartitionIndex* index = &engine->partition_index;
  uint64_t seq = txn_record_batch_seq(r);
  uint8_t phase = r->bytes[TxnSegmentRecord::PHASE];
  uint8_t status = r->bytes[TxnSegmentRecord::STATUS];
  int32_t frame_index = record_frame_index(r);
  PartitionSlab* slab = &index->slabs[partition];
  // Held from the probe to the update or insert, so that no other holder of the lock can add or
  // change the entry in between.
  partition_lock(slab);
  PartitionEntry* e = partition_probe(index, id, partition);
  int outcome = -1;  // -1 nothing more to do
  uint32_t insert_full = 0;
  if (e != nullptr) {
    bool in_flight = e->phase >= PHASE_COMMITTING && e->phase <= PHASE_RESERVING;
    bool retired_only = seq <= floor && floor != 0;
    // A pending entry may be settled by a final record even below the floor, or it would stay
    // pending. With floor 500, a posted record at seq 450 updates a pending entry from seq 300,
    // but is skipped as retired when that entry is already posted.
    bool settles = e->phase == PHASE_PENDING && phase >= PHASE_POSTED && phase <= PHASE_EXPIRED && seq >= e->seq;
    // An equal seq passes on, so the entry takes its state and location from the record.
    if (in_flight || e->seq > seq) {
      // A newer or in-flight state stays.
    } else if (retired_only && !settles) {
      st->retired_skips.fetch_add(1);
    } else if (partition_update_slot(index, id, partition, phase, segment_id, slot, seq, frame_index, 0) == 0) {
      // partition_update_slot is not given the status, so it is set on the entry found by a second
      // probe, still under the lock.
      PartitionEntry* now = partition_probe(index, id, partition);
      if (now != nullptr) now->kind = status;
      if (restored != nullptr) (*restored)++;
    }
  } else {
    outcome = rebuild_insert_identity(engine, r, id, partition, segment_id, slot, &insert_full);
    if (outcome == REBUILD_INSERTED && restored != nullptr) (*restored)++;
  }
  partition_unlock(slab);
  if (outcome != REBUILD_INSERT_FAILED) return REBUILD_STEP_DONE;
  PartitionEntry cold{};
  // A failed insert is not a miss when the cold store holds the identity at this seq or later,
  // since a retry can still be recognised there.
  if (engine->dedup_store != nullptr && dedup_store_lookup(engine->dedup_store, id, &cold) == 1 && cold.seq >= seq) {
    st->found_in_cold.fetch_add(1);
    return REBUILD_STEP_DONE;
  }
  rebuild_note_missing(engine, r, partition, insert_full, who);
  return REBUILD_STEP_MISSING;
}

// Carries the precondition of record_identity: the caller checks the TXN_ID_LEN byte first.
uint32_t rebuild_record_identity(const LedgerEngine* engine, const TxnSegmentRecord* record, uint8_t id[32]) {
  return record_identity(engine, record, id);
}

int32_t rebuild_record_frame_index(const TxnSegmentRecord* record) { return record_frame_index(record); }

// Covers everything through upto and gives up at the first identity it cannot restore.
int engine_dedup_rebuild_from_segments(LedgerEngine* engine, uint64_t upto) {
  return rebuild_locked(engine, 0, upto, nullptr);
}

// Returns 0 even when identities are missing, so the caller has to look at the count; the node is
// latched in that case as well.
int engine_dedup_rebuild_from_segments_ex(LedgerEngine* engine, uint64_t upto, uint64_t* out_missing) {
  return rebuild_locked(engine, 0, upto, out_missing);
}

// The lower end is exclusive and the upper inclusive: above 100 and upto 200 covers seqs 101 to
// 200.
int engine_dedup_rebuild_from_segments_above(LedgerEngine* engine, uint64_t above, uint64_t upto) {
  return rebuild_locked(engine, above, upto, nullptr);
}

namespace {

// Appends one line and makes it durable. 0, or -1 with errno.
int append_marker_line(const std::string& path, const char* dir_path, const char* line) {
  struct stat st;
  // Has to be asked before the open, which creates the file.
  bool existed = stat(path.c_str(), &st) == 0;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (ledger_write_full(fd, line, strlen(line)) != 0 || ledger_sync_fd(fd, LEDGER_SYNC_FSYNC) != 0) {
    // close may overwrite errno, and the hook reports the cause of the write or sync failure from
    // it.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  if (close(fd) != 0) return -1;
  // Syncing a new file does not make its name durable; the directory sync does. For an existing
  // file the name is already there.
  if (!existed && ledger_fsync_dir(dir_path) != 0) return -1;
  return 0;
}

}  // namespace

int engine_wal_strand_hook(void* context, uint32_t lane, uint64_t truncation_start, uint64_t applied_seq,
                           uint64_t merged_high, uint64_t merged_low) {
  (void)merged_high;
  (void)merged_low;
  LedgerEngine* engine = static_cast<LedgerEngine*>(context);
  uint64_t first = truncation_start, last = applied_seq;
  // Nothing to record when no applied frame was cut: a truncation starting at 501 with frames
  // applied through 500 gives last < first.
  if (engine == nullptr || engine->segments == nullptr || lane != 0 || multi_lane(engine) || last < first) return 0;
  // 1. The newest segment holding records.
  SegmentDirectory* dir = engine->segments;
  uint64_t seg_id = 0;
  uint32_t seg_count = 0;
  bool found = false;
  segment_dir_read_lock(dir);
  // Finds the newest position holding a record at this moment. Everything up to it was written
  // before the truncation was recorded, and records for the replacement frames land after it,
  // which is what marker_voids relies on.
  for (uint32_t i = 0; dir->table != nullptr && i < dir->count; i++) {
    const SegmentEntry* e = &dir->table[i];
    uint32_t n = e->count.load(std::memory_order_acquire);
    if (n == 0 || e->lowest_seq == 0) continue;
    if (!found || e->segment_id > seg_id) {
      seg_id = e->segment_id;
      seg_count = n;
      found = true;
    }
  }
  segment_dir_read_unlock(dir);
  if (!found) return 0;
  // 2. The line, durable.
  std::string path = marker_path(engine);
  // Three 20-digit numbers, one of 10 digits, the separators, the newline and the terminator take
  // 75 bytes at most.
  char line[96];
  snprintf(line, sizeof(line), "%llu %llu %llu %u\n", (unsigned long long)first, (unsigned long long)last,
           (unsigned long long)seg_id, seg_count);
  // The line is on disk before the hook returns. Cutting seqs 501 to 520 while segment 7 holds 12
  // records writes "501 520 7 12".
  if (append_marker_line(path, dir->path, line) == 0) {
    ledger_log_message(LOG_LEVEL_WARN, "engine", "truncated_records_voided",
                       "[engine] a WAL suffix truncation discarded applied frames at seq %llu..%llu; their query "
                       "records (through segment %llu slot %u) are recorded in %s and a dedup rebuild from segments "
                       "will not restore them\n",
                       (unsigned long long)first, (unsigned long long)last, (unsigned long long)seg_id, seg_count,
                       path.c_str());
    return 0;
  }
  // Unrecorded, a later rebuild would restore identities of frames that never committed and a retry of one of
  // them would be refused instead of posted: stop here until the line is in place.
  const char* why = strerror(errno);
  // Drops the newline so that the line appears whole inside the quotes of both messages.
  line[strlen(line) - 1] = 0;
  ledger_log_message(LOG_LEVEL_ERROR, "engine", "truncated_records_void_failed",
                     "[engine] a WAL suffix truncation discarded applied frames at seq %llu..%llu and recording their "
                     "query records in %s failed (%s): a dedup rebuild from segments could restore those "
                     "never-committed identities. The engine halts. Remedy: fix the cause (space, permissions), "
                     "append the line \"%s\" to %s, then restart\n",
                     (unsigned long long)first, (unsigned long long)last, path.c_str(), why, line, path.c_str());
  engine_halt_fmt(engine, "engine", "truncated_records_void_failed",
                  "recording WAL truncation %llu..%llu in %s failed (%s); append \"%s\" to it and restart",
                  (unsigned long long)first, (unsigned long long)last, TRUNCATED_RECORDS_MARKER, why, line);
  // The result is 0 on this path too; the failure is carried by the halt, not by the return value.
  return 0;
}

int engine_trunc_records_forget(LedgerEngine* engine) {
  if (engine == nullptr || engine->segments == nullptr) return 0;
  std::string path = marker_path(engine);
  // A missing marker counts as success, so the call can be repeated.
  if (unlink(path.c_str()) != 0) return errno == ENOENT ? 0 : -1;
  // Without the directory sync a crash could bring the marker back, and its lines would again void
  // records at or before their old positions.
  return ledger_fsync_dir(engine->segments->path);
}
