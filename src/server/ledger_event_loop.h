// Event-loop ingress of one listener: an accept thread, a few epoll event threads that own their connections'
// buffers, write-dispatch workers for pipelines of batch writes and a migrate worker for full-copy source walks.
// Invariant: replies leave a connection in request order, and a connection is parsed only when nothing of its own
// is queued for sending or running elsewhere.
// Callers: server_start (evpool_start, the accept thread), server_stop (evpool_shutdown), server_get_metrics.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

struct EvPool;
struct LedgerServer;

// 1 on event threads: dispatch holds each join-source walk there to 20 ms.
extern thread_local int g_on_event_thread;

// Creates the pool of the server (event threads, dispatch workers, migrate worker) and starts its threads; 0, or -1
// after logging why (nothing of the pool is left running).
int evpool_start(LedgerServer* server, uint32_t event_threads);
// Body of the accept thread ("odb-ev-accept").
void* evpool_accept_thread_fn(void* server);
// Stops and joins every thread of the pool, closes the sockets still waiting or registered, frees the pool.
void evpool_shutdown(EvPool* pool);
// Wakes every event thread of the server's pool (a stop began: they look at their connections at once).
void evpool_wake(LedgerServer* server);
// Adds the pool's figures to a ServerMetrics value array.
void evpool_metrics(const LedgerServer* server, uint64_t* v);

// A connection's output: bytes between off and end are queued and unsent. Capacity grows 4,096 bytes first, then
// doubling, and a step beyond 13,633,024 goes straight to the 27,266,048-byte limit. Taken and resized with
// server_buf_resize (large capacities are mapped straight from the system), so it is released with evout_free.
struct EvOutBuf {
  uint8_t* buf = nullptr;
  uint32_t off = 0, end = 0, cap = 0;
};
// Appends one reply: 0, 1 when queued plus len would pass the limit (a slow consumer), -1 out of memory.
int evout_append(EvOutBuf* out, const uint8_t* bytes, uint32_t len);
// Marks n queued bytes sent; an emptied buffer above 426,032 bytes is released.
void evout_sent(EvOutBuf* out, uint32_t n);
// Releases the buffer, whatever its size.
void evout_free(EvOutBuf* out);

// Event-thread figures visible to tests.
uint32_t evpool_thread_count(const EvPool* pool);
uint32_t evpool_live_conns(const EvPool* pool);
// 1 once evpool_shutdown began stopping the event threads (tests wait on it).
int evpool_stopping(const EvPool* pool);
