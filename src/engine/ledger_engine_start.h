// Engine start and phased shutdown: brings up everything the opened engine runs on its own (services and the
// engine's background threads) and stops it again in a fixed phase order before freeing what the open built.
// Invariant: every thread is stopped by setting its own stop flag and joining it; a thread handle is zero when the
// thread is not running; structures are freed only after every thread that uses them has been joined.
// Called by the daemon (start once after the open, shutdown once at the end); offline tools only shut down.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

struct LedgerEngine;

// The engine's thread handles, stop flags and start flags (part of the engine record; zero = nothing running).
struct EngineThreads {
  pthread_t audit_watermark{};
  pthread_t events_monitor{};
  pthread_t evictor{};  // "odb-evict"
  pthread_t reclaim{};  // "odb-reclaim"
  pthread_t reaper{};   // "odb-ttl"
  pthread_t qrepair{};  // "odb-qrepair"
  pthread_t grower{};   // "odb-idx-grow"
  pthread_t segwb{};    // "odb-segwb"

  std::atomic<uint8_t> audit_watermark_stop{0};
  std::atomic<uint8_t> events_monitor_stop{0};
  std::atomic<uint8_t> evictor_stop{0};
  std::atomic<uint8_t> reclaim_stop{0};
  std::atomic<uint8_t> reaper_stop{0};
  std::atomic<uint8_t> qrepair_stop{0};
  std::atomic<uint8_t> grower_stop{0};
  std::atomic<uint8_t> segwb_stop{0};

  uint8_t audit_watermark_started = 0;
  uint8_t events_monitor_started = 0;
  uint8_t segwb_started = 0;
  uint8_t otlp_started = 0;
  uint8_t watchdog_started = 0;
  // Set once the TTL reaper is up, cleared at shutdown; the metadata-frame apply reads it.
  std::atomic<uint8_t> running{0};
};

// 0 when everything that must run is running, -1 otherwise (the caller then calls ledger_shutdown).
int ledger_start(LedgerEngine* engine);
// Stops whatever was started, in phase order, then frees everything the open built and closes the lock
// descriptor. A null engine is ignored; safe after a failed or partial start and after an open without start.
void ledger_shutdown(LedgerEngine* engine);
// Restarts the TTL reaper when it is not running: 0 running (or no engine), -1 when the thread could not be made.
int ledger_reaper_ensure_running(LedgerEngine* engine);
