// Shared by the membership configuration tests: members and configurations built field by field at the entry's
// offsets, the encoding re-sealed after a test changed its bytes, a log capture (WARN and above through the
// capture callback, every level through a file sink) and a sync observer a test installs for a while.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"

namespace clustertest {

using Bytes = std::vector<uint8_t>;

struct MemberSpec {
  uint32_t node_id;
  uint8_t role;
  uint8_t phase;                  // as stored; a stable configuration's decode derives it from the role
  const char* host = "10.0.0.1";  // the three endpoints are host:7000, host:7001 and host:7002
};

inline void put_text(uint8_t* at, size_t width, const std::string& text) {
  memset(at, 0, width);
  memcpy(at, text.data(), std::min(text.size(), width - 1));
}

inline ClusterMember member(const MemberSpec& spec) {
  ClusterMember m{};
  put_u32le(m.bytes, spec.node_id);
  m.bytes[4] = spec.role;
  m.bytes[5] = spec.phase;
  std::string host = spec.host;
  put_text(m.bytes + 8, 60, host + ":7000");
  put_text(m.bytes + 68, 60, host + ":7001");
  put_text(m.bytes + 128, 60, host + ":7002");
  return m;
}

// Placement labels, written at their entry offsets (region 248, domain 328, group 392, priority 432).
struct Labels {
  const char* region = "";
  const char* domain = "";
  const char* group = "";
  uint32_t priority = 0;
};

inline ClusterMember with_labels(ClusterMember m, const Labels& labels) {
  put_text(m.bytes + 248, 40, labels.region);
  put_text(m.bytes + 328, 64, labels.domain);
  put_text(m.bytes + 392, 40, labels.group);
  put_u32le(m.bytes + 432, labels.priority);
  return m;
}

// Configurations are 14 KiB: tests hold them on the heap.
using Config = std::unique_ptr<ClusterConfig>;

inline Config make_config(std::initializer_list<MemberSpec> members, uint8_t kind = 0, uint64_t seq = 0,
                          uint64_t term = 0) {
  Config c(new ClusterConfig());
  c->seq = seq;
  c->term = term;
  c->kind = kind;
  for (const MemberSpec& spec : members)
    c->members[c->member_count++] = member(spec);
  return c;
}

// Stable voters and learners with the phases a stable decode gives them.
inline MemberSpec voter(uint32_t id) { return {id, CLUSTER_ROLE_VOTER, 3}; }
inline MemberSpec learner(uint32_t id) { return {id, CLUSTER_ROLE_LEARNER, 0}; }

inline Config copy_of(const ClusterConfig& c) { return Config(new ClusterConfig(c)); }

inline Bytes encode(const ClusterConfig& c) {
  Bytes out(cluster_config_encoded_size(&c));
  EXPECT_EQ(cluster_config_encode(&c, out.data(), uint32_t(out.size())), int(out.size()));
  return out;
}

// Recomputes both CRCs of an encoding whose bytes a test changed (members first: the header CRC covers theirs).
inline void reseal(Bytes& b) {
  uint32_t members_crc = b.size() > CLUSTER_CONFIG_HEADER_SIZE
                             ? wal_crc32(b.data() + CLUSTER_CONFIG_HEADER_SIZE, b.size() - CLUSTER_CONFIG_HEADER_SIZE)
                             : 0;
  put_u32le(b.data() + 36, members_crc);
  put_u32le(b.data() + 32, 0);
  put_u32le(b.data() + 32, wal_crc32(b.data(), CLUSTER_CONFIG_HEADER_SIZE));
}

inline bool same_config(const ClusterConfig& a, const ClusterConfig& b) {
  if (a.seq != b.seq || a.term != b.term || a.base_seq != b.base_seq || a.member_count != b.member_count ||
      a.kind != b.kind)
    return false;
  for (uint32_t i = 0; i < a.member_count && i < CLUSTER_MAX_MEMBERS; i++)
    if (memcmp(a.members[i].bytes, b.members[i].bytes, CLUSTER_MEMBER_SIZE) != 0) return false;
  return true;
}

// Every log line of the scope: WARN and above by event through the capture, all levels as text in a file sink.
struct LogCapture {
  struct Line {
    int level;
    std::string event;
    std::string message;
  };
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<Line>& lines() {
    static std::vector<Line> l;
    return l;
  }
  FILE* sink = tmpfile();
  LogCapture() {
    {
      std::lock_guard<std::mutex> g(mu());
      lines().clear();
    }
    ledger_log_configure(LOG_LEVEL_DEBUG, LOG_FORMAT_PLAIN);
    ledger_log_set_output(sink);
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture([](int level, const char*, const char* event, const char* message) {
      std::lock_guard<std::mutex> g(mu());
      lines().push_back(Line{level, event != nullptr ? event : "", message != nullptr ? message : ""});
    });
  }
  ~LogCapture() {
    ledger_log_set_capture(nullptr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    ledger_log_set_output(nullptr);
    ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
    if (sink != nullptr) fclose(sink);
  }
  std::vector<Line> of(const std::string& event) const {
    std::lock_guard<std::mutex> g(mu());
    std::vector<Line> out;
    for (const Line& l : lines())
      if (l.event == event) out.push_back(l);
    return out;
  }
  // Everything the sink got so far. The stream's lock is held throughout: a line another thread writes between
  // the rewind and the seek back would land over the start of the text.
  std::string text() const {
    std::string out;
    if (sink == nullptr) return out;
    flockfile(sink);
    fflush(sink);
    long end = ftell(sink);
    rewind(sink);
    out.resize(size_t(end > 0 ? end : 0));
    if (!out.empty() && fread(out.data(), 1, out.size(), sink) != out.size()) out.clear();
    fseek(sink, 0, SEEK_END);
    funlockfile(sink);
    return out;
  }
};

// Installs a sync observer for the scope and puts the previous one back.
struct SyncObserverScope {
  LedgerSyncObserverFn previous = g_ledger_sync_observer;
  explicit SyncObserverScope(LedgerSyncObserverFn fn) { g_ledger_sync_observer = fn; }
  ~SyncObserverScope() { g_ledger_sync_observer = previous; }
};

// Observers that refuse the sync of a regular file (kind 0, before) or of a directory (kind 1, before).
inline int veto_file_sync(int, int kind, int phase) {
  return kind == LEDGER_SYNC_FDATASYNC && phase == LEDGER_SYNC_PHASE_BEFORE ? 1 : 0;
}
inline int veto_dir_sync(int, int kind, int phase) {
  return kind == LEDGER_SYNC_FSYNC && phase == LEDGER_SYNC_PHASE_BEFORE ? 1 : 0;
}

}  // namespace clustertest
