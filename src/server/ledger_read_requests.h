// Read and status requests: balances, transactions, history and lists, account and transfer searches, cluster
// status, version and the digest at a cut. Invariant: a read never changes state and leaves exactly one reply frame.
// Called by the message dispatch on any node the port filter admits the request to.
#pragma once

#include <stdint.h>

struct LedgerServer;
struct LedgerEngine;
struct WireHeader;

// Whether id is one of the read and status requests served here.
bool server_read_request_handles(uint8_t id);
// Writes the reply frame for a read or status request into response and returns its length.
uint32_t server_handle_read_request(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                    const uint8_t* payload, uint8_t* response);
