// The least lookups of history records by identity and phase: walks of every record the segments hold, page by
// page in commit order.
// Invariant: a read failure is answered as such, never as absence.
// Called by the two-phase slow paths.
#include "query/ledger_txn_lookup.h"

#include <string.h>

#include <memory>

#include "foundation/ledger_endian.h"
#include "store/ledger_segment.h"

namespace {
constexpr uint32_t LOOKUP_PAGE_RECORDS = 256;
}  // namespace

int engine_find_txn_record_by_id_phase(LedgerEngine* engine, SegmentDirectory* segments, uint8_t phase,
                                       TxnSegmentRecord* out, const uint8_t id[32]) {
  (void)engine;
  if (segments == nullptr || id == nullptr) return 1;
  auto page = std::make_unique<TxnSegmentRecord[]>(LOOKUP_PAGE_RECORDS);
  uint64_t from_seq = 0;
  uint32_t from_index = 0;
  // TODO: the query indexes answer this by identity once they land; until then every record is looked at.
  for (;;) {
    uint32_t count = 0;
    int rc = segment_scan_all(segments, from_seq, from_index, UINT64_MAX, LOOKUP_PAGE_RECORDS, page.get(), &count);
    if (rc == SEGMENT_READ_NOT_FOUND) return 1;  // no segment table: nothing was ever recorded
    if (rc != SEGMENT_READ_OK) return -1;
    for (uint32_t i = 0; i < count; i++) {
      const uint8_t* b = page[i].bytes;
      if (b[TxnSegmentRecord::PHASE] == phase && memcmp(b + TxnSegmentRecord::TRANSFER_ID, id, 32) == 0) {
        if (out != nullptr) *out = page[i];
        return 0;
      }
    }
    if (count < LOOKUP_PAGE_RECORDS) return 1;
    const uint8_t* last = page[count - 1].bytes;
    from_seq = get_u64le(last + TxnSegmentRecord::BATCH_SEQ);
    from_index = get_u32le(last + TxnSegmentRecord::ITEM_INDEX);  // the scan resumes after this key
  }
}

int engine_collect_txn_records_by_id_phase_batch(LedgerEngine* engine, SegmentDirectory* segments, uint8_t phase,
                                                 TxnSegmentRecord* out, uint32_t capacity, const uint8_t id[32]) {
  (void)engine;
  if (segments == nullptr || id == nullptr || out == nullptr || capacity == 0) return 0;
  auto page = std::make_unique<TxnSegmentRecord[]>(LOOKUP_PAGE_RECORDS);
  uint64_t from_seq = 0;
  uint32_t from_index = 0;
  uint32_t found = 0;
  for (;;) {
    uint32_t count = 0;
    int rc = segment_scan_all(segments, from_seq, from_index, UINT64_MAX, LOOKUP_PAGE_RECORDS, page.get(), &count);
    if (rc == SEGMENT_READ_NOT_FOUND) return int(found);
    if (rc != SEGMENT_READ_OK) return -1;
    for (uint32_t i = 0; i < count; i++) {
      const uint8_t* b = page[i].bytes;
      if (b[TxnSegmentRecord::PHASE] == phase && memcmp(b + TxnSegmentRecord::TRANSFER_ID, id, 32) == 0) {
        out[found++] = page[i];
        if (found == capacity) return int(found);
      }
    }
    if (count < LOOKUP_PAGE_RECORDS) return int(found);
    const uint8_t* last = page[count - 1].bytes;
    from_seq = get_u64le(last + TxnSegmentRecord::BATCH_SEQ);
    from_index = get_u32le(last + TxnSegmentRecord::ITEM_INDEX);
  }
}
