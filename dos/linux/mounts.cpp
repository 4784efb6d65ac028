// Whether the locks of the file system a file lies on reach the other machines' nodes, from the
// kind of file system and its line of the mount table.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos.h"
#include "dos/host.h"
#include "dos/linux/host_calls.h"
#include "dos/linux/host_parts.h"
#include "dos/linux/posix.h"

namespace {

using dos_linux::fd_of;
using dos_linux::retry_eintr;
using dos_linux::stat_of;

// The fields of a mountinfo line, split at spaces ("36 35 0:52 / /mnt rw - fuse.sshfs host:
// rw,user_id=1000"): the mount's own options are the sixth, and after the lone "-" come the
// file system's type, its source and its own options.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t space = line.find_first_of(" \n");
    if (space != 0) fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

bool has_option(std::string_view options, std::string_view wanted) {
  while (!options.empty()) {
    const std::size_t comma = options.find(',');
    if (options.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

// The mountinfo line of the file system with this device number, "" where none is found.
std::string mountinfo_line(dev_t device) {
  std::FILE* table = std::fopen("/proc/self/mountinfo", "re");
  if (table == nullptr) return {};
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::string found;
  char line[4096];
  while (found.empty() && std::fgets(line, sizeof line, table) != nullptr) {
    const std::vector<std::string_view> fields = fields_of(line);
    if (fields.size() > 2 && fields[2] == wanted) found = line;
  }
  std::fclose(table);
  return found;
}

constexpr unsigned long kFuseMagic = 0x65735546;
constexpr unsigned long kNfsMagic = 0x6969;
constexpr unsigned long kCifsMagic = 0xFF534D42;
constexpr unsigned long kSmb2Magic = 0xFE534D42;

}  // namespace

std::string dos_linux_local_locks(unsigned long f_type, std::string_view mountinfo_line) {
  const std::vector<std::string_view> fields = fields_of(mountinfo_line);
  std::string_view type;
  std::string_view mount_options;
  std::string_view fs_options;
  for (std::size_t i = 6; i < fields.size(); ++i) {
    if (fields[i] != "-") continue;
    mount_options = fields[5];
    if (i + 1 < fields.size()) type = fields[i + 1];
    if (i + 3 < fields.size()) fs_options = fields[i + 3];
    break;
  }
  const auto either = [&](std::string_view option) {
    return has_option(mount_options, option) || has_option(fs_options, option);
  };
  if (f_type == kFuseMagic) {
    // A disk of this machine's own (fuseblk): another machine reaches it only through a server
    // here, whose locks are this kernel's too.
    if (type == "fuseblk") return {};
    return "a FUSE file system (" + std::string(type.empty() ? "fuse" : type) +
           ") keeps every lock in this machine's kernel; it forwards none to the machines "
           "behind it";
  }
  if (f_type == kNfsMagic) {
    for (const char* option : {"nolock", "local_lock=posix", "local_lock=all"}) {
      if (either(option)) {
        return std::string("an NFS mount with ") + option +
               " keeps its byte-range locks on this machine; the server never sees them";
      }
    }
    return {};
  }
  if ((f_type == kCifsMagic || f_type == kSmb2Magic) && either("nobrl")) {
    return "an SMB mount with nobrl sends no byte-range lock to the server";
  }
  return {};
}

// Only the kinds of file system that may keep their locks here cost a read of the mount table.
std::string dos_linux::local_locks(DosHostFile file) {
  struct statfs fs;
  struct stat info;
  if (retry_eintr([&] { return dos_linux_calls().fstatfs(fd_of(file), &fs); }) != 0) return {};
  const auto type = static_cast<unsigned long>(fs.f_type);
  if (type != kFuseMagic && type != kNfsMagic && type != kCifsMagic && type != kSmb2Magic) {
    return {};
  }
  if (stat_of(fd_of(file), &info) != 0) return {};
  std::string why = dos_linux_local_locks(type, mountinfo_line(info.st_dev));
  if (why.empty() ||
      dos_setting_on("TARNWICK_LOCAL_LOCKS_OK", std::getenv("TARNWICK_LOCAL_LOCKS_OK"), false)) {
    return {};
  }
  return why;
}
