// The activation journal and the renames it guards (see backup_activation.h). The journal is fixed text, one
// "key=value" line each, so any later process can undo a half-done activation without this one's memory.
#include "programs/obridb_backup/backup_activation.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/ledger_restore_journal.h"
#include "programs/obridb_backup/backup_fs.h"

namespace obridb_backup {

namespace {

constexpr size_t JOURNAL_MAX_BYTES = 1 << 20;

bool path_exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// The final directory split into its parent text and last component (trailing slashes ignored).
int split_final(const char* final_dir, std::string* parent, std::string* name) {
  std::string dir = final_dir;
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  size_t slash = dir.rfind('/');
  *name = slash == std::string::npos ? dir : dir.substr(slash + 1);
  if (name->empty() || *name == "." || *name == "..") return -1;
  *parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  return 0;
}

int set_path(char* out, const std::string& value) {
  if (value.size() >= ACTIVATION_PATH_MAX) return -1;
  memcpy(out, value.c_str(), value.size() + 1);
  return 0;
}

// Puts every target of the plan back to what it held when the journal was written, removes the staging trees,
// then the journal. Safe to repeat after a crash at any point: each step looks at what stands before it moves.
int undo_plan(const ActivationPlan* plan, char* err, size_t err_size) {
  for (int i = 0; i < plan->count; i++) {
    const ActivationTarget& t = plan->targets[i];
    bool aside = path_exists(t.aside_dir);
    bool new_in_place = t.had_old ? aside && path_exists(t.final_dir) : path_exists(t.final_dir);
    if (new_in_place) {
      // The staged name is free again (it was renamed in); the new tree goes back there and is removed below.
      if (remove_tree(t.staging_dir) != 0 || backup_rename(t.final_dir, t.staging_dir) != 0) {
        snprintf(err, err_size, "undo activation of %s: %s", t.final_dir, strerror(errno));
        return -1;
      }
    }
    if (t.had_old && aside && backup_rename(t.aside_dir, t.final_dir) != 0) {
      snprintf(err, err_size, "put back %s: %s", t.final_dir, strerror(errno));
      return -1;
    }
    if (backup_sync_parent(t.final_dir) != 0) {
      snprintf(err, err_size, "sync the parent of %s: %s", t.final_dir, strerror(errno));
      return -1;
    }
  }
  for (int i = 0; i < plan->count; i++) {
    if (remove_tree(plan->targets[i].staging_dir) != 0) {
      snprintf(err, err_size, "remove staging %s: %s", plan->targets[i].staging_dir, strerror(errno));
      return -1;
    }
  }
  if (backup_unlink(plan->journal_path) != 0 && errno != ENOENT) {
    snprintf(err, err_size, "remove activation journal %s: %s", plan->journal_path, strerror(errno));
    return -1;
  }
  if (backup_sync_parent(plan->journal_path) != 0) {
    snprintf(err, err_size, "sync the parent of %s: %s", plan->journal_path, strerror(errno));
    return -1;
  }
  return 0;
}

// The set-aside and staging trees of a committed plan removed, then the journal.
int finish_plan(const ActivationPlan* plan, char* err, size_t err_size) {
  for (int i = 0; i < plan->count; i++) {
    const ActivationTarget& t = plan->targets[i];
    if (remove_tree(t.aside_dir) != 0 || remove_tree(t.staging_dir) != 0) {
      snprintf(err, err_size,
               "activated %s, but could not remove the earlier tree %s: %s; re-run the restore to finish", t.final_dir,
               t.aside_dir, strerror(errno));
      return -1;
    }
  }
  if ((backup_unlink(plan->journal_path) != 0 && errno != ENOENT) || backup_sync_parent(plan->journal_path) != 0) {
    snprintf(err, err_size, "activated, but could not remove the activation journal %s: %s; re-run the restore",
             plan->journal_path, strerror(errno));
    return -1;
  }
  return 0;
}

// The value of "key=" on the line at *cursor; advances past the line. -1 when the line holds another key.
int take_line(const char** cursor, const char* key, std::string* value) {
  const char* line = *cursor;
  const char* end = strchr(line, '\n');
  if (end == nullptr) return -1;
  size_t key_len = strlen(key);
  if (static_cast<size_t>(end - line) < key_len + 1 || strncmp(line, key, key_len) != 0 || line[key_len] != '=') {
    return -1;
  }
  value->assign(line + key_len + 1, end);
  *cursor = end + 1;
  return 0;
}

int parse_journal(const char* text, ActivationPlan* plan) {
  const char* cursor = text;
  std::string value;
  if (take_line(&cursor, "format", &value) != 0 || value != ACTIVATION_JOURNAL_FORMAT) return -1;
  if (take_line(&cursor, "targets", &value) != 0) return -1;
  char* end = nullptr;
  long count = strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != 0 || count < 1 || count > ACTIVATION_MAX_TARGETS) return -1;
  plan->count = static_cast<int>(count);
  if (take_line(&cursor, "state", &value) != 0 || (value != "moving" && value != "committed")) return -1;
  plan->committed = value == "committed";
  for (int i = 0; i < plan->count; i++) {
    ActivationTarget& t = plan->targets[i];
    if (take_line(&cursor, "final", &value) != 0 || value.empty() || set_path(t.final_dir, value) != 0) return -1;
    if (take_line(&cursor, "staging", &value) != 0 || value.empty() || set_path(t.staging_dir, value) != 0) return -1;
    if (take_line(&cursor, "aside", &value) != 0 || value.empty() || set_path(t.aside_dir, value) != 0) return -1;
    if (take_line(&cursor, "had_old", &value) != 0 || (value != "0" && value != "1")) return -1;
    t.had_old = value == "1";
  }
  if (take_line(&cursor, "end", &value) != 0 || !value.empty() || *cursor != 0) return -1;
  return 0;
}

// The journal as a new name: a temporary file written and synced, renamed over, its directory synced, so a reader
// sees either no journal or the whole of it.
int write_journal_file(const char* path, const std::string& text) {
  std::string tmp = std::string(path) + ".tmp";
  int fd = backup_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool ok = write_all_fd(fd, text.data(), text.size()) == 0 && backup_sync_fd(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && backup_rename(tmp.c_str(), path) == 0 && backup_sync_parent(path) == 0) return 0;
  int saved_errno = errno;
  (void)unlink(tmp.c_str());
  errno = saved_errno;
  return -1;
}

// The journal text of the plan as it stands, written as a new name.
int write_plan(const ActivationPlan* plan, char* err, size_t err_size) {
  std::string text = std::string("format=") + ACTIVATION_JOURNAL_FORMAT + "\ntargets=" + std::to_string(plan->count) +
                     "\nstate=" + (plan->committed ? "committed" : "moving") + "\n";
  for (int i = 0; i < plan->count; i++) {
    const ActivationTarget& t = plan->targets[i];
    text += std::string("final=") + t.final_dir + "\nstaging=" + t.staging_dir + "\naside=" + t.aside_dir +
            "\nhad_old=" + (t.had_old ? "1" : "0") + "\n";
  }
  text += "end=\n";
  if (text.size() > JOURNAL_MAX_BYTES) {
    snprintf(err, err_size, "activation journal too large");
    return -1;
  }
  if (write_journal_file(plan->journal_path, text) != 0) {
    snprintf(err, err_size, "write activation journal %s: %s", plan->journal_path, strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace

int activation_plan_init(ActivationPlan* plan, const char* const* final_dirs, int count, long pid, char* err,
                         size_t err_size) {
  memset(plan, 0, sizeof(*plan));
  if (count < 1 || count > ACTIVATION_MAX_TARGETS) {
    snprintf(err, err_size, "too many directories");
    return -1;
  }
  if (ledger_restore_journal_path(final_dirs[0], plan->journal_path, sizeof(plan->journal_path)) != 0) {
    snprintf(err, err_size, "invalid target dir %s", final_dirs[0]);
    return -1;
  }
  plan->count = count;
  for (int i = 0; i < count; i++) {
    ActivationTarget& t = plan->targets[i];
    std::string parent;
    std::string name;
    if (strchr(final_dirs[i], '\n') != nullptr || split_final(final_dirs[i], &parent, &name) != 0) {
      snprintf(err, err_size, "invalid target dir %s", final_dirs[i]);
      return -1;
    }
    std::string base = parent + (parent == "/" ? "." : "/.") + name;
    if (set_path(t.final_dir, final_dirs[i]) != 0 ||
        set_path(t.staging_dir, base + ".restore-staging." + std::to_string(pid)) != 0 ||
        set_path(t.aside_dir, base + ".restore-aside." + std::to_string(pid)) != 0) {
      snprintf(err, err_size, "restore path too long: %s", final_dirs[i]);
      return -1;
    }
  }
  return 0;
}

int activation_recover(const char* data_dir, char* err, size_t err_size) {
  char journal[ACTIVATION_PATH_MAX];
  if (ledger_restore_journal_path(data_dir, journal, sizeof(journal)) != 0) {
    snprintf(err, err_size, "invalid target dir %s", data_dir);
    return -1;
  }
  if (!path_exists(journal)) return 0;
  char* text = nullptr;
  size_t len = 0;
  if (read_text_file(journal, &text, &len) != 0) {
    snprintf(err, err_size, "read activation journal %s: %s", journal, strerror(errno));
    return -1;
  }
  ActivationPlan* plan = static_cast<ActivationPlan*>(calloc(1, sizeof(ActivationPlan)));
  int rc = -1;
  if (plan == nullptr) {
    snprintf(err, err_size, "out of memory");
  } else if (strlen(text) != len || parse_journal(text, plan) != 0) {
    // Never guess over a journal we cannot read: moving the wrong tree could lose the only copy.
    snprintf(err, err_size, "activation journal %s is not readable; put its directories back by hand and remove it",
             journal);
  } else {
    memcpy(plan->journal_path, journal, sizeof(journal));
    if (plan->committed ? finish_plan(plan, err, err_size) == 0 : undo_plan(plan, err, err_size) == 0) {
      fprintf(stderr, "restore: found the journal of an interrupted activation (%s); %s\n", journal,
              plan->committed ? "it had completed, removed the earlier trees" : "put the earlier trees back");
      rc = 1;
    }
  }
  free(plan);
  free(text);
  return rc;
}

int activation_journal_write(ActivationPlan* plan, char* err, size_t err_size) {
  for (int i = 0; i < plan->count; i++)
    plan->targets[i].had_old = path_exists(plan->targets[i].final_dir);
  plan->committed = false;
  return write_plan(plan, err, err_size);
}

int activation_commit(ActivationPlan* plan, char* err, size_t err_size) {
  const char* failed = nullptr;
  // The data directory (target 0) comes last: until it moves, the node's own tree is untouched.
  for (int step = 1; step <= plan->count && failed == nullptr; step++) {
    const ActivationTarget& t = plan->targets[step % plan->count];
    if (t.had_old && backup_rename(t.final_dir, t.aside_dir) != 0) {
      failed = "set aside";
    } else if (backup_rename(t.staging_dir, t.final_dir) != 0) {
      failed = "activate restore";
    } else if (backup_sync_parent(t.final_dir) != 0) {
      failed = "sync activated parent";
    }
    if (failed != nullptr) {
      snprintf(err, err_size, "%s %s: %s", failed, t.final_dir, strerror(errno));
    }
  }
  if (failed == nullptr) {
    plan->committed = true;
    if (write_plan(plan, err, err_size) != 0) {
      plan->committed = false;
      failed = "commit";
    }
  }
  if (failed != nullptr) {
    char undo_err[512] = {};
    if (undo_plan(plan, undo_err, sizeof(undo_err)) != 0) {
      size_t used = strlen(err);
      snprintf(err + used, err_size - used, "; moving back also failed (%s): re-run the restore", undo_err);
    }
    return -1;
  }
  return finish_plan(plan, err, err_size);
}

int activation_abandon(ActivationPlan* plan, char* err, size_t err_size) { return undo_plan(plan, err, err_size); }

}  // namespace obridb_backup
