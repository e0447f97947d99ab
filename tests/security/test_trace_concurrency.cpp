// Many threads start, annotate, nest and end spans on a small ring while another drains it: every drained span must
// be a whole state its owner wrote (its name, attributes, status and ids from one span, attributes a prefix of what
// the owner added), however often slots are overwritten under open spans. Built with ThreadSanitizer as well.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "security/ledger_trace.h"
#include "security/trace_test_support.h"

namespace {

constexpr uint32_t WRITERS = 4;
constexpr uint32_t SPANS_PER_WRITER = 3000;
constexpr uint32_t MAX_DRAIN_ROUNDS = 10000000;

using tracetest::hex;

// What writer w puts into attribute j of its span i: even slots unsigned, odd slots text.
uint64_t attr_number(uint32_t w, uint32_t i, uint32_t j) { return (uint64_t(w) << 40) | (uint64_t(i) << 8) | j; }
std::string attr_text(uint32_t w, uint32_t i, uint32_t j) {
  return "v" + std::to_string(w) + ":" + std::to_string(i) + ":" + std::to_string(j);
}
uint32_t attrs_added(uint32_t i) { return i % 10; }  // up to 9, the ninth ignored
uint32_t final_status(uint32_t i) { return 1 + (i & 1); }

void write_spans(TracerState* tracer, uint32_t w) {
  for (uint32_t i = 0; i < SPANS_PER_WRITER; i++) {
    std::string name = "w" + std::to_string(w) + ":" + std::to_string(i);
    TraceSpan span = ledger_trace_span_start(tracer, name.c_str(), SPAN_KIND_SERVER);
    for (uint32_t j = 0; j < attrs_added(i); j++) {
      std::string key = "k" + std::to_string(j);
      if (j % 2 == 0) {
        ledger_trace_set_attr_u64(&span, key.c_str(), attr_number(w, i, j));
      } else {
        ledger_trace_set_attr_str(&span, key.c_str(), attr_text(w, i, j).c_str());
      }
    }
    if (i % 3 == 0) {
      // The child names its parent, so a drained child shows whether its ids came from one consistent context.
      std::string child_name = "c" + std::to_string(w) + ":" + std::to_string(i);
      TraceSpan child = ledger_trace_span_start(tracer, child_name.c_str(), SPAN_KIND_INTERNAL);
      ledger_trace_set_attr_str(&child, "trace", hex(span.trace_id, SPAN_TRACE_ID_BYTES).c_str());
      ledger_trace_set_attr_str(&child, "parent", hex(span.span_id, SPAN_ID_BYTES).c_str());
      ledger_trace_span_end(&child, SPAN_STATUS_OK);
    }
    ledger_trace_span_end(&span, final_status(i));
  }
}

// Empty when r is a state its owner could have left between two of its updates, else what is wrong.
std::string check_span(const SpanRecord& r) {
  char tag = 0;
  uint32_t w = 0, i = 0;
  if (sscanf(r.name, "%c%u:%u", &tag, &w, &i) != 3 || w >= WRITERS || i >= SPANS_PER_WRITER) {
    return std::string("unknown name ") + r.name;
  }
  if (r.attr_count > SPAN_MAX_ATTRS) return "attribute count past the limit";
  const bool ended = r.status != SPAN_STATUS_UNSET;
  if (ended != (r.end_unix_ns != 0)) return "status and end time disagree";
  if (ended && r.end_unix_ns < r.start_unix_ns) return "ends before it starts";
  if (tag == 'c') {
    if (r.kind != SPAN_KIND_INTERNAL) return "child kind";
    if (ended && (r.status != SPAN_STATUS_OK || r.attr_count != 2)) return "ended child incomplete";
    if (r.attr_count >= 1 && hex(r.trace_id, SPAN_TRACE_ID_BYTES) != r.attrs[0].value.text) return "child trace id";
    if (r.attr_count >= 2 && hex(r.parent_span_id, SPAN_ID_BYTES) != r.attrs[1].value.text) return "child parent";
    return "";
  }
  if (tag != 'w' || r.kind != SPAN_KIND_SERVER) return "span kind";
  if (hex(r.parent_span_id, SPAN_ID_BYTES) != std::string(16, '0')) return "root with a parent";
  const uint32_t expected = attrs_added(i) < SPAN_MAX_ATTRS ? attrs_added(i) : SPAN_MAX_ATTRS;
  if (r.attr_count > expected) return "more attributes than added";
  if (ended && (r.attr_count != expected || r.status != final_status(i))) return "ended span incomplete";
  for (uint32_t j = 0; j < r.attr_count; j++) {
    const SpanAttribute& a = r.attrs[j];
    if (std::string(a.key) != "k" + std::to_string(j)) return "attribute key " + std::to_string(j);
    bool good = j % 2 == 0 ? a.type == SPAN_ATTR_U64 && a.value.u64 == attr_number(w, i, j)
                           : a.type == SPAN_ATTR_STRING && attr_text(w, i, j) == a.value.text;
    if (!good) return "attribute value " + std::to_string(j);
  }
  return "";
}

struct RunFigures {
  uint64_t drained;
  uint64_t overwritten;
  uint64_t started;
  std::vector<std::string> faults;
};

RunFigures run_writers_and_drain(uint32_t ring_slots) {
  TracerState tracer{};
  RunFigures figures{};
  if (ledger_tracer_init(&tracer, ring_slots) != 0) {
    figures.faults.push_back("init failed");
    return figures;
  }
  std::atomic<uint32_t> writers_left{WRITERS};
  std::vector<std::thread> writers;
  for (uint32_t w = 0; w < WRITERS; w++) {
    writers.emplace_back([&tracer, &writers_left, w] {
      write_spans(&tracer, w);
      writers_left.fetch_sub(1);
    });
  }
  SpanRecord batch[16];
  auto drain_once = [&] {
    size_t n = ledger_tracer_drain(&tracer, batch, 16);
    for (size_t k = 0; k < n; k++) {
      std::string fault = check_span(batch[k]);
      if (!fault.empty() && figures.faults.size() < 10) figures.faults.push_back(fault + " in " + batch[k].name);
    }
    figures.drained += n;
  };
  for (uint32_t round = 0; round < MAX_DRAIN_ROUNDS && writers_left.load() != 0; round++)
    drain_once();
  for (std::thread& t : writers)
    t.join();
  for (uint32_t k = 0; k <= ring_slots / 16 && tracer.count != 0; k++)
    drain_once();
  figures.overwritten = tracer.overwritten;
  figures.started = tracer.started;
  if (tracer.count != 0) figures.faults.push_back("spans left in the ring");
  ledger_tracer_shutdown(&tracer);
  return figures;
}

// A ring of 8 hands open spans' slots to new spans all the time; one of 256 lets the drain meet spans while their
// owners still annotate them.
TEST(TracerConcurrency, DrainedSpansAreWholeWhileWritersAnnotateAndOverwrite) {
  const uint64_t total = WRITERS * (SPANS_PER_WRITER + (SPANS_PER_WRITER + 2) / 3);
  for (uint32_t ring_slots : {8u, 256u}) {
    SCOPED_TRACE(ring_slots);
    RunFigures f = run_writers_and_drain(ring_slots);
    EXPECT_TRUE(f.faults.empty()) << f.faults.front();
    EXPECT_EQ(f.started, total);
    EXPECT_GT(f.drained, 0u);
    EXPECT_LE(f.drained + f.overwritten, total);
  }
}

}  // namespace
