// The write payloads of the client protocol: transfer, tiered, transfer-id and account batches and their replies,
// each to and from the engine's request and result records (the account records themselves: ledger_account_codec).
// Invariant: pure codecs, fields moved one by one at fixed offsets; reserved wire bytes are written zero and
// engine-only record fields are zero after a decode. Batch decoders write nothing until every check passed.
// Callers: the server's dispatch and leader write path, the client library and the daemon.
#pragma once

#include <stdint.h>

#include "engine/ledger_account_codec.h"
#include "engine/ledger_engine.h"
#include "store/ledger_transfer_id.h"

constexpr uint32_t WIRE_TRANSFER_RECORD_SIZE = 128;
constexpr uint32_t WIRE_TIERED_RECORD_SIZE = 160;
constexpr uint32_t WIRE_TRANSFER_ID_SIZE = 32;
constexpr uint32_t WIRE_TRANSFER_RESULT_SIZE = 96;
constexpr uint32_t WIRE_TIERED_RESULT_SIZE = 128;
constexpr uint32_t WIRE_TXN_ID_MAX = 36;
constexpr uint32_t WIRE_BATCH_COUNT_SIZE = 4;  // the u32 count every batch container starts with
constexpr uint32_t WIRE_BATCH_MAX = 1024;
constexpr uint8_t WIRE_TRANSFER_FLAGS_MASK = 0xF3;  // 0x04 and 0x08 belong to the engine, never to a plain record

// Container lengths at the largest count: a 1024-item reply is 102,404 (plain) or 135,172 (tiered) bytes.
constexpr uint32_t WIRE_TRANSFER_BATCH_MAX_BYTES = WIRE_BATCH_COUNT_SIZE + WIRE_BATCH_MAX * WIRE_TRANSFER_RECORD_SIZE;
constexpr uint32_t WIRE_TIERED_BATCH_MAX_BYTES = WIRE_BATCH_COUNT_SIZE + WIRE_BATCH_MAX * WIRE_TIERED_RECORD_SIZE;
constexpr uint32_t WIRE_TRANSFER_RESP_MAX_BYTES =
    WIRE_BATCH_COUNT_SIZE + WIRE_BATCH_MAX * (4 + WIRE_TRANSFER_RESULT_SIZE);
constexpr uint32_t WIRE_TIERED_RESP_MAX_BYTES = WIRE_BATCH_COUNT_SIZE + WIRE_BATCH_MAX * (4 + WIRE_TIERED_RESULT_SIZE);

// Single records. The plain encoder writes the TxnId length byte unchanged; every decoder (and the tiered
// encoder) clamps it to 36. wire_decode_transfer clears flag bits 0x04 and 0x08; the tiered codecs keep flags.
void wire_encode_transfer(const TransferRequest* request, uint8_t out[WIRE_TRANSFER_RECORD_SIZE]);
void wire_decode_transfer(const uint8_t in[WIRE_TRANSFER_RECORD_SIZE], TransferRequest* request);
void wire_encode_tiered(const TieredTransferRequest* request, uint8_t out[WIRE_TIERED_RECORD_SIZE]);
void wire_decode_tiered(const uint8_t in[WIRE_TIERED_RECORD_SIZE], TieredTransferRequest* request);
// One result to its wire record, with the result's own status.
void wire_encode_result(const TransferResult* result, uint8_t out[WIRE_TRANSFER_RESULT_SIZE]);
void wire_encode_tiered_result(const TieredTransferResult* result, uint8_t out[WIRE_TIERED_RESULT_SIZE]);

// Batch encoders: *out_len is set to 0 first; nothing is written when count is outside 1..1024, a pointer is
// missing or capacity is below the container's length, else the container is written and *out_len is its length.
void wire_encode_transfer_batch(const TransferRequest* requests, uint32_t count, uint8_t* out, uint32_t capacity,
                                uint32_t* out_len);
void wire_encode_tiered_transfer_batch(const TieredTransferRequest* requests, uint32_t count, uint8_t* out,
                                       uint32_t capacity, uint32_t* out_len);
void wire_encode_transfer_id_batch(const TransferId* ids, uint32_t count, uint8_t* out, uint32_t capacity,
                                   uint32_t* out_len);
void wire_encode_account_batch(const AccountCreateRequest* accounts, uint32_t count, uint8_t* out, uint32_t capacity,
                               uint32_t* out_len);

// Reply encoders, with the same checks: count, the statuses in request order, then the result records. statuses
// may be null, and then each item's status is its result's own; the record always carries the array's status.
void wire_encode_transfer_batch_resp(const TransferResult* results, const uint32_t* statuses, uint32_t count,
                                     uint8_t* out, uint32_t capacity, uint32_t* out_len);
void wire_encode_tiered_transfer_batch_resp(const TieredTransferResult* results, const uint32_t* statuses,
                                            uint32_t count, uint8_t* out, uint32_t capacity, uint32_t* out_len);
void wire_encode_account_batch_resp(const uint32_t* statuses, uint32_t count, uint8_t* out, uint32_t capacity,
                                    uint32_t* out_len);

// Batch decoders: 0 with *out_count set to the count, or -1 with *out_count left 0 when a pointer is missing, the
// length is below 4, the count is outside 1..1024 or above capacity, or the payload is shorter than its container.
// Bytes past the container are ignored.
int wire_decode_transfer_batch(const uint8_t* payload, uint32_t length, TransferRequest* requests, uint32_t capacity,
                               uint32_t* out_count);
int wire_decode_tiered_transfer_batch(const uint8_t* payload, uint32_t length, TieredTransferRequest* requests,
                                      uint32_t capacity, uint32_t* out_count);
int wire_decode_transfer_id_batch(const uint8_t* payload, uint32_t length, TransferId* ids, uint32_t capacity,
                                  uint32_t* out_count);
int wire_decode_account_batch(const uint8_t* payload, uint32_t length, AccountCreateRequest* requests,
                              uint32_t capacity, uint32_t* out_count);

// Reply decoders, the inverse of the reply encoders (for clients; the server does not call them): the count only
// has to lie in 1..capacity, statuses may be null, and each result takes its status from the status array.
// Snapshot fields the wire does not carry are zero.
int wire_decode_transfer_batch_resp(const uint8_t* payload, uint32_t length, TransferResult* results,
                                    uint32_t* statuses, uint32_t capacity, uint32_t* out_count);
int wire_decode_tiered_transfer_batch_resp(const uint8_t* payload, uint32_t length, TieredTransferResult* results,
                                           uint32_t* statuses, uint32_t capacity, uint32_t* out_count);
int wire_decode_account_batch_resp(const uint8_t* payload, uint32_t length, uint32_t* statuses, uint32_t capacity,
                                   uint32_t* out_count);
