// The span tracer on one thread: the ring's overwrite and drain order, nesting through the thread context (also
// across threads by attach and detach), attribute limits, inert handles, a span whose slot a full ring handed on,
// and distinct ids when the random device fails. Also built with ThreadSanitizer (test_trace_tsan).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "security/ledger_trace.h"
#include "security/trace_test_support.h"
#include "support/test_temp_dir.h"

namespace {

struct Tracer {
  TracerState state{};
  explicit Tracer(uint32_t slots) { EXPECT_EQ(ledger_tracer_init(&state, slots), 0); }
  ~Tracer() { ledger_tracer_shutdown(&state); }
  std::vector<SpanRecord> drain(size_t max = 4096) {
    std::vector<SpanRecord> out(max);
    out.resize(ledger_tracer_drain(&state, out.data(), max));
    return out;
  }
};

using tracetest::hex;

std::string trace_hex(const uint8_t* id) { return hex(id, SPAN_TRACE_ID_BYTES); }
std::string span_hex(const uint8_t* id) { return hex(id, SPAN_ID_BYTES); }
const std::string ZERO_SPAN_ID(2 * SPAN_ID_BYTES, '0');

// The calling thread's context as (trace, span) hex, or empty strings without one.
std::pair<std::string, std::string> current_context() {
  uint8_t trace[SPAN_TRACE_ID_BYTES], span[SPAN_ID_BYTES];
  if (!ledger_trace_current_trace_id(trace)) return {};
  EXPECT_EQ(ledger_trace_current_span_id(span), 1);
  return {trace_hex(trace), span_hex(span)};
}

TEST(Tracer, FullRingOverwritesTheOldestAndDrainsTheNewestOldestFirst) {
  Tracer t(0);  // 0 selects the default ring
  ASSERT_EQ(t.state.capacity, TRACER_DEFAULT_SLOTS);
  for (uint32_t i = 1; i <= TRACER_DEFAULT_SLOTS + 1; i++) {
    TraceSpan span = ledger_trace_span_start(&t.state, ("s" + std::to_string(i)).c_str(), SPAN_KIND_INTERNAL);
    ledger_trace_span_end(&span, SPAN_STATUS_OK);
  }
  EXPECT_EQ(t.state.started, TRACER_DEFAULT_SLOTS + 1u);
  EXPECT_EQ(t.state.overwritten, 1u);
  EXPECT_EQ(t.state.count, TRACER_DEFAULT_SLOTS);

  std::vector<SpanRecord> first = t.drain(10);
  ASSERT_EQ(first.size(), 10u);
  std::vector<SpanRecord> rest = t.drain();
  ASSERT_EQ(rest.size(), TRACER_DEFAULT_SLOTS - 10u);
  first.insert(first.end(), rest.begin(), rest.end());
  for (uint32_t i = 0; i < first.size(); i++) {
    ASSERT_STREQ(first[i].name, ("s" + std::to_string(i + 2)).c_str()) << i;
    EXPECT_EQ(first[i].status, SPAN_STATUS_OK);
    EXPECT_GE(first[i].end_unix_ns, first[i].start_unix_ns);
  }
  EXPECT_EQ(t.state.count, 0u);
  EXPECT_TRUE(t.drain().empty());
}

TEST(Tracer, NestedSpansJoinTheTraceAndEndingRestoresTheContext) {
  Tracer t(16);
  ASSERT_EQ(current_context().first, "");
  TraceSpan outer = ledger_trace_span_start(&t.state, "outer", SPAN_KIND_SERVER);
  std::pair<std::string, std::string> outer_ctx = current_context();
  EXPECT_EQ(outer_ctx.first, trace_hex(outer.trace_id));
  EXPECT_EQ(outer_ctx.second, span_hex(outer.span_id));
  TraceSpan inner = ledger_trace_span_start(&t.state, "inner", SPAN_KIND_INTERNAL);
  EXPECT_EQ(current_context().second, span_hex(inner.span_id));
  ledger_trace_span_end(&inner, SPAN_STATUS_ERROR);
  EXPECT_EQ(current_context(), outer_ctx);
  EXPECT_FALSE(ledger_trace_span_live(&inner));
  ledger_trace_span_end(&outer, SPAN_STATUS_OK);
  EXPECT_EQ(current_context().first, "");

  std::vector<SpanRecord> spans = t.drain();
  ASSERT_EQ(spans.size(), 2u);
  const SpanRecord& o = spans[0];
  const SpanRecord& i = spans[1];
  EXPECT_STREQ(o.name, "outer");
  EXPECT_EQ(o.kind, SPAN_KIND_SERVER);
  EXPECT_EQ(span_hex(o.parent_span_id), ZERO_SPAN_ID);
  EXPECT_NE(trace_hex(o.trace_id), std::string(32, '0'));
  EXPECT_EQ(trace_hex(i.trace_id), trace_hex(o.trace_id));
  EXPECT_EQ(span_hex(i.parent_span_id), span_hex(o.span_id));
  EXPECT_NE(span_hex(i.span_id), span_hex(o.span_id));
  EXPECT_EQ(i.status, SPAN_STATUS_ERROR);

  // A later root span opens a new trace.
  TraceSpan next = ledger_trace_span_start(&t.state, "next", SPAN_KIND_SERVER);
  EXPECT_NE(trace_hex(next.trace_id), trace_hex(o.trace_id));
  ledger_trace_span_end(&next, SPAN_STATUS_OK);
}

// An event-loop thread parks a connection's span and a worker picks it up: children started on the worker join the
// span's trace, and detaching gives the worker back the context it had.
TEST(Tracer, AttachOnAnotherThreadNestsThereAndDetachRestoresThatThread) {
  Tracer t(16);
  TraceSpan request = ledger_trace_span_start(&t.state, "server_dispatch", SPAN_KIND_SERVER);
  ledger_trace_span_detach(&request);
  EXPECT_EQ(current_context().first, "");
  std::string worker_ctx_inside, worker_ctx_after;
  std::thread worker([&] {
    TraceSpan own = ledger_trace_span_start(&t.state, "worker_own", SPAN_KIND_INTERNAL);
    std::pair<std::string, std::string> before = current_context();
    ledger_trace_span_attach(&request);
    TraceSpan child = ledger_trace_span_start(&t.state, "child", SPAN_KIND_INTERNAL);
    ledger_trace_span_end(&child, SPAN_STATUS_OK);
    worker_ctx_inside = current_context().second;
    ledger_trace_span_detach(&request);
    worker_ctx_after = current_context() == before ? "restored" : "lost";
    ledger_trace_span_end(&own, SPAN_STATUS_OK);
  });
  worker.join();
  EXPECT_EQ(worker_ctx_inside, span_hex(request.span_id));
  EXPECT_EQ(worker_ctx_after, "restored");
  // The request comes back to this thread, which attaches it again and ends it there.
  const TraceSpan ids = request;
  ledger_trace_span_attach(&request);
  EXPECT_EQ(current_context().second, span_hex(ids.span_id));
  ledger_trace_span_end(&request, SPAN_STATUS_OK);
  EXPECT_EQ(current_context().first, "");

  std::vector<SpanRecord> spans = t.drain();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_STREQ(spans[2].name, "child");
  EXPECT_EQ(trace_hex(spans[2].trace_id), trace_hex(ids.trace_id));
  EXPECT_EQ(span_hex(spans[2].parent_span_id), span_hex(ids.span_id));
}

TEST(Tracer, AttributesStopAtEightAndAreCutToTheirFields) {
  Tracer t(4);
  TraceSpan span = ledger_trace_span_start(&t.state, "attrs", SPAN_KIND_INTERNAL);
  const std::string key40(40, 'k');
  const std::string text120(120, 't');
  ledger_trace_set_attr_str(&span, key40.c_str(), text120.c_str());
  ledger_trace_set_attr_str(&span, nullptr, "no key");   // ignored
  ledger_trace_set_attr_str(&span, "no_text", nullptr);  // ignored
  ledger_trace_set_attr_i64(&span, "neg", -1);
  ledger_trace_set_attr_u64(&span, "max", UINT64_MAX);
  for (int i = 3; i < 8; i++)
    ledger_trace_set_attr_i64(&span, ("a" + std::to_string(i)).c_str(), i);
  ledger_trace_set_attr_i64(&span, "ninth", 9);  // ignored
  ledger_trace_span_end(&span, SPAN_STATUS_OK);
  std::vector<SpanRecord> spans = t.drain();
  ASSERT_EQ(spans.size(), 1u);
  const SpanRecord& r = spans[0];
  ASSERT_EQ(r.attr_count, 8u);
  EXPECT_EQ(std::string(r.attrs[0].key), key40.substr(0, 31));
  EXPECT_EQ(r.attrs[0].type, SPAN_ATTR_STRING);
  EXPECT_EQ(std::string(r.attrs[0].value.text), text120.substr(0, 95));
  EXPECT_STREQ(r.attrs[1].key, "neg");
  EXPECT_EQ(r.attrs[1].type, SPAN_ATTR_I64);
  EXPECT_EQ(r.attrs[1].value.i64, -1);
  EXPECT_STREQ(r.attrs[2].key, "max");
  EXPECT_EQ(r.attrs[2].type, SPAN_ATTR_U64);
  EXPECT_EQ(r.attrs[2].value.u64, UINT64_MAX);
  EXPECT_STREQ(r.attrs[7].key, "a7");
  for (const SpanAttribute& a : r.attrs)
    EXPECT_STRNE(a.key, "ninth");
}

TEST(Tracer, InertHandlesDoNothingAndLeaveTheContextAlone) {
  Tracer live(4);
  TraceSpan current = ledger_trace_span_start(&live.state, "current", SPAN_KIND_SERVER);
  const std::pair<std::string, std::string> ctx = current_context();
  TracerState never_initialised{};
  TraceSpan ended = ledger_trace_span_start(&live.state, "ended", SPAN_KIND_INTERNAL);
  ledger_trace_span_end(&ended, SPAN_STATUS_OK);
  ASSERT_EQ(current_context(), ctx);
  struct Case {
    const char* what;
    TraceSpan span;
  } cases[] = {
      {"uninitialised tracer", ledger_trace_span_start(&never_initialised, "x", SPAN_KIND_SERVER)},
      {"no tracer", ledger_trace_span_start(nullptr, "x", SPAN_KIND_SERVER)},
      {"ended span", ended},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(current_context(), ctx);
    EXPECT_FALSE(ledger_trace_span_live(&c.span));
    ledger_trace_set_attr_str(&c.span, "k", "v");
    ledger_trace_set_attr_i64(&c.span, "k", 1);
    ledger_trace_set_attr_u64(&c.span, "k", 1);
    ledger_trace_span_attach(&c.span);
    EXPECT_EQ(current_context(), ctx);
    ledger_trace_span_detach(&c.span);
    ledger_trace_span_end(&c.span, SPAN_STATUS_ERROR);
    EXPECT_EQ(current_context(), ctx);
  }
  EXPECT_EQ(ledger_tracer_drain(&never_initialised, nullptr, 0), 0u);
  ledger_trace_span_end(&current, SPAN_STATUS_OK);
  std::vector<SpanRecord> spans = live.drain();
  ASSERT_EQ(spans.size(), 2u);  // "current" and "ended", untouched by the calls above
  EXPECT_EQ(spans[0].attr_count, 0u);
  EXPECT_EQ(spans[0].status, SPAN_STATUS_OK);
  EXPECT_EQ(spans[1].attr_count, 0u);
  EXPECT_EQ(spans[1].status, SPAN_STATUS_OK);
  ledger_tracer_shutdown(&never_initialised);  // no-op
}

// A full ring hands an open span's slot to a new span: the old owner's later writes must not reach the new span,
// and ending the old span still unwinds the thread's context.
TEST(Tracer, ASpanWhoseSlotWasTakenOverWritesNothingButStillUnwinds) {
  Tracer t(2);
  TraceSpan a = ledger_trace_span_start(&t.state, "A", SPAN_KIND_SERVER);
  const std::pair<std::string, std::string> a_ctx = current_context();
  TraceSpan b = ledger_trace_span_start(&t.state, "B", SPAN_KIND_INTERNAL);
  ledger_trace_span_end(&b, SPAN_STATUS_OK);
  TraceSpan c = ledger_trace_span_start(&t.state, "C", SPAN_KIND_INTERNAL);  // takes A's slot
  EXPECT_EQ(t.state.overwritten, 1u);
  ledger_trace_set_attr_i64(&c, "mine", 3);
  ledger_trace_span_end(&c, SPAN_STATUS_ERROR);
  EXPECT_EQ(current_context(), a_ctx);
  ledger_trace_set_attr_str(&a, "stale", "write");
  ledger_trace_span_end(&a, SPAN_STATUS_OK);
  EXPECT_EQ(current_context().first, "");

  std::vector<SpanRecord> spans = t.drain();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_STREQ(spans[0].name, "B");
  const SpanRecord& taken = spans[1];
  EXPECT_STREQ(taken.name, "C");
  ASSERT_EQ(taken.attr_count, 1u);
  EXPECT_STREQ(taken.attrs[0].key, "mine");
  EXPECT_EQ(taken.status, SPAN_STATUS_ERROR);
  EXPECT_EQ(trace_hex(taken.trace_id), a_ctx.first);  // C nested in A
  EXPECT_EQ(span_hex(taken.parent_span_id), a_ctx.second);
}

// The drain meets a slot whose owner is inside an update (generation odd, as the owner leaves it while writing) and
// never leaves it: the span is dropped from the ring rather than copied half written.
TEST(Tracer, DrainDropsASlotWhoseWriterStaysInsideItsUpdate) {
  Tracer t(4);
  TraceSpan busy = ledger_trace_span_start(&t.state, "busy", SPAN_KIND_SERVER);
  TraceSpan done = ledger_trace_span_start(&t.state, "done", SPAN_KIND_INTERNAL);
  ledger_trace_span_end(&done, SPAN_STATUS_OK);
  busy.slot->generation.fetch_add(1);
  std::vector<SpanRecord> spans = t.drain();
  busy.slot->generation.fetch_add(1);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_STREQ(spans[0].name, "done");
  EXPECT_EQ(t.state.count, 0u);
  ledger_trace_span_end(&busy, SPAN_STATUS_OK);
  EXPECT_TRUE(t.drain().empty());
}

TEST(Tracer, IdsStayDistinctWhenTheRandomDeviceFails) {
  test_support::TempDir dir("trace");
  const std::string empty = dir.file("empty");
  FILE* f = fopen(empty.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const std::string missing = dir.file("missing");
  struct Case {
    const char* what;
    const char* path;
  } cases[] = {{"device missing", missing.c_str()}, {"short read", empty.c_str()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ledger_trace_random_device_hook.store(c.path);
    Tracer t(512);
    std::set<std::string> trace_ids, span_ids;
    for (int i = 0; i < 256; i++) {
      TraceSpan root = ledger_trace_span_start(&t.state, "root", SPAN_KIND_SERVER);
      TraceSpan child = ledger_trace_span_start(&t.state, "child", SPAN_KIND_INTERNAL);
      trace_ids.insert(trace_hex(root.trace_id));
      span_ids.insert(span_hex(root.span_id));
      span_ids.insert(span_hex(child.span_id));
      ledger_trace_span_end(&child, SPAN_STATUS_OK);
      ledger_trace_span_end(&root, SPAN_STATUS_OK);
    }
    ledger_trace_random_device_hook.store(nullptr);
    EXPECT_EQ(trace_ids.size(), 256u);
    EXPECT_EQ(span_ids.size(), 512u);
    EXPECT_EQ(trace_ids.count(std::string(32, '0')), 0u);
  }
}

}  // namespace
