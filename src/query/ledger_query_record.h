// Builders of the 384-byte history record of one transfer step (posted, reserve, commit, rollback, expiry,
// recorded rejection) from the request and the two account images after the step.
// Invariant: every byte is written from these inputs alone; bytes with no field stay zero and the stored CRC
// covers the record as returned, phase byte included. Pure code, no allocation.
// Called by the query append path (ledger_query_append_init_posted / _init_phase) on the leader and the emitter.
#pragma once

#include <stdint.h>

#include "store/ledger_segment.h"
#include "store/ledger_transfer_id.h"

struct TransferRequest;
struct AccountRecord;

// Fills out as a POSTED record. A null request or image leaves out all zero (no CRC); identity may be null.
void ledger_query_record_build_posted(const TransferRequest* request, const AccountRecord* debit_image,
                                      const AccountRecord* credit_image, uint64_t amount, uint64_t batch_seq,
                                      uint64_t timestamp, TransferId transfer_id, int status,
                                      const uint8_t* identity, TxnSegmentRecord* out);

// Fills out as a record of the given phase (its low byte). A null request or image leaves only the phase byte
// and the CRC over it; identity may be null.
void ledger_query_record_build_phase(const TransferRequest* request, const AccountRecord* debit_image,
                                     const AccountRecord* credit_image, uint64_t amount, uint64_t batch_seq,
                                     uint64_t timestamp, TransferId transfer_id, int phase, int status,
                                     const uint8_t* identity, TxnSegmentRecord* out);
