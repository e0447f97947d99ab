// The issuer's key set: parsing a JWKS document, the HTTPS fetch (libcurl, hardened OpenSSL context, default trust
// store), the file that is both fallback and cache, and one refresh over them.
// Invariant: the set in force is replaced only by a complete parsed set; a failed fetch of a configured https URL
// is a failed refresh even when the file serves; the cache file is only ever replaced whole.
// Callers: ledger_jwt.cpp (init and the refresh thread).
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_publish.h"
#include "foundation/ledger_status.h"
#include "security/ledger_http_client.h"
#include "security/ledger_jwt.h"
#include "security/ledger_jwt_internal.h"

namespace {

constexpr const char* HTTPS_PREFIX = "https://";

using json = nlohmann::json;

// The member name of object as a string (false when absent or not a string).
bool string_member(const json& object, const char* name, std::string* out) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return false;
  *out = it->get_ref<const std::string&>();
  return true;
}

bool decoded_member(const json& object, const char* name, size_t max_bytes, std::vector<uint8_t>* out) {
  std::string text;
  return string_member(object, name, &text) && jwt_base64url_decode(text.data(), text.size(), max_bytes, out);
}

// One element of the keys array: true with key filled when it is usable.
bool jwks_key_from(const json& element, JwksKey* key) {
  if (!element.is_object()) return false;
  if (!string_member(element, "kty", &key->kty) || (key->kty != "RSA" && key->kty != "EC")) return false;
  if (!string_member(element, "kid", &key->kid)) return false;
  if (key->kid.size() > JWKS_KID_MAX) key->kid.resize(JWKS_KID_MAX);
  bool rsa = key->kty == "RSA";
  if (string_member(element, "alg", &key->alg)) {
    if (key->alg != "RS256" && key->alg != "PS256" && key->alg != "ES256") return false;
  } else {
    key->alg = rsa ? "RS256" : "ES256";
  }
  if (!rsa) {
    std::string crv;
    return string_member(element, "crv", &crv) && crv == "P-256" &&
           decoded_member(element, "x", JWKS_EC_COORD, &key->x) && key->x.size() == JWKS_EC_COORD &&
           decoded_member(element, "y", JWKS_EC_COORD, &key->y) && key->y.size() == JWKS_EC_COORD;
  }
  if (!decoded_member(element, "e", JWKS_RSA_E_MAX, &key->e) || !decoded_member(element, "n", JWKS_RSA_N_MAX, &key->n))
    return false;
  if (key->n.size() < JWKS_RSA_N_MIN) {
    ledger_log_message(LOG_LEVEL_WARN, "auth", "jwks_key_rejected",
                       "[jwt] rejecting RSA JWKS key kid=%s: modulus %zd bytes (< 2048-bit floor)\n", key->kid.c_str(),
                       ssize_t(key->n.size()));
    return false;
  }
  return true;
}

int load_file(const std::string& path, std::vector<JwksKey>* keys, char* err, size_t err_size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    jwt_put_text(err, err_size, "open %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  struct stat st {};
  std::string text;
  int rc = -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || uint64_t(st.st_size) > JWKS_DOCUMENT_MAX) {
    jwt_put_text(err, err_size, "JWKS file %s is not a regular file of 1 byte to 1 MiB", path.c_str());
  } else {
    text.resize(size_t(st.st_size));
    ssize_t got = ledger_read_full(fd, text.data(), text.size());
    if (got != st.st_size) {
      jwt_put_text(err, err_size, "read %s failed", path.c_str());
    } else {
      rc = jwks_parse(text.data(), text.size(), keys, err, err_size);
    }
  }
  close(fd);
  return rc;
}

// ---- HTTPS fetch.

struct FetchCall {
  JwtState* state;
  std::string body;
  bool over_cap = false;
};

size_t fetch_write(char* data, size_t size, size_t count, void* user) {
  FetchCall* call = static_cast<FetchCall*>(user);
  size_t len = size * count;
  if (len > JWKS_DOCUMENT_MAX - call->body.size()) {
    call->over_cap = true;
    return 0;  // ends the transfer
  }
  call->body.append(data, len);
  return len;
}

int fetch_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<FetchCall*>(user)->state->stop_fetch.load() != 0 ? 1 : 0;  // non-zero aborts
}

int fetch(JwtState* state, std::string* body, char* err, size_t err_size) {
  ledger_http_client_global_init();
  std::unique_ptr<CURL, HttpCurlFree> curl(curl_easy_init());
  std::unique_ptr<curl_slist, HttpSlistFree> headers(curl_slist_append(nullptr, "Accept: application/json"));
  if (curl == nullptr || headers == nullptr) {
    jwt_put_text(err, err_size, "JWKS fetch failed: cannot create the HTTP client");
    return -1;
  }
  FetchCall call{state, {}, false};
  char curl_err[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  bool set = ledger_http_client_setup(c, state->jwks_url.c_str(), "https", "obridbd/jwks", curl_err) == 0 &&
             curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(JWKS_DOCUMENT_MAX)) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, fetch_write) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_WRITEDATA, &call) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, fetch_progress) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_XFERINFODATA, &call) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (!set) {
    jwt_put_text(err, err_size, "JWKS fetch failed: HTTP client option refused");
    return -1;
  }
  CURLcode rc = curl_easy_perform(c);
  if (call.over_cap || rc == CURLE_FILESIZE_EXCEEDED) {
    jwt_put_text(err, err_size, "JWKS fetch failed: body over 1 MiB");
    return -1;
  }
  if (rc != CURLE_OK) {
    jwt_put_text(err, err_size, "JWKS fetch failed: %s", curl_err[0] != 0 ? curl_err : curl_easy_strerror(rc));
    return -1;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    jwt_put_text(err, err_size, "JWKS fetch failed: HTTP status %ld", status);
    return -1;
  }
  *body = std::move(call.body);
  return 0;
}

void install(JwtState* state, std::vector<JwksKey>* keys, bool healthy) {
  {
    std::lock_guard<std::mutex> hold(state->mutex);
    state->keys.swap(*keys);
  }
  if (healthy) {
    credential_health_note_success(&state->health, ledger_mono_ns());
  }
}

}  // namespace

int jwks_parse(const char* text, size_t len, std::vector<JwksKey>* keys, char* err, size_t err_size) {
  keys->clear();
  try {
    json doc = json::parse(text, text + len, nullptr, false);
    auto array = doc.is_object() ? doc.find("keys") : doc.end();
    if (!doc.is_object() || array == doc.end()) {
      jwt_put_text(err, err_size, "JWKS has no 'keys' array");
      return -1;
    }
    if (!array->is_array()) {
      jwt_put_text(err, err_size, "JWKS 'keys' is not an array");
      return -1;
    }
    for (const json& element : *array) {
      JwksKey key;
      if (jwks_key_from(element, &key)) keys->push_back(std::move(key));
    }
  } catch (const std::exception&) {  // allocation failure
    keys->clear();
    jwt_put_text(err, err_size, "JWKS alloc failed");
    return -1;
  }
  return 0;
}

JwksRefreshResult jwks_refresh(JwtState* state, char* err, size_t err_size, char* detail, size_t detail_size) {
  std::vector<JwksKey> keys;
  bool fetch_failed = false;
  if (state->jwks_url.compare(0, strlen(HTTPS_PREFIX), HTTPS_PREFIX) == 0) {
    std::string body;
    if (fetch(state, &body, detail, detail_size) == 0 &&
        jwks_parse(body.data(), body.size(), &keys, detail, detail_size) == 0) {
      if (!state->jwks_file.empty()) {
        // The cache is replaced whole (0600: it is the issuer's document, nobody else's to edit), so a crash or a
        // full disk never leaves a torn file for the next start to fall back on.
        LedgerPublishResult published =
            ledger_publish_file(state->jwks_file.c_str(), nullptr, 0, body.data(), body.size(), 0600, nullptr, 0);
        if (published != LEDGER_PUBLISH_OK && published != LEDGER_PUBLISH_DIR_SYNC_FAILED) {
          ledger_log_message(LOG_LEVEL_WARN, "authn", "jwks_cache_write_failed",
                             "[authn] JWKS cache %s not written: %s", state->jwks_file.c_str(), strerror(errno));
        }
      }
      install(state, &keys, true);
      return JWKS_REFRESH_OK;
    }
    fetch_failed = true;
  }
  char file_reason[512];
  if (!state->jwks_file.empty() && load_file(state->jwks_file, &keys, file_reason, sizeof file_reason) == 0) {
    install(state, &keys, !fetch_failed);
    return fetch_failed ? JWKS_REFRESH_FALLBACK : JWKS_REFRESH_OK;
  }
  jwt_put_text(err, err_size, "JWKS unavailable: URL fetch + file load both failed");
  if (!fetch_failed) jwt_put_text(detail, detail_size, "JWKS unavailable: URL fetch + file load both failed");
  return JWKS_REFRESH_FAILED;
}

void jwks_note_failure(JwtState* state, const char* reason) {
  if (!credential_health_note_failure(&state->health, ledger_mono_ns())) return;
  ledger_log_message(LOG_LEVEL_ERROR, "authn", "jwks_refresh_failed",
                     "[authn] JWKS refresh failed url=%s file=%s reason=%s; serving last-known-good set%s",
                     state->jwks_url.empty() ? "(disabled)" : ledger_http_url_for_log(state->jwks_url).c_str(),
                     state->jwks_file.empty() ? "(disabled)" : state->jwks_file.c_str(), reason,
                     state->fail_closed_after_ns != 0 ? " until fail-closed grace expires" : "");
}

int ledger_jwks_parse_count(const uint8_t* document, size_t len, size_t* keys_out, char* err, size_t err_size) {
  if (keys_out != nullptr) *keys_out = 0;
  std::vector<JwksKey> keys;
  if (jwks_parse(reinterpret_cast<const char*>(document), document != nullptr ? len : 0, &keys, err, err_size) != 0)
    return -1;
  if (keys_out != nullptr) *keys_out = keys.size();
  return 0;
}
