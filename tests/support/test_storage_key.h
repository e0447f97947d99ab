// A storage key a test hands its stores, as an engine's open would: parsed from hex when sealing is on, none
// (null) when it is off, wiped when the scope ends.
#pragma once

#include <stdlib.h>

#include "foundation/ledger_crypto.h"

namespace test_support {

constexpr const char* TEST_STORAGE_KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

struct StorageKeyScope {
  explicit StorageKeyScope(bool sealed, const char* hex = TEST_STORAGE_KEY_HEX) : sealed(sealed) {
    if (sealed && ledger_crypto_parse_hex_key(hex, key.bytes) != 0) abort();
  }
  StorageKeyScope(const StorageKeyScope&) = delete;
  StorageKeyScope& operator=(const StorageKeyScope&) = delete;
  ~StorageKeyScope() { ledger_secure_zero(key.bytes, sizeof key.bytes); }
  const StorageKey* get() const { return sealed ? &key : nullptr; }

  StorageKey key{};
  bool sealed;
};

}  // namespace test_support
