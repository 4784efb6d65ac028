// The flock()s of the host's table of locks (/proc/locks), as the Linux host's look reads
// them, for tests that give them to the look at dosemu2's lock directories.
#pragma once

#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dos/linux/dosemu2_share.h"

// The granted flock()s ("1: FLOCK  ADVISORY  WRITE 1234 fd:00:5678 0 EOF"; a waiter's line has
// "->" after its number), the device as stat() gives it.
inline std::vector<Dosemu2FlockSeen> flocks_in_force() {
  std::vector<Dosemu2FlockSeen> flocks;
  std::ifstream table("/proc/locks");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream words(line);
    std::string number, kind, advisory, type, where;
    long pid = 0;
    if (!(words >> number >> kind) || kind != "FLOCK") continue;
    if (!(words >> advisory >> type >> pid >> where)) continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) {
      continue;
    }
    flocks.push_back({static_cast<std::uint64_t>(makedev(major_number, minor_number)), inode, pid,
                      type == "WRITE"});
  }
  return flocks;
}
