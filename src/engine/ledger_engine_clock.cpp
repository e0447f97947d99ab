// The engine's clock entries: seeding, issuing and peer skew observation over the LedgerClock the engine embeds,
// with the peer count and skew threshold taken from its configuration.
// Invariant: the clock only moves through ledger_hlc_*, so it never issues a timestamp twice.
// Callers: the open (seed), every write path (issue) and the committed-frame apply (peer skew).
#include "engine/ledger_engine.h"
#include "foundation/ledger_hlc.h"

void engine_hlc_seed(LedgerEngine* engine) {
  if (engine == nullptr) return;
  ledger_hlc_seed(&engine->clock);
}

HlcTimestamp engine_hlc_now(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  return ledger_hlc_now(&engine->clock);
}

void engine_hlc_observe_peer_ex(LedgerEngine* engine, uint32_t peer, HlcTimestamp peer_ts, int ahead_only) {
  if (engine == nullptr) return;
  ledger_hlc_observe_peer(&engine->clock, engine->config.peer_count, engine->config.hlc_skew_warn_threshold_ms, peer,
                          peer_ts, ahead_only);
}

void engine_hlc_observe_peer(LedgerEngine* engine, uint32_t peer, HlcTimestamp peer_ts) {
  engine_hlc_observe_peer_ex(engine, peer, peer_ts, 0);
}
