// Private to the client library: the retry decision of the leader-following client, split from its sleep and its leader
// search so the policy table can be driven step by step with a chosen clock. Invariant: the decision only reads its
// inputs and updates the call's counters and the handle's jitter state; it never sleeps and never touches a socket.
// Callers: kavrin_client_leader.cpp (every kavrin_smart_* call after a failed attempt) and the client tests.
#pragma once

#include <stdint.h>

#include "kavrin_batching.h"

// The three policies of the leader-following calls.
enum SmartRetryPolicy : uint8_t {
  SMART_POLICY_NOT_FINAL = 0,    // N: every status that is not final
  SMART_POLICY_SAFE_REPEAT = 1,  // S: transport failure, a retryable status or ERR_QUORUM_TIMEOUT
  SMART_POLICY_LEDGER_AUTO = 2,  // L with ledger id 0: a retryable status only (L with a given id is N)
};

enum SmartRetryAction : uint8_t {
  SMART_RETRY_GIVE_UP = 0,
  SMART_RETRY_QUICK = 1,    // search for the leader and repeat at once
  SMART_RETRY_BACKOFF = 2,  // sleep the drawn delay, then search and repeat
};

// The counters of one leader-following call.
struct SmartCallState {
  uint32_t retries_done = 0;
  uint32_t exponent = 0;
  bool quick_used = false;
  uint64_t start_ms = 0;
};

// One decision after a failed attempt whose leader connection ended with status (-1: transport or client-side). now_ms
// is the monotonic clock at the decision. For SMART_RETRY_BACKOFF *delay_ms_out gets the delay to sleep.
SmartRetryAction smart_retry_decide(KavrinSmartHandle* h, SmartRetryPolicy policy, int32_t status, SmartCallState* call,
                                    uint64_t now_ms, uint32_t* delay_ms_out);

// Monotonic milliseconds; 0 when the clock cannot be read.
uint64_t smart_default_now_ms();
