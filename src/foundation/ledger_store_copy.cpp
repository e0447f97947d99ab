// Whole-store copies for offline tools: a recursive copy of regular files and directories only, and the store copy
// that also takes the roots a configuration moves out of the data directory and points a configuration at them.
// Invariant: nothing is ever written under a source path; the destination of every file is created exclusively.
#include "foundation/ledger_store_copy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "foundation/ledger_durable.h"

namespace {

int copy_fail(char* err, size_t err_size, int code, const char* fmt, const char* path, int saved_errno) {
  if (err != nullptr && err_size > 0) snprintf(err, err_size, fmt, path, strerror(saved_errno));
  return code;
}

int copy_path_too_long(char* err, size_t err_size, const std::string& path) {
  if (err != nullptr && err_size > 0) snprintf(err, err_size, "path too long: %.200s...", path.c_str());
  return LEDGER_COPY_FAILED;
}

ssize_t copy_read(int fd, char* buf, size_t len) {
  for (;;) {
    ssize_t n = read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int copy_file(const std::string& src, const std::string& dst, mode_t mode, char* err, size_t err_size) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return copy_fail(err, err_size, LEDGER_COPY_FAILED, "cannot open %s: %s", src.c_str(), errno);
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    int saved = errno;
    close(in);
    return copy_fail(err, err_size, LEDGER_COPY_FAILED, "cannot create %s: %s", dst.c_str(), saved);
  }
  std::string buf(LEDGER_COPY_CHUNK, '\0');
  int rc = LEDGER_COPY_OK;
  for (;;) {
    ssize_t n = copy_read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      rc = copy_fail(err, err_size, LEDGER_COPY_FAILED, "cannot read %s: %s", src.c_str(), errno);
      break;
    }
    if (ledger_write_full(out, buf.data(), size_t(n)) != 0) {
      rc = copy_fail(err, err_size, LEDGER_COPY_FAILED, "cannot write %s: %s", dst.c_str(), errno);
      break;
    }
  }
  // The creation mode passed the umask; the copy carries the source's bits exactly.
  if (rc == LEDGER_COPY_OK && fchmod(out, mode) != 0) {
    rc = copy_fail(err, err_size, LEDGER_COPY_FAILED, "cannot set the mode of %s: %s", dst.c_str(), errno);
  }
  close(in);
  if (close(out) != 0 && rc == LEDGER_COPY_OK) {
    rc = copy_fail(err, err_size, LEDGER_COPY_FAILED, "cannot write %s: %s", dst.c_str(), errno);
  }
  if (rc != LEDGER_COPY_OK) unlink(dst.c_str());
  return rc;
}

int copy_dir(const std::string& src, const std::string& dst, char* err, size_t err_size) {
  if (src.size() >= LEDGER_COPY_PATH_MAX) return copy_path_too_long(err, err_size, src);
  if (dst.size() >= LEDGER_COPY_PATH_MAX) return copy_path_too_long(err, err_size, dst);
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) {
    return copy_fail(err, err_size, LEDGER_COPY_FAILED, "cannot stat %s: %s", src.c_str(), errno);
  }
  if (!S_ISDIR(st.st_mode)) return copy_fail(err, err_size, LEDGER_COPY_FAILED, "%s: %s", src.c_str(), ENOTDIR);
  mode_t mode = st.st_mode & 07777;
  // Made writable for its owner while it is filled; the source's bits are set once it is complete.
  if (mkdir(dst.c_str(), mode | S_IRWXU) != 0) {
    return copy_fail(err, err_size, LEDGER_COPY_FAILED, "cannot create %s: %s", dst.c_str(), errno);
  }
  DIR* dir = opendir(src.c_str());
  if (dir == nullptr) return copy_fail(err, err_size, LEDGER_COPY_FAILED, "cannot open %s: %s", src.c_str(), errno);
  int rc = LEDGER_COPY_OK;
  while (rc == LEDGER_COPY_OK) {
    errno = 0;
    struct dirent* ent = readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) rc = copy_fail(err, err_size, LEDGER_COPY_FAILED, "cannot read %s: %s", src.c_str(), errno);
      break;
    }
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    std::string child_src = src + "/" + ent->d_name;
    std::string child_dst = dst + "/" + ent->d_name;
    if (child_src.size() >= LEDGER_COPY_PATH_MAX) {
      rc = copy_path_too_long(err, err_size, child_src);
      break;
    }
    if (child_dst.size() >= LEDGER_COPY_PATH_MAX) {
      rc = copy_path_too_long(err, err_size, child_dst);
      break;
    }
    struct stat child;
    if (lstat(child_src.c_str(), &child) != 0) {
      rc = copy_fail(err, err_size, LEDGER_COPY_FAILED, "cannot stat %s: %s", child_src.c_str(), errno);
    } else if (S_ISDIR(child.st_mode)) {
      rc = copy_dir(child_src, child_dst, err, err_size);
    } else if (S_ISREG(child.st_mode)) {
      rc = copy_file(child_src, child_dst, child.st_mode & 07777, err, err_size);
    } else {
      if (err != nullptr && err_size > 0) snprintf(err, err_size, "%s", child_src.c_str());
      rc = LEDGER_COPY_NON_REGULAR;
    }
  }
  closedir(dir);
  if (rc == LEDGER_COPY_OK && chmod(dst.c_str(), mode) != 0) {
    rc = copy_fail(err, err_size, LEDGER_COPY_FAILED, "cannot set the mode of %s: %s", dst.c_str(), errno);
  }
  return rc;
}

// The roots a configuration may move out of the data directory; each key names its copy under roots/.
struct StoreRoot {
  const char* key;
  char (NodeConfig::*field)[256];
};
constexpr StoreRoot STORE_ROOTS[] = {
    {"wal_dir", &NodeConfig::wal_dir},           {"segments_dir", &NodeConfig::segments_dir},
    {"snapshot_dir", &NodeConfig::snapshot_dir}, {"meta_dir", &NodeConfig::meta_dir},
    {"dedup_dir", &NodeConfig::dedup_dir},       {"index_cold_dir", &NodeConfig::index_cold_dir},
};
constexpr size_t STORE_ROOT_COUNT = sizeof(STORE_ROOTS) / sizeof(STORE_ROOTS[0]);

struct RootPlan {
  size_t root = 0;
  std::string canonical;  // empty: the root does not exist yet
  std::string copy;       // where the copy configuration points it
  bool copied = false;    // this root is copied itself (it is outside the data directory and every other copy)
};

// The part of path below base ("" when they are equal), or null when path is not inside base.
const char* path_below(const std::string& path, const std::string& base) {
  if (base == "/") return path.c_str() + 1;
  if (path.compare(0, base.size(), base) != 0) return nullptr;
  if (path.size() == base.size()) return "";
  return path[base.size()] == '/' ? path.c_str() + base.size() + 1 : nullptr;
}

std::string path_under(const std::string& base, const char* rel) { return rel[0] == '\0' ? base : base + "/" + rel; }

// 0 with the resolved path, or -1 with errno.
int canonical_path(const char* path, std::string* out) {
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) return -1;
  *out = resolved;
  free(resolved);
  return 0;
}

}  // namespace

int ledger_copy_tree(const char* src, const char* dst, char* err, size_t err_size) {
  if (err != nullptr && err_size > 0) err[0] = '\0';
  if (src == nullptr || dst == nullptr || src[0] == '\0' || dst[0] == '\0') {
    return copy_fail(err, err_size, LEDGER_COPY_FAILED, "%s: %s", "copy", EINVAL);
  }
  return copy_dir(src, dst, err, err_size);
}

int ledger_copy_store(const NodeConfig* config, const char* dest, NodeConfig* copy_config, char* err, size_t err_size) {
  if (err != nullptr && err_size > 0) err[0] = '\0';
  if (config == nullptr || dest == nullptr || dest[0] == '\0' || copy_config == nullptr) {
    return copy_fail(err, err_size, LEDGER_COPY_FAILED, "%s: %s", "store copy", EINVAL);
  }
  const size_t field_cap = sizeof(config->data_dir);
  std::string data;
  if (canonical_path(config->data_dir, &data) != 0) {
    return copy_fail(err, err_size, LEDGER_COPY_FAILED, "data directory %s: %s", config->data_dir, errno);
  }
  std::string store = std::string(dest) + "/store";
  std::string roots = std::string(dest) + "/roots";
  if (store.size() >= field_cap) return copy_path_too_long(err, err_size, store);

  // Plan every root before copying anything, outermost first, so a root nested in another copied root (or two
  // keys naming one directory) is copied once and found inside that copy.
  RootPlan plans[STORE_ROOT_COUNT];
  size_t plan_count = 0;
  for (size_t i = 0; i < STORE_ROOT_COUNT; i++) {
    const char* value = config->*STORE_ROOTS[i].field;
    if (value[0] == '\0') continue;
    RootPlan& plan = plans[plan_count++];
    plan.root = i;
    if (canonical_path(value, &plan.canonical) != 0) {
      if (errno != ENOENT) return copy_fail(err, err_size, LEDGER_COPY_FAILED, "storage root %s: %s", value, errno);
      plan.canonical.clear();
    }
  }
  std::stable_sort(plans, plans + plan_count,
                   [](const RootPlan& a, const RootPlan& b) { return a.canonical.size() < b.canonical.size(); });
  for (size_t i = 0; i < plan_count; i++) {
    RootPlan& plan = plans[i];
    const char* key = STORE_ROOTS[plan.root].key;
    if (plan.canonical.empty()) {
      plan.copy = roots + "/" + key;
    } else if (const char* rel = path_below(plan.canonical, data)) {
      plan.copy = path_under(store, rel);
    } else {
      for (size_t j = 0; j < i && plan.copy.empty(); j++) {
        if (!plans[j].copied) continue;
        if (const char* inner = path_below(plan.canonical, plans[j].canonical))
          plan.copy = path_under(plans[j].copy, inner);
      }
      if (plan.copy.empty()) {
        plan.copy = roots + "/" + key;
        plan.copied = true;
      }
    }
    if (plan.copy.size() >= field_cap) return copy_path_too_long(err, err_size, plan.copy);
  }

  int rc = ledger_copy_tree(data.c_str(), store.c_str(), err, err_size);
  if (rc != LEDGER_COPY_OK) return rc;
  bool roots_made = false;
  for (size_t i = 0; i < plan_count; i++) {
    const RootPlan& plan = plans[i];
    // A root not made yet gets its place under roots/ too, which must exist for an open to create it there.
    if (!plan.copied && !plan.canonical.empty()) continue;
    if (!roots_made) {
      if (mkdir(roots.c_str(), 0700) != 0) {
        return copy_fail(err, err_size, LEDGER_COPY_FAILED, "cannot create %s: %s", roots.c_str(), errno);
      }
      roots_made = true;
    }
    if (!plan.copied) continue;
    rc = ledger_copy_tree(plan.canonical.c_str(), plan.copy.c_str(), err, err_size);
    if (rc != LEDGER_COPY_OK) return rc;
  }

  if (copy_config != config) *copy_config = *config;
  snprintf(copy_config->data_dir, field_cap, "%s", store.c_str());
  for (size_t i = 0; i < plan_count; i++) {
    snprintf(copy_config->*STORE_ROOTS[plans[i].root].field, field_cap, "%s", plans[i].copy.c_str());
  }
  return LEDGER_COPY_OK;
}

int ledger_remove_tree(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
  // A copied directory may carry its source's read-only bits; its owner can always restore write access.
  (void)chmod(path, (st.st_mode & 07777) | S_IRWXU);
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int rc = 0;
  int saved = 0;
  for (;;) {
    errno = 0;
    struct dirent* ent = readdir(dir);
    if (ent == nullptr) {
      if (errno != 0 && rc == 0) {
        rc = -1;
        saved = errno;
      }
      break;
    }
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    std::string child = std::string(path) + "/" + ent->d_name;
    if (ledger_remove_tree(child.c_str()) != 0 && rc == 0) {
      rc = -1;
      saved = errno;
    }
  }
  closedir(dir);
  if (rc != 0) {
    errno = saved;
    return -1;
  }
  return rmdir(path) == 0 || errno == ENOENT ? 0 : -1;
}

void ledger_copy_store_real_text(const char* text_in, const NodeConfig* real, const NodeConfig* copy, char* out_buf,
                                 size_t out_size) {
  if (out_buf == nullptr || out_size == 0) return;
  std::string text = text_in != nullptr ? text_in : "";
  struct Pair {
    const char* copy;
    const char* real;
  };
  Pair pairs[] = {{copy->wal_dir, real->wal_dir},           {copy->segments_dir, real->segments_dir},
                  {copy->snapshot_dir, real->snapshot_dir}, {copy->meta_dir, real->meta_dir},
                  {copy->dedup_dir, real->dedup_dir},       {copy->index_cold_dir, real->index_cold_dir},
                  {copy->data_dir, real->data_dir}};
  // Longest copy path first, so a root inside another copy is put back as itself.
  std::sort(std::begin(pairs), std::end(pairs),
            [](const Pair& a, const Pair& b) { return strlen(a.copy) > strlen(b.copy); });
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const Pair* hit = nullptr;
    for (const Pair& p : pairs) {
      size_t n = strlen(p.copy);
      if (n > 0 && p.real[0] != '\0' && text.compare(at, n, p.copy) == 0) {
        hit = &p;
        break;
      }
    }
    if (hit == nullptr) {
      out += text[at++];
    } else {
      out += hit->real;
      at += strlen(hit->copy);
    }
  }
  snprintf(out_buf, out_size, "%s", out.c_str());
}
