/* The public front door of the client library kavrin_client: the connection handle and its options, connect,
 * reconnect and close, the handle's last error and status, and the status names and classes callers act on.
 * Invariant: one request at a time per handle (a process-wide pool of 256 mutexes serialises each handle's I/O);
 * credentials never reach an error or log text and are zeroed before their memory is given back.
 * Plain C: programs in C and C++ include this one header (it pulls in the records and, when present, the typed
 * requests and the batching client). Calls return 0 or -1 unless they say otherwise. */
#ifndef KAVRIN_CLIENT_H
#define KAVRIN_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "kavrin_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------------------- */
/* Connection options. */

#define KAVRIN_CLIENT_ERROR_BYTES 256
#define KAVRIN_CLIENT_LOG_TEXT_MAX 511 /* characters handed to the log callback */
#define KAVRIN_AUTH_NONE 0u
#define KAVRIN_AUTH_BEARER_TOKEN 1u /* JWT */
#define KAVRIN_AUTH_API_KEY 2u
#define KAVRIN_AUTH_CREDENTIAL_MAX 8192

/* Receives (log_user_data, level, text); level 3 for refusals and failures, 2 for warnings. */
typedef void (*KavrinLogFn)(void* user_data, int level, const char* text);

typedef struct KavrinClientOptions {
  const char* host; /* host name or address literal */
  uint16_t port;
  int32_t connect_timeout_ms; /* 0 or less: 30000 */
  int32_t read_timeout_ms;    /* SO_RCVTIMEO; also bounds TLS waits for reading */
  int32_t write_timeout_ms;   /* SO_SNDTIMEO */
  int32_t tcp_nodelay;
  int32_t tcp_keepalive; /* carried and saved; the connection enables keepalive whatever its value */
  int32_t tls_enabled;
  int32_t tls_verify; /* carried and saved; verification is governed by tls_insecure_skip_verify alone */
  int32_t tls_insecure_skip_verify;
  const char* tls_ca_file;
  const char* tls_cert_file;   /* client certificate chain, PEM */
  const char* tls_key_file;    /* client key, PEM */
  const char* tls_server_name; /* SNI and host check instead of host */
  uint32_t auth_type;          /* KAVRIN_AUTH_* sent after connecting */
  const char* auth_credential;
  int32_t auth_allow_insecure; /* allow the credential over plaintext */
  int32_t allow_plaintext;     /* allow plaintext to a host that is not loopback */
  KavrinLogFn log_fn;
  void* log_user_data;
} KavrinClientOptions;

/* The options kept for kavrin_client_reconnect: the record with its text pointers cleared and private copies of
 * the texts. present: bit 0 host, 1 TLS server name, 2 CA path, 3 certificate path, 4 key path, 5 credential. */
typedef struct KavrinSavedConnect {
  uint32_t valid;
  uint32_t present;
  KavrinClientOptions options;
  char host[256];
  char tls_server_name[256];
  char tls_ca_file[1024];
  char tls_cert_file[1024];
  char tls_key_file[1024];
  char auth_credential[8200];
} KavrinSavedConnect;

/* Caller-allocated; kavrin_client_init zero-fills it. Needs no destroy call beyond kavrin_client_close. */
typedef struct KavrinClientHandle {
  int32_t sock;                               /* connected socket, -1 when closed */
  void* tls;                                  /* OpenSSL session (SSL*), null for plaintext */
  void* tls_ctx;                              /* OpenSSL context (SSL_CTX*), null for plaintext */
  char last_error[KAVRIN_CLIENT_ERROR_BYTES]; /* empty: no error */
  uint16_t default_flags;                     /* flags field of every request frame */
  int32_t auth_allow_insecure;
  KavrinLogFn log_fn;
  void* log_user_data;
  int32_t last_status; /* last server LedgerStatus; -1 after a client-side or transport error and after connect */
  KavrinSavedConnect saved;
  uint32_t io_lock_slot; /* 0: not yet assigned, else pool index + 1 */
} KavrinClientHandle;

int kavrin_client_init(KavrinClientHandle* handle);
void kavrin_client_options_defaults(KavrinClientOptions* options);
/* OBRIDB_CLIENT_TLS_*, OBRIDB_CLIENT_TCP_KEEPALIVE, OBRIDB_CLIENT_AUTH_ALLOW_INSECURE, OBRIDB_CLIENT_ALLOW_PLAINTEXT
 * and the legacy KAVRIN_CLIENT_* twins (the new name wins). Path options then point at the environment's text. */
void kavrin_client_options_apply_env(KavrinClientOptions* options);
/* Connects, authenticates when auth_type is set, and saves the options for reconnect. Plaintext to a host that is
 * not loopback is refused unless allow_plaintext. */
int kavrin_client_connect(KavrinClientHandle* handle, const KavrinClientOptions* options);
int kavrin_client_reconnect(KavrinClientHandle* handle);
/* Shuts TLS down, closes the socket and wipes the saved options; error text and last status stay. */
void kavrin_client_close(KavrinClientHandle* handle);
void kavrin_client_wipe_saved(KavrinClientHandle* handle);
int kavrin_client_authenticate(KavrinClientHandle* handle, uint32_t auth_type, const char* credential);
/* "no error" for a null handle or an empty text. */
const char* kavrin_client_last_error(const KavrinClientHandle* handle);
/* -1 for a null handle. */
int32_t kavrin_client_last_status(const KavrinClientHandle* handle);
void kavrin_client_set_default_flags(KavrinClientHandle* handle, uint16_t flags);
uint16_t kavrin_client_get_default_flags(const KavrinClientHandle* handle);

/* ---------------------------------------------------------------------------------------------------------- */
/* One raw exchange over the handle's connection, for a tool that frames a request no typed call covers. */

#define KAVRIN_WIRE_HEADER_BYTES 24
/* What kavrin_client_raw_exchange reached. */
#define KAVRIN_RAW_OK 0          /* the reply header and its whole payload were read */
#define KAVRIN_RAW_SEND_FAILED 1 /* the request did not go out whole (or the handle was not connected) */
#define KAVRIN_RAW_NO_REPLY 2    /* no whole reply header came: the peer closed, an error, or the receive timeout */
#define KAVRIN_RAW_BAD_HEADER 3  /* the reply's magic is not the protocol's, or it announces more than capacity */
#define KAVRIN_RAW_SHORT_REPLY 4 /* the payload stopped before its announced length */

typedef struct KavrinRawReply {
  uint8_t header[KAVRIN_WIRE_HEADER_BYTES]; /* the reply header as received; its CRC is the caller's to check */
  uint32_t payload_length;                  /* announced by the header (bytes 8..11) */
  int32_t sys_errno;                        /* the system error of a failed send or receive, else 0 */
} KavrinRawReply;

/* Sends frame (frame_length bytes, header and payload as the caller built them, CRC included) and reads one reply
 * frame: its header into reply->header, then its payload into payload (capacity bytes). recv_timeout_ms above 0 is
 * the receive timeout of this exchange alone (whole seconds and milliseconds; the handle's own is put back after);
 * 0 keeps the handle's. Runs under the handle's I/O lock, over TLS when the connection has it. Returns a
 * KAVRIN_RAW_* stage, or -1 for a null handle, frame or reply; every stage but KAVRIN_RAW_OK leaves the stream
 * out of step, so it drops the connection (saved options kept) and sets the handle's error text. */
int kavrin_client_raw_exchange(KavrinClientHandle* handle, const void* frame, size_t frame_length,
                               uint32_t recv_timeout_ms, void* payload, uint32_t capacity, KavrinRawReply* reply);

/* ---------------------------------------------------------------------------------------------------------- */
/* Status names and classes of LedgerStatus codes. */

typedef struct KavrinStatusClass {
  int32_t code;
  const char* name;
  uint8_t duplicate; /* code 1 */
  uint8_t accepted;  /* code 0 */
} KavrinStatusClass;

/* "OK" .. "ERR_RECONFIG_NO_QUORUM"; any other value "ERR_<n>" in a buffer of the calling thread, valid until that
 * thread names another unknown value. */
const char* kavrin_status_name(int32_t code);
int kavrin_status_is_accepted(int32_t code);
int kavrin_status_is_duplicate(int32_t code);
/* A retry cannot change the outcome. */
int kavrin_status_is_final(int32_t code);
/* Safe to send again. */
int kavrin_status_is_retryable(int32_t code);
/* The write may or may not have been applied. */
int kavrin_status_is_ambiguous(int32_t code);
void kavrin_classify_status(int32_t code, KavrinStatusClass* out);
/* A null result classifies as code -1. */
void kavrin_classify_transfer_result(const KavrinTransferResult* result, KavrinStatusClass* out);
/* 0 when the result's status is OK, or OK_DUPLICATE with allow_duplicate; else -1 with the handle's error text
 * "kavrin transaction status=<n> <name>" and last status set to the status. */
int kavrin_require_accepted(KavrinClientHandle* handle, const KavrinTransferResult* result, int allow_duplicate);

#ifdef __cplusplus
}
#endif

#if defined(__has_include)
#if __has_include("kavrin_requests.h")
#include "kavrin_requests.h"
#endif
#if __has_include("kavrin_batching.h")
#include "kavrin_batching.h"
#endif
#endif

#endif /* KAVRIN_CLIENT_H */
