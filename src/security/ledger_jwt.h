// OIDC bearer tokens: the issuer's key set (JWKS over HTTPS, from a file, or both) kept fresh by a background
// thread, and the validation of a compact JWT into a principal and the time it stays valid.
// Invariant: a principal is written only for a token whose signature, issuer, audience and times all check.
// Callers: the authentication front (init, shutdown, validation) and the daemon's metrics (refresh figures).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct LedgerEngine;

// 0, or -1 with a reason in err. No issuer configured: no state, 0.
int ledger_jwt_init(LedgerEngine* engine, char* err, size_t err_size);
// Stops the refresh thread and frees the state; safe when there is none.
void ledger_jwt_shutdown(LedgerEngine* engine);
// Non-zero when the state exists and the issuer is set.
int ledger_jwt_enabled(LedgerEngine* engine);
// 0 with the principal written and *expiry_out (may be null; 0 first) the nanoseconds the token remains
// acceptable, or -1 with a reason in err.
int ledger_jwt_validate_ex(LedgerEngine* engine, const uint8_t* token, uint32_t token_len, char* principal,
                           size_t principal_size, uint64_t* expiry_out, char* err, size_t err_size);
// Failure count and whole seconds since the last successful refresh (0 without state or success); both zeroed first.
void ledger_jwt_get_refresh_metrics(LedgerEngine* engine, uint64_t* failures_out, uint64_t* age_seconds_out);
// Parses a JWKS document as a refresh does, installing nothing: 0 with the number of keys it would install (0 is
// a valid set), or -1 with a reason.
int ledger_jwks_parse_count(const uint8_t* document, size_t len, size_t* keys_out, char* err, size_t err_size);
