// The authentication front over its two back ends: API keys, then bearer tokens, at start; the reverse at stop;
// and the dispatch of one credential by its type to the back end that is configured.
// Invariant: a back end that is off refuses its credentials with "... not configured"; none is accepted by default.
// Callers: engine start and shutdown, the server's MSG_AUTH exchange.
#include "security/ledger_authn.h"

#include "foundation/ledger_log.h"
#include "security/ledger_api_keys.h"
#include "security/ledger_jwt.h"
#include "security/ledger_security_engine.h"

int ledger_authn_init(LedgerEngine* engine, char* err, size_t err_size) {
  if (ledger_api_keys_init(engine, err, err_size) != 0) return -1;
  if (ledger_jwt_init(engine, err, err_size) != 0) {
    ledger_api_keys_shutdown(engine);
    return -1;
  }
  return 0;
}

void ledger_authn_shutdown(LedgerEngine* engine) {
  ledger_jwt_shutdown(engine);
  ledger_api_keys_shutdown(engine);
}

int ledger_authn_validate_ex(LedgerEngine* engine, uint32_t auth_type, const uint8_t* credential,
                             uint32_t credential_len, char* principal, size_t principal_size, uint64_t* expiry_out,
                             char* err, size_t err_size) {
  if (expiry_out != nullptr) *expiry_out = 0;
  if (engine == nullptr || credential == nullptr || credential_len == 0 || principal == nullptr ||
      principal_size == 0) {
    ledger_msgf(err, err_size, "invalid auth arguments");
    return -1;
  }
  SecurityEngineView view = ledger_security_engine_view(engine);
  uint8_t type = uint8_t(auth_type);
  switch (type) {
    case WIRE_AUTH_BEARER:
      if (*view.jwt != nullptr)
        return ledger_jwt_validate_ex(engine, credential, credential_len, principal, principal_size, expiry_out, err,
                                      err_size);
      ledger_msgf(err, err_size, "OIDC bearer-token auth not configured");
      return -1;
    case WIRE_AUTH_API_KEY:
      if (*view.api_keys != nullptr)
        return ledger_api_keys_validate(engine, credential, credential_len, principal, principal_size, err, err_size);
      ledger_msgf(err, err_size, "API-key auth not configured");
      return -1;
    default:
      ledger_msgf(err, err_size, "unknown auth_type %u", unsigned(type));
      return -1;
  }
}

int ledger_authn_validate(LedgerEngine* engine, uint32_t auth_type, const uint8_t* credential, uint32_t credential_len,
                          char* principal, size_t principal_size, char* err, size_t err_size) {
  return ledger_authn_validate_ex(engine, auth_type, credential, credential_len, principal, principal_size, nullptr,
                                  err, err_size);
}
