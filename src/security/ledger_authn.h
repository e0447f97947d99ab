// The authentication front: one call turns an MSG_AUTH credential into a principal, through the API-key back end
// (security/ledger_api_keys.h) or the bearer-token back end (security/ledger_jwt.h).
// Invariant: a principal is written only on success; every refusal carries a reason the server may show.
// Callers: engine start (init) and shutdown, the server's authentication exchange (validate).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct LedgerEngine;

// The credential kinds an MSG_AUTH names; any other value is refused.
enum WireAuthType : uint8_t {
  WIRE_AUTH_BEARER = 1,  // OIDC JWT
  WIRE_AUTH_API_KEY = 2,
};

// Starts the API-key back end, then the bearer-token one (undoing the first when the second fails). 0, or -1 with
// the failing step's reason in err.
int ledger_authn_init(LedgerEngine* engine, char* err, size_t err_size);
// Stops the bearer-token back end, then the API-key one; safe when neither runs.
void ledger_authn_shutdown(LedgerEngine* engine);
// Checks one credential (auth_type's low byte is the WireAuthType): 0 with the principal written, or -1 with a
// reason ("invalid auth arguments", "OIDC bearer-token auth not configured", "API-key auth not configured",
// "unknown auth_type %u", or the back end's own). expiry_out (may be null) is zeroed first, then gets a bearer
// token's remaining validity in nanoseconds; an API key has no expiry.
int ledger_authn_validate_ex(LedgerEngine* engine, uint32_t auth_type, const uint8_t* credential,
                             uint32_t credential_len, char* principal, size_t principal_size, uint64_t* expiry_out,
                             char* err, size_t err_size);
// The same without the expiry.
int ledger_authn_validate(LedgerEngine* engine, uint32_t auth_type, const uint8_t* credential, uint32_t credential_len,
                          char* principal, size_t principal_size, char* err, size_t err_size);
