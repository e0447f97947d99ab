// The TLS layer's contexts: the hardening profile, listener contexts from a configuration (every refusal text),
// who a listener admits with and without mutual TLS, CRL installation and live reload, certificate validity.
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

#include "net/tls_test_support.h"

namespace {

using namespace tlstest;

// The strict form refuses a null context with -1 and a text, and the same buffer then serves the
// real context. The profile is read back through OpenSSL's own getters, so a call that returned 0
// without setting anything would still fail here.
TEST(TlsHardening, TheProfileIsAppliedAndAMissingContextIsNamed) {
  char err[128] = "";
  EXPECT_EQ(ledger_tls_harden_ctx_strict(nullptr, err, sizeof(err)), -1);
  EXPECT_STREQ(err, "TLS hardening: invalid SSL_CTX");
  ledger_tls_harden_ctx(nullptr);  // the silent form reports nothing and survives it
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(ledger_tls_harden_ctx_strict(ctx, err, sizeof(err)), 0) << err;
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_depth(ctx), 6);
  EXPECT_EQ(SSL_CTX_get_security_level(ctx), 2);
  // Only these four bits are compared. OpenSSL turns some options on by default, so the masked
  // comparison tolerates extra bits but fails if one of the four is absent.
  const uint64_t wanted =
      SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION;
  EXPECT_EQ(SSL_CTX_get_options(ctx) & wanted, wanted);
  // Only forward-secret AEAD suites remain offered.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  // The stack belongs to the context and is not freed here. OpenSSL counts a null stack as -1, so
  // without this assertion the loop would run zero times and the suites would go unchecked.
  ASSERT_NE(ciphers, nullptr);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    SCOPED_TRACE(SSL_CIPHER_get_name(c));
    EXPECT_EQ(SSL_CIPHER_is_aead(c), 1);
    // TLS 1.3 suites do not name a key exchange, so OpenSSL reports NID_kx_any for them. A TLS 1.2
    // suite must report ECDHE; one with static RSA key exchange would report another id and fail.
    int kx = SSL_CIPHER_get_kx_nid(c);
    EXPECT_TRUE(kx == NID_kx_ecdhe || kx == NID_kx_any);
  }
  SSL_CTX_free(ctx);
}

// Each row starts from a fresh configuration with mutual TLS on and applies one change to it, so a
// refusal can only come from that change. The good configuration at the end shows that the
// starting material itself is accepted.
TEST(TlsServerCreate, EveryBrokenConfigurationIsRefusedWithItsText) {
  Certs certs;
  // This file exists and can be read but holds no PEM block, while the missing path names a file
  // that is not there. The two separate the "no PEM CRL records" refusal from the "open" one.
  std::string no_records = certs.write("empty.crl", "not a revocation list\n");
  std::string missing = certs.dir.file("missing.pem");
  struct Case {
    const char* name;
    std::function<void(NodeConfig&)> change;
    // Only the start of the text is compared. Where the prefix ends in a colon and a space, the
    // reason that follows comes from a library and is left unchecked.
    std::string err_prefix;  // empty: no context and no text
  } cases[] = {
      {"TLS off", [](NodeConfig& c) { c.network_tls_enabled = 0; }, ""},
      {"certificate missing", [&](NodeConfig& c) { set_text(c.network_tls_cert_file, 256, missing); },
       "load network_tls_cert_file failed: "},
      {"no certificate configured", [](NodeConfig& c) { c.network_tls_cert_file[0] = 0; },
       "load network_tls_cert_file failed: "},
      {"key missing", [&](NodeConfig& c) { set_text(c.network_tls_key_file, 256, missing); },
       "load network_tls_key_file failed: "},
      {"key of another certificate",
       [&](NodeConfig& c) { set_text(c.network_tls_key_file, 256, certs.client.key_path); },
       "network TLS private key does not match certificate"},
      {"CA missing", [&](NodeConfig& c) { set_text(c.network_tls_ca_file, 256, missing); },
       "load network_tls_ca_file failed: "},
      {"CRL without records", [&](NodeConfig& c) { set_text(c.network_tls_crl_file, 256, no_records); },
       "no PEM CRL records found in " + no_records},
      {"CRL missing", [&](NodeConfig& c) { set_text(c.network_tls_crl_file, 256, missing); },
       "open network_tls_crl_file " + missing + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = tls_config(certs.node, certs.ca.cert_path(), true);
    c.change(*cfg);
    // The preset tells "nothing was written" from "an empty text was written". With TLS off the
    // result is null as for a real failure, and only the untouched buffer sets the two apart.
    char err[512] = "untouched";
    TlsServerContext* ctx = ledger_tls_server_create(cfg.get(), err, sizeof(err));
    EXPECT_EQ(ctx, nullptr);
    // In the passing case this frees a null pointer, so the free function has to accept one. The
    // check above is an EXPECT, so a context created by mistake still reaches this call.
    ledger_tls_server_free(ctx);
    if (c.err_prefix.empty()) {
      EXPECT_STREQ(err, "untouched");
    } else {
      EXPECT_TRUE(starts_with(err, c.err_prefix)) << err;
    }
  }
  char err[64] = "untouched";
  EXPECT_EQ(ledger_tls_server_create(nullptr, err, sizeof(err)), nullptr);
  EXPECT_STREQ(err, "untouched");
  // A good configuration makes a context, with and without a buffer for the reason.
  auto good = tls_config(certs.node, certs.ca.cert_path(), false);
  TlsServerContext* ctx = ledger_tls_server_create(good.get(), nullptr, 0);
  EXPECT_NE(ctx, nullptr);
  ledger_tls_server_free(ctx);
}

// Who a listener admits: with mutual TLS only a current certificate of the trusted CA that no list revokes, over
// TLS 1.2 or later; without it anyone speaking a modern TLS, and nobody carries a certificate principal.
TEST(TlsAdmission, MutualTlsAdmitsOnlyTrustedCurrentCertificatesAndOffAsksForNone) {
  Certs certs;
  // The list names only the client certificate. The node certificate is tried against the same
  // list and must get in, which shows that revocation goes by certificate and does not shut out
  // the whole CA.
  std::string revoking = certs.ca.crl("revokes-client", {&certs.client});
  struct Case {
    const char* name;
    bool mtls;
    bool crl;
    const TestIdentity* client;
    // The two TLS1_1_VERSION rows cap the client below the profile's TLS 1.2 minimum, so they fail
    // with mutual TLS on or off. The other rows pass 0 and are decided by the certificate alone.
    int max_version;
    bool admitted;
    std::string principal;  // empty: the principal query fails with "peer presented no certificate"
  } cases[] = {
      {"mTLS, certificate of the cluster CA", true, false, &certs.client, 0, true, "spiffe://obridb/client1"},
      {"mTLS, no certificate", true, false, nullptr, 0, false, ""},
      {"mTLS, certificate of a foreign CA", true, false, &certs.stranger, 0, false, ""},
      {"mTLS, expired certificate", true, false, &certs.expired, 0, false, ""},
      {"mTLS, certificate revoked by the configured list", true, true, &certs.client, 0, false, ""},
      {"mTLS, another certificate under the same list", true, true, &certs.node, 0, true, "obridb test node"},
      {"mTLS, a TLS 1.1 client", true, false, &certs.client, TLS1_1_VERSION, false, ""},
      {"no mTLS, a TLS 1.1 client", false, false, nullptr, TLS1_1_VERSION, false, ""},
      {"no mTLS, client with a certificate", false, false, &certs.client, 0, true, ""},
      {"no mTLS, client with a foreign certificate", false, false, &certs.stranger, 0, true, ""},
      {"no mTLS, client without a certificate", false, false, nullptr, 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = tls_config(certs.node, certs.ca.cert_path(), c.mtls, c.crl ? revoking : "");
    // Declared before the session so that it is destroyed after it: the session uses this context
    // for its handshake.
    ServerCtx server(*cfg);
    PeerOptions client;
    client.identity = c.client;
    client.ca_path = certs.ca.cert_path();
    client.max_version = c.max_version;
    Session s(server.ctx, client);
    EXPECT_EQ(s.accepted.rc, c.admitted ? 0 : -1) << s.accepted.err;
    // A refused handshake must not leave the descriptor marked as a TLS one, so the state is
    // checked for both outcomes, before the refused rows leave the loop.
    EXPECT_EQ(ledger_tls_fd_active(s.pair.ours), c.admitted ? 1 : 0);
    if (!c.admitted) {
      EXPECT_TRUE(starts_with(s.accepted.err, "TLS accept failed: ")) << s.accepted.err;
      EXPECT_EQ(s.accepted.empty, 0);
      continue;
    }
    // Preset to a non-empty text so that a failed query has to clear it. If the query returned -1
    // and left the buffer alone, the caller could mistake old content for a principal, and the
    // empty-string check below would fail.
    char principal[128] = "x";
    char err[128] = "";
    int rc = ledger_tls_peer_principal(s.pair.ours, principal, sizeof(principal), err, sizeof(err));
    // Without mutual TLS the listener does not ask for a certificate, and a TLS client sends one
    // only when asked. That is why even the rows whose client holds a certificate expect this
    // failure.
    if (c.principal.empty()) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(err, "peer presented no certificate");
      EXPECT_STREQ(principal, "");
    } else {
      EXPECT_EQ(rc, 0) << err;
      EXPECT_EQ(principal, c.principal);
    }
    // The admitted session carries data both ways.
    ASSERT_GT(s.peer->write("ping"), 0);
    char buf[8] = {};
    EXPECT_EQ(ledger_tls_read_fd(s.pair.ours, buf, sizeof(buf)), 4);
    EXPECT_EQ(ledger_tls_write_fd(s.pair.ours, "pong", 4), 4);
    EXPECT_EQ(s.peer->read(), "pong");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Revocation lists.

size_t crl_count(SSL_CTX* ctx) {
  // The store and its object list are borrowed from the context, so neither is freed. The store
  // mixes CA certificates with revocation lists, hence the type filter in the loop.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  size_t n = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); i++)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_CRL) n++;
  return n;
}

// OpenSSL consults the lists in a store only when this flag is set. A list can therefore be
// present without effect, which is why the tests check the flag separately from the count.
bool crl_check_on(SSL_CTX* ctx) {
  return (X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(ctx))) & X509_V_FLAG_CRL_CHECK) != 0;
}

TEST(TlsCrl, ListsAreAddedOnceEachAndNeverRemoved) {
  Certs certs;
  // The last argument puts the same list into the file twice. The count then goes 1 after this
  // file, 2 after the other list, and stays 2 when this file is installed again.
  std::string twice = certs.ca.crl("twice", {&certs.client}, 2);
  std::string other = certs.ca.crl("other", {&certs.expired});
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  char err[512] = "";
  EXPECT_FALSE(crl_check_on(ctx));
  ASSERT_EQ(ledger_tls_install_crl(ctx, twice.c_str(), err, sizeof(err)), 0) << err;
  EXPECT_EQ(crl_count(ctx), 1u);  // the repeated list went in once
  EXPECT_TRUE(crl_check_on(ctx));
  ASSERT_EQ(ledger_tls_install_crl(ctx, other.c_str(), err, sizeof(err)), 0) << err;
  EXPECT_EQ(crl_count(ctx), 2u);
  // Installing a known list again is a success, not an error, so the same file can be loaded
  // repeatedly. Duplicates are dropped across calls as well as within one file.
  ASSERT_EQ(ledger_tls_install_crl(ctx, twice.c_str(), err, sizeof(err)), 0) << err;
  EXPECT_EQ(crl_count(ctx), 2u);
  // A failed install keeps what the store held, and the check stays on.
  std::string none = certs.write("none.crl", "");
  EXPECT_EQ(ledger_tls_install_crl(ctx, none.c_str(), err, sizeof(err)), -1);
  EXPECT_EQ(crl_count(ctx), 2u);
  EXPECT_TRUE(crl_check_on(ctx));
  SSL_CTX_free(ctx);
}

TEST(TlsCrl, EveryRefusalHasItsTextAndLeavesTheCheckOff) {
  Certs certs;
  std::string good = certs.ca.crl("good", {&certs.client});
  std::string garbage = certs.write("garbage.crl", "hello\nworld\n");
  // The PEM markers are there, so a record is found, but its body does not decode to a revocation
  // list. That gives the "read record 1" refusal, where the garbage file has no markers and gives
  // "no records".
  std::string damaged = certs.write("damaged.crl", "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n");
  std::string missing = certs.dir.file("missing.crl");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  struct Case {
    SSL_CTX* ctx;
    const char* path;
    std::string err_prefix;
  } cases[] = {
      {nullptr, good.c_str(), "ledger_tls_install_crl: missing args"},
      {ctx, nullptr, "ledger_tls_install_crl: missing args"},
      {ctx, "", "ledger_tls_install_crl: missing args"},
      {ctx, missing.c_str(), "open network_tls_crl_file " + missing + ": No such file or directory"},
      {ctx, garbage.c_str(), "no PEM CRL records found in " + garbage},
      {ctx, damaged.c_str(), "read PEM CRL record 1 of " + damaged + " failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err_prefix);
    char err[512] = "";
    EXPECT_EQ(ledger_tls_install_crl(c.ctx, c.path, err, sizeof(err)), -1);
    EXPECT_TRUE(starts_with(err, c.err_prefix)) << err;
    // The shared context is inspected even for the row that passes a null one. As no row may add a
    // list or set the flag, each check also covers the failed installs before it.
    EXPECT_FALSE(crl_check_on(ctx));
    EXPECT_EQ(crl_count(ctx), 0u);
  }
  SSL_CTX_free(ctx);
  // A reload without a path does nothing, with or without a context; with a path it needs one.
  char err[128] = "untouched";
  EXPECT_EQ(ledger_tls_server_reload_crl(nullptr, "", err, sizeof(err)), 0);
  EXPECT_EQ(ledger_tls_server_reload_crl(nullptr, nullptr, err, sizeof(err)), 0);
  EXPECT_STREQ(err, "untouched");
  EXPECT_EQ(ledger_tls_server_reload_crl(nullptr, good.c_str(), err, sizeof(err)), -1);
  EXPECT_STREQ(err, "ledger_tls_server_reload_crl: no server");
  auto cfg = tls_config(certs.node, certs.ca.cert_path(), true);
  ServerCtx server(*cfg);
  EXPECT_EQ(ledger_tls_server_reload_crl(server.ctx, "", err, sizeof(err)), 0);
  // With a server present the reload passes on the install's own text. The comparison is exact, so
  // it also shows that the earlier "no server" text was fully replaced.
  EXPECT_EQ(ledger_tls_server_reload_crl(server.ctx, garbage.c_str(), err, sizeof(err)), -1);
  EXPECT_EQ(err, "no PEM CRL records found in " + garbage);
}

TEST(TlsCrl, AReloadRefusesTheRevokedClientsNextHandshakeWhileItsOpenConnectionGoesOn) {
  Certs certs;
  std::string revoking = certs.ca.crl("revokes-client", {&certs.client});
  auto cfg = tls_config(certs.node, certs.ca.cert_path(), true);
  ServerCtx server(*cfg);
  PeerOptions revoked{&certs.client, certs.ca.cert_path(), 0};
  PeerOptions other{&certs.node, certs.ca.cert_path(), 0};
  // This session has to complete its handshake before the reload below; afterwards the same
  // certificate would be refused and there would be no open connection to observe.
  Session open(server.ctx, revoked);
  ASSERT_EQ(open.accepted.rc, 0) << open.accepted.err;
  char err[512] = "";
  ASSERT_EQ(ledger_tls_server_reload_crl(server.ctx, revoking.c_str(), err, sizeof(err)), 0) << err;
  // The connection made before the reload is not checked again.
  ASSERT_EQ(open.peer->write("still here"), 10);
  char buf[16] = {};
  EXPECT_EQ(ledger_tls_read_fd(open.pair.ours, buf, sizeof(buf)), 10);
  EXPECT_EQ(ledger_tls_write_fd(open.pair.ours, "yes", 3), 3);
  EXPECT_EQ(open.peer->read(), "yes");
  // The next handshake of the revoked certificate is refused; another certificate still gets in.
  Session again(server.ctx, revoked);
  EXPECT_EQ(again.accepted.rc, -1);
  EXPECT_TRUE(starts_with(again.accepted.err, "TLS accept failed: ")) << again.accepted.err;
  // This success matters for the last check: the same options are refused after the later list, so
  // that refusal can only come from the second reload.
  Session unaffected(server.ctx, other);
  EXPECT_EQ(unaffected.accepted.rc, 0) << unaffected.accepted.err;
  // A later list revoking the other certificate adds to the first: both are refused from now on.
  std::string later = certs.ca.crl("revokes-node", {&certs.node});
  ASSERT_EQ(ledger_tls_server_reload_crl(server.ctx, later.c_str(), err, sizeof(err)), 0) << err;
  // The later list does not name this client, so a reload that replaced the earlier list would let
  // it in again.
  Session first_list(server.ctx, revoked);
  EXPECT_EQ(first_list.accepted.rc, -1);
  Session second_list(server.ctx, other);
  EXPECT_EQ(second_list.accepted.rc, -1);
}

// ---------------------------------------------------------------------------------------------------------------
// Certificate validity.

TEST(TlsCertInfo, TheWindowOfACertificateFile) {
  Certs certs;
  // Both bounds are offsets in seconds from the moment of issue, negative for the past.
  auto window = [](long not_before_s, long not_after_s) {
    TestCertSpec spec;
    spec.not_before_s = not_before_s;
    spec.not_after_s = not_after_s;
    return spec;
  };
  struct Case {
    const char* name;
    TestCertSpec spec;
    // Whole days from now to the end, rounded down: 10 * 86400 + 43200 s is 10.5 days and gives
    // 10, and an hour short of 40 days gives 39. The half day and the hour keep the result stable
    // while the test runs; exactly 40 days would drop to 39 after one second.
    uint64_t days_left;
    uint8_t expired, not_yet_valid, valid;
  } cases[] = {
      {"expired a minute ago", window(-7200, -60), 0, 1, 0, 0},
      {"10.5 days left", window(-60, 10 * 86400 + 43200), 10, 0, 0, 1},
      {"valid from tomorrow", window(86400, 40 * 86400 - 3600), 39, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIdentity id = certs.ca.issue("window", c.spec);
    TlsCertInfo info;
    char err[256] = "";
    int64_t now = int64_t(time(nullptr));
    ASSERT_EQ(ledger_tls_cert_info_from_file(id.cert_path.c_str(), &info, err, sizeof(err)), 0) << err;
    EXPECT_EQ(info.days_left, c.days_left);
    EXPECT_EQ(info.expired, c.expired);
    EXPECT_EQ(info.not_yet_valid, c.not_yet_valid);
    EXPECT_EQ(info.valid, c.valid);
    // The bounds are the certificate's, in Unix seconds (the fixture stamps them a moment before now).
    EXPECT_NEAR(double(info.not_before), double(now + c.spec.not_before_s), 5.0);
    EXPECT_NEAR(double(info.not_after), double(now + c.spec.not_after_s), 5.0);
  }
  std::string garbage = certs.write("garbage.pem", "not a certificate\n");
  std::string missing = certs.dir.file("missing.pem");
  struct Bad {
    const char* path;
    bool with_info;
    std::string err_prefix;
  } bad[] = {
      {nullptr, true, "TLS cert info: invalid argument"},
      {"", true, "TLS cert info: invalid argument"},
      {certs.node.cert_path.c_str(), false, "TLS cert info: invalid argument"},
      {missing.c_str(), true, "open TLS cert failed: No such file or directory"},
      {garbage.c_str(), true, "parse TLS cert failed: "},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.err_prefix);
    TlsCertInfo info;
    // The flag is otherwise 0 or 1, so 7 can only be this preset. Finding 0 afterwards proves that
    // the call wrote to the structure before it failed on the file.
    info.valid = 7;
    char err[256] = "";
    EXPECT_EQ(ledger_tls_cert_info_from_file(b.path, b.with_info ? &info : nullptr, err, sizeof(err)), -1);
    EXPECT_TRUE(starts_with(err, b.err_prefix)) << err;
    // Only the rows that get as far as the file are checked for this; for the invalid-argument
    // rows the test makes no claim about the structure.
    if (b.with_info && b.path != nullptr && b.path[0] != 0) {
      EXPECT_EQ(info.valid, 0);  // zeroed on the way
    }
  }
}

// The current time is passed in, so one-second edges can be tested exactly, which the file-based
// test cannot do. Both bounds are inclusive: expired needs now past the end, not yet valid needs
// now before the start, and valid means neither.
TEST(TlsCertInfo, TheWindowRuleAtItsBoundaries) {
  const int64_t now = 1700000000;
  struct Case {
    const char* name;
    int64_t not_before, not_after;
    // The count is unsigned, so a window that has ended must give 0 and not a wrapped negative.
    // For example, 2 * 86400 - 1 = 172799 s divided by 86400 gives 1.
    uint64_t days_left;
    uint8_t expired, not_yet_valid, valid;
  } cases[] = {
      {"ends now: not expired, no day left", now - 10, now, 0, 0, 0, 1},
      {"ended a second ago", now - 10, now - 1, 0, 1, 0, 0},
      {"starts now", now, now + 86400, 1, 0, 0, 1},
      {"starts in a second: the days still count to the end", now + 1, now + 86400, 1, 0, 1, 0},
      {"a second short of two days", now - 10, now + 2 * 86400 - 1, 1, 0, 0, 1},
      {"an inverted window is both", now + 5, now - 5, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsCertInfo info;
    ledger_tls_cert_info_at(c.not_before, c.not_after, now, &info);
    EXPECT_EQ(info.not_before, c.not_before);
    EXPECT_EQ(info.not_after, c.not_after);
    EXPECT_EQ(info.days_left, c.days_left);
    EXPECT_EQ(info.expired, c.expired);
    EXPECT_EQ(info.not_yet_valid, c.not_yet_valid);
    EXPECT_EQ(info.valid, c.valid);
  }
}

}  // namespace
