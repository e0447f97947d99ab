// API keys: the key file (one SHA3-256 digest and principal per line), the table a load builds from it, and the
// unnamed watcher thread that reloads the file whenever its fingerprint changes.
// Invariant: the set in force changes only by a whole successful load; a failed refresh keeps it, is counted and,
// with a grace configured, ends in refusing every key. Keys are never stored, only their digests.
// Callers: the authentication front (init, shutdown, validation), engine metrics (refresh figures), the fuzzer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "foundation/ledger_crypto.h"

struct LedgerEngine;

constexpr uint32_t API_KEY_TABLE_INITIAL_SLOTS = 64;
constexpr size_t API_KEY_PRINCIPAL_MAX = 127;
// A physical line longer than API_KEY_LINE_BYTES - 1 bytes is judged as more than one line.
constexpr size_t API_KEY_LINE_BYTES = 512;
constexpr size_t API_KEY_PATH_MAX = 511;
constexpr uint64_t API_KEY_WATCH_INTERVAL_MS = 500;

struct ApiKeyEntry {
  uint8_t digest[LEDGER_SHA3_256_BYTES];
  char principal[API_KEY_PRINCIPAL_MAX + 1];
  uint8_t in_use;
};

// Open addressing with linear probing; capacity is a power of two and the table is kept at most half full.
struct ApiKeyTable {
  std::unique_ptr<ApiKeyEntry[]> slots;
  uint32_t capacity = 0;
  uint32_t used = 0;
};

// Parses the bytes of a key file into a fresh table (whatever it held is replaced). 0, or -1 with
// "line %ld: <what>" (or an allocation failure) in err; the table is then unusable.
int ledger_api_keys_parse(const uint8_t* data, size_t len, ApiKeyTable* table, char* err, size_t err_size);
// The entry holding digest, or null.
const ApiKeyEntry* ledger_api_keys_find(const ApiKeyTable* table, const uint8_t digest[LEDGER_SHA3_256_BYTES]);

// Loads api_key_file and starts the watcher; an empty api_key_file leaves API keys off (0). 0, or -1 with the
// reason in err (a missing or malformed file at start is a failure).
int ledger_api_keys_init(LedgerEngine* engine, char* err, size_t err_size);
// Stops the watcher and frees the state; safe when there is none.
void ledger_api_keys_shutdown(LedgerEngine* engine);
// Non-zero when a key set is loaded.
int ledger_api_keys_enabled(LedgerEngine* engine);
// 0 with the key's principal written (cut to principal_size), or -1 with "API key not configured", "API-key
// credential set stale after refresh failure" or "unknown API key" in err. The key is hashed exactly as given.
int ledger_api_keys_validate(LedgerEngine* engine, const uint8_t* key, uint32_t key_len, char* principal,
                             size_t principal_size, char* err, size_t err_size);
// Refresh failures so far and whole seconds since the last successful load (0 without state or success); both
// zeroed first.
void ledger_api_keys_get_refresh_metrics(LedgerEngine* engine, uint64_t* failures_out, uint64_t* age_seconds_out);
