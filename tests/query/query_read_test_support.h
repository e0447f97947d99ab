// Shared by the read API and search tests: a row's paging key, and a brute-force walk over every visible committed
// record of the history segments (batch seq 1..published, above the history floor).
#pragma once

#include <string>
#include <tuple>

#include "engine/ledger_engine.h"
#include "store/ledger_segment.h"

namespace readtest {

using RowKey = std::tuple<uint64_t, uint32_t, std::string>;  // (batch_seq, index, transfer id)
inline RowKey key_of(const TxnSegmentRecord& r) {
  return RowKey{txn_record_batch_seq(&r), txn_record_item_index(&r),
                std::string(reinterpret_cast<const char*>(r.bytes), 32)};
}

// Calls visit(record, segment id, slot) for every visible committed record, in segment and slot order.
template <class Visit>
void for_each_visible_record(LedgerEngine* e, Visit visit) {
  SegmentDirectory* dir = e->segments;
  uint64_t upto = e->published_batch_seq.load(), floor = dir->floor.load();
  segment_dir_read_lock(dir);
  for (uint32_t i = 0; i < dir->count; i++) {
    const SegmentEntry& s = dir->table[i];
    for (uint32_t slot = 1; slot <= s.count.load(); slot++) {
      TxnSegmentRecord r;
      if (segment_read_record(dir, s.segment_id, slot, &r) != SEGMENT_READ_OK) continue;
      uint64_t seq = txn_record_batch_seq(&r);
      if (seq == 0 || seq > upto || (floor != 0 && seq <= floor)) continue;
      visit(r, s.segment_id, slot);
    }
  }
  segment_dir_read_unlock(dir);
}

}  // namespace readtest
