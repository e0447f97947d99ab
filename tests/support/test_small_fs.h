// A small real filesystem for full-disk tests: an ext4 image of a chosen size under a temporary directory, mounted
// through a loop device for the life of the object, unmounted before the directory goes. Where the machine cannot
// mount (not root, no mkfs.ext4, no free loop device) the object says why and the test skips with that text.
// Used by the tests of the checkpoint, the engine open and the daemon that need a disk that really fills.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_temp_dir.h"

namespace test_support {

// Runs argv (no shell) with its output discarded; true when it exited 0 within bound_s seconds.
inline bool run_quietly(const std::vector<std::string>& args, int bound_s = 60) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  for (int i = 0; i < bound_s * 100; i++) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

struct SmallFilesystem {
  static constexpr uint64_t HOST_MARGIN_BYTES = uint64_t(1) << 30;
  TempDir dir{"smallfs"};
  std::string image = dir.file("fs.img");
  std::string mount_point = dir.file("mnt");
  bool mounted = false;
  std::string why_not;  // set when the filesystem could not be made or mounted

  explicit SmallFilesystem(uint64_t size_bytes) {
    if (geteuid() != 0) {
      why_not = "mounting a loop filesystem needs root";
      return;
    }
    // The image takes its space from the machine's temporary filesystem as the small one fills. Where that has
    // little room, filling the small filesystem would fill the machine's too, and fail every test writing there
    // at the time: the image's blocks are taken up front, and only where the machine keeps a margin beside them.
    struct statvfs host {};
    uint64_t host_free = statvfs(dir.path.c_str(), &host) == 0
                             ? uint64_t(host.f_bavail) * (host.f_frsize != 0 ? host.f_frsize : host.f_bsize)
                             : 0;
    if (host_free < size_bytes + HOST_MARGIN_BYTES) {
      why_not = "the temporary filesystem has " + std::to_string(host_free >> 20) + " MiB free, fewer than the " +
                std::to_string((size_bytes + HOST_MARGIN_BYTES) >> 20) + " MiB the image and a margin need";
      return;
    }
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool sized = fd >= 0 && posix_fallocate(fd, 0, off_t(size_bytes)) == 0;
    if (fd >= 0) close(fd);
    if (!sized || mkdir(mount_point.c_str(), 0755) != 0) {
      why_not = "could not allocate the filesystem image under " + dir.path;
      return;
    }
    // No blocks held back for root: the tests run as root, and free space must mean what statvfs says. No discard,
    // which would give the image's blocks back to the machine.
    if (!run_quietly({"mkfs.ext4", "-q", "-F", "-m", "0", "-E", "nodiscard", image})) {
      why_not = "mkfs.ext4 is missing or failed";
      return;
    }
    if (!run_quietly({"mount", "-o", "loop", image, mount_point})) {
      why_not = "mount -o loop failed (no loop device free, or the machine does not allow mounts)";
      return;
    }
    mounted = true;
  }
  ~SmallFilesystem() {
    if (mounted && umount2(mount_point.c_str(), 0) != 0) umount2(mount_point.c_str(), MNT_DETACH);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  std::string path(const std::string& name) const { return mount_point + "/" + name; }

  // Bytes the process may still allocate on the filesystem.
  uint64_t free_bytes() const {
    struct statvfs s {};
    if (statvfs(mount_point.c_str(), &s) != 0) return 0;
    return uint64_t(s.f_bavail) * (s.f_frsize != 0 ? s.f_frsize : s.f_bsize);
  }

  // Takes space with a ballast file (allocated, not sparse) until at most keep_free_bytes are left, or as close to
  // that as the filesystem's own bookkeeping allows (its last blocks go in ever smaller pieces); true when done.
  bool fill_leaving(uint64_t keep_free_bytes, const std::string& name = "ballast") const {
    int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    off_t at = fstat(fd, &st) == 0 ? st.st_size : 0;
    uint64_t piece = uint64_t(64) << 20;
    for (int step = 0; step < 100000 && piece >= 4096; step++) {
      uint64_t have = free_bytes();
      if (have <= keep_free_bytes) break;
      uint64_t want = std::min(piece, have - keep_free_bytes);
      if (fallocate(fd, 0, at, off_t(want)) == 0) {
        at += off_t(want);
      } else if (errno == ENOSPC) {
        piece /= 2;
      } else {
        break;
      }
    }
    bool ok = fsync(fd) == 0 && free_bytes() <= keep_free_bytes + (uint64_t(1) << 20);
    close(fd);
    return ok;
  }
  // Gives the ballast's space back.
  void release(const std::string& name = "ballast") const { unlink(path(name).c_str()); }
};

}  // namespace test_support
