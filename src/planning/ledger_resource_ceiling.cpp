// The adaptive write ceiling's arithmetic and the token bucket: pure functions of their arguments (the clock is passed
// in), so the daemon's tick and the admission path stay thin and every rule can be driven step by step in a test.
// Invariant: the bucket word moves only by compare-and-swap, forward by a price on admission and back by the same
// price on refund, and an admission never leaves it more than the tolerance ahead of the caller's clock.
// Callers: the daemon's AT-6 tick, the client API server's write admission and record-page pacer.
#include "planning/ledger_resource_ceiling.h"

namespace {

constexpr uint64_t UPDATE_GAP_NS = 5000000000ULL;
constexpr uint64_t SLACK_NS = 100000000ULL;  // every bucket may run 100 ms ahead of its clock
constexpr double PRICE_CLAMP_NS = 9e18;
constexpr uint32_t DEFAULT_ROOM_OPS = 1024;
constexpr uint32_t QUORUM_MAX_VALUES = 64;

std::atomic<RcBucketTestHook> g_test_bucket_hook{nullptr};  // per process: a test seam, never set in production

// A signal counts as missing when negative (or not a number at all).
bool missing(double v) { return !(v >= 0); }

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The time of ops operations at rate per second, in whole ns, clamped to 9e18.
uint64_t price_ns(double ops, double rate) {
  double ns = ops * 1e9 / rate;
  if (!(ns < PRICE_CLAMP_NS)) return uint64_t(PRICE_CLAMP_NS);
  return ns > 0 ? uint64_t(ns) : 0;
}

int bucket_take(std::atomic<uint64_t>* tat, uint64_t now_ns, uint32_t n, uint64_t tolerance_ns, double rate) {
  const uint64_t cost = price_ns(double(n > 0 ? n : 1), rate);
  uint64_t cur = tat->load(std::memory_order_acquire);
  for (;;) {
    const uint64_t t = cur > now_ns ? cur : now_ns;
    const uint64_t ahead = t - now_ns;
    if (tolerance_ns >= cost) {
      if (ahead > SLACK_NS && ahead > tolerance_ns - cost) return 0;
    } else if (ahead > SLACK_NS) {
      return 0;  // a batch dearer than the whole tolerance goes only into a (nearly) idle bucket
    }
    if (tat->compare_exchange_weak(cur, sat_add(t, cost), std::memory_order_acq_rel, std::memory_order_acquire))
      return 1;
  }
}

}  // namespace

void rc_init(ResourceCeiling* rc, double rated_ops) {
  if (rc == nullptr) return;
  *rc = ResourceCeiling{};
  const double rated = rated_ops > 0 ? rated_ops : 0;
  rc->rated_ops = rated;
  rc->ceiling_ops = rated;
}

double rc_rate(const ResourceCeiling* rc) {
  if (rc == nullptr || !(rc->rated_ops > 0)) return 0;
  return rc->ceiling_ops;
}

int rc_update(ResourceCeiling* rc, uint64_t now_ns, const CeilingSignals* signals) {
  if (rc == nullptr || signals == nullptr || !(rc->rated_ops > 0) || now_ns < rc->next_update_ns) return RC_UNCHANGED;
  rc->next_update_ns = sat_add(now_ns, UPDATE_GAP_NS);
  uint32_t flags = 0;
  bool grow_ok = true;

  const CeilingSignals& s = *signals;
  const bool stale = s.ckpt_interval_ns != 0 && s.ckpt_last_ns != 0 &&
                     sat_add(s.ckpt_last_ns, s.ckpt_interval_ns > UINT64_MAX / 3 ? UINT64_MAX : 3 * s.ckpt_interval_ns) <
                         now_ns;
  if (stale || missing(s.ckpt_load)) {
    flags |= RC_PRESSURE_CHECKPOINT | RC_PRESSURE_MISSING;
    grow_ok = false;
  } else {
    if (s.ckpt_load > 0.5) flags |= RC_PRESSURE_CHECKPOINT;
    if (!(s.ckpt_load < 0.4)) grow_ok = false;
  }
  if (missing(s.wal_ring_headroom)) {
    flags |= RC_PRESSURE_WAL_RING | RC_PRESSURE_MISSING;
    grow_ok = false;
  } else {
    if (s.wal_ring_headroom < 3) flags |= RC_PRESSURE_WAL_RING;
    if (!(s.wal_ring_headroom > 5)) grow_ok = false;
  }
  if (missing(s.dedup_resident)) {
    flags |= RC_PRESSURE_DEDUP_RESIDENT | RC_PRESSURE_MISSING;
    grow_ok = false;
  } else {
    if (s.dedup_resident > 0.6) flags |= RC_PRESSURE_DEDUP_RESIDENT;
    if (!(s.dedup_resident < 0.5)) grow_ok = false;
  }
  if (missing(s.handoff_ratio)) {
    flags |= RC_PRESSURE_DEDUP_HANDOFF | RC_PRESSURE_MISSING;
    grow_ok = false;
  } else {
    if (s.handoff_ratio < 2) flags |= RC_PRESSURE_DEDUP_HANDOFF;
    if (!(s.handoff_ratio > 3)) grow_ok = false;
  }

  if (flags != 0) {
    rc->last_flags = flags;
    rc->cuts++;
    const double floor_ops = 0.1 * rc->rated_ops;
    const double cut = 0.8 * rc->ceiling_ops;
    rc->ceiling_ops = cut > floor_ops ? cut : floor_ops;
    return RC_CUT;
  }
  if (grow_ok && rc->ceiling_ops < rc->rated_ops) {
    rc->grows++;
    const double grown = rc->ceiling_ops + 0.05 * rc->rated_ops;
    rc->ceiling_ops = grown < rc->rated_ops ? grown : rc->rated_ops;
    return RC_GROWN;
  }
  return RC_UNCHANGED;
}

double rc_ckpt_cost_per_batch(const uint64_t* batches, const uint64_t* durations_ns, uint32_t count, uint32_t latest,
                              uint64_t interval_ns, uint32_t* method_out) {
  uint32_t unused = 0;
  uint32_t* method = method_out != nullptr ? method_out : &unused;
  *method = RC_COST_NONE;
  if (batches == nullptr || durations_ns == nullptr || latest >= count || batches[latest] == 0) return 0;
  const double newest_s = double(durations_ns[latest]) / 1e9;
  const double ratio = newest_s / double(batches[latest]);

  if (count > 2) {
    uint64_t lo = batches[0], hi = batches[0];
    for (uint32_t i = 1; i < count; i++) {
      if (batches[i] < lo) lo = batches[i];
      if (batches[i] > hi) hi = batches[i];
    }
    if (double(hi) >= 1.5 * double(lo)) {
      // Least squares of duration (s) against batches: the slope is the cost of one more batch, free of the fixed
      // part every checkpoint pays.
      double sx = 0, sy = 0, sxy = 0, sxx = 0;
      for (uint32_t i = 0; i < count; i++) {
        const double x = double(batches[i]);
        const double y = double(durations_ns[i]) / 1e9;
        sx += x;
        sy += y;
        sxy += x * y;
        sxx += x * x;
      }
      const double n = double(count);
      const double denominator = n * sxx - sx * sx;
      if (denominator > 0) {
        *method = RC_COST_FITTED;
        const double slope = (n * sxy - sx * sy) / denominator;
        if (slope < 0) return 0;
        return slope < ratio ? slope : ratio;
      }
    }
  }
  // Without a usable fit the newest ratio counts only when the checkpointer was busy most of the time.
  if (interval_ns != 0 && double(durations_ns[latest]) >= 0.8 * double(interval_ns)) {
    *method = RC_COST_BUSY_LATEST;
    return ratio;
  }
  return 0;
}

uint32_t rc_quorum_ceiling(const uint32_t* values, uint32_t count) {
  if (values == nullptr || count == 0) return 0xFFFFFFFFu;
  const uint32_t n = count < QUORUM_MAX_VALUES ? count : QUORUM_MAX_VALUES;
  uint32_t sorted[QUORUM_MAX_VALUES];
  for (uint32_t i = 0; i < n; i++) {
    uint32_t v = values[i];
    uint32_t j = i;
    for (; j > 0 && sorted[j - 1] < v; j--)
      sorted[j] = sorted[j - 1];
    sorted[j] = v;
  }
  return sorted[n / 2];
}

int rc_bucket_admit(std::atomic<uint64_t>* tat, uint64_t now_ns, uint32_t n, double rate) {
  RcBucketTestHook hook = g_test_bucket_hook.load(std::memory_order_acquire);
  if (hook != nullptr) return hook(0, tat, now_ns, n, rate);
  if (tat == nullptr || !(rate > 0)) return 1;
  return bucket_take(tat, now_ns, n, sat_add(price_ns(DEFAULT_ROOM_OPS, rate), SLACK_NS), rate);
}

int rc_bucket_admit_room(std::atomic<uint64_t>* tat, uint64_t now_ns, uint32_t n, uint32_t room, double rate) {
  if (tat == nullptr || !(rate > 0)) return 1;
  const uint64_t tolerance = room != 0 ? sat_add(price_ns(double(room), rate), SLACK_NS) : SLACK_NS;
  return bucket_take(tat, now_ns, n, tolerance, rate);
}

void rc_bucket_refund(std::atomic<uint64_t>* tat, uint32_t n, double rate) {
  RcBucketTestHook hook = g_test_bucket_hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    hook(1, tat, 0, n, rate);
    return;
  }
  if (tat == nullptr || !(rate > 0)) return;
  const uint64_t cost = price_ns(double(n > 0 ? n : 1), rate);
  uint64_t cur = tat->load(std::memory_order_acquire);
  while (!tat->compare_exchange_weak(cur, cur > cost ? cur - cost : 0, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
  }
}

void rc_bucket_test_set_hook(RcBucketTestHook hook) { g_test_bucket_hook.store(hook, std::memory_order_release); }
