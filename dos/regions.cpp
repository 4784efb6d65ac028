// The regions of a DOS handle, and the rules DOS applies to them before any host is asked.
#include "dos/regions.h"

#include <algorithm>

#include "dos/dos.h"

namespace {

// The end of the DOS offset space: a region's last byte is at most 2^32 - 1.
constexpr std::uint64_t kDosRegionEnd = kDosLargestOffset + 1;

bool overlaps(const DosRegion& region, std::uint32_t offset, std::uint32_t length) {
  return std::uint64_t{offset} < std::uint64_t{region.offset} + region.length &&
         std::uint64_t{region.offset} < std::uint64_t{offset} + length;
}

// Whether a run request names a run this layer takes: regions of some length, not too many,
// none past what DOS can address.
bool run_is_valid(std::uint32_t offset, std::uint32_t length, std::uint32_t block) {
  return block != 0 && std::uint64_t{offset} + length <= kDosRegionEnd &&
         (std::uint64_t{length} + block - 1) / block <= kDosMostRunRegions;
}

}  // namespace

std::vector<DosRegion> dos_run_regions(std::uint32_t offset, std::uint32_t length,
                                       std::uint32_t block) {
  std::vector<DosRegion> regions;
  for (std::uint64_t at = 0; at < length; at += block) {
    regions.push_back({static_cast<std::uint32_t>(offset + at),
                       static_cast<std::uint32_t>(std::min<std::uint64_t>(block, length - at))});
  }
  return regions;
}

const char* dos_lock_refusal(const std::vector<DosRegion>& held, std::uint32_t offset,
                             std::uint32_t length, std::uint32_t block) {
  if (std::uint64_t{offset} + length > kDosRegionEnd) {
    return "region beyond what DOS can address";
  }
  if (length == 0) return nullptr;
  if (!run_is_valid(offset, length, block)) {
    return "regions of no length, or too many in one request";
  }
  for (const DosRegion& region : held) {
    if (overlaps(region, offset, length)) return "the handle already holds some of these bytes";
  }
  return nullptr;
}

bool dos_run_is_held(const std::vector<DosRegion>& held, std::uint32_t offset, std::uint32_t length,
                     std::uint32_t block) {
  if (!run_is_valid(offset, length, block)) return false;
  const std::vector<DosRegion> regions = dos_run_regions(offset, length, block);
  return std::all_of(regions.begin(), regions.end(), [&](const DosRegion& region) {
    return std::find(held.begin(), held.end(), region) != held.end();
  });
}
