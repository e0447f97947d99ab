// What the security services read of the engine that owns them. The engine sits above this folder, so it hands
// them this view (defined with the engine) rather than its record.
#pragma once

struct LedgerEngine;
struct NodeConfig;
struct APIKeyState;
struct JwtState;
struct EventsState;
struct TracerState;

struct SecurityEngineView {
  const NodeConfig* config;  // null when there is no engine
  APIKeyState** api_keys;    // the engine's slots for the back ends' states (null when there is no engine)
  JwtState** jwt;
  EventsState** events;  // the engine's event-log slot (null when there is no engine)
  TracerState* tracer;   // the engine's span ring (null when there is no engine)
};

// The view of engine (every member null for a null engine).
SecurityEngineView ledger_security_engine_view(LedgerEngine* engine);
