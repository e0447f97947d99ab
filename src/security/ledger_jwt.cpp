// OIDC bearer tokens: the per-engine state and its refresh thread, and the validation of a compact JWT (RS256,
// PS256, ES256 over OpenSSL's EVP) into a principal and the time it stays valid. The key sources live in
// ledger_jwks.cpp.
// Invariant: a principal is written only after the signature, issuer, times, audience and claim all checked; the
// key set is read under the state mutex only to copy one key, and verification runs outside it.
// Callers: the authentication front (init, shutdown, validation) and the daemon's metrics.
#include "security/ledger_jwt.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/ledger_clock.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "security/ledger_jwt_internal.h"
#include "security/ledger_security_engine.h"

namespace {

constexpr size_t JWT_HEADER_MAX = 1024;
constexpr size_t JWT_PAYLOAD_MAX = 4096;
constexpr size_t JWT_SIGNATURE_MAX = 1024;
constexpr size_t JSON_NAME_MAX = 127;
constexpr int JSON_DEPTH_MAX = 64;
constexpr size_t PLAIN_STRING_MAX = 255;
constexpr uint64_t EXPIRY_LIMIT_S = 18446744072ULL;  // the largest whole second whose nanoseconds fit 64 bits
constexpr uint64_t NS_PER_S = 1000000000ULL;
constexpr uint64_t REFRESH_STEP_NS = 500000000ULL;

// The top-level members of one JSON object, read strictly: the text must be exactly one object (blanks around it
// only), member names at most 127 bytes, nesting at most 64 levels. A name that occurs twice is kept as repeated,
// so a lookup of it reports malformed.
enum JwtJsonKind : uint8_t {
  JWT_JSON_STRING = 0,
  JWT_JSON_UNSIGNED = 1,  // a non-negative integer that fits 64 bits, written without fraction or exponent
  JWT_JSON_ARRAY = 2,
  JWT_JSON_OTHER = 3,  // negative or fractional numbers, booleans, null, objects
};
struct JwtJsonValue {
  JwtJsonKind kind = JWT_JSON_OTHER;
  std::string text;  // JWT_JSON_STRING, escapes decoded
  uint64_t number = 0;
  std::vector<JwtJsonValue> elements;  // JWT_JSON_ARRAY: its elements (theirs are not kept)
};
struct JwtJsonMember {
  std::string name;
  uint32_t count = 0;
  JwtJsonValue value;
};
enum JwtJsonLookup : int { JWT_JSON_FOUND = 0, JWT_JSON_ABSENT = 1, JWT_JSON_MALFORMED = 2 };
struct JwtJsonObject {
  bool well_formed = false;
  std::vector<JwtJsonMember> members;
};

// ---- Strict member reader over nlohmann-json's SAX events: only the top level is kept, and an array member's
// own elements.
struct JwtJsonSax {
  using json = nlohmann::json;
  JwtJsonObject* out;
  int depth = 0;
  size_t member = 0;          // index of the member whose value comes next (depth 1)
  bool member_array = false;  // inside that member's array (depth 2)

  bool put(JwtJsonValue value) {
    if (depth == 0) return false;  // the text is not an object
    if (depth == 1) {
      out->members[member].value = std::move(value);
    } else if (depth == 2 && member_array) {
      out->members[member].value.elements.push_back(std::move(value));
    }
    return true;
  }
  bool open(JwtJsonKind kind) {
    if (depth == 0) {
      if (kind != JWT_JSON_OTHER) return false;
      depth = 1;
      return true;
    }
    JwtJsonValue value;
    value.kind = kind;
    if (!put(std::move(value))) return false;
    if (depth == 1 && kind == JWT_JSON_ARRAY) member_array = true;
    return ++depth <= JSON_DEPTH_MAX;
  }
  bool close() {
    if (--depth == 1) member_array = false;
    return true;
  }

  bool null() { return put(JwtJsonValue{}); }
  bool boolean(bool) { return put(JwtJsonValue{}); }
  bool number_integer(json::number_integer_t) { return put(JwtJsonValue{}); }
  bool number_unsigned(json::number_unsigned_t n) {
    JwtJsonValue value;
    value.kind = JWT_JSON_UNSIGNED;
    value.number = n;
    return put(std::move(value));
  }
  bool number_float(json::number_float_t, const json::string_t&) { return put(JwtJsonValue{}); }
  bool string(json::string_t& text) {
    JwtJsonValue value;
    value.kind = JWT_JSON_STRING;
    value.text = std::move(text);
    return put(std::move(value));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(size_t) { return open(JWT_JSON_OTHER); }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(JWT_JSON_ARRAY); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    if (depth != 1) return true;
    if (name.size() > JSON_NAME_MAX) return false;
    for (unsigned char c : name)
      if (c < 0x20) return false;
    for (size_t i = 0; i < out->members.size(); i++) {
      if (out->members[i].name == name) {
        member = i;
        out->members[i].count++;
        out->members[i].value = JwtJsonValue{};
        return true;
      }
    }
    member = out->members.size();
    out->members.push_back(JwtJsonMember{std::move(name), 1, JwtJsonValue{}});
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

JwtJsonObject jwt_json_read_object(const uint8_t* text, size_t len) {
  JwtJsonObject object;
  JwtJsonSax sax{&object};
  try {
    object.well_formed = nlohmann::json::sax_parse(text, text + len, &sax) && sax.depth == 0;
  } catch (const std::exception&) {  // allocation failure: treated as malformed
    object.well_formed = false;
  }
  if (!object.well_formed) object.members.clear();
  return object;
}

// Found once (value set), absent, or malformed (the object is not well formed, or the name is repeated).
JwtJsonLookup jwt_json_lookup(const JwtJsonObject& object, const char* name, const JwtJsonValue** value) {
  if (!object.well_formed) return JWT_JSON_MALFORMED;
  for (const JwtJsonMember& member : object.members) {
    if (member.name != name) continue;
    if (member.count != 1) return JWT_JSON_MALFORMED;
    *value = &member.value;
    return JWT_JSON_FOUND;
  }
  return JWT_JSON_ABSENT;
}

// A plain string: at most 255 bytes, with no backslash or control character (NUL included) once decoded.
bool jwt_json_plain_string(const JwtJsonValue& value) {
  if (value.kind != JWT_JSON_STRING || value.text.size() > PLAIN_STRING_MAX) return false;
  for (unsigned char c : value.text)
    if (c < 0x20 || c == '\\') return false;
  return true;
}

// ---- Signatures.

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The texts of one algorithm's failures.
struct JwtAlg {
  const char* name;
  const char* step_prefix;  // before the texts of the key-building and set-up steps
  const char* no_verify;
  const char* verify_error;
};
constexpr JwtAlg JWT_ALGS[] = {
    {"RS256", "", "RSA signature does not verify", "EVP_DigestVerify error"},
    {"PS256", "PS256: ", "PS256 signature does not verify", "PS256 EVP_DigestVerify error"},
    {"ES256", "ES256: ", "ES256 signature does not verify", "ES256 EVP_DigestVerify error"},
};

const JwtAlg* jwt_alg_find(const std::string& name) {
  for (const JwtAlg& alg : JWT_ALGS)
    if (name == alg.name) return &alg;
  return nullptr;
}

PkeyPtr pkey_from_params(const char* type, OSSL_PARAM_BLD* bld, const JwtAlg& alg, char* err, size_t err_size) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  if (params == nullptr) {
    jwt_put_text(err, err_size, "%sOSSL_PARAM_BLD push failed", alg.step_prefix);
    return nullptr;
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    jwt_put_text(err, err_size, "%sEVP_PKEY_fromdata failed", alg.step_prefix);
    return nullptr;
  }
  return PkeyPtr(pkey);
}

PkeyPtr rsa_public_key(const JwksKey& key, const JwtAlg& alg, char* err, size_t err_size) {
  static const uint8_t NO_BYTES[1] = {0};
  std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(key.n.empty() ? NO_BYTES : key.n.data(), int(key.n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> e(BN_bin2bn(key.e.empty() ? NO_BYTES : key.e.data(), int(key.e.size()), nullptr));
  if (n == nullptr || e == nullptr) {
    jwt_put_text(err, err_size, "%sRSA BN decode failed", alg.step_prefix);
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    jwt_put_text(err, err_size, "%sOSSL_PARAM_BLD push failed", alg.step_prefix);
    return nullptr;
  }
  return pkey_from_params("RSA", bld.get(), alg, err, err_size);
}

PkeyPtr ec_public_key(const JwksKey& key, const JwtAlg& alg, char* err, size_t err_size) {
  uint8_t point[1 + 2 * JWKS_EC_COORD] = {0x04};
  bool sized = key.x.size() == JWKS_EC_COORD && key.y.size() == JWKS_EC_COORD;
  if (sized) {
    memcpy(point + 1, key.x.data(), JWKS_EC_COORD);
    memcpy(point + 1 + JWKS_EC_COORD, key.y.data(), JWKS_EC_COORD);
  }
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!sized || bld == nullptr ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1) {
    jwt_put_text(err, err_size, "%sOSSL_PARAM_BLD push failed", alg.step_prefix);
    return nullptr;
  }
  return pkey_from_params("EC", bld.get(), alg, err, err_size);
}

// One big-endian INTEGER of a DER ECDSA signature: minimal length, with a 0x00 in front of a set top bit.
void der_integer(const uint8_t* bytes, size_t len, std::vector<uint8_t>* out) {
  while (len > 1 && bytes[0] == 0) {
    bytes++;
    len--;
  }
  bool pad = (bytes[0] & 0x80) != 0;
  out->push_back(0x02);
  out->push_back(uint8_t(len + (pad ? 1 : 0)));
  if (pad) out->push_back(0x00);
  out->insert(out->end(), bytes, bytes + len);
}

int jwt_verify(const JwksKey& key, const JwtAlg& alg, const uint8_t* message, size_t message_len,
               const std::vector<uint8_t>& signature, char* err, size_t err_size) {
  bool ec = strcmp(alg.name, "ES256") == 0;
  std::vector<uint8_t> der;
  if (ec) {
    if (signature.size() != 2 * JWKS_EC_COORD) {
      jwt_put_text(err, err_size, "ES256: cannot convert JOSE signature (%zu bytes) to DER", signature.size());
      return -1;
    }
    std::vector<uint8_t> body;
    der_integer(signature.data(), JWKS_EC_COORD, &body);
    der_integer(signature.data() + JWKS_EC_COORD, JWKS_EC_COORD, &body);
    der.push_back(0x30);
    der.push_back(uint8_t(body.size()));
    der.insert(der.end(), body.begin(), body.end());
  }
  PkeyPtr pkey = ec ? ec_public_key(key, alg, err, err_size) : rsa_public_key(key, alg, err, err_size);
  if (pkey == nullptr) return -1;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  if (md == nullptr || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, pkey.get()) != 1) {
    jwt_put_text(err, err_size, "%sEVP_DigestVerifyInit failed", alg.step_prefix);
    return -1;
  }
  if (strcmp(alg.name, "PS256") == 0 && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
                                         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) <= 0 ||
                                         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0)) {
    jwt_put_text(err, err_size, "PS256: configure PSS padding failed");
    return -1;
  }
  const std::vector<uint8_t>& sig = ec ? der : signature;
  int rc = EVP_DigestVerify(md.get(), sig.data(), sig.size(), message, message_len);
  if (rc == 1) return 0;
  jwt_put_text(err, err_size, "%s", rc == 0 ? alg.no_verify : alg.verify_error);
  return -1;
}

// ---- Claims.

bool audience_listed(const std::string& list, const std::string& audience) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    size_t a = start, b = end;
    while (a < b && (list[a] == ' ' || list[a] == '\t'))
      a++;
    while (b > a && (list[b - 1] == ' ' || list[b - 1] == '\t'))
      b--;
    if (b > a && list.compare(a, b - a, audience) == 0 && audience.size() == b - a) return true;
    start = end + 1;
  }
  return false;
}

int check_audience(const JwtState& state, const JwtJsonObject& claims, char* err, size_t err_size) {
  const JwtJsonValue* aud = nullptr;
  JwtJsonLookup found = jwt_json_lookup(claims, "aud", &aud);
  bool configured = !state.audiences.empty();
  if (found == JWT_JSON_MALFORMED) {
    jwt_put_text(err, err_size, "JWT aud invalid");
    return -1;
  }
  if (found == JWT_JSON_ABSENT) {
    if (!configured) return 0;
    jwt_put_text(err, err_size, "JWT aud missing");
    return -1;
  }
  std::vector<const std::string*> audiences;
  if (aud->kind == JWT_JSON_STRING && jwt_json_plain_string(*aud)) {
    audiences.push_back(&aud->text);
  } else if (aud->kind == JWT_JSON_ARRAY) {
    for (const JwtJsonValue& element : aud->elements) {
      if (element.kind != JWT_JSON_STRING) {
        jwt_put_text(err, err_size, "JWT aud array must contain strings");
        return -1;
      }
      if (!jwt_json_plain_string(element)) {
        jwt_put_text(err, err_size, "JWT aud array invalid");
        return -1;
      }
      audiences.push_back(&element.text);
    }
  } else {
    jwt_put_text(err, err_size, "JWT aud invalid");
    return -1;
  }
  if (!configured) return 0;
  for (const std::string* audience : audiences)
    if (!audience->empty() && audience_listed(state.audiences, *audience)) return 0;
  jwt_put_text(err, err_size, "JWT aud not accepted");
  return -1;
}

// The unsigned integer claim name: 1 found, 0 absent, -1 repeated or not an unsigned integer.
int unsigned_claim(const JwtJsonObject& claims, const char* name, uint64_t* out) {
  const JwtJsonValue* value = nullptr;
  JwtJsonLookup found = jwt_json_lookup(claims, name, &value);
  if (found == JWT_JSON_ABSENT) return 0;
  if (found == JWT_JSON_MALFORMED || value->kind != JWT_JSON_UNSIGNED) return -1;
  *out = value->number;
  return 1;
}

int check_claims(const JwtState& state, const std::vector<uint8_t>& payload, char* principal, size_t principal_size,
                 uint64_t* expiry_out, char* err, size_t err_size) {
  JwtJsonObject claims = jwt_json_read_object(payload.data(), payload.size());
  const JwtJsonValue* iss = nullptr;
  if (jwt_json_lookup(claims, "iss", &iss) != JWT_JSON_FOUND || iss->kind != JWT_JSON_STRING ||
      !jwt_json_plain_string(*iss)) {
    jwt_put_text(err, err_size, "JWT iss missing");
    return -1;
  }
  if (iss->text != state.issuer) {
    jwt_put_text(err, err_size, "JWT iss '%s' != configured issuer", iss->text.c_str());
    return -1;
  }
  uint64_t exp = 0, nbf = 0;
  if (unsigned_claim(claims, "exp", &exp) != 1 || exp == 0) {
    jwt_put_text(err, err_size, "JWT exp missing or invalid");
    return -1;
  }
  int has_nbf = unsigned_claim(claims, "nbf", &nbf);
  if (has_nbf < 0) {
    jwt_put_text(err, err_size, "JWT nbf invalid");
    return -1;
  }
  uint64_t now_ns = ledger_wall_now_ms() * 1000000ULL;
  uint64_t now_s = now_ns / NS_PER_S, skew = state.clock_skew_s;
  if (exp < now_s && now_s - exp > skew) {
    jwt_put_text(err, err_size, "JWT exp passed");
    return -1;
  }
  if (has_nbf == 1 && nbf > now_s && nbf - now_s > skew) {
    jwt_put_text(err, err_size, "JWT nbf not yet reached");
    return -1;
  }
  if (check_audience(state, claims, err, err_size) != 0) return -1;
  const JwtJsonValue* subject = nullptr;
  if (jwt_json_lookup(claims, state.principal_claim.c_str(), &subject) != JWT_JSON_FOUND ||
      subject->kind != JWT_JSON_STRING || !jwt_json_plain_string(*subject) || principal == nullptr ||
      subject->text.size() + 1 > principal_size) {
    jwt_put_text(err, err_size, "JWT missing principal claim '%s'", state.principal_claim.c_str());
    return -1;
  }
  memcpy(principal, subject->text.c_str(), subject->text.size() + 1);
  if (expiry_out != nullptr) {
    uint64_t limit_s = exp + skew + 1;
    if (limit_s < exp || limit_s > EXPIRY_LIMIT_S) {
      *expiry_out = UINT64_MAX;
    } else {
      uint64_t limit_ns = limit_s * NS_PER_S;
      *expiry_out = limit_ns > now_ns ? limit_ns - now_ns : 1;
    }
  }
  return 0;
}

// A header member read as a string without control characters, cut to max bytes; empty when absent or not such.
std::string header_text(const JwtJsonObject& header, const char* name, size_t max) {
  const JwtJsonValue* value = nullptr;
  if (jwt_json_lookup(header, name, &value) != JWT_JSON_FOUND || value->kind != JWT_JSON_STRING) return {};
  for (unsigned char c : value->text)
    if (c < 0x20 || c == 0x7f) return {};
  return value->text.substr(0, max);
}

int validate(JwtState* state, const uint8_t* token, uint32_t token_len, char* principal, size_t principal_size,
             uint64_t* expiry_out, char* err, size_t err_size) {
  if (credential_health_stale(&state->health, state->fail_closed_after_ns, ledger_mono_ns())) {
    jwt_put_text(err, err_size, "JWKS credential set stale after refresh failure");
    return -1;
  }
  const char* text = reinterpret_cast<const char*>(token);
  const char* first = token_len > 0 ? static_cast<const char*>(memchr(text, '.', token_len)) : nullptr;
  if (first == nullptr) {
    jwt_put_text(err, err_size, "JWT missing first '.'");
    return -1;
  }
  size_t header_len = size_t(first - text);
  const char* second = static_cast<const char*>(memchr(first + 1, '.', token_len - header_len - 1));
  if (second == nullptr) {
    jwt_put_text(err, err_size, "JWT missing second '.'");
    return -1;
  }
  size_t signed_len = size_t(second - text);
  size_t payload_len = signed_len - header_len - 1, signature_len = token_len - signed_len - 1;
  if (header_len == 0 || payload_len == 0 || signature_len == 0) {
    jwt_put_text(err, err_size, "JWT empty section");
    return -1;
  }
  std::vector<uint8_t> header_bytes, payload, signature;
  if (!jwt_base64url_decode(text, header_len, JWT_HEADER_MAX, &header_bytes) ||
      !jwt_base64url_decode(first + 1, payload_len, JWT_PAYLOAD_MAX, &payload) ||
      !jwt_base64url_decode(second + 1, signature_len, JWT_SIGNATURE_MAX, &signature)) {
    jwt_put_text(err, err_size, "JWT base64url decode failed");
    return -1;
  }
  JwtJsonObject header = jwt_json_read_object(header_bytes.data(), header_bytes.size());
  std::string alg_name = header_text(header, "alg", JWKS_ALG_MAX);
  if (alg_name.empty()) {
    jwt_put_text(err, err_size, "JWT alg missing");
    return -1;
  }
  const JwtAlg* alg = jwt_alg_find(alg_name);
  if (alg == nullptr) {
    jwt_put_text(err, err_size, "JWT alg '%s' not supported (expected RS256|PS256|ES256)", alg_name.c_str());
    return -1;
  }
  std::string kid = header_text(header, "kid", JWKS_KID_MAX);
  if (kid.empty()) {
    jwt_put_text(err, err_size, "JWT kid missing");
    return -1;
  }
  JwksKey key;
  bool found = false;
  {
    std::lock_guard<std::mutex> hold(state->mutex);
    for (const JwksKey& candidate : state->keys) {
      if (candidate.kid == kid) {
        key = candidate;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    jwt_put_text(err, err_size, "JWT kid '%s' not in JWKS", kid.c_str());
    return -1;
  }
  if (key.alg != alg->name) {
    jwt_put_text(err, err_size, "JWT alg '%s' does not match JWK alg '%s' for kid '%s'", alg->name, key.alg.c_str(),
                 kid.c_str());
    return -1;
  }
  int rc = jwt_verify(key, *alg, token, signed_len, signature, err, err_size);
  ERR_clear_error();  // this thread's TLS calls must never see a verification's leftovers
  if (rc != 0) return -1;
  return check_claims(*state, payload, principal, principal_size, expiry_out, err, err_size);
}

void refresh_thread_fn(JwtState* state) {
  uint64_t elapsed_ns = 0, due_ns = state->refresh_interval_ns;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(state->mutex);
      if (state->stop ||
          state->wake.wait_for(hold, std::chrono::nanoseconds(REFRESH_STEP_NS), [state] { return state->stop; }))
        return;
    }
    elapsed_ns += REFRESH_STEP_NS;
    if (elapsed_ns < due_ns) continue;
    char err[512], detail[512];
    JwksRefreshResult result = jwks_refresh(state, err, sizeof err, detail, sizeof detail);
    if (state->stop_fetch.load() != 0) return;  // a fetch cut short by the shutdown is no failure of the issuer
    if (result != JWKS_REFRESH_OK) jwks_note_failure(state, detail);
    due_ns = elapsed_ns + state->refresh_interval_ns;
  }
}

}  // namespace

void jwt_put_text(char* err, size_t err_size, const char* fmt, ...) {
  if (err == nullptr || err_size == 0) return;
  va_list args;
  va_start(args, fmt);
  vsnprintf(err, err_size, fmt, args);
  va_end(args);
}

bool jwt_base64url_decode(const char* text, size_t len, size_t max_bytes, std::vector<uint8_t>* out) {
  out->clear();
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < len; i++) {
    char c = text[i];
    uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = uint32_t(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      v = uint32_t(c - 'a') + 26;
    } else if (c >= '0' && c <= '9') {
      v = uint32_t(c - '0') + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return false;
    }
    bits = (bits << 6) | v;
    held += 6;
    if (held >= 8) {
      held -= 8;
      if (out->size() >= max_bytes) return false;
      out->push_back(uint8_t(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  return true;
}

int ledger_jwt_init(LedgerEngine* engine, char* err, size_t err_size) {
  SecurityEngineView view = ledger_security_engine_view(engine);
  const NodeConfig* config = view.config;
  if (config == nullptr || view.jwt == nullptr || config->oidc_issuer[0] == 0) return 0;
  if (*view.jwt != nullptr) return 0;  // already running for this engine
  if (config->oidc_jwks_url[0] == 0 && config->oidc_jwks_file[0] == 0) {
    jwt_put_text(err, err_size, "oidc_issuer set but neither oidc_jwks_url nor oidc_jwks_file is configured");
    return -1;
  }
  std::unique_ptr<JwtState> state(new (std::nothrow) JwtState());
  if (state == nullptr) {
    jwt_put_text(err, err_size, "alloc JwtState failed");
    return -1;
  }
  state->issuer = config->oidc_issuer;
  state->audiences = config->oidc_audiences;
  state->principal_claim = config->oidc_principal_claim[0] != 0 ? config->oidc_principal_claim : "sub";
  state->jwks_url = config->oidc_jwks_url;
  state->jwks_file = config->oidc_jwks_file;
  state->refresh_interval_ns = config->oidc_jwks_refresh_interval_ns;
  state->fail_closed_after_ns = config->credential_refresh_fail_closed_after_ns;
  state->clock_skew_s = config->oidc_clock_skew_s;
  char detail[512];
  JwksRefreshResult first = jwks_refresh(state.get(), err, err_size, detail, sizeof detail);
  if (first == JWKS_REFRESH_FAILED) return -1;
  // The fetch failed but the cached file serves: the node starts, and the failure clock runs from here.
  if (first == JWKS_REFRESH_FALLBACK) jwks_note_failure(state.get(), detail);
  if (!state->jwks_url.empty() && state->refresh_interval_ns != 0) {
    try {
      state->refresher = std::thread(refresh_thread_fn, state.get());
    } catch (const std::system_error& e) {
      ledger_log_message(LOG_LEVEL_WARN, "authn", "jwks_refresh_thread_failed",
                         "[authn] JWKS refresh thread not started (%s); keys are not refreshed", e.what());
    }
  }
  *view.jwt = state.release();
  return 0;
}

void ledger_jwt_shutdown(LedgerEngine* engine) {
  JwtState** slot = ledger_security_engine_view(engine).jwt;
  if (slot == nullptr || *slot == nullptr) return;
  JwtState* state = *slot;
  {
    std::lock_guard<std::mutex> hold(state->mutex);
    state->stop = true;
  }
  state->stop_fetch.store(1);
  state->wake.notify_all();
  if (state->refresher.joinable()) state->refresher.join();
  delete state;
  *slot = nullptr;
}

int ledger_jwt_enabled(LedgerEngine* engine) {
  JwtState** slot = ledger_security_engine_view(engine).jwt;
  return slot != nullptr && *slot != nullptr && !(*slot)->issuer.empty();
}

int ledger_jwt_validate_ex(LedgerEngine* engine, const uint8_t* token, uint32_t token_len, char* principal,
                           size_t principal_size, uint64_t* expiry_out, char* err, size_t err_size) {
  if (expiry_out != nullptr) *expiry_out = 0;
  JwtState** slot = ledger_security_engine_view(engine).jwt;
  if (slot == nullptr || *slot == nullptr) {
    jwt_put_text(err, err_size, "OIDC not configured");
    return -1;
  }
  if (token == nullptr) token_len = 0;
  try {
    return validate(*slot, token, token_len, principal, principal_size, expiry_out, err, err_size);
  } catch (const std::bad_alloc&) {  // any allocation failure rejects the token
    jwt_put_text(err, err_size, "JWT validation out of memory");
    return -1;
  }
}

void ledger_jwt_get_refresh_metrics(LedgerEngine* engine, uint64_t* failures_out, uint64_t* age_seconds_out) {
  if (failures_out != nullptr) *failures_out = 0;
  if (age_seconds_out != nullptr) *age_seconds_out = 0;
  JwtState** slot = ledger_security_engine_view(engine).jwt;
  if (slot == nullptr || *slot == nullptr) return;
  const JwtState* state = *slot;
  credential_health_figures(&state->health, ledger_mono_ns(), failures_out, age_seconds_out);
}
