// The shared libcurl set-up of outgoing HTTP(S) requests and the URL form logs may show (ledger_http_client.h).
// Invariant: every https request verifies the peer and its name against the default trust store under the
// node's strict TLS profile. Callers: the JWKS fetch and the OTLP export.
#include "security/ledger_http_client.h"

#include <openssl/ssl.h>

#include <mutex>

#include "net/ledger_tls.h"

namespace {

CURLcode harden_ssl_ctx(CURL*, void* ssl_ctx, void*) {
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return CURLE_SSL_CACERT_BADFILE;
  if (ledger_tls_harden_ctx_strict(ctx, nullptr, 0) != 0) return CURLE_SSL_CIPHER;
  return CURLE_OK;
}

}  // namespace

void ledger_http_client_global_init() {
  // Per process: libcurl's global set-up runs once, before the first handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int ledger_http_client_setup(CURL* c, const char* url, const char* protocols, const char* user_agent,
                             char* error_buffer) {
  bool set = curl_easy_setopt(c, CURLOPT_URL, url) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, harden_ssl_ctx) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, HTTP_CLIENT_CONNECT_TIMEOUT_MS) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, HTTP_CLIENT_STALL_S) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK;
  return set ? 0 : -1;
}

std::string ledger_http_url_for_log(const std::string& url) {
  size_t scheme = url.find("://");
  size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  size_t path = url.find_first_of("/?#", host);
  size_t at = url.rfind('@', path == std::string::npos ? url.size() : path);
  if (at == std::string::npos || at < host) return url;
  return url.substr(0, host) + "(credentials hidden)@" + url.substr(at + 1);
}
