// Export coverage: the codec of the replicated coverage body and the purge frame header, the coverage spin flag, the
// snapshot "HCOV" section (adopt, encode, copies) and what the replicated coverage answers: the export WAL hold and
// serve limits. Invariant: a body that breaks any rule of its form is refused whole and changes nothing.
// Callers: the purge frame apply, snapshot load and write, the WAL reclaim cap, digest cuts, the export requests.
#include <string.h>

#include <algorithm>
#include <thread>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_hlc.h"
#include "query/ledger_history_retention.h"
#include "query/ledger_history_retention_internal.h"
#include "wal/wal.h"

static_assert(sizeof(uint64_t) * 2 + sizeof(uint32_t) * 2 == EXPORT_COVERAGE_FORGET_SIZE + 8);

namespace {

constexpr uint32_t BODY_HEADER_SIZE = 16;
constexpr uint32_t LEGACY_HEADER_SIZE = 8;
constexpr uint32_t FLAGS_LEGACY = COVERAGE_FLAG_SHARED | COVERAGE_FLAG_PARTITIONED | COVERAGE_FLAG_LEASE;
constexpr uint32_t FLAGS_88 = FLAGS_LEGACY | COVERAGE_FLAG_MEMBER;
constexpr uint32_t FLAGS_104 = FLAGS_88 | COVERAGE_FLAG_DROPPED | COVERAGE_FLAG_AUTO_FORGOTTEN;

void entry_decode(const uint8_t* p, bool with_group, ExportCoverageEntry* e) {
  *e = ExportCoverageEntry{};
  e->pipeline_id = get_u64le(p);
  e->covers_from = get_u64le(p + 8);
  e->served_through = get_u64le(p + 16);
  e->credit = get_u64le(p + 24);
  e->vouched_from = get_u64le(p + 32);
  e->vouched_through = get_u64le(p + 40);
  e->owner_hash = get_u64le(p + 48);
  e->serve_bound = get_u64le(p + 56);
  e->flags = get_u32le(p + 64);
  e->lease_seconds = get_u32le(p + 68);
  if (!with_group) return;
  e->group_id = get_u64le(p + 72);
  e->member_index = get_u32le(p + 80);
  e->member_count = get_u32le(p + 84);
}

void entry_encode(const ExportCoverageEntry* e, bool with_group, uint8_t* p) {
  put_u64le(p, e->pipeline_id);
  put_u64le(p + 8, e->covers_from);
  put_u64le(p + 16, e->served_through);
  put_u64le(p + 24, e->credit);
  put_u64le(p + 32, e->vouched_from);
  put_u64le(p + 40, e->vouched_through);
  put_u64le(p + 48, e->owner_hash);
  put_u64le(p + 56, e->serve_bound);
  put_u32le(p + 64, e->flags);
  put_u32le(p + 68, e->lease_seconds);
  if (!with_group) return;
  put_u64le(p + 72, e->group_id);
  put_u32le(p + 80, e->member_index);
  put_u32le(p + 84, e->member_count);
}

bool entry_valid(const ExportCoverageEntry* e, const ExportCoverageForget* f, uint32_t allowed_flags) {
  const uint32_t flags = e->flags;
  if (e->pipeline_id == 0 || (flags & ~allowed_flags) != 0) return false;
  if (((flags & COVERAGE_FLAG_LEASE) != 0) != (e->lease_seconds != 0)) return false;
  if ((flags & COVERAGE_FLAG_PARTITIONED) != 0 && e->credit != 0) return false;
  if (e->covers_from == 0 || e->served_through < e->covers_from - 1 || e->credit > e->served_through) return false;
  if (e->vouched_through == 0 ? e->vouched_from != 0
                              : (e->vouched_from > e->vouched_through || e->vouched_through >= e->covers_from)) {
    return false;
  }
  if (e->serve_bound != 0 && e->serve_bound < e->served_through) return false;
  if ((flags & COVERAGE_FLAG_MEMBER) != 0) {
    if (e->group_id == 0 || e->member_count == 0 || e->member_count > EXPORT_COVERAGE_MAX_MEMBERS ||
        e->member_index >= e->member_count || e->pipeline_id == e->group_id ||
        (flags & COVERAGE_FLAG_PARTITIONED) != 0) {
      return false;
    }
  } else if (e->group_id != 0 || e->member_index != 0 || e->member_count != 0) {
    return false;
  }
  const bool dropped = (flags & COVERAGE_FLAG_DROPPED) != 0;
  const bool forgotten = (flags & COVERAGE_FLAG_AUTO_FORGOTTEN) != 0;
  if (forgotten && (dropped || (flags & COVERAGE_FLAG_LEASE) != 0)) return false;
  if (!dropped && !forgotten) return f->forget_point == 0 && f->drop_time == 0 && f->final_flag == 0;
  if (f->drop_time == 0 || (flags & (COVERAGE_FLAG_SHARED | COVERAGE_FLAG_PARTITIONED)) != 0) return false;
  if (f->final_flag > 1 || (f->final_flag == 1 && !forgotten)) return false;
  if (forgotten && f->forget_point == 0) return false;
  if (f->final_flag == 1 && (e->credit != f->forget_point || e->served_through != f->forget_point)) return false;
  return true;
}

bool groups_valid(const ExportCoverage* c) {
  if (c->group_count != 0 && c->entry_count == 0) return false;
  for (uint32_t g = 0; g < c->group_count; g++) {
    const uint8_t* p = c->groups[g];
    uint64_t id = get_u64le(p);
    uint32_t members = get_u32le(p + 8);
    if (id == 0 || members == 0 || members > EXPORT_COVERAGE_MAX_MEMBERS || get_u32le(p + 12) == 0) return false;
    for (uint32_t i = 16; i < 32; i++) {
      if (p[i] != 0) return false;
    }
    if (get_u32le(p + 40) > 1) return false;
    bool referenced = false;
    for (uint32_t h = 0; h < g; h++) {
      if (get_u64le(c->groups[h]) == id) return false;
    }
    for (uint32_t e = 0; e < c->entry_count; e++) {
      if (c->entries[e].pipeline_id == id) return false;
      if ((c->entries[e].flags & COVERAGE_FLAG_MEMBER) != 0 && c->entries[e].group_id == id) referenced = true;
    }
    if (!referenced) return false;
  }
  for (uint32_t e = 0; e < c->entry_count; e++) {
    const ExportCoverageEntry* a = &c->entries[e];
    if ((a->flags & COVERAGE_FLAG_MEMBER) == 0) continue;
    bool present = false;
    for (uint32_t g = 0; g < c->group_count; g++)
      present = present || get_u64le(c->groups[g]) == a->group_id;
    if (!present) return false;
    for (uint32_t o = 0; o < e; o++) {
      const ExportCoverageEntry* b = &c->entries[o];
      if ((b->flags & COVERAGE_FLAG_MEMBER) != 0 && b->group_id == a->group_id && b->member_index == a->member_index &&
          b->member_count == a->member_count) {
        return false;
      }
    }
  }
  return true;
}

bool entries_unique(const ExportCoverage* c) {
  for (uint32_t i = 0; i < c->entry_count; i++) {
    for (uint32_t j = 0; j < i; j++) {
      if (c->entries[i].pipeline_id == c->entries[j].pipeline_id) return false;
    }
  }
  return true;
}

// Which form a body is in, from its own header and length: 0 when none fits.
uint32_t body_form(const uint8_t* body, uint32_t length) {
  if (length >= BODY_HEADER_SIZE && get_u16le(body + 10) == EXPORT_COVERAGE_GROUP_SIZE) {
    uint64_t count = get_u32le(body), groups = get_u32le(body + 4);
    uint16_t size = get_u16le(body + 8);
    if ((size == EXPORT_COVERAGE_ENTRY_SIZE || size == EXPORT_COVERAGE_WIDE_ENTRY_SIZE) &&
        length == BODY_HEADER_SIZE + size * count + EXPORT_COVERAGE_GROUP_SIZE * groups) {
      return size == EXPORT_COVERAGE_ENTRY_SIZE ? COVERAGE_FORM_88 : COVERAGE_FORM_104;
    }
  }
  if (length >= LEGACY_HEADER_SIZE &&
      length == LEGACY_HEADER_SIZE + uint64_t{EXPORT_COVERAGE_LEGACY_ENTRY_SIZE} * get_u32le(body)) {
    return COVERAGE_FORM_LEGACY;
  }
  return 0;
}

bool retention_on(const LedgerEngine* engine) { return engine->config.history_retention_hours != 0; }

uint32_t lanes_of(const LedgerEngine* engine) {
  return engine->wal != nullptr ? wal_lane_count(engine->wal) : engine->config.wal_lane_count;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Codec.

int hr_coverage_decode(const uint8_t* body, uint32_t length, uint32_t form, ExportCoverage* out) {
  if (out == nullptr || (length != 0 && body == nullptr)) return -1;
  uint32_t found = body_form(body, length);
  if (found == 0 || (form != COVERAGE_FORM_ANY && found != form)) return -1;
  ExportCoverage c{};
  const uint8_t* p = body;
  uint32_t entry_size = EXPORT_COVERAGE_LEGACY_ENTRY_SIZE, allowed = FLAGS_LEGACY;
  if (found == COVERAGE_FORM_LEGACY) {
    c.entry_count = get_u32le(body);
    if (c.entry_count > EXPORT_COVERAGE_LEGACY_MAX_ENTRIES || get_u32le(body + 4) != 0) return -1;
    p += LEGACY_HEADER_SIZE;
  } else {
    c.entry_count = get_u32le(body);
    c.group_count = get_u32le(body + 4);
    entry_size = get_u16le(body + 8);
    allowed = found == COVERAGE_FORM_88 ? FLAGS_88 : FLAGS_104;
    if (c.entry_count > EXPORT_COVERAGE_MAX_ENTRIES || c.group_count > EXPORT_COVERAGE_MAX_GROUPS ||
        get_u32le(body + 12) != 0) {
      return -1;
    }
    p += BODY_HEADER_SIZE;
  }
  for (uint32_t i = 0; i < c.entry_count; i++, p += entry_size) {
    entry_decode(p, found != COVERAGE_FORM_LEGACY, &c.entries[i]);
    if (found == COVERAGE_FORM_104) {
      const uint8_t* f = p + EXPORT_COVERAGE_ENTRY_SIZE;
      c.forgets[i] = ExportCoverageForget{get_u64le(f), get_u32le(f + 8), get_u32le(f + 12)};
    }
    if (!entry_valid(&c.entries[i], &c.forgets[i], allowed)) return -1;
  }
  for (uint32_t g = 0; g < c.group_count; g++, p += EXPORT_COVERAGE_GROUP_SIZE) {
    memcpy(c.groups[g], p, EXPORT_COVERAGE_GROUP_SIZE);
  }
  if (!entries_unique(&c) || !groups_valid(&c)) return -1;
  *out = c;
  return 0;
}

uint32_t hr_coverage_body(const ExportCoverage* c, uint8_t* out, uint32_t capacity, uint32_t* out_form) {
  if (out_form != nullptr) *out_form = 0;
  if (c == nullptr || out == nullptr || c->entry_count > EXPORT_COVERAGE_MAX_ENTRIES ||
      c->group_count > EXPORT_COVERAGE_MAX_GROUPS) {
    return 0;
  }
  bool wide = false;
  for (uint32_t i = 0; i < c->entry_count; i++) {
    wide = wide || (c->entries[i].flags & (COVERAGE_FLAG_DROPPED | COVERAGE_FLAG_AUTO_FORGOTTEN)) != 0;
  }
  uint32_t form = wide                                                                         ? COVERAGE_FORM_104
                  : c->group_count != 0 || c->entry_count > EXPORT_COVERAGE_LEGACY_MAX_ENTRIES ? COVERAGE_FORM_88
                                                                                               : COVERAGE_FORM_LEGACY;
  uint32_t entry_size = form == COVERAGE_FORM_LEGACY ? EXPORT_COVERAGE_LEGACY_ENTRY_SIZE
                        : form == COVERAGE_FORM_88   ? EXPORT_COVERAGE_ENTRY_SIZE
                                                     : EXPORT_COVERAGE_WIDE_ENTRY_SIZE;
  uint32_t header = form == COVERAGE_FORM_LEGACY ? LEGACY_HEADER_SIZE : BODY_HEADER_SIZE;
  uint32_t length = header + entry_size * c->entry_count + EXPORT_COVERAGE_GROUP_SIZE * c->group_count;
  if (length > capacity) return 0;
  memset(out, 0, length);
  put_u32le(out, c->entry_count);
  if (form != COVERAGE_FORM_LEGACY) {
    put_u32le(out + 4, c->group_count);
    put_u16le(out + 8, uint16_t(entry_size));
    put_u16le(out + 10, uint16_t(EXPORT_COVERAGE_GROUP_SIZE));
  }
  uint8_t* p = out + header;
  for (uint32_t i = 0; i < c->entry_count; i++, p += entry_size) {
    entry_encode(&c->entries[i], form != COVERAGE_FORM_LEGACY, p);
    if (form != COVERAGE_FORM_104) continue;
    uint8_t* f = p + EXPORT_COVERAGE_ENTRY_SIZE;
    put_u64le(f, c->forgets[i].forget_point);
    put_u32le(f + 8, c->forgets[i].drop_time);
    put_u32le(f + 12, c->forgets[i].final_flag);
  }
  for (uint32_t g = 0; g < c->group_count; g++, p += EXPORT_COVERAGE_GROUP_SIZE) {
    memcpy(p, c->groups[g], EXPORT_COVERAGE_GROUP_SIZE);
  }
  if (out_form != nullptr) *out_form = form;
  return length;
}

void hr_purge_header_encode(const HistoryPurgeFrameHeader* h, uint8_t out[HISTORY_PURGE_HEADER_SIZE]) {
  memset(out, 0, HISTORY_PURGE_HEADER_SIZE);
  put_u32le(out, h->version);
  put_u64le(out + 8, h->through_seq);
  put_u64le(out + 16, h->decision_time);
  put_u64le(out + 24, h->window_ms);
  put_u64le(out + 32, h->export_floor);
  put_u64le(out + 40, h->lowest_hold);
}

void hr_purge_header_decode(const uint8_t in[HISTORY_PURGE_HEADER_SIZE], HistoryPurgeFrameHeader* out) {
  out->version = get_u32le(in);
  out->through_seq = get_u64le(in + 8);
  out->decision_time = get_u64le(in + 16);
  out->window_ms = get_u64le(in + 24);
  out->export_floor = get_u64le(in + 32);
  out->lowest_hold = get_u64le(in + 40);
}

void hr_spin_lock(ExportCoverageState* coverage) {
  for (uint32_t spins = 0; coverage->spin.exchange(true, std::memory_order_acquire); spins++) {
    if (spins > 64) std::this_thread::yield();
  }
}

void hr_spin_unlock(ExportCoverageState* coverage) { coverage->spin.store(false, std::memory_order_release); }

// ---------------------------------------------------------------------------------------------------------------
// Snapshot section and copies.

LedgerStatus history_retention_coverage_adopt(LedgerEngine* engine, const uint8_t* bytes, uint32_t length) {
  ExportCoverage decoded{};
  if (length != 0 && hr_coverage_decode(bytes, length, COVERAGE_FORM_ANY, &decoded) != 0) return ERR_CORRUPTION;
  HistoryRetention* hr = history_retention_state(engine);
  if (hr == nullptr) return OK;  // retention off: nothing keeps a coverage
  ExportCoverageState* cs = &hr->coverage;
  hr_spin_lock(cs);
  cs->cov = decoded;
  cs->drop_count = 0;
  hr_spin_unlock(cs);
  return OK;
}

uint32_t history_retention_coverage_encode(LedgerEngine* engine, uint8_t* buffer, uint32_t capacity) {
  HistoryRetention* hr = history_retention_state(engine);
  if (hr == nullptr || buffer == nullptr) return 0;
  ExportCoverageState* cs = &hr->coverage;
  hr_spin_lock(cs);
  uint32_t length = cs->cov.entry_count == 0 ? 0 : hr_coverage_body(&cs->cov, buffer, capacity, nullptr);
  hr_spin_unlock(cs);
  return length;
}

uint32_t history_retention_coverage_copy_ex(LedgerEngine* engine, uint8_t* entries, uint8_t* companions,
                                            uint32_t max_entries, uint8_t* groups, uint32_t max_groups,
                                            uint32_t* out_group_count) {
  if (out_group_count != nullptr) *out_group_count = 0;
  HistoryRetention* hr = history_retention_state(engine);
  if (hr == nullptr) return 0;
  ExportCoverageState* cs = &hr->coverage;
  hr_spin_lock(cs);
  uint32_t n = entries == nullptr ? 0 : std::min(max_entries, cs->cov.entry_count);
  for (uint32_t i = 0; i < n; i++) {
    entry_encode(&cs->cov.entries[i], true, entries + size_t{i} * EXPORT_COVERAGE_ENTRY_SIZE);
    if (companions == nullptr) continue;
    uint8_t* f = companions + size_t{i} * EXPORT_COVERAGE_FORGET_SIZE;
    put_u64le(f, cs->cov.forgets[i].forget_point);
    put_u32le(f + 8, cs->cov.forgets[i].drop_time);
    put_u32le(f + 12, cs->cov.forgets[i].final_flag);
  }
  uint32_t g = groups == nullptr ? 0 : std::min(max_groups, cs->cov.group_count);
  if (g != 0) memcpy(groups, cs->cov.groups, size_t{g} * EXPORT_COVERAGE_GROUP_SIZE);
  if (out_group_count != nullptr) *out_group_count = g;
  hr_spin_unlock(cs);
  return n;
}

uint32_t history_retention_coverage_copy(LedgerEngine* engine, uint8_t* entries, uint32_t max_entries, uint8_t* groups,
                                         uint32_t max_groups, uint32_t* out_group_count) {
  return history_retention_coverage_copy_ex(engine, entries, nullptr, max_entries, groups, max_groups, out_group_count);
}

void history_retention_coverage_renewer(LedgerEngine* engine, int on) {
  HistoryRetention* hr = history_retention_state(engine);
  if (hr != nullptr) hr->coverage.renewer_active.store(on != 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------------------------
// The export WAL hold.

uint64_t hr_export_wal_hold(LedgerEngine* engine, uint64_t committed_seq, uint64_t max_distance, int record,
                            uint32_t* out_leased, uint32_t* out_released, uint32_t* out_newly_released,
                            uint64_t* out_first_newly_released, uint64_t* out_holding) {
  uint32_t leased = 0, released_count = 0, newly = 0;
  uint64_t first_new = 0, holding = 0, cap = UINT64_MAX;
  HistoryRetention* hr = history_retention_state(engine);
  bool in_force = hr != nullptr && retention_on(engine) && engine->config.history_purge_requires_export &&
                  cluster_peer_count(hr_cluster(engine)) > 0 && engine->config.export_lease_ttl_ms != 0 &&
                  lanes_of(engine) == 1 && hr->coverage.renewer_active.load() != 0 &&
                  ledger_features_is_active(&engine->features, FEATURE_HISTORY_PURGE);
  if (in_force) {
    ExportCoverageState* cs = &hr->coverage;
    uint64_t released[EXPORT_COVERAGE_MAX_ENTRIES];
    hr_spin_lock(cs);
    if (cs->run_first != 0 && committed_seq >= cs->run_first && committed_seq <= cs->run_last) {
      committed_seq = cs->run_first - 1;
    }
    const bool auto_forget = engine->config.history_export_auto_forget_grace_s != 0;
    for (uint32_t i = 0; i < cs->cov.entry_count; i++) {
      const ExportCoverageEntry* e = &cs->cov.entries[i];
      if ((e->flags & COVERAGE_FLAG_LEASE) == 0) continue;
      leased++;
      uint64_t hold = e->credit;
      if (hold == 0 && auto_forget && (e->flags & COVERAGE_FLAG_PARTITIONED) == 0) hold = e->served_through;
      hold = std::max(hold, e->covers_from - 1);
      if (max_distance != 0 && committed_seq > hold && committed_seq - hold > max_distance) {
        bool known = false;
        for (uint32_t r = 0; r < cs->released_count; r++)
          known = known || cs->released[r] == e->pipeline_id;
        if (!known && newly++ == 0) first_new = e->pipeline_id;
        if (released_count < EXPORT_COVERAGE_MAX_ENTRIES) released[released_count++] = e->pipeline_id;
        continue;
      }
      if (hold < cap) {
        cap = hold;
        holding = e->pipeline_id;
      }
    }
    if (record != 0) {
      memcpy(cs->released, released, sizeof(uint64_t) * released_count);
      cs->released_count = released_count;
    }
    hr_spin_unlock(cs);
  }
  if (out_leased != nullptr) *out_leased = leased;
  if (out_released != nullptr) *out_released = released_count;
  if (out_newly_released != nullptr) *out_newly_released = newly;
  if (out_first_newly_released != nullptr) *out_first_newly_released = first_new;
  if (out_holding != nullptr) *out_holding = holding;
  return cap;
}

uint64_t history_retention_export_wal_hold(LedgerEngine* engine, uint64_t committed_seq, uint64_t max_distance,
                                           uint32_t* out_leased, uint32_t* out_released, uint32_t* out_newly_released,
                                           uint64_t* out_first_newly_released, uint64_t* out_holding) {
  return hr_export_wal_hold(engine, committed_seq, max_distance, 1, out_leased, out_released, out_newly_released,
                            out_first_newly_released, out_holding);
}

uint64_t history_retention_export_wal_hold_peek(LedgerEngine* engine, uint64_t committed_seq, uint64_t max_distance) {
  return hr_export_wal_hold(engine, committed_seq, max_distance, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// Who decides, and the coverage a clustered leader replicates.

ClusterState* hr_cluster(LedgerEngine* engine) { return engine->runtime.cluster; }

bool hr_deciding(LedgerEngine* engine) {
  ClusterState* cluster = hr_cluster(engine);
  if (cluster_peer_count(cluster) == 0) return true;
  if (cluster_raft_role(cluster) != RAFT_ROLE_LEADER) return false;
  uint64_t term = cluster_current_term(cluster);
  HistoryRetention* hr = history_retention_state(engine);
  if (term == 0) return true;
  if (hr != nullptr) {
    hr_spin_lock(&hr->coverage);
    bool reflects = hr->coverage.registry_term == term;
    hr_spin_unlock(&hr->coverage);
    if (reflects) return true;
  }
  return cluster_leader_barrier_applied(cluster, term) != 0;
}

void hr_maybe_reseed_locked(LedgerEngine* engine) {
  HistoryRetention* hr = history_retention_state(engine);
  if (hr == nullptr) return;
  ClusterState* cluster = hr_cluster(engine);
  uint64_t term = cluster_current_term(cluster);
  if (cluster_peer_count(cluster) == 0) {
    hr_spin_lock(&hr->coverage);
    hr->coverage.last_term_unclustered = term;
    hr_spin_unlock(&hr->coverage);
  }
  // TODO: a clustered leader's reseed of the registry from the replicated coverage lands with log replication.
}

uint32_t hr_coverage_payload(LedgerEngine* engine, const HistoryPurgeFrameHeader* header, uint8_t* out,
                             uint32_t capacity, int* out_same) {
  // TODO: building the leader's coverage from the export-position registry lands with log replication; until then
  // the leader carries the replicated coverage as it stands.
  if (out_same != nullptr) *out_same = 1;
  HistoryRetention* hr = history_retention_state(engine);
  if (hr == nullptr || out == nullptr || capacity < HISTORY_PURGE_HEADER_SIZE) return 0;
  ExportCoverageState* cs = &hr->coverage;
  uint32_t form = 0;
  hr_spin_lock(cs);
  uint32_t body =
      hr_coverage_body(&cs->cov, out + HISTORY_PURGE_HEADER_SIZE, capacity - HISTORY_PURGE_HEADER_SIZE, &form);
  hr_spin_unlock(cs);
  if (form == 0) return 0;
  HistoryPurgeFrameHeader h = *header;
  h.version = form;
  hr_purge_header_encode(&h, out);
  return HISTORY_PURGE_HEADER_SIZE + body;
}

int history_retention_replicate_coverage(LedgerEngine* engine, int force) {
  (void)force;
  HistoryRetention* hr = history_retention_state(engine);
  ClusterState* cluster = hr_cluster(engine);
  if (hr == nullptr || !retention_on(engine) || cluster_peer_count(cluster) == 0 || lanes_of(engine) != 1 ||
      !ledger_features_is_active(&engine->features, FEATURE_HISTORY_PURGE) ||
      cluster_raft_role(cluster) != RAFT_ROLE_LEADER) {
    return 0;
  }
  // TODO: a clustered leader's coverage-only frames land with log replication (hr_coverage_payload above).
  return 0;
}

int64_t history_retention_serve_limit(LedgerEngine* engine, uint64_t pipeline_id) {
  HistoryRetention* hr = history_retention_state(engine);
  ClusterState* cluster = hr_cluster(engine);
  if (hr == nullptr || !retention_on(engine) || !engine->config.history_purge_requires_export ||
      cluster_peer_count(cluster) == 0 || !ledger_features_is_active(&engine->features, FEATURE_HISTORY_PURGE)) {
    return -1;
  }
  bool leader = cluster_raft_role(cluster) == RAFT_ROLE_LEADER;
  if (leader && hr->coverage.renewer_active.load() == 0) return -1;
  ExportCoverageState* cs = &hr->coverage;
  int64_t limit = leader ? 0 : -1;
  hr_spin_lock(cs);
  for (uint32_t i = 0; i < cs->cov.entry_count; i++) {
    const ExportCoverageEntry* e = &cs->cov.entries[i];
    if (e->pipeline_id != pipeline_id) continue;
    if (e->serve_bound != 0) limit = int64_t(e->serve_bound);
    break;
  }
  hr_spin_unlock(cs);
  // TODO: a deciding leader checks the pipeline in its own registry (forgotten, partitioned, unseen: 0) with the
  // clustered registry reseed.
  return limit;
}
