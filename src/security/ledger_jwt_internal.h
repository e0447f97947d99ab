// Shared between the token validation (ledger_jwt.cpp) and the key-set sources (ledger_jwks.cpp): the per-engine
// state, the accepted key record, the base64url decoder and one refresh. Private to security/.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "security/ledger_credential_health.h"

constexpr size_t JWKS_KID_MAX = 127;
constexpr size_t JWKS_ALG_MAX = 15;
constexpr size_t JWKS_RSA_N_MIN = 256;  // the 2048-bit floor
constexpr size_t JWKS_RSA_N_MAX = 512;
constexpr size_t JWKS_RSA_E_MAX = 16;
constexpr size_t JWKS_EC_COORD = 32;
constexpr size_t JWKS_DOCUMENT_MAX = 1048576;  // fetched body and file alike

struct JwksKey {
  std::string kid;            // at most JWKS_KID_MAX bytes
  std::string kty;            // "RSA" or "EC"
  std::string alg;            // "RS256", "PS256" or "ES256"
  std::vector<uint8_t> n, e;  // RSA, big-endian
  std::vector<uint8_t> x, y;  // EC P-256 coordinates
};

struct JwtState {
  std::mutex mutex;              // guards keys only
  std::vector<JwksKey> keys;     // document order, duplicate kids included
  std::condition_variable wake;  // the refresh thread's sleep; stop is set under mutex
  bool stop = false;
  std::thread refresher;
  std::atomic<int> stop_fetch{0};  // read by a fetch in progress, so a shutdown cuts it short

  std::string issuer, audiences, principal_claim, jwks_url, jwks_file;
  uint64_t refresh_interval_ns = 0;
  uint64_t fail_closed_after_ns = 0;
  uint32_t clock_skew_s = 0;

  CredentialHealth health;
};

// printf into a caller's reason buffer (nothing for a missing or empty one).
void jwt_put_text(char* err, size_t err_size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// base64url without padding into out (cleared first): false on a character outside the alphabet or more than
// max_bytes decoded. Trailing bits that make no whole byte are ignored.
bool jwt_base64url_decode(const char* text, size_t len, size_t max_bytes, std::vector<uint8_t>* out);

// Parses a JWKS document into keys (document order): 0, or -1 with a reason. Zero usable keys is success.
int jwks_parse(const char* text, size_t len, std::vector<JwksKey>* keys, char* err, size_t err_size);

// One refresh from the configured sources. OK: a set was installed and the sources are healthy. FALLBACK: the
// fetch of the https URL failed (detail says why) and the file's set was installed; it still counts as a failed
// refresh. FAILED: no set was installed (err says so, detail says why).
enum JwksRefreshResult : int { JWKS_REFRESH_OK = 0, JWKS_REFRESH_FALLBACK = 1, JWKS_REFRESH_FAILED = 2 };
JwksRefreshResult jwks_refresh(JwtState* state, char* err, size_t err_size, char* detail, size_t detail_size);
// Counts a failed refresh, starts the failure clock and logs (at most once per 60 s).
void jwks_note_failure(JwtState* state, const char* reason);
