// Shared by the read API and search tests: a row's paging key, and a brute-force walk over every visible committed
// record of the history segments (batch seq 1..published, above the history floor).
#pragma once

#include <atomic>
#include <string>
#include <tuple>
#include <vector>

#include "engine/ledger_engine.h"
#include "engine/transfer_test_support.h"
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

// A writer's body: batches of 16 one-unit transfers among accounts 1..10 (credit account shifted by credit_shift)
// until stop is set, at most 400 batches.
inline void write_batches_until(LedgerEngine* e, const std::atomic<bool>& stop, uint32_t credit_shift) {
  std::vector<TransferResult> results(16);
  std::vector<uint32_t> statuses(16);
  for (uint64_t round = 0; !stop.load() && round < 400; round++) {
    std::vector<TransferRequest> reqs;
    for (uint32_t i = 0; i < 16; i++) {
      reqs.push_back(xfertest::req("w-" + std::to_string(round) + "-" + std::to_string(i), 1 + i % 10,
                                   1 + (i + credit_shift) % 10, 1));
    }
    engine_transfer_batch(e, reqs.data(), 16, results.data(), statuses.data());
  }
}

}  // namespace readtest
