// The install-hidden filter the engine hands to the history segment directory as its scan callback.
// Invariant: with no install-hidden table loaded every record is kept.
// Callers: the segment window scans, through SegmentDirectory's scan callback.
#pragma once

#include <stdint.h>

struct TxnSegmentRecord;

// 1 keeps the record, 0 hides it. The user value is the engine.
int engine_install_hidden_scan_cb(void* engine, const TxnSegmentRecord* record, uint64_t segment_id, uint32_t slot);
