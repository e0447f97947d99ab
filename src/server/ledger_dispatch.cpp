// Message dispatch: routes one checked request to its handler and leaves exactly one reply frame.
// TODO: the handlers (registry and account administration, reads, batch writes, replication endpoints, cluster
// administration, migration, export) land with the message dispatch; until then every request that reaches the
// dispatch is answered "unknown msg_type".
#include "foundation/ledger_status.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"

uint32_t dispatch(LedgerServer* server, LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                  uint8_t* response, const char* principal) {
  (void)server;
  (void)engine;
  (void)header;
  (void)payload;
  (void)principal;
  return resp_error(response, ERR_CONFIG, "unknown msg_type");
}
