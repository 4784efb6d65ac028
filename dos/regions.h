// regions.h - the regions a DOS handle holds, as every host keeps them.  Internal to dos/.
//
// DOS keeps each locked region of a handle whole: a handle cannot lock bytes it already holds,
// and an unlock must name exactly a region it locked.  No host keeps that view (Linux merges
// and splits one owner's ranges, Windows answers a mismatched unlock in more than one way), so
// the layer keeps it itself, per handle, and every host asks these rules before it asks its
// own locks.
#pragma once

#include <cstdint>
#include <vector>

struct DosRegion {
  std::uint32_t offset;
  std::uint32_t length;
  friend bool operator==(const DosRegion&, const DosRegion&) = default;
};

// [offset, offset + length) cut into regions of `block` bytes (the last may be shorter); a
// single region is a run of one block.
std::vector<DosRegion> dos_run_regions(std::uint32_t offset, std::uint32_t length,
                                       std::uint32_t block);

// Why DOS refuses to lock the run on a handle that holds `held`, or nullptr when the host may
// be asked.  A run of no length is not refused (unless it lies past what DOS can address): it
// covers no byte, and the host is not asked for it at all.
const char* dos_lock_refusal(const std::vector<DosRegion>& held, std::uint32_t offset,
                             std::uint32_t length, std::uint32_t block);

// Whether `held` holds every region of the run, each named exactly as it was locked.
bool dos_run_is_held(const std::vector<DosRegion>& held, std::uint32_t offset, std::uint32_t length,
                     std::uint32_t block);
