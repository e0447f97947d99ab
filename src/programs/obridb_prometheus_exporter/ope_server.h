// The exporter's minimal HTTP/1.1 server: one thread, one connection at a time, "/healthz" and "/metrics".
// Invariant: no connection can hold the server longer than its fixed receive and send timeouts (plus one scrape);
// a peer that goes away never ends the process. Called by main() once the settings are settled.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "programs/obridb_prometheus_exporter/ope_config.h"

// Each accepted connection gets these: a request that has not arrived in time is closed without a reply, and a
// reply the client does not read is abandoned (the whole reply is also bounded by OPE_REPLY_DEADLINE_MS).
constexpr int OPE_CONN_RECV_TIMEOUT_MS = 3000;
constexpr int OPE_CONN_SEND_TIMEOUT_MS = 3000;
constexpr int OPE_REPLY_DEADLINE_MS = 10000;
constexpr size_t OPE_REQUEST_MAX = 1023;

enum OpeRequestKind { OPE_REQUEST_HEALTHZ, OPE_REQUEST_METRICS, OPE_REQUEST_NOT_FOUND };
// Decided by the first 13 bytes of what the one read returned.
OpeRequestKind ope_classify_request(const char* request, size_t length);

// Splits HOST:PORT at the last ":"; 0 with host (1 to 95 characters) and port 1..65535, else -1.
int ope_parse_listen(const char* listen, char host[96], uint16_t* port);

// Writes the head and then the body, each whole unless a write fails, writes nothing or the deadline passes.
void http_reply(int fd, int status, const char* reason, const char* content_type, const char* body, size_t body_length);

// Reads the one request of an accepted connection and answers it (the caller closes fd).
void ope_serve_connection(int fd, const ExporterConfig* config);

// Binds, listens and serves until *running is cleared by SIGINT or SIGTERM; the process exit code.
int ope_serve(const ExporterConfig* config, volatile sig_atomic_t* running);
