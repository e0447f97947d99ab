// obrictl's membership and leadership commands: reconfig (bump, promote/demote, promote-standby; the offline
// --show-only and --force-single-voter), and transfer-leadership.
// Invariant: node ids are read strictly and every usage error is found before anything connects or is read; a
// declined confirmation sends and writes nothing; --force-single-voter holds the data-directory lock from the read
// of cluster_config.dat to its rewrite, so no node can start over the directory in between.
// Called by obrictl_main's dispatch (run_reconfig picks the reconfig form) with the arguments after the word.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_data_dir_lock.h"
#include "programs/obrictl/obrictl_cli.h"
#include "programs/obrictl/obrictl_offline.h"
#include "programs/obrictl/obrictl_values.h"

namespace obrictl {

namespace {

// The largest encoded configuration: one header plus the full member table. read_config and
// send_reconfig both size their buffers by it, and the assertion stops the build if a layout
// change moves it away from 14400 bytes.
constexpr uint32_t CONFIG_FILE_MAX = CLUSTER_CONFIG_HEADER_SIZE + CLUSTER_MEMBER_SIZE * CLUSTER_MAX_MEMBERS;
static_assert(CONFIG_FILE_MAX == 14400);
// Sizes the promote and demote arrays of cmd_reconfig separately, so 32 promotes and 32 demotes
// fit in one run and a 33rd of either kind is a usage error.
constexpr uint32_t ROLE_CHANGES_MAX = 32;  // of each kind
constexpr size_t CHANGE_TEXT_LIMIT = 256;
constexpr size_t SINGLE_VOTER_TEXT_BYTES = 512;
constexpr size_t LOCK_TEXT_BYTES = 128;
// Used for any lock result that is neither acquired nor held: not knowing whether a node runs is
// refused just like knowing that one does.
constexpr const char* LOCK_UNJUDGED =
    "cannot determine whether a node is running (no working file locking here, or the lock file is unreadable)";

bool is(const char* arg, const char* option) { return strcmp(arg, option) == 0; }
bool is_yes_flag(const char* arg) { return is(arg, "--yes") || is(arg, "-y"); }

// A node id: the whole text as one unsigned 32-bit decimal. "x" or "3x" is a usage error; reading it as 0 or 3
// would send a request about another node.
bool take_node_id(int argc, char** argv, int* i, uint32_t* out) {
  // Saved before take_option_value gets i by pointer, so bad_value can name the option even after
  // the index has moved on to its value.
  const char* option = argv[*i];
  const char* text = take_option_value(argc, argv, i);
  // False means exit code 2 to every caller, and none of them adds a line of its own. *i is the
  // position of the option on entry.
  if (text == nullptr) return false;
  if (parse_u32(text, out) != 0) {
    bad_value(option, text);
    return false;
  }
  return true;
}

// 0 with the file decoded into out, or 3 after its line was printed.
int read_config(const std::string& path, ClusterConfig* out) {
  // Both the online and offline forms of reconfig load the file through here. A file that cannot
  // be opened, read or decoded gives the same code, 3, so callers pass the result straight on.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "reconfig: cannot open %s: %s\n", path.c_str(), strerror(errno));
    return 3;
  }
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[CONFIG_FILE_MAX]);
  size_t length = 0;
  ssize_t n = 0;
  // A read may return fewer bytes than asked, so the loop goes on until end of file (n is 0) or a
  // full buffer. A read interrupted by a signal is repeated; another error leaves n at -1, which
  // the test after the close relies on to tell a failed read from a short file.
  while (length < CONFIG_FILE_MAX && (n = read(fd, bytes.get() + length, CONFIG_FILE_MAX - length)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    length += size_t(n);
  }
  close(fd);
  // The n < 0 test comes first so that a partly read file is never handed to the decoder. Read
  // errors and decode errors share one message.
  if (n < 0 || cluster_config_decode(bytes.get(), uint32_t(length), out) != 0) {
    fprintf(stderr, "reconfig: failed to decode %s (bad magic/version/CRC/size)\n", path.c_str());
    return 3;
  }
  return 0;
}

// Returns the first match as a pointer into config itself, so changes through it edit the
// configuration and it is valid only as long as config lives. The second bound keeps the scan
// inside the array whatever member_count says. Null means the id is no member.
ClusterMember* find_member(ClusterConfig* config, uint32_t node_id) {
  for (uint32_t i = 0; i < config->member_count && i < CLUSTER_MAX_MEMBERS; i++)
    if (cluster_member_node_id(&config->members[i]) == node_id) return &config->members[i];
  return nullptr;
}

// Closes the data-directory lock on every way out of the rewrite.
struct HeldLock {
  // -1 means no lock is held, so the destructor closes nothing when the acquire did not hand out a
  // descriptor.
  int fd = -1;
  ~HeldLock() {
    if (fd >= 0) close(fd);
  }
};

// Shared by both lock refusals. The caller supplies the reason, either the holder's text or
// LOCK_UNJUDGED, and returns 1 itself.
void print_refusal(const std::string& path, const char* reason) {
  fprintf(stderr,
          "reconfig: refusing to rewrite %s -- %s.\nThis rewrites the persisted config with no quorum agreeing to "
          "it, so it is only safe while the node is STOPPED. Stop the daemon and retry.\n",
          path.c_str(), reason);
}

// Printed to standard output only after the new file was written, since the steps it gives make
// sense only for a node whose file already names one voter.
constexpr const char* SINGLE_VOTER_NEXT_STEP =
    "\nNEXT STEP -- AND IT IS NOT OPTIONAL:\n  Restart this node with its STATIC PEERS REMOVED (peer_count=0 and\n  no "
    "peer entries in the node config). This file now says one voter;\n  the node config must agree.\n\n  Restarting "
    "with the OLD config still listing peers WOULD DISCARD\n  ACKED WRITES: replay is capped at the old commit meta, "
    "so frames\n  committed locally after it are dropped and their sequences reused.\n  Measured: tip 61 recovered as "
    "31, posted debits 2880 -> 1440, 30\n  acked frames gone. With peer_count=0 the same data directory keeps\n  them. "
    "The engine now REFUSES to start in that state rather than\n  doing it silently, so a missed edit costs you a "
    "failed start and\n  not the frames -- but it is still this step that fixes it.\n\n  Then confirm the exit worked: "
    "the checkpoint_blocked_stale_voters\n  ERROR must stop and WAL reclaim must advance.\n";

// The offline rewrite into a one-voter cluster. The lock is taken before the file is read and held until the new
// file is durable: a node that starts in between would run on the configuration this replaces.
int force_single_voter(const char* data_dir, const std::string& path, uint32_t node_id, bool yes) {
  // A directory without the file is no node's: fail on it before the lock would create a lock file there.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "reconfig: cannot open %s: %s\n", path.c_str(), strerror(errno));
    return 3;
  }
  // Declared before the acquire so that every return below, including those for a bad node id or a
  // declined prompt, releases the lock through the destructor.
  HeldLock lock;
  char holder[LOCK_TEXT_BYTES] = {};
  int rc = ledger_data_dir_lock_acquire(data_dir, &lock.fd, holder, sizeof holder);
  if (rc == DATA_DIR_LOCK_HELD) {
    // The acquire call may leave the holder text empty; the buffer starts zeroed, so the first
    // byte decides between that text and the general wording.
    print_refusal(path, holder[0] != 0 ? holder : "the data directory is open by a live node");
    return 1;
  }
  if (rc != DATA_DIR_LOCK_ACQUIRED) {
    print_refusal(path, LOCK_UNJUDGED);
    return 1;
  }
  auto old_config = std::make_unique<ClusterConfig>();
  // Read under the lock, not before it: the member list and seq used below then stay those of the
  // file being replaced.
  if (int code = read_config(path, old_config.get()); code != 0) return code;
  // Points into old_config, which therefore has to stay alive and unchanged until the member is
  // copied into the new configuration.
  const ClusterMember* kept = find_member(old_config.get(), node_id);
  if (kept == nullptr) {
    fprintf(stderr,
            "reconfig: node_id=%u is not a member of this config. Pass the id of THIS node -- run with --show-only "
            "to see it.\n",
            node_id);
    return 2;
  }
  // This test is needed because confirm_destructive proceeds without asking when standard input is
  // not a terminal. Without it a script that forgot --yes would rewrite the membership unprompted.
  if (!yes && isatty(STDIN_FILENO) != 1) {
    fputs(
        "reconfig: --force-single-voter needs --yes when stdin is not a terminal.\nIt rewrites membership with no "
        "quorum agreeing to it; that is not something to do implicitly from a script.\n",
        stderr);
    return 2;
  }
  char action[SINGLE_VOTER_TEXT_BYTES];
  // snprintf returns the length the whole text would need, so used can exceed the buffer when the
  // path is long. The used < sizeof action tests below keep sizeof action - used from wrapping to
  // a huge size.
  size_t used = size_t(snprintf(action, sizeof action,
                                "REWRITE %s so node %u is the only member, dropping %u other member(s):", path.c_str(),
                                node_id, old_config->member_count - 1));
  // Compares addresses rather than ids, which works because kept points into this same array. For
  // members 1, 2 and 3 with node 2 kept, the text gains " 1 3" and the count before it reads 2.
  for (uint32_t i = 0; i < old_config->member_count && used < sizeof action; i++)
    if (&old_config->members[i] != kept)
      used +=
          size_t(snprintf(action + used, sizeof action - used, " %u", cluster_member_node_id(&old_config->members[i])));
  if (used < sizeof action)
    snprintf(action + used, sizeof action - used,
             ". No quorum agrees to this. If any dropped member is still running with the old config, this creates "
             "a SPLIT BRAIN. You must ALSO restart this node with its static peers REMOVED (peer_count=0)");
  if (!confirm_destructive(action, yes)) {
    fputs("reconfig: aborted.\n", stderr);
    return 1;
  }

  // Built from zeroed memory instead of by editing the old configuration, so no dropped member and
  // no field not set below carries over.
  auto single = std::make_unique<ClusterConfig>();
  memset(single.get(), 0, sizeof *single);
  // Copies the whole member first, keeping its other fields, and then overrides the identity and
  // the evicted-voter mark.
  single->members[0] = *kept;
  cluster_member_set_identity(&single->members[0], node_id, CLUSTER_ROLE_VOTER);  // role voter, phase bits 3
  cluster_member_set_evicted_voter(&single->members[0], 0);
  single->member_count = 1;
  single->kind = 0;
  // The new configuration names the old one as its base and takes the next number: an old seq of
  // 41 gives base_seq 41 and seq 42. The term is carried over unchanged, as no election took
  // place.
  single->base_seq = old_config->seq;
  single->seq = old_config->seq + 1;
  single->term = old_config->term;
  if (cluster_config_write(data_dir, single.get()) != 0) {
    fprintf(stderr, "reconfig: failed to write %s\n", path.c_str());
    return 1;
  }
  printf("reconfig OK (offline): %s is now a single-voter cluster, config_seq=%llu\n", data_dir,
         (unsigned long long)single->seq);
  topo_print_config(single.get());
  fputs(SINGLE_VOTER_NEXT_STEP, stdout);
  return 0;
}

// Applies the promotes, then the demotes, and bumps the seq; 0, or 2 after naming a node that is no member.
int apply_role_changes(ClusterConfig* config, const uint32_t* promotes, uint32_t promote_count, const uint32_t* demotes,
                       uint32_t demote_count, char* action, size_t action_size) {
  // The sentence is built alongside the changes, so the prompt describes the same configuration
  // that is sent. On return 2 config may already hold some of the changes; the caller then drops
  // it without sending.
  size_t used = size_t(snprintf(
      action, action_size,
      "apply %u membership change(s) (leader picks single-server vs joint consensus):", promote_count + demote_count));
  // One index runs over both lists: with 2 promotes and 1 demote, k of 0 and 1 are promotes and k
  // of 2 reads demotes[0]. A node named in both lists ends as a learner, whatever the order on the
  // command line, because the demotes come last.
  for (uint32_t k = 0; k < promote_count + demote_count; k++) {
    bool promote = k < promote_count;
    uint32_t node_id = promote ? promotes[k] : demotes[k - promote_count];
    ClusterMember* member = find_member(config, node_id);
    if (member == nullptr) {
      fprintf(stderr, "reconfig: node_id=%u not in cluster\n", node_id);
      return 2;
    }
    cluster_member_set_role(member, promote ? CLUSTER_ROLE_VOTER : CLUSTER_ROLE_LEARNER);
    // The longest word, " promote 4294967295", is 19 characters, so it is never cut and n is its
    // true length.
    char word[32];
    int n = snprintf(word, sizeof word, " %s %u", promote ? "promote" : "demote", node_id);
    // Adds whole words only. The strict comparison leaves room for the terminator, which the n + 1
    // bytes of the copy include.
    if (used + size_t(n) < CHANGE_TEXT_LIMIT && used + size_t(n) < action_size) {
      memcpy(action + used, word, size_t(n) + 1);
      used += size_t(n);
    }
  }
  // Raised once for the whole set: three role changes at seq 7 still give 8.
  config->seq++;
  return 0;
}

// Sends the changed configuration to the node the run is connected to, after the operator agreed.
int send_reconfig(KavrinClientHandle* handle, const ClusterConfig* config, const char* action, bool yes) {
  // Connecting comes before the question, so the operator is not asked to approve a change that
  // cannot be delivered. A refusal after this point leaves an open connection but no request sent.
  if (need_client(handle) != 0) return 3;
  if (!confirm_destructive(action, yes)) {
    fputs("reconfig: aborted.\n", stderr);
    return 1;
  }
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[CONFIG_FILE_MAX]);
  int length = cluster_config_encode(config, bytes.get(), CONFIG_FILE_MAX);
  if (length <= 0) {
    fputs("reconfig: encode failed\n", stderr);
    return 1;
  }
  // The call takes the encoded bytes, not the struct. Its failure exits with 1 when the last
  // status is 0 or more and with 3 when it is negative.
  if (kavrin_cluster_reconfig(handle, bytes.get(), uint32_t(length)) != 0) {
    fprintf(stderr, "reconfig failed: %s\n", kavrin_client_last_error(handle));
    return client_failure_code(handle);
  }
  // The number is that of the local copy, raised before sending; it is not read back from the
  // node.
  printf("reconfig OK: new config_seq=%llu\n", (unsigned long long)config->seq);
  topo_print_config(config);
  return 0;
}

}  // namespace

int cmd_reconfig(KavrinClientHandle* handle, int argc, char** argv) {
  const char* data_dir = nullptr;
  bool show_only = false, bump_only = false, force = false, yes = false;
  uint32_t force_node = 0;
  uint32_t promotes[ROLE_CHANGES_MAX], demotes[ROLE_CHANGES_MAX];
  uint32_t promote_count = 0, demote_count = 0;
  for (int i = 0; i < argc; i++) {
    const char* arg = argv[i];
    if (is(arg, "--data-dir")) {
      if ((data_dir = take_option_value(argc, argv, &i)) == nullptr) return 2;
    } else if (is(arg, "--show-only")) {
      show_only = true;
    } else if (is(arg, "--bump-only")) {
      bump_only = true;
    } else if (is(arg, "--promote") || is(arg, "--demote")) {
      // One branch serves both options: the flag picks the counter and the array. The count goes
      // up only after the id parsed, so entries below it are always filled.
      bool promote = is(arg, "--promote");
      uint32_t& count = promote ? promote_count : demote_count;
      if (count == ROLE_CHANGES_MAX) {
        fprintf(stderr, "reconfig: too many %s flags\n", arg);
        return 2;
      }
      if (!take_node_id(argc, argv, &i, &(promote ? promotes : demotes)[count])) return 2;
      count++;
    } else if (is(arg, "--force-single-voter")) {
      if (!take_node_id(argc, argv, &i, &force_node)) return 2;
      force = true;
    } else if (is_yes_flag(arg)) {
      yes = true;
    }
  }
  if (data_dir == nullptr) {
    fputs("reconfig: --data-dir is required\n", stderr);
    return 2;
  }
  // All promotes and demotes together count as one form. "--promote 4 --demote 2" gives 1 and
  // passes; "--bump-only --promote 4" gives 2 and no form at all gives 0, both usage errors.
  int forms = int(show_only) + int(bump_only) + int(force) + int(promote_count + demote_count > 0);
  if (forms != 1) {
    fputs(
        "reconfig: exactly one of --show-only | --bump-only | --force-single-voter ID | one-or-more (--promote ID | "
        "--demote ID) is required\n",
        stderr);
    return 2;
  }
  if (handle == nullptr && !show_only && !force) {  // dispatch saw "--show-only" or the like as --data-dir's value
    fprintf(stderr, "reconfig: --data-dir '%s' reads as a flag; name the directory\n", data_dir);
    return 2;
  }
  std::string path = std::string(data_dir) + "/" + CLUSTER_CONFIG_FILE;
  // Leaves before the common read below, because this form has to read the file itself once it
  // holds the lock.
  if (force) return force_single_voter(data_dir, path, force_node, yes);

  auto config = std::make_unique<ClusterConfig>();
  if (int code = read_config(path, config.get()); code != 0) return code;
  if (show_only) {
    topo_print_config(config.get());
    return 0;
  }
  char action[CHANGE_TEXT_LIMIT];
  // Either branch raises seq exactly once, here or in apply_role_changes, so send_reconfig must
  // not raise it again.
  if (bump_only) {
    config->seq++;
    snprintf(action, sizeof action, "bump the cluster config sequence (config_seq -> %llu)",
             (unsigned long long)config->seq);
  } else if (int code = apply_role_changes(config.get(), promotes, promote_count, demotes, demote_count, action,
                                           sizeof action);
             code != 0) {
    return code;
  }
  return send_reconfig(handle, config.get(), action, yes);
}

int cmd_reconfig_promote_standby(KavrinClientHandle* handle, int argc, char** argv) {
  const char* group = nullptr;
  bool yes = false;
  for (int i = 1; i < argc; i++) {  // argv[0] is "promote-standby"
    // Both spellings fill the same variable, so the last one given wins.
    if (is(argv[i], "--group") || is(argv[i], "--region")) {
      if ((group = take_option_value(argc, argv, &i)) == nullptr) return 2;
    } else if (is_yes_flag(argv[i])) {
      yes = true;
    }
  }
  if (group == nullptr) {
    fputs("promote-standby: --group GROUP (or --region) is required\n", stderr);
    return 2;
  }
  if (need_client(handle) != 0) return 3;
  // A std::string rather than a fixed buffer, since the group name has no length limit here.
  std::string action = std::string("promote the best-caught-up standby in group '") + group + "' to VOTER";
  if (!confirm_destructive(action.c_str(), yes)) {
    fputs("promote-standby: aborted.\n", stderr);
    return 1;
  }
  uint32_t promoted = 0;
  if (kavrin_cluster_promote_standby(handle, group, &promoted) != 0) {
    fprintf(stderr, "promote-standby failed: %s\n", kavrin_client_last_error(handle));
    return client_failure_code(handle);
  }
  printf("promote-standby OK: promoted node %u (group '%s') to voter\n", promoted, group);
  return 0;
}

int cmd_transfer_leadership(KavrinClientHandle* handle, int argc, char** argv) {
  uint32_t target = 0;
  // A separate flag, because 0 is a value --target can carry and so cannot stand for "not given".
  bool have_target = false, yes = false;
  for (int i = 0; i < argc; i++) {
    if (is(argv[i], "--target")) {
      if (!take_node_id(argc, argv, &i, &target)) return 2;
      have_target = true;
    } else if (is_yes_flag(argv[i])) {
      yes = true;
    }
  }
  if (!have_target) {
    fputs("transfer-leadership: --target NODE_ID is required\n", stderr);
    return 2;
  }
  if (need_client(handle) != 0) return 3;
  // The fixed text is 28 characters and the largest id has 10 digits, so 39 bytes with the
  // terminator are enough.
  char action[64];
  snprintf(action, sizeof action, "transfer leadership to node %u", target);
  if (!confirm_destructive(action, yes)) {
    fputs("transfer-leadership: aborted.\n", stderr);
    return 1;
  }
  if (kavrin_cluster_transfer_leadership(handle, target) != 0) {
    fprintf(stderr, "transfer-leadership failed: %s\n", kavrin_client_last_error(handle));
    return client_failure_code(handle);
  }
  printf("transfer-leadership OK: node %u asked to campaign (election may still be in flight; poll cluster-status)\n",
         target);
  return 0;
}

}  // namespace obrictl
