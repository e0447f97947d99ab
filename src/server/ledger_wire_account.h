// Wire and metadata-record codecs of the account requests.
// TODO: the other request codecs and the dispatch land with the client API server.
#pragma once

#include <stdint.h>

#include "engine/ledger_engine.h"

constexpr uint32_t WIRE_ACCOUNT_UPDATE_SIZE = 64;

// Decodes a 64-byte limit-update record: 0, or -1 when its reserved bytes 8..15 are not zero.
int wire_decode_account_update(const uint8_t record[WIRE_ACCOUNT_UPDATE_SIZE], AccountUpdateRequest* out);
