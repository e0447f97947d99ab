// Shared by the security tests: a bare engine whose API-key file lives in its temporary directory, the key file
// written whole (a watcher never sees half of it), the digest line of a key, and one credential check's outcome.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "foundation/ledger_crypto.h"
#include "security/ledger_authn.h"
#include "support/apply_test_support.h"

namespace securitytest {

// The 64 lowercase hex digits of the SHA3-256 of key.
inline std::string digest_hex(const std::string& key) {
  uint8_t digest[LEDGER_SHA3_256_BYTES];
  ledger_sha3_256(key.data(), key.size(), digest);
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    snprintf(two, sizeof(two), "%02x", b);
    hex += two;
  }
  return hex;
}

inline std::string key_line(const std::string& key, const std::string& principal) {
  return digest_hex(key) + " " + principal + "\n";
}

struct Check {
  int rc;
  std::string principal;  // on success
  std::string err;        // on failure
};

inline Check check(LedgerEngine* engine, uint32_t type, const std::string& credential) {
  char principal[128] = {}, err[200] = {};
  int rc = ledger_authn_validate(engine, type, reinterpret_cast<const uint8_t*>(credential.data()),
                                 uint32_t(credential.size()), principal, sizeof(principal), err, sizeof(err));
  return Check{rc, principal, err};
}

// A bare engine with api_key_file set to a file of its directory; stop() (or the destructor) shuts authentication.
struct KeyFileEngine : applytest::BareEngine {
  std::string path = file("api_keys");
  KeyFileEngine() { snprintf(engine->config.api_key_file, sizeof(engine->config.api_key_file), "%s", path.c_str()); }
  ~KeyFileEngine() { ledger_authn_shutdown(e()); }
  // Replaces the key file in one rename, with the given mode.
  void write_keys(const std::string& text, mode_t mode = 0600) {
    std::string staged = path + ".new";
    applytest::write_file(staged, text);
    ASSERT_EQ(chmod(staged.c_str(), mode), 0);
    ASSERT_EQ(rename(staged.c_str(), path.c_str()), 0);
  }
  // Starts authentication; the reason of a refused start, or "" when it started.
  std::string start() {
    char err[256] = {};
    return ledger_authn_init(e(), err, sizeof(err)) == 0 ? std::string() : std::string(err);
  }
  Check key(const std::string& key) { return check(e(), WIRE_AUTH_API_KEY, key); }
};

}  // namespace securitytest
