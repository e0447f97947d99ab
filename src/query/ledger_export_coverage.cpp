// Export coverage: the codec of the replicated coverage body and the purge frame header, the coverage spin flag, the
// snapshot "HCOV" section, what the replicated coverage answers (export WAL hold, serve limits), and the leader's
// side: building the coverage from the registry, replicating it, and reseeding the registry from it on takeover.
// Invariant: a body that breaks any rule of its form is refused whole and changes nothing, and is never proposed.
// Callers: the purge frame apply, snapshot load and write, the WAL reclaim cap, digest cuts, the export requests,
// the purge decision and the coverage thread.
#include <string.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_hlc.h"
#include "foundation/ledger_log.h"
#include "query/ledger_history_retention.h"
#include "query/ledger_history_retention_internal.h"
#include "query/ledger_query_hooks.h"
#include "wal/wal.h"

// The left side is 24 bytes, so this holds the forget companion to 16: an 8-byte forget point at
// offset 0 and two 4-byte fields at 8 and 12, which the codec here reads and writes by hand.
static_assert(sizeof(uint64_t) * 2 + sizeof(uint32_t) * 2 == EXPORT_COVERAGE_FORGET_SIZE + 8);

namespace {

// Entry count at 0, group count at 4, entry size at 8, group size at 10, and a word at 12 that
// must be zero.
constexpr uint32_t BODY_HEADER_SIZE = 16;
// Entry count at 0 and a word at 4 that must be zero; there is no size field, so only the length
// tells this form.
constexpr uint32_t LEGACY_HEADER_SIZE = 8;
// Each form accepts the flags of the form before it plus its own. A flag outside the set of its
// form makes entry_valid refuse the whole body.
constexpr uint32_t FLAGS_LEGACY = COVERAGE_FLAG_SHARED | COVERAGE_FLAG_PARTITIONED | COVERAGE_FLAG_LEASE;
constexpr uint32_t FLAGS_88 = FLAGS_LEGACY | COVERAGE_FLAG_MEMBER;
constexpr uint32_t FLAGS_104 = FLAGS_88 | COVERAGE_FLAG_DROPPED | COVERAGE_FLAG_AUTO_FORGOTTEN;

// The first 72 bytes are laid out alike in each form. Without group fields the entry keeps the
// zeros of the reset, which is just what entry_valid demands of an entry that is not a member.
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

// Mirror of entry_decode: an offset changed in one must change in the other. Without group fields
// it stops after 72 bytes and leaves the rest of p alone.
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

// Checks one entry together with its companion and does not look at other entries; uniqueness and
// group membership are checked later over the whole coverage. The caller passes a zeroed companion
// for forms that have none.
bool entry_valid(const ExportCoverageEntry* e, const ExportCoverageForget* f, uint32_t allowed_flags) {
  const uint32_t flags = e->flags;
  if (e->pipeline_id == 0 || (flags & ~allowed_flags) != 0) return false;
  // The lease flag and a nonzero renewal time go together, so zero seconds can stand for "no
  // lease". coverage_seconds rounds up to 1 for this reason.
  if (((flags & COVERAGE_FLAG_LEASE) != 0) != (e->lease_seconds != 0)) return false;
  if ((flags & COVERAGE_FLAG_PARTITIONED) != 0 && e->credit != 0) return false;
  // covers_from is tested for zero first because the next test subtracts 1 from it. With
  // covers_from 101, served_through 100 means nothing served yet and is accepted, while 99 is
  // refused.
  if (e->covers_from == 0 || e->served_through < e->covers_from - 1 || e->credit > e->served_through) return false;
  // Either there is no vouched range and both ends are zero, or it is ordered and ends before
  // covers_from. With covers_from 101, a range 50 to 100 passes and 50 to 101 is refused.
  if (e->vouched_through == 0 ? e->vouched_from != 0
                              : (e->vouched_from > e->vouched_through || e->vouched_through >= e->covers_from)) {
    return false;
  }
  // A bound of zero means none is set; any other must not lie behind what was already served.
  if (e->serve_bound != 0 && e->serve_bound < e->served_through) return false;
  // A member needs a real group, an index below its count and an id that differs from the group
  // id, and it cannot be partitioned. An entry without the flag must have the three group fields
  // at zero.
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
  // A forgotten entry holds nothing back, so it cannot carry a lease as well, and dropped and
  // forgotten exclude each other.
  if (forgotten && (dropped || (flags & COVERAGE_FLAG_LEASE) != 0)) return false;
  // An ordinary entry must have an empty companion. The narrower forms do not write companions, so
  // a value here would be lost in them.
  if (!dropped && !forgotten) return f->forget_point == 0 && f->drop_time == 0 && f->final_flag == 0;
  if (f->drop_time == 0 || (flags & (COVERAGE_FLAG_SHARED | COVERAGE_FLAG_PARTITIONED)) != 0) return false;
  if (f->final_flag > 1 || (f->final_flag == 1 && !forgotten)) return false;
  if (forgotten && f->forget_point == 0) return false;
  // Once the forget is final, credit and served position both stand exactly at the forget point.
  // coverage_entry_of builds its announced entries to match.
  if (f->final_flag == 1 && (e->credit != f->forget_point || e->served_through != f->forget_point)) return false;
  return true;
}

// Checks groups and members in both directions: a group must have a member entry that names it,
// and a member must find its group. Costs grow with groups times entries plus the square of the
// entries, which the decoder's count limits keep bounded.
bool groups_valid(const ExportCoverage* c) {
  if (c->group_count != 0 && c->entry_count == 0) return false;
  for (uint32_t g = 0; g < c->group_count; g++) {
    const uint8_t* p = c->groups[g];
    uint64_t id = get_u64le(p);
    uint32_t members = get_u32le(p + 8);
    if (id == 0 || members == 0 || members > EXPORT_COVERAGE_MAX_MEMBERS || get_u32le(p + 12) == 0) return false;
    // Bytes 16 to 31 of a group record must be zero.
    for (uint32_t i = 16; i < 32; i++) {
      if (p[i] != 0) return false;
    }
    if (get_u32le(p + 40) > 1) return false;
    bool referenced = false;
    for (uint32_t h = 0; h < g; h++) {
      if (get_u64le(c->groups[h]) == id) return false;
    }
    for (uint32_t e = 0; e < c->entry_count; e++) {
      // Group ids and pipeline ids share one number space, so an id may not be used for both.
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
    // Two entries clash only when group, index and count all agree. Member 0 of 2 and member 0 of
    // 4 may stand side by side in one group.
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

// replicated_of returns the first match it meets, so a second entry for the same pipeline would be
// silently ignored if it were let through.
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
  // In a legacy body offset 10 lies inside the first pipeline id, so this value can turn up there
  // by chance. The exact length below has to agree too, and if it does not, the legacy test still
  // gets its turn.
  if (length >= BODY_HEADER_SIZE && get_u16le(body + 10) == EXPORT_COVERAGE_GROUP_SIZE) {
    // The counts are widened to 64 bits so that a huge count cannot wrap the length product round
    // to a small number that matches.
    uint64_t count = get_u32le(body), groups = get_u32le(body + 4);
    uint16_t size = get_u16le(body + 8);
    if ((size == EXPORT_COVERAGE_ENTRY_SIZE || size == EXPORT_COVERAGE_WIDE_ENTRY_SIZE) &&
        length == BODY_HEADER_SIZE + size * count + EXPORT_COVERAGE_GROUP_SIZE * groups) {
      return size == EXPORT_COVERAGE_ENTRY_SIZE ? COVERAGE_FORM_88 : COVERAGE_FORM_104;
    }
  }
  // With no size field to go by, the length must be exactly the header plus the counted entries.
  // An empty coverage is a bare 8-byte header.
  if (length >= LEGACY_HEADER_SIZE &&
      length == LEGACY_HEADER_SIZE + uint64_t{EXPORT_COVERAGE_LEGACY_ENTRY_SIZE} * get_u32le(body)) {
    return COVERAGE_FORM_LEGACY;
  }
  return 0;
}

bool retention_on(const LedgerEngine* engine) { return engine->config.history_retention_hours != 0; }

// The open WAL decides; the configured count serves only while there is none. The export hold and
// the replication both need exactly one lane.
uint32_t lanes_of(const LedgerEngine* engine) {
  return engine->wal != nullptr ? wal_lane_count(engine->wal) : engine->config.wal_lane_count;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Codec.

int hr_coverage_decode(const uint8_t* body, uint32_t length, uint32_t form, ExportCoverage* out) {
  // A zero length passes this test even with a null body, but body_form then finds no form, so it
  // is still refused. Callers that treat zero length as an empty coverage must handle it before
  // calling.
  if (out == nullptr || (length != 0 && body == nullptr)) return -1;
  uint32_t found = body_form(body, length);
  // A caller that knows the form, such as from a frame's version, gets a refusal if the bytes are
  // in another one.
  if (found == 0 || (form != COVERAGE_FORM_ANY && found != form)) return -1;
  // Decoding goes into a local that is copied to out only after the last check, so a refusal at
  // any point leaves the caller's coverage as it was.
  ExportCoverage c{};
  const uint8_t* p = body;
  uint32_t entry_size = EXPORT_COVERAGE_LEGACY_ENTRY_SIZE, allowed = FLAGS_LEGACY;
  if (found == COVERAGE_FORM_LEGACY) {
    c.entry_count = get_u32le(body);
    // The count must be checked before the loop below, which writes into arrays of fixed size.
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
  // p moves by the entry size of the form, so it stands at the first group record when the loop
  // ends.
  for (uint32_t i = 0; i < c.entry_count; i++, p += entry_size) {
    entry_decode(p, found != COVERAGE_FORM_LEGACY, &c.entries[i]);
    // Only the widest form has a companion, placed right after the entry's own fields. In the
    // others it stays zero, so an entry flagged dropped or forgotten could not pass.
    if (found == COVERAGE_FORM_104) {
      const uint8_t* f = p + EXPORT_COVERAGE_ENTRY_SIZE;
      c.forgets[i] = ExportCoverageForget{get_u64le(f), get_u32le(f + 8), get_u32le(f + 12)};
    }
    if (!entry_valid(&c.entries[i], &c.forgets[i], allowed)) return -1;
  }
  for (uint32_t g = 0; g < c.group_count; g++, p += EXPORT_COVERAGE_GROUP_SIZE) {
    memcpy(c.groups[g], p, EXPORT_COVERAGE_GROUP_SIZE);
  }
  // These compare entries and groups with each other, so they have to wait until both arrays are
  // filled.
  if (!entries_unique(&c) || !groups_valid(&c)) return -1;
  *out = c;
  return 0;
}

// Writes the narrowest form that can hold the coverage and returns its length, or 0 with form 0
// when the counts or the capacity do not allow it. It does not check the entries against the rules
// of the form; hr_coverage_payload decodes the result for that.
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
  // Three plain entries without groups go out in the legacy form. Add one group and the body takes
  // the 88 form; mark a single entry dropped and all entries are written in the 104 form, since
  // one body has one entry size.
  uint32_t form = wide                                                                         ? COVERAGE_FORM_104
                  : c->group_count != 0 || c->entry_count > EXPORT_COVERAGE_LEGACY_MAX_ENTRIES ? COVERAGE_FORM_88
                                                                                               : COVERAGE_FORM_LEGACY;
  uint32_t entry_size = form == COVERAGE_FORM_LEGACY ? EXPORT_COVERAGE_LEGACY_ENTRY_SIZE
                        : form == COVERAGE_FORM_88   ? EXPORT_COVERAGE_ENTRY_SIZE
                                                     : EXPORT_COVERAGE_WIDE_ENTRY_SIZE;
  uint32_t header = form == COVERAGE_FORM_LEGACY ? LEGACY_HEADER_SIZE : BODY_HEADER_SIZE;
  uint32_t length = header + entry_size * c->entry_count + EXPORT_COVERAGE_GROUP_SIZE * c->group_count;
  if (length > capacity) return 0;
  // Clears the reserved words, which the decoder requires to be zero, so no stale bytes of the
  // buffer get into the body.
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

// Bytes 4 to 7 hold no field: they are written as zero here and the decoder does not read them.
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

// Guards the shared coverage fields for short copies and scans. It is not recursive: taking it
// twice on one thread would spin forever. Functions here take it while holding the retention
// mutex, so the mutex must not be acquired under it.
void hr_spin_lock(ExportCoverageState* coverage) {
  for (uint32_t spins = 0; coverage->spin.exchange(true, std::memory_order_acquire); spins++) {
    // The first tries spin without giving up the processor; past that the holder may be
    // descheduled, and yielding lets it run and release.
    if (spins > 64) std::this_thread::yield();
  }
}

// The release store pairs with the acquiring exchange, so the next holder sees what was written
// under the flag.
void hr_spin_unlock(ExportCoverageState* coverage) { coverage->spin.store(false, std::memory_order_release); }

// ---------------------------------------------------------------------------------------------------------------
// Snapshot section and copies.

LedgerStatus history_retention_coverage_adopt(LedgerEngine* engine, const uint8_t* bytes, uint32_t length) {
  // Decoding comes before the look at the retention state, so a damaged section is reported as
  // corruption even when retention is off. Zero length leaves this empty, and an empty coverage
  // then replaces the current one.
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
  // An empty coverage is written as no bytes at all, which the adopt function reads back as empty.
  // The result is also 0 when the body does not fit, so a caller cannot tell the two apart from
  // the length.
  uint32_t length = cs->cov.entry_count == 0 ? 0 : hr_coverage_body(&cs->cov, buffer, capacity, nullptr);
  hr_spin_unlock(cs);
  return length;
}

uint32_t history_retention_coverage_copy_ex(LedgerEngine* engine, uint8_t* entries, uint8_t* companions,
                                            uint32_t max_entries, uint8_t* groups, uint32_t max_groups,
                                            uint32_t* out_group_count) {
  // Set before the early return, so the caller sees zero groups when retention has no state.
  if (out_group_count != nullptr) *out_group_count = 0;
  HistoryRetention* hr = history_retention_state(engine);
  if (hr == nullptr) return 0;
  ExportCoverageState* cs = &hr->coverage;
  hr_spin_lock(cs);
  // Copies as many as fit and returns that number; entries beyond max_entries are cut off without
  // a signal. Entries and groups are read in one hold of the spin flag, so they come from the same
  // coverage.
  uint32_t n = entries == nullptr ? 0 : std::min(max_entries, cs->cov.entry_count);
  for (uint32_t i = 0; i < n; i++) {
    // Copies use the entry layout with group fields whatever form the coverage would be replicated
    // in. Companions go to their own array under the same index.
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

// While this is off, the export hold caps nothing, builds carry no leases and a leader's serve
// limit answers -1.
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
  // UINT64_MAX means no export holds the WAL. It is returned both when the hold is not in force
  // and when no leased entry caps it.
  uint64_t first_new = 0, holding = 0, cap = UINT64_MAX;
  HistoryRetention* hr = history_retention_state(engine);
  // The conditions must all be met; if one is missing, the counts stay zero and the list of
  // released pipelines from earlier calls is left untouched.
  bool in_force = hr != nullptr && retention_on(engine) && engine->config.history_purge_requires_export &&
                  cluster_peer_count(hr_cluster(engine)) > 0 && engine->config.export_lease_ttl_ms != 0 &&
                  lanes_of(engine) == 1 && hr->coverage.renewer_active.load() != 0 &&
                  ledger_features_is_active(&engine->features, FEATURE_HISTORY_PURGE);
  if (in_force) {
    ExportCoverageState* cs = &hr->coverage;
    uint64_t released[EXPORT_COVERAGE_MAX_ENTRIES];
    hr_spin_lock(cs);
    // A commit position inside the coverage-only run reads as the one before it. With a run from
    // 501 to 520, position 510 becomes 500 and 530 stays, so replicating coverage alone does not
    // push pipelines further behind.
    if (cs->run_first != 0 && committed_seq >= cs->run_first && committed_seq <= cs->run_last) {
      committed_seq = cs->run_first - 1;
    }
    const bool auto_forget = engine->config.history_export_auto_forget_grace_s != 0;
    for (uint32_t i = 0; i < cs->cov.entry_count; i++) {
      const ExportCoverageEntry* e = &cs->cov.entries[i];
      if ((e->flags & COVERAGE_FLAG_LEASE) == 0) continue;
      leased++;
      uint64_t hold = e->credit;
      // With auto-forget on, a pipeline without credit holds from its served position instead of
      // its start. Partitioned ones are left out: their credit is always zero and their hold comes
      // from covers_from.
      if (hold == 0 && auto_forget && (e->flags & COVERAGE_FLAG_PARTITIONED) == 0) hold = e->served_through;
      // For covers_from 101, served 400 and credit 0, the hold is 100 with auto-forget off and 400
      // with it on; with credit 250 it is 250 either way. mark_lease works out the same position,
      // so the two must stay in step.
      hold = std::max(hold, e->covers_from - 1);
      // A pipeline too far behind is released and no longer caps the WAL. With max_distance 1000
      // and 5000 committed, a hold at 3900 is 1100 behind and is released, while one at 4000 still
      // counts. Zero means no limit, and the first comparison keeps the subtraction from wrapping.
      if (max_distance != 0 && committed_seq > hold && committed_seq - hold > max_distance) {
        bool known = false;
        for (uint32_t r = 0; r < cs->released_count; r++)
          known = known || cs->released[r] == e->pipeline_id;
        // Only the first pipeline not already in the recorded list is named; the rest are just
        // counted.
        if (!known && newly++ == 0) first_new = e->pipeline_id;
        if (released_count < EXPORT_COVERAGE_MAX_ENTRIES) released[released_count++] = e->pipeline_id;
        continue;
      }
      // On a tie the entry met first stays the one reported as holding.
      if (hold < cap) {
        cap = hold;
        holding = e->pipeline_id;
      }
    }
    // The list is replaced, not extended. A pipeline that caught up drops out of it and counts as
    // newly released if it falls behind again.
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

// Records the released pipelines, so each call reports as new only those that the last recorded
// call had not released.
uint64_t history_retention_export_wal_hold(LedgerEngine* engine, uint64_t committed_seq, uint64_t max_distance,
                                           uint32_t* out_leased, uint32_t* out_released, uint32_t* out_newly_released,
                                           uint64_t* out_first_newly_released, uint64_t* out_holding) {
  return hr_export_wal_hold(engine, committed_seq, max_distance, 1, out_leased, out_released, out_newly_released,
                            out_first_newly_released, out_holding);
}

// Gives the same cap but leaves the recorded list alone, so a release seen here is still reported
// as new by the next recording call.
uint64_t history_retention_export_wal_hold_peek(LedgerEngine* engine, uint64_t committed_seq, uint64_t max_distance) {
  return hr_export_wal_hold(engine, committed_seq, max_distance, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// Who decides, and the coverage a clustered leader replicates.

ClusterState* hr_cluster(LedgerEngine* engine) { return engine->runtime.cluster; }

// A single node decides, and a node that is not leader does not. A leader decides once the
// registry has been stamped with its term or the barrier of that term has been applied. It takes
// the spin flag, so do not call it with the flag held.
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

namespace {

constexpr uint64_t SERVE_WINDOW_MIN = 65536;
constexpr uint64_t SERVE_WINDOW_SECONDS = 30;
// Samples closer together than this are skipped, so the commit rate is measured over at least a
// second.
constexpr uint64_t WINDOW_SAMPLE_MS = 1000;
// Applies to unforced replication only and counts from the last proposal, whether or not that one
// succeeded.
constexpr uint64_t REPLICATE_SPACING_MS = 250;

// coverage_equal uses memcmp on these structs. The encoded fields fill the whole size, so there
// are no padding bytes that could make equal entries look different.
static_assert(sizeof(ExportCoverageEntry) == EXPORT_COVERAGE_ENTRY_SIZE, "entries compare byte for byte");
static_assert(sizeof(ExportCoverageForget) == EXPORT_COVERAGE_FORGET_SIZE, "companions compare byte for byte");

// Positions inside the coverage-only run are not history an exporter reads: they read as the one before the run.
struct CoverageRun {
  // A first of zero means there is no run.
  uint64_t first = 0, last = 0;
  // For a run from 501 to 520, positions 501 to 520 are inside and 500 is not. The highest 64-bit
  // value wraps to zero in the addition and is outside too.
  bool holds(uint64_t p) const { return first != 0 && p + 1 > first && p <= last; }
  uint64_t adjust(uint64_t p) const { return holds(p) ? first - 1 : p; }
};

// What one build reads besides the registry, taken once.
struct CoverageInputs {
  // A private copy, so the build can keep pointers into it without holding the spin flag.
  ExportCoverage replicated;
  CoverageRun run;
  uint64_t serve_window;
  // Cluster clock at which this leader's registry was stamped for its term; lease renewals are
  // compared against it.
  uint64_t leader_since_ms;
  // The committed position with the coverage-only run taken out, so it compares fairly with
  // pipeline positions.
  uint64_t effective_committed;
  HrClock now;
  bool leases_in_force;
  bool auto_forget;
};

// The pointer leads into the coverage passed in, so it is valid only while the caller owns that
// copy or holds the spin flag over the shared one.
const ExportCoverageEntry* replicated_of(const ExportCoverage& cov, uint64_t pipeline) {
  for (uint32_t i = 0; i < cov.entry_count; i++) {
    if (cov.entries[i].pipeline_id == pipeline) return &cov.entries[i];
  }
  return nullptr;
}

// A member whose group is not registered has to be left out of the build, since groups_valid would
// refuse the whole body over it.
bool group_registered(const ExportPinRegistry& reg, uint64_t group) {
  for (uint32_t g = 0; g < reg.group_count; g++) {
    if (reg.groups[g].group_id == group) return true;
  }
  return false;
}

// HLC physical seconds as a coverage field: at least 1, all ones when they do not fit.
uint32_t coverage_seconds(uint64_t ms) {
  uint64_t seconds = ms / 1000;
  // 900 ms gives 1 rather than 0, because zero seconds stands for no lease in an entry.
  return seconds == 0 ? 1 : seconds > UINT32_MAX ? UINT32_MAX : uint32_t(seconds);
}

void keep_vouched(const ExportPinEntry& pin, ExportCoverageEntry* e) {
  // Copies the range only if it meets the rule of entry_valid; otherwise the entry keeps an empty
  // one. covers_from must be set before the call.
  if (pin.vouched_through != 0 && pin.vouched_from <= pin.vouched_through && pin.vouched_through < e->covers_from) {
    e->vouched_from = pin.vouched_from;
    e->vouched_through = pin.vouched_through;
  }
}

// The time of the lease's last renewal that carried a durable hold position (0 for none), with the held seq.
uint64_t pinned_renewal(LedgerEngine* engine, uint64_t pipeline, uint64_t* out_held) {
  ExportLeaseEntry leases[EXPORT_LEASE_SLOTS];
  uint32_t n = export_lease_snapshot(&engine->export_leases, leases, EXPORT_LEASE_SLOTS);
  for (uint32_t i = 0; i < n; i++) {
    if (leases[i].key != pipeline) continue;
    *out_held = leases[i].held;
    // out_held is filled in even when the lease is not pinned, so a caller must ignore it when the
    // returned time is zero.
    return leases[i].pinned != 0 ? leases[i].pin_time_ms : 0;
  }
  return 0;
}

// A partitioned pipeline holds from where its lease holds, else from no later than the replicated coverage said.
void partitioned_start(LedgerEngine* engine, const CoverageInputs& in, const ExportCoverageEntry* previous,
                       ExportCoverageEntry* e) {
  uint64_t held = 0;
  uint64_t renewed = in.leases_in_force ? pinned_renewal(engine, e->pipeline_id, &held) : 0;
  // A held position counts only if the lease was renewed since this leader took over; an older one
  // falls back to the replicated start.
  if (renewed != 0 && renewed >= in.leader_since_ms) {
    // Capping at served_through keeps served_through no lower than covers_from - 1. With 500
    // served, a hold at 400 gives 401 and a hold at 600 gives 501.
    e->covers_from = std::min(e->served_through, in.run.adjust(held)) + 1;
  } else if (previous != nullptr && (previous->flags & COVERAGE_FLAG_PARTITIONED) != 0 && previous->covers_from != 0) {
    // If the replicated start follows a position inside the run, it moves back to the start of the
    // run: for a run from 501 to 520, a start of 515 becomes 501.
    uint64_t replicated_from = in.run.holds(previous->covers_from - 1) ? in.run.first : previous->covers_from;
    e->covers_from = std::min(e->covers_from, replicated_from);
  }
  // The start may just have moved down into the vouched range, which must end before it, so the
  // range is cleared rather than making the entry invalid.
  if (e->vouched_through != 0 && e->vouched_through >= e->covers_from) e->vouched_from = e->vouched_through = 0;
}

// Marks a live export lease; replicated seconds move only in quarter-TTL steps and outlive a local lapse briefly.
void mark_lease(LedgerEngine* engine, const CoverageInputs& in, const ExportCoverageEntry* previous,
                ExportCoverageEntry* e) {
  const uint64_t ttl = engine->config.export_lease_ttl_ms;
  const uint64_t max_hold = engine->config.export_lease_max_hold_batches;
  uint64_t position = e->credit;
  if (position == 0 && in.auto_forget && (e->flags & COVERAGE_FLAG_PARTITIONED) == 0) position = e->served_through;
  position = std::max(position, e->covers_from - 1);
  // A pipeline that holds back too many batches gets no lease in the coverage, whatever its local
  // lease says, so on the nodes that apply it the entry no longer holds the WAL.
  if (max_hold != 0 && in.effective_committed > position && in.effective_committed - position > max_hold) return;
  uint32_t previous_seconds =
      previous != nullptr && (previous->flags & COVERAGE_FLAG_LEASE) != 0 ? previous->lease_seconds : 0;
  uint64_t last_renewal = 0;
  if (export_lease_is_live(&engine->export_leases, e->pipeline_id, in.now.cluster_ms, 0, &last_renewal) != 0) {
    // The renewal is stamped in cluster time, but the replicated field is in HLC seconds, so its
    // age is carried over: an age of 4000 ms at HLC 1000000 ms gives 996 seconds.
    uint64_t age = in.now.cluster_ms > last_renewal ? in.now.cluster_ms - last_renewal : 0;
    uint32_t seconds = coverage_seconds(in.now.hlc_ms > age ? in.now.hlc_ms - age : 0);
    // Keeping the old value in between leaves the coverage unchanged, so a renewal alone seldom
    // causes a new proposal. With a TTL of 60000 ms and 1000 replicated seconds, a renewal at 1010
    // keeps 1000 and one at 1015 moves it.
    if (previous_seconds != 0 && uint64_t(seconds) * 1000 < uint64_t(previous_seconds) * 1000 + ttl / 4) {
      seconds = previous_seconds;
    }
    e->flags |= COVERAGE_FLAG_LEASE;
    e->lease_seconds = seconds;
  } else if (previous_seconds != 0 && in.now.hlc_ms < uint64_t(previous_seconds) * 1000 + ttl + ttl / 4) {
    // The lease is not live here, but the replicated one still counts for its TTL and a quarter
    // more, which makes up for the coarse steps. With 1000 seconds and a TTL of 60000 ms it lasts
    // until HLC 1075000 ms.
    e->flags |= COVERAGE_FLAG_LEASE;
    e->lease_seconds = previous_seconds;
  }
}

// One registry slot as a coverage entry and its companion; false when the slot is not carried.
bool coverage_entry_of(LedgerEngine* engine, const CoverageInputs& in, uint32_t slot, ExportCoverageEntry* e,
                       ExportCoverageForget* companion) {
  const ExportPinRegistry& reg = engine->retention->registry;
  const ExportPinEntry& pin = reg.pins[slot];
  const ExportForgetRecord& f = reg.forget[slot];
  // Slots left out here are forgotten, not yet seen reading, without a known served position, or
  // members of an unregistered group. They do not take up an entry in the coverage.
  if ((pin.flags & (EXPORT_PIN_FORGOTTEN | EXPORT_PIN_UNSEEN)) != 0 || pin.served_through == EXPORT_SERVED_UNKNOWN ||
      pin.pipeline_id == 0 || (pin.group_id != 0 && !group_registered(reg, pin.group_id))) {
    return false;
  }
  *e = ExportCoverageEntry{};
  *companion = ExportCoverageForget{};
  e->pipeline_id = pin.pipeline_id;
  e->owner_hash = pin.owner_hash;
  if (pin.group_id != 0) {
    e->flags |= COVERAGE_FLAG_MEMBER;
    e->group_id = pin.group_id;
    e->member_index = pin.member_index;
    e->member_count = pin.member_count;
  }
  // An entry may not start at 0, so an unset first_seen reads as 1. history_retention_serve_limit
  // uses the same rule to match an entry to its pin.
  const uint64_t first_seen = pin.first_seen != 0 ? pin.first_seen : 1;
  if (f.state == EXPORT_FORGET_FORGOTTEN && (f.flags & EXPORT_FORGET_ANNOUNCED) != 0) {
    // Announced: its positions stand at F everywhere; it holds nothing, so no bound and no lease.
    e->covers_from = std::min(first_seen, f.forget_point + 1);
    // The start is kept at or below the forget point plus one: with F at 300 and first_seen 401 it
    // becomes 301, so served_through is not below covers_from - 1.
    e->served_through = e->credit = f.forget_point;
    keep_vouched(pin, e);
    e->flags |= COVERAGE_FLAG_AUTO_FORGOTTEN;
    *companion = ExportCoverageForget{f.forget_point, f.drop_time, 1};
    return true;
  }
  const ExportCoverageEntry* previous = replicated_of(in.replicated, pin.pipeline_id);
  e->covers_from = first_seen;
  uint64_t served = std::max(pin.served_through, first_seen - 1);
  // A served position inside the run moves to just before it, but not below the pipeline's own
  // start. For a run from 501 to 520 and served 510, first_seen 101 gives 500 and first_seen 505
  // gives 504.
  if (in.run.holds(served)) served = in.run.first >= first_seen ? in.run.first - 1 : first_seen - 1;
  e->served_through = served;
  // Credit counts only after an acknowledgement and is capped at the served position, which
  // entry_valid requires.
  e->credit = pin.acked_ms != 0 ? std::min(served, in.run.adjust(pin.credit)) : 0;
  keep_vouched(pin, e);
  if ((pin.flags & EXPORT_PIN_SHARED) != 0) e->flags |= COVERAGE_FLAG_SHARED;
  if ((pin.flags & EXPORT_PIN_PARTITIONED) != 0) {
    // The credit is cleared and the start settled before mark_lease runs, since that works out the
    // held position from both.
    e->flags |= COVERAGE_FLAG_PARTITIONED;
    e->credit = 0;
    partitioned_start(engine, in, previous, e);
  }
  if (in.leases_in_force) mark_lease(engine, in, previous, e);
  // The bound moves a whole window at a time, and only once the pipeline is half way through it.
  const uint64_t s = std::max(pin.served_through, first_seen - 1);
  const uint64_t window = std::max(in.serve_window, SERVE_WINDOW_MIN);
  // The old bound carries over only if the replicated entry starts where this pin does; otherwise
  // it belongs to an earlier incarnation and a new one is set.
  const uint64_t bound = previous != nullptr && previous->covers_from == first_seen ? previous->serve_bound : 0;
  // With a window of 65536 and 100000 served, the bound starts at 165536. It stays there until the
  // position reaches 132768 and then jumps to 198304, so the coverage does not change with each
  // read.
  e->serve_bound = bound == 0 || s + window / 2 >= bound ? s + window : bound;
  if (f.state == EXPORT_FORGET_DROPPED) {
    e->flags |= COVERAGE_FLAG_DROPPED;
    *companion = ExportCoverageForget{f.forget_point, f.drop_time, 0};
  } else if (f.state == EXPORT_FORGET_FORGOTTEN || f.state == EXPORT_FORGET_PROPOSED) {
    // A forget that is proposed or not yet announced keeps its real positions, but the lease just
    // marked must go, since entry_valid refuses a forgotten entry that has one.
    e->flags = (e->flags | COVERAGE_FLAG_AUTO_FORGOTTEN) & ~COVERAGE_FLAG_LEASE;
    e->lease_seconds = 0;
    *companion = ExportCoverageForget{f.forget_point, f.drop_time, 0};
  }
  return true;
}

// The registry as a coverage (retention mutex held).
void coverage_build_locked(LedgerEngine* engine, const CoverageInputs& in, ExportCoverage* out) {
  const ExportPinRegistry& reg = engine->retention->registry;
  *out = ExportCoverage{};
  // The slot at index n is reused until an entry is accepted, which keeps entries and companions
  // in step and leaves no gaps. Registry slots past the entry limit are not carried.
  for (uint32_t i = 0; i < reg.count && out->entry_count < EXPORT_COVERAGE_MAX_ENTRIES; i++) {
    uint32_t n = out->entry_count;
    if (coverage_entry_of(engine, in, i, &out->entries[n], &out->forgets[n])) out->entry_count++;
  }
  for (uint32_t g = 0; g < reg.group_count && out->group_count < EXPORT_COVERAGE_MAX_GROUPS; g++) {
    // Groups come after the entries because one without a carried member must be left out:
    // groups_valid would refuse it.
    bool referenced = false;
    for (uint32_t i = 0; i < out->entry_count && !referenced; i++) {
      referenced =
          (out->entries[i].flags & COVERAGE_FLAG_MEMBER) != 0 && out->entries[i].group_id == reg.groups[g].group_id;
    }
    if (referenced) hr_group_encode(reg.groups[g], out->groups[out->group_count++]);
  }
}

bool coverage_equal(const ExportCoverage& a, const ExportCoverage& b) {
  // The counts are compared first; they also bound the byte comparisons, so the unused tails of
  // the arrays play no part.
  return a.entry_count == b.entry_count && a.group_count == b.group_count &&
         memcmp(a.entries, b.entries, sizeof(ExportCoverageEntry) * a.entry_count) == 0 &&
         memcmp(a.forgets, b.forgets, sizeof(ExportCoverageForget) * a.entry_count) == 0 &&
         memcmp(a.groups, b.groups, size_t{EXPORT_COVERAGE_GROUP_SIZE} * a.group_count) == 0;
}

bool carries(const ExportCoverage& cov, uint64_t pipeline) { return replicated_of(cov, pipeline) != nullptr; }

// Serve window: about 30 s of commits, never below 65536; it jumps up at once and eases down by eighths.
void serve_window_sample(ExportCoverageState* cs, uint64_t committed, uint64_t now_ms) {
  hr_spin_lock(cs);
  // The first sample, or a clock that went back, only sets a new baseline and leaves the window as
  // it is.
  if (cs->window_sample_ms == 0 || now_ms < cs->window_sample_ms) {
    cs->window_sample_seq = committed;
    cs->window_sample_ms = now_ms;
  } else if (now_ms - cs->window_sample_ms >= WINDOW_SAMPLE_MS) {
    uint64_t advanced = committed > cs->window_sample_seq ? committed - cs->window_sample_seq : 0;
    // 300000 commits in 2000 ms are 150000 per second and give a target of 4500000 positions.
    uint64_t rate = advanced * 1000 / (now_ms - cs->window_sample_ms);
    uint64_t target = std::max(SERVE_WINDOW_MIN, SERVE_WINDOW_SECONDS * rate);
    // A fall from 4500000 towards 65536 first drops by 554308 to 3945692. The division rounds
    // down, so the window can come to rest up to 7 above its target.
    cs->serve_window = target >= cs->serve_window ? target : cs->serve_window - (cs->serve_window - target) / 8;
    cs->window_sample_seq = committed;
    cs->window_sample_ms = now_ms;
  }
  hr_spin_unlock(cs);
}

}  // namespace

// Makes the registry match the replicated coverage in two passes: first local pins the coverage
// does not carry are reset, then its entries are written over the registry. The retention mutex
// must be held, since pins, groups and forget records pass through mixed states on the way.
void hr_reseed_locked(LedgerEngine* engine, uint64_t term) {
  HistoryRetention* hr = history_retention_state(engine);
  if (hr == nullptr) return;
  ExportPinRegistry& reg = hr->registry;
  ExportCoverageState* cs = &hr->coverage;
  // The shared coverage is copied once, so the long rebuild does not hold the spin flag.
  ExportCoverage cov;
  hr_spin_lock(cs);
  cov = cs->cov;
  uint64_t position = cs->position;
  hr_spin_unlock(cs);
  const HrClock now = hr_clock(engine);
  // The replicated groups replace the local ones entirely, and the slots after them are emptied.
  reg.group_count = cov.group_count;
  for (uint32_t g = 0; g < EXPORT_GROUP_SLOTS; g++) {
    reg.groups[g] = g < cov.group_count ? hr_group_decode(cov.groups[g]) : ExportGroupEntry{};
  }
  for (ExportGroupRuntime& runtime : hr->purge.groups)
    runtime = ExportGroupRuntime{};
  // Local runs the log does not carry: they hold history again only once seen reading here.
  uint32_t dropped = 0;
  for (uint32_t i = 0; i < reg.count; i++) {
    ExportPinEntry& pin = reg.pins[i];
    if (pin.pipeline_id == 0 || carries(cov, pin.pipeline_id)) continue;
    pin.owner_hash = 0;
    if ((pin.flags & EXPORT_PIN_FORGOTTEN) != 0) continue;
    ExportForgetRecord& f = reg.forget[i];
    // A forget that was already final here is carried out on the slot, while any other local
    // forget state is discarded below.
    if (f.state == EXPORT_FORGET_FORGOTTEN && (f.flags & EXPORT_FORGET_FINAL) != 0) {
      hr_pin_forget_slot_locked(engine, int(i));
      continue;
    }
    f = ExportForgetRecord{};
    if ((pin.flags & EXPORT_PIN_UNSEEN) != 0) continue;
    pin.generation++;
    pin.group_id = 0;
    pin.member_index = pin.member_count = 0;
    // An unseen pin is skipped by the coverage build and gets a serve limit of 0 until the flag is
    // cleared.
    pin.flags = (pin.flags & ~EXPORT_PIN_INHERITED) | EXPORT_PIN_UNSEEN;
    pin.credit = 0;
    pin.first_seen = pin.served_through = pin.vouched_from = pin.vouched_through = 0;
    pin.inherited_serve_bound = pin.owner_hash = 0;
    reg.ack_term[i] = 0;
    dropped++;
  }
  uint32_t adopted = 0, leased = 0;
  for (uint32_t k = 0; k < cov.entry_count; k++) {
    const ExportCoverageEntry& c = cov.entries[k];
    const ExportCoverageForget& companion = cov.forgets[k];
    int slot = -1;
    (void)hr_pin_find_or_add_locked(engine, c.pipeline_id, now.wall_ms, c.covers_from, 0, &slot);
    if (slot < 0) continue;  // the registry is full (logged there)
    ExportPinEntry& pin = reg.pins[slot];
    // A pin already forgotten here is not revived by a replicated entry.
    if ((pin.flags & EXPORT_PIN_FORGOTTEN) != 0) continue;
    // Sharing and partitioning are taken from the coverage alone, so the local bits are cleared
    // first. Being carried also ends the unseen state.
    uint32_t flags =
        (pin.flags & ~(EXPORT_PIN_PARTITIONED | EXPORT_PIN_SHARED | EXPORT_PIN_UNSEEN)) | EXPORT_PIN_INHERITED;
    if ((c.flags & COVERAGE_FLAG_PARTITIONED) != 0) flags |= EXPORT_PIN_PARTITIONED;
    if ((c.flags & COVERAGE_FLAG_SHARED) != 0) {
      flags |= EXPORT_PIN_SHARED;
      pin.shared_stamp = reg.stamp_high_water;
    }
    pin.flags = flags;
    pin.group_id = c.group_id;
    pin.member_index = c.member_index;
    pin.member_count = c.member_count;
    pin.first_seen = c.covers_from;
    pin.served_through = c.served_through;
    pin.vouched_from = c.vouched_from;
    pin.vouched_through = c.vouched_through;
    pin.inherited_serve_bound = c.serve_bound;
    pin.owner_hash = c.owner_hash;
    pin.generation++;
    pin.credit = pin.last_ack = c.credit;
    // coverage_entry_of publishes credit only for a pin with an acknowledgement time. Without this
    // stamp the next build would replicate the inherited credit as zero.
    if (pin.acked_ms == 0 && c.credit != 0) pin.acked_ms = now.wall_ms;
    reg.ack_term[slot] = 0;
    ExportForgetRecord& f = reg.forget[slot];
    f = ExportForgetRecord{};
    if ((c.flags & COVERAGE_FLAG_AUTO_FORGOTTEN) != 0) {
      bool final_forget = companion.final_flag == 1;
      // A final forget is restored as announced, so the next build takes the announced branch and
      // gives the same positions. One that is not final comes back without flags.
      f = ExportForgetRecord{companion.forget_point, companion.drop_time, EXPORT_FORGET_FORGOTTEN,
                             uint16_t(final_forget ? EXPORT_FORGET_ANNOUNCED | EXPORT_FORGET_FINAL : 0)};
      if (final_forget && pin.acked_ms == 0) pin.acked_ms = now.wall_ms;
      pin.flags &= ~EXPORT_PIN_INHERITED;
    } else if ((c.flags & COVERAGE_FLAG_DROPPED) != 0) {
      f = ExportForgetRecord{companion.forget_point, companion.drop_time, EXPORT_FORGET_DROPPED, 0};
    }
    adopted++;
    if ((c.flags & COVERAGE_FLAG_LEASE) != 0) leased++;
  }
  // The term is stamped only after the registry is complete, because hr_deciding reads it under
  // the spin flag without needing the mutex.
  hr_spin_lock(cs);
  cs->registry_term = term;
  cs->leader_since_ms = now.cluster_ms;
  hr_spin_unlock(cs);
  if (hr_pins_persist_logged_locked(engine, 0, nullptr) == 0) hr_readto_write_locked(engine);
  ledger_log_message(LOG_LEVEL_INFO, "history", "history_export_coverage_inherited",
                     "[history] leader for term %llu: export coverage inherited from the log (position %llu): %u "
                     "pipeline(s) adopted (%u with a live export lease, kept until its replicated renewal time + TTL "
                     "unless renewed here), %u local run(s) the log does not carry dropped (they hold history until "
                     "seen reading here)",
                     (unsigned long long)term, (unsigned long long)position, adopted, leased, dropped);
}

// Runs the reseed at most once per term, as a matching registry_term ends the call early. The
// retention mutex must be held. On a node without peers it just remembers the term, which is how
// growth into a cluster is recognised later.
void hr_maybe_reseed_locked(LedgerEngine* engine) {
  HistoryRetention* hr = history_retention_state(engine);
  if (hr == nullptr) return;
  ClusterState* cluster = hr_cluster(engine);
  ExportCoverageState* cs = &hr->coverage;
  uint64_t term = cluster_current_term(cluster);
  if (cluster_peer_count(cluster) == 0) {
    hr_spin_lock(cs);
    cs->last_term_unclustered = term;
    hr_spin_unlock(cs);
    return;
  }
  if (term == 0 || cluster_raft_role(cluster) != RAFT_ROLE_LEADER) return;
  hr_spin_lock(cs);
  uint64_t registry_term = cs->registry_term;
  // The node already had this term while it was alone, so no other leader came in between.
  bool grown = term == cs->last_term_unclustered;
  if (term != registry_term && grown) {
    // Grown from a single node while leading: the log carries no coverage yet, so the local registry stands.
    cs->registry_term = term;
    cs->leader_since_ms = hr_clock(engine).cluster_ms;
  }
  hr_spin_unlock(cs);
  if (term == registry_term) return;
  if (grown) {
    ledger_log_message(LOG_LEVEL_INFO, "history", "history_export_coverage_local",
                       "[history] grown into a cluster as leader in term %llu: its own export coverage stands (the "
                       "log carries none yet) and is replicated next",
                       (unsigned long long)term);
    return;
  }
  // If the barrier has not been applied yet, nothing is stamped and the next call tries again.
  if (cluster_leader_barrier_applied(cluster, term) != 0) hr_reseed_locked(engine, term);
}

// Builds a frame in out: the header, then the body right after it. Returns the whole length, or 0
// when nothing valid could be built. It takes the retention mutex itself, so the caller must not
// hold it.
uint32_t hr_coverage_payload(LedgerEngine* engine, const HistoryPurgeFrameHeader* header, uint8_t* out,
                             uint32_t capacity, int* out_same) {
  if (out_same != nullptr) *out_same = 0;
  HistoryRetention* hr = history_retention_state(engine);
  if (hr == nullptr || header == nullptr || out == nullptr || capacity < HISTORY_PURGE_HEADER_SIZE) return 0;
  ExportCoverageState* cs = &hr->coverage;
  std::lock_guard<std::mutex> lock(hr->mutex);
  // The order matters: reseeding works on the loaded registry, and the inputs below are read
  // afterwards because a reseed changes leader_since_ms.
  hr_lazy_load_locked(engine);
  hr_maybe_reseed_locked(engine);
  hr_af_eval_locked(engine);
  CoverageInputs in;
  hr_spin_lock(cs);
  in.replicated = cs->cov;
  in.run = CoverageRun{cs->run_first, cs->run_last};
  in.serve_window = cs->serve_window;
  in.leader_since_ms = cs->leader_since_ms;
  hr_spin_unlock(cs);
  in.effective_committed = in.run.adjust(engine_export_committed_global_seq(engine));
  in.now = hr_clock(engine);
  in.leases_in_force = engine->config.export_lease_ttl_ms != 0 && cs->renewer_active.load() != 0;
  in.auto_forget = engine->config.history_export_auto_forget_grace_s != 0;
  ExportCoverage built;
  coverage_build_locked(engine, in, &built);
  uint32_t form = 0;
  uint8_t* body = out + HISTORY_PURGE_HEADER_SIZE;
  uint32_t length =
      hr_coverage_body(&built, body, std::min(capacity - HISTORY_PURGE_HEADER_SIZE, EXPORT_COVERAGE_BODY_MAX), &form);
  // The form tells success here.
  if (form == 0) return 0;
  // Every node refuses a body that breaks a rule; such a frame is never proposed.
  ExportCoverage check;
  if (hr_coverage_decode(body, length, form, &check) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "history", "history_export_coverage_invalid",
                       "[history] the export coverage built from the registry (%u entries, %u groups) breaks a rule "
                       "of its form; no coverage is replicated until the registry changes",
                       built.entry_count, built.group_count);
    return 0;
  }
  HistoryPurgeFrameHeader h = *header;
  // The version of the frame is the form of its body, so it is known only now; whatever version
  // the caller passed is replaced.
  h.version = form;
  hr_purge_header_encode(&h, out);
  // The frame is returned even when it matches the replicated coverage. The caller decides whether
  // it is worth proposing.
  if (out_same != nullptr) *out_same = coverage_equal(built, in.replicated) ? 1 : 0;
  return HISTORY_PURGE_HEADER_SIZE + length;
}

// Returns 1 when a new coverage was accepted, 0 when there was nothing to do or it was too early,
// and -1 when building or proposing failed.
int history_retention_replicate_coverage(LedgerEngine* engine, int force) {
  HistoryRetention* hr = history_retention_state(engine);
  ClusterState* cluster = hr_cluster(engine);
  if (hr == nullptr || !retention_on(engine) || cluster_peer_count(cluster) == 0 || lanes_of(engine) != 1 ||
      !ledger_features_is_active(&engine->features, FEATURE_HISTORY_PURGE) ||
      cluster_raft_role(cluster) != RAFT_ROLE_LEADER) {
    return 0;
  }
  ExportCoverageState* cs = &hr->coverage;
  const uint64_t term = cluster_current_term(cluster);
  hr_spin_lock(cs);
  bool reflects = cs->registry_term == term;
  hr_spin_unlock(cs);
  // Without a registry that reflects this term, and before its barrier, a build could send out the
  // state of an earlier term.
  if (!reflects && cluster_leader_barrier_applied(cluster, term) == 0) return 0;
  // Lets one replication run at a time, from the spacing check through the proposal. It is taken
  // before the retention mutex, so do not acquire it while holding that one.
  std::lock_guard<std::mutex> in_flight(cs->coverage_mutex);
  const uint64_t now_ms = hr_clock(engine).cluster_ms;
  // If the clock went back behind the last proposal, the spacing is not applied, as otherwise it
  // could block for an unknown time.
  if (force == 0 && cs->last_replicate_ms != 0 && now_ms >= cs->last_replicate_ms &&
      now_ms - cs->last_replicate_ms < REPLICATE_SPACING_MS) {
    return 0;
  }
  // Sampled before the payload is built, because the build reads the window to set serve bounds.
  serve_window_sample(cs, engine_export_committed_global_seq(engine), now_ms);
  // The through position, export floor and lowest hold are zero, so this frame carries coverage
  // only. The hours are widened before the multiplication: 1200 hours are 4320000000 ms, more than
  // 32 bits hold.
  HistoryPurgeFrameHeader header{
      0, 0, engine_hlc_now(engine), uint64_t(engine->config.history_retention_hours) * 3600000, 0, 0};
  uint8_t frame[HISTORY_PURGE_FRAME_MAX_BYTES];
  int same = 0;
  uint32_t length = hr_coverage_payload(engine, &header, frame, sizeof frame, &same);
  if (length == 0) return -1;
  // An unchanged coverage does not touch the spacing time, so a change right after it can go out
  // at once.
  if (same != 0) return 0;
  uint64_t position = 0;
  LedgerStatus st = query_hook_history_purge(engine, frame, length, term, &position);
  // Set on failure too, so unforced retries keep their distance.
  cs->last_replicate_ms = now_ms;
  if (st != OK) return -1;
  cs->coverage_committed.fetch_add(1);
  // The retention mutex was released when the payload was built and is taken again only after the
  // proposal has returned.
  std::lock_guard<std::mutex> lock(hr->mutex);
  hr_af_advance_locked(engine);
  return 1;
}

// Answers -1 where no replicated bound applies, and otherwise the highest position to serve. On a
// leader 0 means nothing may be served yet.
int64_t history_retention_serve_limit(LedgerEngine* engine, uint64_t pipeline_id) {
  HistoryRetention* hr = history_retention_state(engine);
  ClusterState* cluster = hr_cluster(engine);
  if (hr == nullptr || !retention_on(engine) || !engine->config.history_purge_requires_export ||
      cluster_peer_count(cluster) == 0 || !ledger_features_is_active(&engine->features, FEATURE_HISTORY_PURGE)) {
    return -1;
  }
  ExportCoverageState* cs = &hr->coverage;
  const bool leader = cluster_raft_role(cluster) == RAFT_ROLE_LEADER;
  if (leader && cs->renewer_active.load() == 0) return -1;
  // The replicated entry's bound; covers_from 0 matches any incarnation.
  auto replicated_bound = [cs, pipeline_id](uint64_t covers_from) {
    // The value is copied out under the spin flag, because the entry it comes from may be replaced
    // once the flag is released.
    uint64_t bound = 0;
    bool found = false;
    hr_spin_lock(cs);
    const ExportCoverageEntry* e = replicated_of(cs->cov, pipeline_id);
    if (e != nullptr && (covers_from == 0 || e->covers_from == covers_from)) {
      bound = e->serve_bound;
      found = true;
    }
    hr_spin_unlock(cs);
    return std::pair<bool, uint64_t>(found, bound);
  };
  if (!leader) {
    auto [found, bound] = replicated_bound(0);
    // Without an entry or with no bound set, a node that is not leader answers -1, while a leader
    // answers 0 in the same case.
    return found && bound != 0 ? int64_t(bound) : -1;
  }
  std::lock_guard<std::mutex> lock(hr->mutex);
  hr_lazy_load_locked(engine);
  hr_maybe_reseed_locked(engine);
  // A leader whose registry does not count yet relies on what was replicated, from whichever
  // incarnation, and gets 0 if there is no entry.
  if (!hr_deciding(engine)) return int64_t(replicated_bound(0).second);
  const ExportPinRegistry& reg = hr->registry;
  for (uint32_t i = 0; i < reg.count; i++) {
    const ExportPinEntry& pin = reg.pins[i];
    if (pin.pipeline_id != pipeline_id) continue;
    // Pipelines that are forgotten, partitioned or not yet seen reading get no room here, even if
    // a replicated bound exists.
    if ((pin.flags & (EXPORT_PIN_FORGOTTEN | EXPORT_PIN_PARTITIONED | EXPORT_PIN_UNSEEN)) != 0) return 0;
    // The entry must start where this pin does. If the pin was first seen at 101 and the
    // replicated entry still covers from 1, the result is 0 until a coverage with the new start is
    // replicated.
    return int64_t(replicated_bound(pin.first_seen != 0 ? pin.first_seen : 1).second);
  }
  // A pipeline the registry does not know yet has no bound to go by.
  return 0;
}
