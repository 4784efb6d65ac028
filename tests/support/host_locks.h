// What the Linux host says of the locks on one file, read on our own, and what a look at
// the holders gives for it: for the suites that hold the look to real holders of other kinds
// (Samba's server processes, Wine's server and its programs).  Nothing here takes a lock or
// opens the file.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A look as another user (nobody), as a sysop who is not root takes it: made by a child of the
// test that gives up root, and handed back whole.  looked is false, with the reason in failure,
// where the child could not look.
inline DosHolderLook look_as_nobody(const std::vector<std::string>& roots) {
  DosHolderLook look;
  int ends[2];
  if (pipe(ends) != 0) {
    look.failure = "no pipe";
    return look;
  }
  std::fflush(nullptr);
  const pid_t looker = fork();
  if (looker == 0) {
    close(ends[0]);
    constexpr uid_t kNobody = 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(2);
    }
    DosHolderLook seen;
    dos_ops().look_holders(roots, &seen);
    // One field a line, each holder's between "holder" and "end", then the unseen sentences.
    std::ostringstream out;
    out << (seen.looked ? 1 : 0) << "\n" << seen.failure << "\n";
    for (const DosHolder& holder : seen.holders) {
      out << "holder\n"
          << holder.host_path << "\n"
          << holder.pid << "\n"
          << holder.program << "\n"
          << static_cast<int>(holder.kind) << "\n"
          << holder.client << "\n"
          << holder.access_known << " " << static_cast<int>(holder.access) << " "
          << holder.share_known << " " << holder.share << " " << static_cast<int>(holder.mode_from)
          << "\n";
      for (const DosHeldRange& range : holder.ranges) {
        out << range.offset << " " << range.length << " " << range.exclusive << "\n";
      }
      out << "detail\n" << holder.detail << "\n";
    }
    for (const std::string& sentence : seen.unseen) out << "unseen\n" << sentence << "\n";
    const std::string text = out.str();
    const ssize_t written = write(ends[1], text.data(), text.size());
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  close(ends[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(ends[0]);
  int status = -1;
  if (waitpid(looker, &status, 0) != looker || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    look.failure = "the look as nobody failed: " + std::to_string(status);
    return look;
  }
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  look.looked = line == "1";
  std::getline(in, look.failure);
  while (std::getline(in, line)) {
    if (line == "unseen") {
      std::getline(in, line);
      look.unseen.push_back(line);
      continue;
    }
    DosHolder holder;
    std::getline(in, holder.host_path);
    std::getline(in, line);
    holder.pid = std::stol(line);
    std::getline(in, holder.program);
    std::getline(in, line);
    holder.kind = static_cast<DosHolderKind>(std::stoi(line));
    std::getline(in, holder.client);
    std::getline(in, line);
    std::istringstream mode(line);
    int access = 0;
    int from = 0;
    mode >> holder.access_known >> access >> holder.share_known >> holder.share >> from;
    holder.access = static_cast<DosAccess>(access);
    holder.mode_from = static_cast<DosModeSource>(from);
    while (std::getline(in, line) && line != "detail") {
      std::istringstream range(line);
      DosHeldRange held;
      range >> held.offset >> held.length >> held.exclusive;
      holder.ranges.push_back(held);
    }
    std::getline(in, holder.detail);
    look.holders.push_back(std::move(holder));
  }
  return look;
}

}  // namespace host_locks
