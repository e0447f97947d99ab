// The membership configuration record: its "CCFG" codec, the durable file cluster_config.dat, the joint-consensus
// derivations and transition checks, the newer-than rule and the apply onto a persisted slot.
// Invariants: a decode either fills the whole record from a valid encoding or leaves it untouched, every byte of an
// encoding checked (magic, version, count, both CRCs, length) before use; the file is only ever replaced whole, and
// a slot takes a configuration only after that configuration is durable in the file.
// Callers: the committed-frame apply and snapshot adoption, the reconfiguration requests, the offline commands.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"

namespace {

// Where a member entry keeps the fields the transitions read.
constexpr uint32_t MEMBER_OFF_ROLE = 4;
constexpr uint32_t MEMBER_OFF_PHASE = 5;
constexpr uint32_t MEMBER_OFF_CLIENT_ADDR = 8;
constexpr uint32_t MEMBER_ADDR_BYTES = 60;
// These 180 bytes are what a joint change must leave as they are. The query endpoint at 188 lies
// outside them.
constexpr uint32_t MEMBER_ENDPOINTS_BYTES = 3 * MEMBER_ADDR_BYTES;  // client, fabric and heartbeat, back to back
constexpr uint32_t MEMBER_OFF_EVICTED_VOTER = 436;
static_assert(MEMBER_OFF_CLIENT_ADDR + MEMBER_ENDPOINTS_BYTES == 188, "the query endpoint follows the heartbeat one");
// The 64-byte header plus 32 entries of 448 bytes makes 14400, the largest valid encoding.
// cluster_config_read sizes its stack buffer by the same sum, so raising the member limit also
// grows that buffer.
static_assert(CLUSTER_CONFIG_HEADER_SIZE + CLUSTER_MEMBER_SIZE * CLUSTER_MAX_MEMBERS == 14400);

constexpr uint8_t CONFIG_KIND_STABLE = 0;
constexpr uint8_t CONFIG_KIND_JOINT = 1;
// The phases are bits: PHASE_BOTH is 1 | 2, and a voter counts in a half when its phase shares a
// bit with that half's mask.
constexpr uint8_t PHASE_OLD = 1;  // votes in the old configuration
constexpr uint8_t PHASE_NEW = 2;  // votes in the new configuration
constexpr uint8_t PHASE_BOTH = 3;

uint8_t role_of(const ClusterMember& m) { return m.bytes[MEMBER_OFF_ROLE]; }
uint8_t phase_of(const ClusterMember& m) { return m.bytes[MEMBER_OFF_PHASE]; }
bool is_voter(const ClusterMember& m) { return role_of(m) == CLUSTER_ROLE_VOTER; }
// Clamps the count, so a record with an oversized member_count cannot drive a loop past the
// members array.
uint32_t members_of(const ClusterConfig* c) {
  return c->member_count < CLUSTER_MAX_MEMBERS ? c->member_count : CLUSTER_MAX_MEMBERS;
}
// A record with neither seq nor term has no place in the order, and cluster_config_supersedes lets
// any configuration replace it.
bool is_unstamped(const ClusterConfig* c) { return c->seq == 0 && c->term == 0; }
// Compares raw bytes, padding included. That works because cluster_member_set_text zeroes a field
// before filling it; leftover bytes behind a terminator would make equal addresses look different.
bool same_endpoints(const ClusterMember& a, const ClusterMember& b) {
  return memcmp(a.bytes + MEMBER_OFF_CLIENT_ADDR, b.bytes + MEMBER_OFF_CLIENT_ADDR, MEMBER_ENDPOINTS_BYTES) == 0;
}

// The first member with node_id, or null.
const ClusterMember* find_member(const ClusterConfig* c, uint32_t node_id) {
  for (uint32_t i = 0; i < members_of(c); i++)
    if (cluster_member_node_id(&c->members[i]) == node_id) return &c->members[i];
  return nullptr;
}

// Whether the joint configuration has a voter in each half.
bool both_halves_have_voters(const ClusterConfig* c) {
  return cluster_config_count_voters_by_phase(c, PHASE_OLD) > 0 &&
         cluster_config_count_voters_by_phase(c, PHASE_NEW) > 0;
}

// "<data_dir>/cluster_config.dat" plus suffix into out: false when it does not fit.
bool config_path(const char* data_dir, const char* suffix, char (&out)[PATH_MAX]) {
  // snprintf returns the length the full text needs, so a result equal to the buffer size already
  // means the last character was cut off.
  int n = snprintf(out, sizeof(out), "%s/%s%s", data_dir, CLUSTER_CONFIG_FILE, suffix);
  return n > 0 && size_t(n) < sizeof(out);
}

// Makes the rename of path durable: 0, or -1 with a WARN line when the directory cannot be opened, synced or closed.
int sync_config_dir(const char* data_dir, const char* path) {
  int dir_fd = open(data_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    // errno is saved before logging, which may change it, and restored for the caller.
    int err = errno;
    ledger_log_message(LOG_LEVEL_WARN, "cluster_config", "dir_fsync_open_failed",
                       "[cluster_config] open(%s, O_DIRECTORY) failed: %s — rename is durable in file contents but "
                       "directory entry may not survive a power loss until next fsync of %s\n",
                       data_dir, strerror(err), data_dir);
    errno = err;
    return -1;
  }
  int rc = 0, err = 0;
  if (ledger_sync_fd(dir_fd, LEDGER_SYNC_FSYNC) != 0) {
    err = errno;
    ledger_log_message(LOG_LEVEL_WARN, "cluster_config", "dir_fsync_failed",
                       "[cluster_config] ledger_durable_fsync(%s) failed: %s — directory entry for %s may be lost on "
                       "power failure; on-disk file contents are still consistent and WAL replay will re-derive on "
                       "next restart\n",
                       data_dir, strerror(err), path);
    rc = -1;
  }
  // The descriptor is closed even after a failed sync. errno then reports the sync failure, and
  // the close error is used only when the sync succeeded.
  if (close(dir_fd) != 0) {
    int close_err = errno;
    ledger_log_message(LOG_LEVEL_WARN, "cluster_config", "dir_close_failed",
                       "[cluster_config] close(dir_fd) failed: %s\n", strerror(close_err));
    if (rc == 0) err = close_err;
    rc = -1;
  }
  if (rc != 0) errno = err;
  return rc;
}

}  // namespace

uint32_t cluster_member_node_id(const ClusterMember* member) { return get_u32le(member->bytes); }
uint8_t cluster_member_role(const ClusterMember* member) { return member->bytes[4]; }

// Offset and width of each text field in the 448-byte entry.
static constexpr uint32_t MEMBER_TEXT_AT[] = {8, 68, 128, 188, 248, 288, 328, 392};
// Both tables are indexed by ClusterMemberTextField, so their order must match the enum. Each
// field ends where the next begins, for example 188 + 60 = 248.
static constexpr uint32_t MEMBER_TEXT_WIDTH[] = {60, 60, 60, 60, 40, 40, 64, 40};
static_assert(328 + 64 == 392 && 392 + 40 == 432, "topology labels end where the priority starts");

// Whenever out has room for a byte it ends up terminated, and a null member or a field out of
// range gives an empty string. Text too long for out is cut: with out_size 16, a 20-character name
// yields 15 characters.
void cluster_member_text(const ClusterMember* member, ClusterMemberTextField field, char* out, size_t out_size) {
  const uint32_t* AT = MEMBER_TEXT_AT;
  const uint32_t* WIDTH = MEMBER_TEXT_WIDTH;
  if (out == nullptr || out_size == 0) return;
  out[0] = 0;
  if (member == nullptr || field > CLUSTER_MEMBER_TOPOLOGY_GROUP) return;
  const char* text = reinterpret_cast<const char*>(member->bytes + AT[field]);
  // The search for the terminator stops at the field's width, since a decoded entry may fill its
  // field without one and the text would run into the next field.
  size_t n = strnlen(text, WIDTH[field]);
  if (n >= out_size) n = out_size - 1;
  memcpy(out, text, n);
  out[n] = 0;
}

uint32_t cluster_member_topology_priority(const ClusterMember* member) { return get_u32le(member->bytes + 432); }
uint8_t cluster_member_evicted_voter(const ClusterMember* member) { return member->bytes[MEMBER_OFF_EVICTED_VOTER]; }

// Sets id, role and phase together, with the phase a stable configuration implies: both halves for
// a voter, none otherwise. The rest of the entry is left as it was, so a new entry has to be
// zeroed first.
void cluster_member_set_identity(ClusterMember* member, uint32_t node_id, uint8_t role) {
  put_u32le(member->bytes, node_id);
  member->bytes[MEMBER_OFF_ROLE] = role;
  member->bytes[MEMBER_OFF_PHASE] = role == CLUSTER_ROLE_VOTER ? PHASE_BOTH : 0;
}

// At most width - 1 bytes are copied, 59 for a 60-byte address, so a zero always ends the text.
// Longer text is cut silently, and null clears the field.
void cluster_member_set_text(ClusterMember* member, ClusterMemberTextField field, const char* text) {
  if (member == nullptr || field > CLUSTER_MEMBER_TOPOLOGY_GROUP) return;
  uint8_t* at = member->bytes + MEMBER_TEXT_AT[field];
  memset(at, 0, MEMBER_TEXT_WIDTH[field]);
  if (text != nullptr) memcpy(at, text, strnlen(text, MEMBER_TEXT_WIDTH[field] - 1));
}

void cluster_member_set_topology_priority(ClusterMember* member, uint32_t priority) {
  put_u32le(member->bytes + 432, priority);
}

// Changes the role byte alone and leaves the phase. In a stable configuration that is enough,
// because voters are counted there without looking at phases and a decode derives them again from
// the roles.
void cluster_member_set_role(ClusterMember* member, uint8_t role) { member->bytes[MEMBER_OFF_ROLE] = role; }

// Three members take 64 + 3 * 448 = 1408 bytes. The smallest valid size is the header alone, so 0
// is free to mean a null or oversized configuration.
uint32_t cluster_config_encoded_size(const ClusterConfig* config) {
  if (config == nullptr || config->member_count > CLUSTER_MAX_MEMBERS) return 0;
  return CLUSTER_CONFIG_HEADER_SIZE + CLUSTER_MEMBER_SIZE * config->member_count;
}

// Returns the number of bytes written, or -1 with out untouched. Members are copied as they stand,
// phases included.
int cluster_config_encode(const ClusterConfig* config, uint8_t* out, uint32_t out_size) {
  uint32_t size = cluster_config_encoded_size(config);
  if (size == 0 || out == nullptr || out_size < size) return -1;
  // Zeroing the whole header gives its unused bytes a fixed value and leaves the CRC field at 32
  // zero, which is what the header CRC below is computed over.
  memset(out, 0, CLUSTER_CONFIG_HEADER_SIZE);
  for (uint32_t i = 0; i < config->member_count; i++) {
    memcpy(out + CLUSTER_CONFIG_HEADER_SIZE + i * CLUSTER_MEMBER_SIZE, config->members[i].bytes, CLUSTER_MEMBER_SIZE);
  }
  put_u32le(out, CLUSTER_CONFIG_MAGIC);
  put_u32le(out + 4, CLUSTER_CONFIG_VERSION);
  put_u64le(out + 8, config->seq);
  put_u64le(out + 16, config->term);
  put_u64le(out + 24, config->member_count);
  // An empty member list stores 0 instead of a CRC, and the decoder insists on exactly that.
  uint32_t members_crc = config->member_count == 0 ? 0 : wal_crc32(out + CLUSTER_CONFIG_HEADER_SIZE, size - 64);
  put_u32le(out + 36, members_crc);
  out[40] = config->kind;
  put_u64le(out + 48, config->base_seq);
  // This has to be the last header write: it covers every field above it, the members' CRC among
  // them, so a later change would make the decoder refuse the record.
  put_u32le(out + 32, wal_crc32(out, CLUSTER_CONFIG_HEADER_SIZE));
  return int(size);
}

int cluster_config_decode(const uint8_t* in, uint32_t len, ClusterConfig* out) {
  if (in == nullptr || out == nullptr || len < CLUSTER_CONFIG_HEADER_SIZE) return -1;
  if (get_u32le(in) != CLUSTER_CONFIG_MAGIC) return -1;
  uint32_t version = get_u32le(in + 4);
  // Checked before the CRCs, so an encoding of another version is reported by name in the log and
  // not just refused.
  if (version != CLUSTER_CONFIG_VERSION) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "cluster_config_version_unsupported",
                       "[cluster_config] config version %u is not read by this build (version %u only); refusing "
                       "it\n",
                       version, CLUSTER_CONFIG_VERSION);
    return -1;
  }
  uint64_t count = get_u64le(in + 24);
  // The count is bounded before it enters any size or loop, so the expected length below cannot
  // overflow.
  if (count > CLUSTER_MAX_MEMBERS) return -1;
  // The header CRC was computed with its own field zero. The input is const, so that field is
  // zeroed in a copy.
  uint8_t header[CLUSTER_CONFIG_HEADER_SIZE];
  memcpy(header, in, sizeof(header));
  put_u32le(header + 32, 0);
  if (wal_crc32(header, sizeof(header)) != get_u32le(in + 32)) return -1;
  // The length must match exactly. A record with bytes missing or extra bytes at the end is
  // refused even if its header is intact.
  if (uint64_t(len) != CLUSTER_CONFIG_HEADER_SIZE + CLUSTER_MEMBER_SIZE * count) return -1;
  uint32_t members_crc = get_u32le(in + 36);
  if (count > 0 ? wal_crc32(in + CLUSTER_CONFIG_HEADER_SIZE, len - CLUSTER_CONFIG_HEADER_SIZE) != members_crc
                : members_crc != 0) {
    return -1;
  }
  uint8_t kind = in[40];
  const uint8_t* members = in + CLUSTER_CONFIG_HEADER_SIZE;
  // In a joint configuration the phases decide who counts in which half. A voter with phase 0
  // would count in neither, and a learner must not carry a phase. Stable records skip this because
  // their phases are rewritten below.
  if (kind != 0) {
    for (uint64_t i = 0; i < count; i++) {
      uint8_t role = members[i * CLUSTER_MEMBER_SIZE + 4];
      uint8_t phase = members[i * CLUSTER_MEMBER_SIZE + 5];
      if (phase > 3 || (role == CLUSTER_ROLE_LEARNER && phase != 0) || (role == CLUSTER_ROLE_VOTER && phase == 0)) {
        return -1;
      }
    }
  }
  // The first write to out comes after the last check, so a caller's record survives any failed
  // decode unchanged.
  out->seq = get_u64le(in + 8);
  out->term = get_u64le(in + 16);
  out->base_seq = get_u64le(in + 48);
  out->member_count = uint32_t(count);
  out->kind = kind;
  for (uint64_t i = 0; i < count; i++) {
    memcpy(out->members[i].bytes, members + i * CLUSTER_MEMBER_SIZE, CLUSTER_MEMBER_SIZE);
    // A stable configuration's phases follow from the roles, whatever the stored bytes say.
    if (kind == 0) out->members[i].bytes[5] = out->members[i].bytes[4] == CLUSTER_ROLE_VOTER ? 3 : 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// The durable file.

int cluster_config_exists(const char* data_dir) {
  // Answers 1 only for a regular file. A path that is too long or a failing stat reads as absent,
  // so a caller that must tell absence from an error needs cluster_config_read.
  char path[PATH_MAX];
  struct stat st;
  if (data_dir == nullptr || !config_path(data_dir, "", path)) return 0;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

// Writes a temporary file, syncs it, renames it over the real one and syncs the directory. A -1
// from a step before the rename leaves the old file in place. A -1 from the directory sync means
// the new contents are already under the name but may not outlast a power loss.
int cluster_config_write(const char* data_dir, const ClusterConfig* config) {
  uint32_t size = cluster_config_encoded_size(config);
  if (data_dir == nullptr || size == 0) return -1;
  char path[PATH_MAX], tmp[PATH_MAX];
  if (!config_path(data_dir, "", path) || !config_path(data_dir, ".tmp", tmp)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
  if (bytes == nullptr || cluster_config_encode(config, bytes.get(), size) != int(size)) return -1;
  (void)mkdir(data_dir, 0755);  // an existing directory is the usual case; the open below reports a real failure
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // The data must reach the disk before the rename. In the other order a power loss could leave
  // the real name pointing at incomplete contents.
  bool ok = ledger_write_full(fd, bytes.get(), size) == 0 && ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC) == 0;
  int err = errno;
  // A failed close also counts as a failed write. The check on ok keeps the errno of an earlier
  // failure from being replaced.
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // rename swaps the name in one step, so a reader opens either the whole old file or the whole
  // new one.
  if (ok && rename(tmp, path) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    (void)unlink(tmp);  // the old file stays in place
    // Restored here because unlink may have set errno itself.
    errno = err;
    return -1;
  }
  // Until the directory is synced a power loss may bring the old file back, so only then is the write done.
  return sync_config_dir(data_dir, path);
}

// Returns 0 with out filled, 1 when no file exists, and -1 for everything else, including a
// damaged file. The caller can thus tell a node that has no configuration yet from one whose
// configuration cannot be read.
int cluster_config_read(const char* data_dir, ClusterConfig* out) {
  char path[PATH_MAX];
  if (data_dir == nullptr || out == nullptr || !config_path(data_dir, "", path)) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 1 : -1;
  constexpr off_t MAX_FILE = CLUSTER_CONFIG_HEADER_SIZE + CLUSTER_MEMBER_SIZE * CLUSTER_MAX_MEMBERS;
  int rc = -1;
  struct stat st;
  // The size is checked before reading because the buffer below holds MAX_FILE bytes. A file
  // shorter than a header is refused here too.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= off_t(CLUSTER_CONFIG_HEADER_SIZE) &&
      st.st_size <= MAX_FILE) {
    uint32_t size = uint32_t(st.st_size);
    uint8_t bytes[MAX_FILE];
    if (ledger_read_full(fd, bytes, size) == ssize_t(size)) rc = cluster_config_decode(bytes, size, out);
  }
  close(fd);
  return rc;
}

// ---------------------------------------------------------------------------------------------------------------
// Joint consensus: derivations, transition checks and the newer-than rule.

uint32_t cluster_config_count_voters_by_phase(const ClusterConfig* config, uint32_t phase_mask) {
  // In a stable configuration a voter belongs to both halves, so its phase is not consulted. In a
  // joint one with voter phases 1, 3, 3 and 2, the old half counts 3 voters and the new half
  // counts 3.
  if (config == nullptr) return 0;
  bool joint = config->kind == CONFIG_KIND_JOINT;
  // A mask that names neither half selects nobody, which has to be settled here because the loop
  // ignores the mask for a stable configuration.
  if (!joint && (phase_mask & PHASE_BOTH) == 0) return 0;
  uint32_t count = 0;
  for (uint32_t i = 0; i < members_of(config); i++) {
    const ClusterMember& m = config->members[i];
    if (is_voter(m) && (!joint || (phase_of(m) & phase_mask) != 0)) count++;
  }
  return count;
}

// Builds the union of both member lists, with each voter's phase telling in which half it votes.
// On failure it explains itself in why and returns -1, and out may then be partly filled and must
// not be used.
int cluster_config_derive_joint(const ClusterConfig* before, const ClusterConfig* target, ClusterConfig* out, char* why,
                                size_t why_size) {
  if (before == nullptr || target == nullptr || out == nullptr) {
    ledger_msgf(why, why_size, "null arg to derive_joint");
    return -1;
  }
  if (before->kind != CONFIG_KIND_STABLE || target->kind != CONFIG_KIND_STABLE) {
    ledger_msgf(why, why_size, "derive_joint requires stable before AND target (before kind=%u target kind=%u)",
                unsigned(before->kind), unsigned(target->kind));
    return -1;
  }
  if (target->member_count == 0 || target->member_count > CLUSTER_MAX_MEMBERS) {
    ledger_msgf(why, why_size, "derive_joint: target member_count=%u out of range", target->member_count);
    return -1;
  }
  // out is cleared before the inputs are read, so it must not be the same object as before or
  // target.
  memset(out, 0, sizeof(*out));
  out->kind = CONFIG_KIND_JOINT;
  out->seq = before->seq;
  out->term = before->term;
  // base_seq records the configuration this one was derived from. seq and term start as copies of
  // before's, so until they are stamped anew the joint record does not supersede a stamped before.
  out->base_seq = before->seq;
  // Before's members in its order, each keeping its own addresses and topology; then the arrivals.
  for (uint32_t i = 0; i < members_of(before); i++) {
    ClusterMember& m = out->members[out->member_count++];
    m = before->members[i];
    const ClusterMember* wanted = find_member(target, cluster_member_node_id(&m));
    bool voter_before = is_voter(m);
    // A node that stays keeps its entry from before, so a new address in target would be dropped
    // silently. The request is refused instead.
    if (wanted != nullptr && !same_endpoints(m, *wanted)) {
      ledger_msgf(why, why_size, "joint reconfig cannot change endpoints for node_id=%u (must be a separate reconfig)",
                  cluster_member_node_id(&m));
      return -1;
    }
    bool voter_after = wanted != nullptr && is_voter(*wanted);
    if (voter_before || voter_after) {
      m.bytes[MEMBER_OFF_ROLE] = CLUSTER_ROLE_VOTER;
      // Going from voters 1, 2, 3 to 2, 3, 4, node 1 gets phase 1 and nodes 2 and 3 get phase 3
      // here, and node 4 gets phase 2 in the loop below. A learner being promoted also gets phase
      // 2, as it had no vote before.
      m.bytes[MEMBER_OFF_PHASE] = uint8_t((voter_before ? PHASE_OLD : 0) | (voter_after ? PHASE_NEW : 0));
    } else {
      if (wanted != nullptr) m.bytes[MEMBER_OFF_ROLE] = role_of(*wanted);
      m.bytes[MEMBER_OFF_PHASE] = 0;
    }
  }
  for (uint32_t i = 0; i < target->member_count; i++) {
    const ClusterMember& arriving = target->members[i];
    if (find_member(before, cluster_member_node_id(&arriving)) != nullptr) continue;
    // Checked before the append, since two lists that each fit may exceed the array once merged.
    if (out->member_count == CLUSTER_MAX_MEMBERS) {
      ledger_msgf(why, why_size, "joint membership (union of OLD ∪ NEW) exceeds %u members", CLUSTER_MAX_MEMBERS);
      return -1;
    }
    ClusterMember& m = out->members[out->member_count++];
    m = arriving;
    m.bytes[MEMBER_OFF_PHASE] = is_voter(arriving) ? PHASE_NEW : 0;
  }
  // Each half must reach its own majority, so a half without voters could never agree to anything.
  if (!both_halves_have_voters(out)) {
    ledger_msgf(why, why_size, "joint config would leave one half with zero voters");
    return -1;
  }
  return 0;
}

// Derives the one stable configuration that may follow a joint one: the old-only voters go, the
// rest stay in order, and voters vote in both phases again. Phases 1, 3, 3, 2 for nodes 1 to 4
// leave nodes 2, 3 and 4. joint and out must differ because out is cleared first.
int cluster_config_derive_post_joint(const ClusterConfig* joint, ClusterConfig* out) {
  if (joint == nullptr || out == nullptr || joint == out || joint->kind != CONFIG_KIND_JOINT) return -1;
  memset(out, 0, sizeof(*out));
  out->kind = CONFIG_KIND_STABLE;
  out->seq = joint->seq;
  out->term = joint->term;
  out->base_seq = joint->seq;
  for (uint32_t i = 0; i < members_of(joint); i++) {
    const ClusterMember& m = joint->members[i];
    if (is_voter(m) && phase_of(m) == PHASE_OLD) continue;  // it leaves with the joint configuration
    ClusterMember& kept = out->members[out->member_count++];
    kept = m;
    kept.bytes[MEMBER_OFF_PHASE] = is_voter(m) ? PHASE_BOTH : 0;
  }
  return 0;
}

// Decides by the kinds of both sides: a joint configuration may go only to the stable one derived
// from it, a stable one may go to any joint one with voters in both halves, and stable to stable
// may change one voter. Returns 0 if allowed, or -1 with the reason in why.
int cluster_config_check_safe_transition(const ClusterConfig* before, const ClusterConfig* after, char* why,
                                         size_t why_size) {
  if (before == nullptr || after == nullptr) {
    ledger_msgf(why, why_size, "null config in safety check");
    return -1;
  }
  if (after->member_count > CLUSTER_MAX_MEMBERS) {
    ledger_msgf(why, why_size, "after->member_count=%u exceeds cap %u", after->member_count, CLUSTER_MAX_MEMBERS);
    return -1;
  }
  if (before->kind == CONFIG_KIND_JOINT) {
    if (after->kind == CONFIG_KIND_JOINT) {
      ledger_msgf(why, why_size, "joint→joint not allowed (current transition must complete first)");
      return -1;
    }
    if (after->kind != CONFIG_KIND_STABLE) {
      ledger_msgf(why, why_size, "joint→after must be stable (got kind=%u)", unsigned(after->kind));
      return -1;
    }
    // Allocated on the heap because the record has room for the maximum membership, over 14 KB of
    // entries. A failed allocation refuses the transition.
    std::unique_ptr<ClusterConfig> expected(new (std::nothrow) ClusterConfig);
    if (expected == nullptr || cluster_config_derive_post_joint(before, expected.get()) != 0) {
      ledger_msgf(why, why_size, "joint→stable: derive_post_joint failed");
      return -1;
    }
    // Equal counts together with the search below make the two lists match in any order. Without
    // this check, extra members in after would go unnoticed.
    if (expected->member_count != after->member_count) {
      ledger_msgf(why, why_size, "joint→stable mismatch: expected %u members got %u", expected->member_count,
                  after->member_count);
      return -1;
    }
    for (uint32_t i = 0; i < expected->member_count; i++) {
      const ClusterMember& want = expected->members[i];
      bool found = false;
      for (uint32_t j = 0; j < after->member_count && !found; j++) {
        const ClusterMember& got = after->members[j];
        // Role, eviction mark and the three endpoints must match. Topology labels, priority and
        // the query endpoint are not compared, so a difference there does not block the
        // transition.
        found = cluster_member_node_id(&got) == cluster_member_node_id(&want) && role_of(got) == role_of(want) &&
                got.bytes[MEMBER_OFF_EVICTED_VOTER] == want.bytes[MEMBER_OFF_EVICTED_VOTER] &&
                same_endpoints(got, want);
      }
      if (!found) {
        ledger_msgf(why, why_size,
                    "joint→stable mismatch: expected node_id=%u role=%u evicted_voter=%u with the joint's endpoints",
                    cluster_member_node_id(&want), unsigned(role_of(want)),
                    unsigned(want.bytes[MEMBER_OFF_EVICTED_VOTER]));
        return -1;
      }
    }
    return 0;
  }
  if (after->kind == CONFIG_KIND_JOINT) {
    if (both_halves_have_voters(after)) return 0;
    ledger_msgf(why, why_size, "joint config has zero voters in one half-quorum");
    return -1;
  }
  // Stable to stable: at most one voter may enter or leave the voter set.
  uint32_t before_voters[CLUSTER_MAX_MEMBERS], after_voters[CLUSTER_MAX_MEMBERS];
  uint32_t before_count = 0, after_count = 0;
  auto collect = [](const ClusterConfig* c, uint32_t* ids, uint32_t* count) {
    for (uint32_t i = 0; i < members_of(c); i++) {
      if (!is_voter(c->members[i])) continue;
      uint32_t id = cluster_member_node_id(&c->members[i]);
      // An id listed twice is collected once, otherwise a duplicate would inflate the voter counts
      // and the difference.
      bool seen = false;
      for (uint32_t k = 0; k < *count && !seen; k++)
        seen = ids[k] == id;
      if (!seen) ids[(*count)++] = id;
    }
  };
  collect(before, before_voters, &before_count);
  collect(after, after_voters, &after_count);
  if (after_count == 0) {
    ledger_msgf(why, why_size, "reconfig would leave zero voters");
    return -1;
  }
  auto holds = [](const uint32_t* ids, uint32_t count, uint32_t id) {
    for (uint32_t k = 0; k < count; k++)
      if (ids[k] == id) return true;
    return false;
  };
  // Counts voters that left plus voters that arrived. From 1, 2, 3 to 1, 2, 3, 4 gives 1 and
  // passes. Replacing 3 by 4 gives 2 and needs a joint configuration, because only sets that
  // differ by one voter are sure to have overlapping majorities.
  uint32_t difference = 0;
  for (uint32_t k = 0; k < before_count; k++)
    difference += holds(after_voters, after_count, before_voters[k]) ? 0 : 1;
  for (uint32_t k = 0; k < after_count; k++)
    difference += holds(before_voters, before_count, after_voters[k]) ? 0 : 1;
  if (difference > 1) {
    ledger_msgf(why, why_size,
                "voter-set symmetric difference=%u exceeds single-server limit of 1 (before voters=%u, after "
                "voters=%u)",
                difference, before_count, after_count);
    return -1;
  }
  return 0;
}

// Returns 1 when b may replace a. The order of arguments matters: a is the one held, b the
// candidate, and equal stamps give 0.
int cluster_config_supersedes(const ClusterConfig* a, const ClusterConfig* b) {
  if (a == nullptr || b == nullptr) return 0;
  if (is_unstamped(a) || is_unstamped(b)) return 1;
  // The term outranks the seq: against a held term 3, seq 10, a candidate with term 4, seq 7 wins.
  // When one side has no term, the seq alone decides below.
  if (a->term != 0 && b->term != 0) return b->term > a->term || (b->term == a->term && b->seq > a->seq) ? 1 : 0;
  return b->seq > a->seq ? 1 : 0;
}

// Brings slot and file to config if it is newer. outcome tells apart what the return value does
// not: 1 written, 2 skipped as older, 3 skipped as already held, and 0 on failure.
int cluster_config_apply_ex(ClusterConfig* slot, const char* data_dir, const ClusterConfig* config, int* outcome) {
  if (outcome != nullptr) *outcome = 0;
  if (slot == nullptr || data_dir == nullptr || config == nullptr || config->member_count > CLUSTER_MAX_MEMBERS)
    return -1;
  if (cluster_config_supersedes(slot, config) == 0) {
    bool same = config->seq == slot->seq && config->term == slot->term;
    ledger_log_message(LOG_LEVEL_DEBUG, "cluster", "config_apply_stale_skipped",
                       "[cluster] NOT applying config term=%llu seq=%llu over the persisted term=%llu seq=%llu — %s, "
                       "and applying it would regress membership. Treated as already satisfied so the frame still "
                       "counts as applied\n",
                       (unsigned long long)config->term, (unsigned long long)config->seq,
                       (unsigned long long)slot->term, (unsigned long long)slot->seq,
                       same ? "it is the config already held" : "it is older");
    if (outcome != nullptr) *outcome = same ? 3 : 2;
    return 0;
  }
  // The file comes first. If the write fails, the slot keeps the old configuration, so memory does
  // not run ahead of what a restart would load.
  if (cluster_config_write(data_dir, config) != 0) return -1;
  // slot and config may be the same object, in which case the write to the file was all that was
  // needed.
  if (slot != config) *slot = *config;
  if (outcome != nullptr) *outcome = 1;
  return 0;
}

// For callers that need no outcome: 0 covers both a configuration written now and one skipped as
// old or already held.
int cluster_config_apply(ClusterConfig* slot, const char* data_dir, const ClusterConfig* config) {
  return cluster_config_apply_ex(slot, data_dir, config, nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// The applied configuration in the cluster state, under its main mutex.

void cluster_config_lock(ClusterState* cluster) {
  // Does nothing before sync_ready. The unlock makes the same test, so sync_ready must not change
  // between the two calls.
  if (cluster != nullptr && cluster->sync_ready) cluster_lock(cluster, __LINE__);
}

void cluster_config_unlock(ClusterState* cluster) {
  if (cluster != nullptr && cluster->sync_ready) cluster_unlock(cluster);
}

void cluster_config_persisted_locked(ClusterState* cluster, ClusterConfig* out) {
  // Copies the whole record, so the caller can go on using it after releasing the lock it must
  // hold here. A null cluster gives an all-zero record, which counts as unstamped.
  if (out == nullptr) return;
  if (cluster != nullptr) {
    *out = cluster->persisted_config;
  } else {
    memset(out, 0, sizeof(*out));
  }
}

uint32_t cluster_self_node_id(ClusterState* cluster) { return cluster != nullptr ? cluster->node_id : 0; }
