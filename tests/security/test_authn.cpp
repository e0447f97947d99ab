// The authentication front: its refusals by credential type and argument, the API-key road through it, and a start
// that fails half-way leaving no back end running.
#include <gtest/gtest.h>

#include <string>

#include "security/ledger_api_keys.h"
#include "security/ledger_authn.h"
#include "security_test_support.h"

namespace {

using namespace securitytest;

// Drives credentials through the authentication front and checks the result, the reason text, the
// principal and the expiry of a call. The front picks a back end by credential type, so the same
// call is tried with nothing configured, with a key file loaded, after a shutdown and after a
// start that failed. Keys and settings have to be in place before the start, since that is when
// the back ends are brought up. A refusal returns -1 and sets the expiry to 0.
TEST(AuthnFront, RefusesWhatNoBackEndTakes) {
  applytest::BareEngine t;
  char err[200];
  ASSERT_EQ(ledger_authn_init(t.e(), err, sizeof(err)), 0);  // nothing configured: nothing runs
  struct Case {
    uint32_t type;
    const char* reason;
  } cases[] = {
      {WIRE_AUTH_BEARER, "OIDC bearer-token auth not configured"},
      {WIRE_AUTH_API_KEY, "API-key auth not configured"},
      {3, "unknown auth_type 3"},
      {0x103, "unknown auth_type 3"},  // the type is one byte
      {0x102, "API-key auth not configured"},
  };
  // The type is cut to its low byte before the choice: 0x103 becomes 3 and is unknown, 0x102 is
  // taken as the API-key type.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Start values that a refusal would not produce, so the checks can tell an output left alone
    // (the principal) from one that was reset (the expiry, 99 to 0).
    char principal[128] = "untouched";
    uint64_t expiry = 99;
    ASSERT_EQ(ledger_authn_validate_ex(t.e(), c.type, reinterpret_cast<const uint8_t*>("k"), 1, principal,
                                       sizeof(principal), &expiry, err, sizeof(err)),
              -1);
    EXPECT_STREQ(err, c.reason);
    EXPECT_STREQ(principal, "untouched");
    EXPECT_EQ(expiry, 0u);
  }
  ledger_authn_shutdown(t.e());
}

TEST(AuthnFront, RefusesMissingArguments) {
  applytest::BareEngine t;
  const uint8_t key[] = {'k'};
  char principal[128];
  // Each row spoils exactly one argument and keeps the others valid, so a refusal can be put down
  // to that argument.
  struct Case {
    const char* name;
    LedgerEngine* engine;
    const uint8_t* credential;
    uint32_t len;
    char* principal;
    size_t principal_size;
  } cases[] = {
      {"no engine", nullptr, key, 1, principal, sizeof(principal)},
      {"no credential", t.e(), nullptr, 1, principal, sizeof(principal)},
      {"empty credential", t.e(), key, 0, principal, sizeof(principal)},
      {"no principal buffer", t.e(), key, 1, nullptr, sizeof(principal)},
      {"empty principal buffer", t.e(), key, 1, principal, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char err[200] = {};
    uint64_t expiry = 99;
    EXPECT_EQ(ledger_authn_validate_ex(c.engine, WIRE_AUTH_API_KEY, c.credential, c.len, c.principal, c.principal_size,
                                       &expiry, err, sizeof(err)),
              -1);
    // No back end was started on this engine, yet the reason is not "API-key auth not configured":
    // arguments are checked before a back end is looked up.
    EXPECT_STREQ(err, "invalid auth arguments");
    EXPECT_EQ(expiry, 0u);
    EXPECT_EQ(ledger_authn_validate(c.engine, WIRE_AUTH_API_KEY, c.credential, c.len, c.principal, c.principal_size,
                                    nullptr, 0),
              -1);  // no reason buffer: nothing written
  }
}

TEST(AuthnFront, AnApiKeyGivesItsPrincipalWithoutExpiry) {
  KeyFileEngine t;
  t.write_keys(key_line("sk-1", "svc/payments"));
  ASSERT_EQ(t.start(), "");
  char principal[128] = {}, err[200] = {};
  uint64_t expiry = 99;
  // The credential is passed by length, 4 bytes for "sk-1", without its terminating zero. The 99
  // in expiry must become 0, which stands for no expiry.
  ASSERT_EQ(ledger_authn_validate_ex(t.e(), WIRE_AUTH_API_KEY, reinterpret_cast<const uint8_t*>("sk-1"), 4, principal,
                                     sizeof(principal), &expiry, err, sizeof(err)),
            0);
  EXPECT_STREQ(principal, "svc/payments");
  EXPECT_EQ(expiry, 0u);
  // Four bytes hold "svc" and the terminating zero. The call still succeeds, so a caller with a
  // short buffer gets a shortened name and no error.
  char small[4];  // a principal longer than the caller's buffer is cut
  ASSERT_EQ(ledger_authn_validate(t.e(), WIRE_AUTH_API_KEY, reinterpret_cast<const uint8_t*>("sk-1"), 4, small,
                                  sizeof(small), err, sizeof(err)),
            0);
  EXPECT_STREQ(small, "svc");
  EXPECT_EQ(t.key("sk-2").err, "unknown API key");
  EXPECT_EQ(check(t.e(), WIRE_AUTH_BEARER, "sk-1").err, "OIDC bearer-token auth not configured");
  ledger_authn_shutdown(t.e());
  // After the shutdown the key that worked before is refused as not configured, not as unknown:
  // the whole back end is gone.
  EXPECT_EQ(ledger_api_keys_enabled(t.e()), 0);
  EXPECT_EQ(t.key("sk-1").err, "API-key auth not configured");
}

// The bearer-token back end cannot start without its key set; the API keys it started first are stopped again.
TEST(AuthnFront, AFailedBearerStartUndoesTheApiKeys) {
  KeyFileEngine t;
  t.write_keys(key_line("sk-1", "svc/payments"));
  // Setting an issuer turns the bearer-token back end on, and the key set file it is pointed at
  // does not exist, so its start fails after the API keys were loaded.
  snprintf(t.engine->config.oidc_issuer, sizeof(t.engine->config.oidc_issuer), "https://issuer.invalid");
  snprintf(t.engine->config.oidc_jwks_file, sizeof(t.engine->config.oidc_jwks_file), "%s",
           t.file("missing-jwks.json").c_str());
  EXPECT_NE(t.start(), "");
  EXPECT_EQ(ledger_api_keys_enabled(t.e()), 0);
  EXPECT_EQ(t.key("sk-1").err, "API-key auth not configured");
}

}  // namespace
