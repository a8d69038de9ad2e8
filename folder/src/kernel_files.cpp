// The kernel's own files: what views and blobs never read.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>

#include "corvane/folder/views.hpp"

namespace corvane::folder {

bool kernel_file(int descriptor) {
  // The kernel's views of processes and of the system, wherever mounted.
  static constexpr std::array<decltype(statfs::f_type), 9> kKernelFileSystems{
      PROC_SUPER_MAGIC, SYSFS_MAGIC,          DEVPTS_SUPER_MAGIC,  DEBUGFS_MAGIC, TRACEFS_MAGIC,
      SECURITYFS_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC};
  struct statfs system {};
  if (::fstatfs(descriptor, &system) != 0) return true;
  if (std::ranges::find(kKernelFileSystems, system.f_type) != kKernelFileSystems.end()) return true;
  // The devices: /dev is a file system of its own, of a kind shared with
  // ordinary temporary files, so it is told by the device it lies on.
  struct stat file {};
  struct stat devices {};
  struct stat root {};
  if (::fstat(descriptor, &file) != 0) return true;
  if (::stat("/dev", &devices) != 0 || ::stat("/", &root) != 0 || devices.st_dev == root.st_dev) return false;
  return file.st_dev == devices.st_dev;
}

}  // namespace corvane::folder
