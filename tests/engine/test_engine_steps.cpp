// The step driver of the engine open and start: steps run in order with their names announced, a refusal unwinds
// the steps before it newest first, skips those without an undo and stops at the last step that handed over.
#include <gtest/gtest.h>

#include <string>

#include "support/node_api.h"

namespace {

struct Trace {
  std::string log;
  int refuse_at = -1;
};

const char* const NAMES[] = {"a", "b", "c", "d", "e"};

template <int I>
int run_step(Trace* t) {
  if (I == t->refuse_at) {
    t->log += "x ";
    return -1;
  }
  return 0;
}

template <int I>
void undo_step(Trace* t) {
  t->log += std::string("-") + NAMES[I] + " ";
}

Trace* g_trace = nullptr;
void on_begin(const char* name) { g_trace->log += std::string("+") + name + " "; }

// b has nothing to undo; c hands over, so a refusal after it unwinds back to d only.
const EngineStep<Trace> STEPS[] = {
    {"a", run_step<0>, undo_step<0>},
    {"b", run_step<1>, nullptr},
    {"c", run_step<2>, undo_step<2>, true},
    {"d", run_step<3>, undo_step<3>},
    {"e", run_step<4>, undo_step<4>},
};

TEST(EngineSteps, ARefusalUnwindsTheStepsBeforeItNewestFirstDownToTheLastHandOver) {
  struct Case {
    int refuse_at;
    int rc;
    const char* log;
  } cases[] = {
      {-1, 0, "+a +b +c +d +e "},
      {0, -1, "+a x "},
      {1, -1, "+a +b x -a "},
      {2, -1, "+a +b +c x -a "},
      {3, -1, "+a +b +c +d x "},
      {4, -1, "+a +b +c +d +e x -d "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.refuse_at);
    Trace t;
    t.refuse_at = k.refuse_at;
    g_trace = &t;
    EXPECT_EQ(k.rc, engine_steps_run(STEPS, sizeof(STEPS) / sizeof(STEPS[0]), &t, on_begin));
    EXPECT_EQ(k.log, t.log);
    g_trace = nullptr;
  }
}

TEST(EngineSteps, WithoutAnObserverTheStepsStillRunAndUnwind) {
  Trace t;
  t.refuse_at = 1;
  EXPECT_EQ(-1, engine_steps_run(STEPS, sizeof(STEPS) / sizeof(STEPS[0]), &t, nullptr));
  EXPECT_EQ("x -a ", t.log);
  Trace none;
  EXPECT_EQ(0, engine_steps_run(STEPS, 0, &none, nullptr));
  EXPECT_EQ("", none.log);
}

}  // namespace
