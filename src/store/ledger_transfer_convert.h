// Conversions to the engine's plain transfer request from a stored history record and from a decoded WAL
// record, so that commit, rollback, expiry, apply and the query emitter work on one request shape.
// Invariant: the request is zeroed first; only the listed fields are written; transaction ids are cut at 36.
// Callers: the two-phase paths (from history), the committed-frame apply and the query emitter (from the WAL).
#pragma once

struct TransferRequest;
struct TxnSegmentRecord;
struct LedgerWalDecoded;

void ledger_transfer_create_from_txn_record(const TxnSegmentRecord* record, TransferRequest* request);
void ledger_transfer_create_from_decoded_wal(const LedgerWalDecoded* decoded, TransferRequest* request);
