// The step tables of the engine open and start: a named step, its undo, and the driver that runs a table in order.
// Invariant: a step that refuses has already undone its own part; the driver then runs the undo of each step
// before it, newest first, down to the last step that hands over (what ran up to there is left to the shutdown).
// Used by ledger_init_with_lock and ledger_start; the engine tests drive it with tables of their own.
#pragma once

#include <stddef.h>

template <class Context>
struct EngineStep {
  const char* name;
  int (*run)(Context* ctx);    // 0 done, -1 refused (its own part undone)
  void (*undo)(Context* ctx);  // null: a later refusal leaves what this step did as it is
  // Once this step has run, a later refusal undoes neither it nor any step before it.
  bool hands_over = false;
};

// Runs steps[0..count) in order, calling on_begin with each step's name first (when set). 0 when every step ran;
// -1 after a refusal and its unwinding.
template <class Context>
int engine_steps_run(const EngineStep<Context>* steps, size_t count, Context* ctx, void (*on_begin)(const char* name)) {
  size_t unwind_floor = 0;
  for (size_t i = 0; i < count; i++) {
    if (on_begin != nullptr) on_begin(steps[i].name);
    if (steps[i].run(ctx) != 0) {
      for (size_t j = i; j > unwind_floor; j--) {
        if (steps[j - 1].undo != nullptr) steps[j - 1].undo(ctx);
      }
      return -1;
    }
    if (steps[i].hands_over) unwind_floor = i + 1;
  }
  return 0;
}
