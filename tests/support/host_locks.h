// What the Linux host's table of locks says of one file, read on our own, and what a look at
// the holders gives for it: for the suites that hold the look to real holders of other kinds
// (Samba's server processes, Wine's server and its programs).  Nothing here takes a lock or
// opens the file.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "dos/holders.h"

namespace host_locks {

inline std::string real_path(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string result = real;
  free(real);
  return result;
}

// The lines of /proc/locks on the file (by its device and inode), each without its number:
// "POSIX  ADVISORY  WRITE 812 fe:00:10953309 256 383".
inline std::vector<std::string> lines_on(const std::string& host_path) {
  std::vector<std::string> lines;
  struct stat info;
  if (stat(host_path.c_str(), &info) != 0) return lines;
  char inode[64];
  std::snprintf(inode, sizeof inode, " %02x:%02x:%lu ", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long>(info.st_ino));
  std::ifstream table("/proc/locks");
  std::string line;
  while (std::getline(table, line)) {
    if (line.find(inode) == std::string::npos) continue;
    const std::size_t kind = line.find_first_not_of(' ', line.find(':') + 1);
    lines.push_back(line.substr(kind));
  }
  return lines;
}

// The processes named by the classic (POSIX) locks among them.
inline std::vector<long> posix_pids(const std::string& host_path) {
  std::vector<long> pids;
  for (const std::string& line : lines_on(host_path)) {
    std::istringstream words(line);
    std::string kind, advisory, type;
    long pid = 0;
    if (words >> kind >> advisory >> type >> pid && kind == "POSIX") {
      bool known = false;
      for (const long seen : pids) known = known || seen == pid;
      if (!known) pids.push_back(pid);
    }
  }
  return pids;
}

inline std::string comm_of(long pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The field after the command's parenthesis in /proc/<pid>/stat: the parent's pid.
inline long parent_of(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream rest(text.substr(end + 1));
  std::string state;
  long parent = 0;
  rest >> state >> parent;
  return parent;
}

// The holders that a look gives for one file.
inline std::vector<DosHolder> holders_on(const DosHolderLook& look, const std::string& host_path) {
  const std::string real = real_path(host_path);
  std::vector<DosHolder> found;
  for (const DosHolder& holder : look.holders) {
    if (holder.host_path == real) found.push_back(holder);
  }
  return found;
}

inline std::string describe(const DosHolder& holder) {
  std::ostringstream text;
  text << holder.host_path << " pid " << holder.pid << " (" << holder.program << ") kind "
       << static_cast<int>(holder.kind) << " client '" << holder.client << "' access "
       << (holder.access_known ? std::to_string(static_cast<int>(holder.access)) : "?") << " share "
       << (holder.share_known ? dos_share_text(holder.share) : "?") << " from "
       << static_cast<int>(holder.mode_from) << " ranges";
  for (const DosHeldRange& range : holder.ranges) {
    text << " " << range.offset << "+" << range.length << (range.exclusive ? "w" : "r");
  }
  text << " detail '" << holder.detail << "'";
  return text.str();
}

inline std::string describe(const DosHolderLook& look) {
  std::string text = look.looked ? "looked" : "did not look: " + look.failure;
  for (const DosHolder& holder : look.holders) text += "\n  " + describe(holder);
  for (const std::string& sentence : look.unseen) text += "\n  unseen: " + sentence;
  return text;
}

// Whether one of the look's sentences of what it could not tell holds `words`.
inline bool says(const DosHolderLook& look, const std::string& words) {
  for (const std::string& sentence : look.unseen) {
    if (sentence.find(words) != std::string::npos) return true;
  }
  return false;
}

}  // namespace host_locks
