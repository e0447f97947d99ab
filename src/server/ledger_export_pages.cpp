// Export page reply buffers larger than a connection's own.
// TODO: the reservation against export_large_page_budget_bytes lands with the history export requests; until then
// every page is built in the connection's ordinary reply buffer.
#include "server/ledger_server_internal.h"

uint32_t server_export_page_buf_reserve(LedgerEngine* engine, LedgerRole role, const WireHeader* header,
                                        const uint8_t* payload) {
  (void)engine;
  (void)role;
  (void)header;
  (void)payload;
  return 0;
}

void server_export_page_buf_release(LedgerEngine* engine, uint32_t size) {
  (void)engine;
  (void)size;
}
