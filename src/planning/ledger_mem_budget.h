// The memory admission budget: closes admission of new transfers once the process's anonymous memory plus what its
// owner projects the next checkpoint will add reaches a byte budget, and reopens it only below a resume level; plus
// the process memory figures (anonymous resident bytes, the allocator's free bytes) the checkpoints and metrics read.
// Invariant: the verdict changes only at a sample (at most one every 250 ms unless forced) that read the process's
// memory; a failed read counts and changes nothing. Callers: the engine (set-up at open, its admission gate and
// metrics), the checkpoint writers and the daemon's metrics.
#pragma once

#include <stdint.h>

#include <atomic>

constexpr uint64_t MEM_BUDGET_POLL_NS = 250000000ULL;
constexpr uint32_t MEM_BUDGET_DEFAULT_RESUME_PCT = 95;

// The projection of memory about to be added (its argument is the owner's context).
using MemBudgetExtraFn = uint64_t (*)(void* arg);

struct MemBudget {
  uint32_t enabled = 0;       // limit_bytes is non-zero
  uint32_t resume_pct = 0;    // 1..99 (anything else was stored as 95)
  uint64_t limit_bytes = 0;   // admission closes at or above it
  uint64_t resume_bytes = 0;  // resume_pct x (limit_bytes / 100); admission reopens below it
  std::atomic<uint64_t> last_poll_ns{0};
  std::atomic<uint64_t> last_anon_bytes{0};
  std::atomic<uint64_t> peak_anon_bytes{0};
  std::atomic<uint32_t> closed{0};
  std::atomic<uint64_t> close_count{0};
  std::atomic<uint64_t> polls{0};
  std::atomic<uint64_t> read_failures{0};
  MemBudgetExtraFn extra_fn = nullptr;  // installed by the owner after init; called on the sampling thread
  void* extra_arg = nullptr;
  std::atomic<uint64_t> last_extra_bytes{0};
};

// Clears the samples and the projection, stores the budget and the resume level; enabled when limit_bytes is set.
void ledger_mem_budget_init(MemBudget* budget, uint64_t limit_bytes, uint32_t resume_pct);
// explicit_bytes when set; else pct x (limit_bytes / 100) when both are set; else 0 (no budget).
uint64_t ledger_mem_budget_resolve(uint64_t explicit_bytes, uint32_t pct, uint64_t limit_bytes);
// Samples the process's memory; without force at most once per 250 ms across all callers. Nothing for a missing
// or disabled budget.
void ledger_mem_budget_poll(MemBudget* budget, int force);
// Samples when due and answers 1 while admission is closed; 0 for a missing or disabled budget.
int ledger_mem_budget_over(MemBudget* budget);

// The process's anonymous resident bytes ((resident - shared) pages of /proc/self/statm): 0, or -1 with 0 stored
// when out is missing or the figure cannot be read.
int ledger_process_anon_bytes(uint64_t* out);
// The allocator's free bytes held in the heap (mallinfo2), also remembered process-wide: 0, or -1 when out is
// missing.
int ledger_process_heap_free_bytes(uint64_t* out);
// The figure the last ledger_process_heap_free_bytes call remembered (0 before any).
uint64_t ledger_process_heap_free_last(void);

// Replaces the budget's anonymous-memory read for tests (bytes out; 0 for success); null means /proc/self/statm.
// Process-wide, as the process it stands for is; unset in production.
using MemBudgetReadHook = int (*)(uint64_t* out);
extern std::atomic<MemBudgetReadHook> ledger_mem_budget_read_hook;
