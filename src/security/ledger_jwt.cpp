// The bearer-token back end of this build: not built yet, so a configured issuer refuses the start rather than
// running without the tokens it names.
#include "security/ledger_jwt.h"

#include <stdio.h>

#include "foundation/ledger_config.h"
#include "security/ledger_security_engine.h"

int ledger_jwt_init(LedgerEngine* engine, char* err, size_t err_size) {
  const NodeConfig* config = ledger_security_engine_view(engine).config;
  if (config == nullptr || config->oidc_issuer[0] == 0) return 0;
  // TODO: JWKS fetch and refresh, and token validation, land with the bearer-token work.
  if (err != nullptr && err_size > 0) snprintf(err, err_size, "OIDC bearer-token auth is not available in this build");
  return -1;
}

void ledger_jwt_shutdown(LedgerEngine* engine) { (void)engine; }

int ledger_jwt_enabled(LedgerEngine* engine) {
  JwtState** slot = ledger_security_engine_view(engine).jwt;
  return slot != nullptr && *slot != nullptr;
}

int ledger_jwt_validate_ex(LedgerEngine* engine, const uint8_t* token, uint32_t token_len, char* principal,
                           size_t principal_size, uint64_t* expiry_out, char* err, size_t err_size) {
  (void)engine;
  (void)token;
  (void)token_len;
  (void)principal;
  (void)principal_size;
  if (expiry_out != nullptr) *expiry_out = 0;
  if (err != nullptr && err_size > 0) snprintf(err, err_size, "OIDC bearer-token auth not configured");
  return -1;
}

void ledger_jwt_get_refresh_metrics(LedgerEngine* engine, uint64_t* failures_out, uint64_t* age_seconds_out) {
  (void)engine;
  if (failures_out != nullptr) *failures_out = 0;
  if (age_seconds_out != nullptr) *age_seconds_out = 0;
}
