// The account records of the protocol and the log: an account create record (80 bytes), the account key (32) and
// the limit-update record (64), to and from the engine's requests. The client protocol carries them in its account
// batches; committed frames carry them as account metadata, which the apply and the account-update publication
// read and write.
// Invariant: pure codecs, fields moved one by one at fixed little-endian offsets; reserved bytes are written zero.
// Callers: the server's account batches, the committed-frame apply of account metadata, the engine's account
// updates and the daemon.
#pragma once

#include <stdint.h>

#include "engine/ledger_engine.h"

constexpr uint32_t WIRE_ACCOUNT_RECORD_SIZE = 80;
constexpr uint32_t WIRE_ACCOUNT_KEY_SIZE = 32;
constexpr uint32_t WIRE_ACCOUNT_UPDATE_SIZE = 64;
constexpr uint32_t WIRE_ACCOUNT_RECORD_TIMESTAMP = 64;  // the leader's HLC in a committed create record
constexpr uint32_t WIRE_ACCOUNT_UPDATE_TIMESTAMP = 56;  // the leader's HLC in a committed limit update
constexpr uint32_t WIRE_ACCOUNT_ACTIVE_SIZE = 48;       // an active-flag record: the key, the active byte at 32

// A 64-byte limit-update record. The decode fills the update in every case and answers -1 when its reserved
// bytes 8..15 are not zero (the caller refuses it); bytes 32..47 carry the new low and high limits.
void wire_encode_account_update(const AccountUpdateRequest* update, uint8_t out[WIRE_ACCOUNT_UPDATE_SIZE]);
int wire_decode_account_update(const uint8_t record[WIRE_ACCOUNT_UPDATE_SIZE], AccountUpdateRequest* out);

// An account create record to and from its 80 wire bytes (the timestamp at 64 is not part of the request).
void wire_encode_account(const AccountCreateRequest* request, uint8_t out[WIRE_ACCOUNT_RECORD_SIZE]);
void wire_decode_account(const uint8_t in[WIRE_ACCOUNT_RECORD_SIZE], AccountCreateRequest* request);
// The 32-byte account key: the decode fills the key always and answers -1 when reserved bytes 8..15 are not zero.
void wire_account_key_encode(uint8_t out[WIRE_ACCOUNT_KEY_SIZE], AccountKey key);
int wire_account_key_decode(const uint8_t in[WIRE_ACCOUNT_KEY_SIZE], AccountKey* key);
