// The set-up every outgoing HTTP(S) request of the node shares (the JWKS fetch, the OTLP export): libcurl with
// bounded waits, no redirects, HTTP/1.1, and for https the node's hardened TLS profile over OpenSSL's default
// trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured, never the node's own CA file), host or IP verified.
// Callers: ledger_jwks.cpp, ledger_otlp.cpp.
#pragma once

#include <curl/curl.h>

#include <string>

constexpr long HTTP_CLIENT_CONNECT_TIMEOUT_MS = 5000;  // name lookup, TCP and TLS handshake together
constexpr long HTTP_CLIENT_STALL_S = 5;                // no byte for this long ends the transfer

// Deleters for the handles' owners (std::unique_ptr).
struct HttpCurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HttpSlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl's per-process set-up, run once before the first handle.
void ledger_http_client_global_init();

// Sets the shared options on c for url, allowing only the given schemes ("https" or "http,https");
// error_buffer (CURL_ERROR_SIZE bytes) receives curl's failure text. 0, or -1 when curl refuses an option.
int ledger_http_client_setup(CURL* c, const char* url, const char* protocols, const char* user_agent,
                             char* error_buffer);

// url as a log line may show it: user information written into it (https://user:pass@host/...) is replaced, so a
// credential never reaches the log.
std::string ledger_http_url_for_log(const std::string& url);
