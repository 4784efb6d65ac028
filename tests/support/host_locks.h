// What the Linux host says of the locks on one file, read on our own, and what a look at
// the holders gives for it: for the suites that hold the look to real holders of other kinds
// (Samba's server processes, Wine's server and its programs).  Nothing here takes a lock or
// opens the file.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// The locks on the file (by its device and inode) as the host lists them, each without its
// number, in order: "POSIX  ADVISORY  WRITE 812 fe:00:10953309 256 383".  Read from the
// descriptors that set them (every process's fdinfo for the file), not from /proc/locks: the
// host hands that table out a page at a time, and a lock taken or let go elsewhere between two
// pages (other programs on the machine lock all the time) shifts the rest, so that a reading
// can skip lines or give them twice.
inline std::vector<std::string> lines_on(const std::string& host_path) {
  std::vector<std::string> lines;
  struct stat file;
  if (stat(host_path.c_str(), &file) != 0) return lines;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return lines;
  while (const dirent* process = readdir(processes)) {
    if (std::strtol(process->d_name, nullptr, 10) <= 0) continue;
    const std::string dir = std::string("/proc/") + process->d_name;
    DIR* descriptors = opendir((dir + "/fd").c_str());
    if (descriptors == nullptr) continue;
    while (const dirent* descriptor = readdir(descriptors)) {
      if (descriptor->d_name[0] == '.') continue;
      struct stat held;
      if (stat((dir + "/fd/" + descriptor->d_name).c_str(), &held) != 0 ||
          held.st_dev != file.st_dev || held.st_ino != file.st_ino) {
        continue;
      }
      std::ifstream info(dir + "/fdinfo/" + descriptor->d_name);
      std::string line;
      while (std::getline(info, line)) {
        if (line.compare(0, 5, "lock:") != 0) continue;
        const std::size_t number = line.find(':', 5);
        lines.push_back(line.substr(line.find_first_not_of(' ', number + 1)));
      }
    }
    closedir(descriptors);
  }
  closedir(processes);
  std::sort(lines.begin(), lines.end());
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
