// The flock()s of the host's table of locks (/proc/locks), as the Linux host's look reads
// them, for tests that give them to the look at dosemu2's lock directories.
#pragma once

#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dos/linux/dosemu2_share.h"

// The granted flock()s ("1: FLOCK  ADVISORY  WRITE 1234 fd:00:5678 0 EOF"; a waiter's line has
// "->" after its number), the device as stat() gives it.  The table is printed a page at a time
// and misses a lock where others come and go between pages (other tests' locks do): two readings
// are taken together, as the look takes them.
inline std::vector<Dosemu2FlockSeen> flocks_in_force() {
  std::vector<Dosemu2FlockSeen> flocks;
  std::string lines;
  for (int reading = 0; reading < 2; ++reading) {
    std::ifstream table("/proc/locks");
    lines += std::string(std::istreambuf_iterator<char>(table), {});
  }
  std::istringstream table(lines);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(table, line)) {
    // The same lock in both readings, less its place in the table.
    if (!seen.insert(line.substr(line.find(':') + 1)).second) continue;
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
