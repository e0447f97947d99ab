// Registry and account administration requests: ledgers and their sources, transfer sources, currencies and their
// enforcement, account limits, active flags and creation, feature gates, and the registry list and get requests.
// Invariant: nothing changes in memory before its metadata record is committed; every change is the committed
// record applied locally through the same apply followers use, written only under the term that passed the gate.
// Callers: the dispatch (one handler per message id, or server_handle_admin_request) and the daemon.
#pragma once

#include <stdint.h>

#include <mutex>

#include "foundation/ledger_status.h"

struct LedgerEngine;
struct LedgerServer;
struct WireHeader;

// The leader term under which this thread's request passed the dispatch's admission gate; 0 none (the daemon's
// threads). The dispatch clears it per request and sets it after the gate.
extern thread_local uint64_t tl_meta_gate_term;

constexpr uint32_t ADMIN_LEDGER_TEXT_MAX = 320;     // reason a ledger create preparation may leave
constexpr uint32_t ADMIN_FEATURE_PAYLOAD_MAX = 64;  // the largest feature activation record

// Submits one metadata record of the given kind in the gate's term (else the current one), reads the committed
// frame back and applies it locally: the apply's outcome (0, 1 nothing new, or its refusal), 12 when the term moved,
// leadership was not ready or the submission failed (nothing written), 17 when the committed frame cannot be read
// back, 19 without an engine or with a length but no payload.
LedgerStatus apply_registry_metadata_wal_record(LedgerEngine* engine, uint32_t kind, const uint8_t* payload,
                                                uint32_t length);

// The 40-byte ledger record a ledger_create request (40 bytes) would write, in out; a refusal may leave a reason of
// at most ADMIN_LEDGER_TEXT_MAX bytes in text (first byte 0 when none). dry_run 1 throttles full account walks.
LedgerStatus prepare_ledger_create_wal_record(LedgerEngine* engine, const uint8_t* request, uint8_t* out, char* text,
                                              int dry_run);
// The 64-byte currency record a currency_create request (64 bytes) would write, in out.
LedgerStatus prepare_currency_create_wal_record(LedgerEngine* engine, const uint8_t* request, uint8_t* out);
// The scale an unregistered currency code is registered at automatically: its ISO 4217 minor units, or 0 when
// unknown or when accounts already use the code.
uint8_t server_autoregister_scale(LedgerEngine* engine, uint32_t code);

// Account creation: payload is a create_account_batch request (u32 count, then count 80-byte records, count
// 1..1024); one status per account into statuses. 0, or 19 when working memory cannot be had. flags: 0.
LedgerStatus server_create_accounts(LedgerEngine* engine, const uint8_t* payload, uint32_t count, uint32_t* statuses,
                                    uint32_t flags);
LedgerStatus ledger_server_create_accounts(LedgerEngine* engine, const uint8_t* payload, uint32_t count,
                                           uint32_t* statuses);
// One account (payload as a batch of count 1), written even when it already exists: its apply outcome is its status.
LedgerStatus ledger_server_create_account_replicated(LedgerEngine* engine, const uint8_t* payload, uint32_t* statuses);
// Activates a cluster feature through a replicated record; on a refusal *text (when given) may name the reason.
LedgerStatus ledger_server_activate_feature(LedgerEngine* engine, uint32_t feature, const char** text);

// Save features.dat, sources.dat, currencies.dat into the meta directory (else the data directory).
LedgerStatus persist_features(LedgerEngine* engine);
LedgerStatus persist_source_directory(LedgerEngine* engine);
LedgerStatus persist_currency_directory(LedgerEngine* engine);

// Request handlers: each checks its payload length, answers exactly one frame into response (room for a header and
// CONN_BUF payload bytes) and returns its length. The dispatch has passed the admission gate for the writes.
uint32_t server_handle_update_account(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                      const uint8_t* payload, uint8_t* response);  // 31
uint32_t server_handle_ledger_create(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                     const uint8_t* payload, uint8_t* response);  // 33
uint32_t server_handle_ledger_list(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                   const uint8_t* payload, uint8_t* response);  // 34
uint32_t server_handle_ledger_get(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                  const uint8_t* payload, uint8_t* response);  // 35
// 36 (add) and 37 (remove), told apart by the header's message id.
uint32_t server_handle_ledger_source_change(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                            const uint8_t* payload, uint8_t* response);
uint32_t server_handle_ledger_list_sources(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                           const uint8_t* payload, uint8_t* response);  // 38
uint32_t server_handle_ledger_set_expiry(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                         const uint8_t* payload, uint8_t* response);  // 39
uint32_t server_handle_ledger_set_max_amount(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                             const uint8_t* payload, uint8_t* response);  // 40
uint32_t server_handle_source_create(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                     const uint8_t* payload, uint8_t* response);  // 48
uint32_t server_handle_source_list(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                   const uint8_t* payload, uint8_t* response);  // 49
uint32_t server_handle_source_get(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                  const uint8_t* payload, uint8_t* response);  // 50
uint32_t server_handle_source_set_active(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                         const uint8_t* payload, uint8_t* response);  // 51
uint32_t server_handle_account_set_active(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                          const uint8_t* payload, uint8_t* response);  // 64
uint32_t server_handle_create_account_batch(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                            const uint8_t* payload, uint8_t* response);  // 65
uint32_t server_handle_currency_create(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                       const uint8_t* payload, uint8_t* response);  // 80
uint32_t server_handle_currency_list(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                     const uint8_t* payload, uint8_t* response);  // 81
uint32_t server_handle_currency_get(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                    const uint8_t* payload, uint8_t* response);  // 82
uint32_t server_handle_currency_set_active(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                           const uint8_t* payload, uint8_t* response);  // 83
uint32_t server_handle_registry_strict(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                       const uint8_t* payload, uint8_t* response);  // 84
uint32_t server_handle_feature_activate(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                        const uint8_t* payload, uint8_t* response);  // 85

// Whether a message id is one of the requests above; and the handler of that id (any other id: 19 "unknown
// msg_type").
bool server_admin_request_handles(uint8_t msg_type);
uint32_t server_handle_admin_request(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                     const uint8_t* payload, uint8_t* response);
