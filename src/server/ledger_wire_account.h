// Wire and metadata-record codecs of the account requests.
// TODO: the other request codecs and the dispatch land with the client API server.
#pragma once

#include <stdint.h>

#include "engine/ledger_engine.h"

constexpr uint32_t WIRE_ACCOUNT_UPDATE_SIZE = 64;
constexpr uint32_t WIRE_ACCOUNT_RECORD_SIZE = 80;
constexpr uint32_t WIRE_ACCOUNT_KEY_SIZE = 32;
constexpr uint32_t WIRE_ACCOUNT_RECORD_TIMESTAMP = 64;  // the leader's HLC in a committed create record

// Decodes a 64-byte limit-update record: 0, or -1 when its reserved bytes 8..15 are not zero.
int wire_decode_account_update(const uint8_t record[WIRE_ACCOUNT_UPDATE_SIZE], AccountUpdateRequest* out);

// An account create record to and from its 80 wire bytes (the timestamp at 64 is not part of the request).
void wire_encode_account(const AccountCreateRequest* request, uint8_t out[WIRE_ACCOUNT_RECORD_SIZE]);
void wire_decode_account(const uint8_t in[WIRE_ACCOUNT_RECORD_SIZE], AccountCreateRequest* request);
// The 32-byte account key: the decode fills the key always and answers -1 when reserved bytes 8..15 are not zero.
void wire_account_key_encode(uint8_t out[WIRE_ACCOUNT_KEY_SIZE], AccountKey key);
int wire_account_key_decode(const uint8_t in[WIRE_ACCOUNT_KEY_SIZE], AccountKey* key);
