// What DOS nodes under dosemu2 hold in their lock directories, read without taking part.
#include <string>
#include <vector>

#include "dos/linux/dosemu2_share.h"

std::vector<Dosemu2Held> dosemu2_held(const std::vector<Dosemu2FlockSeen>& flocks,
                                      std::vector<std::string>* unseen) {
  (void)flocks;
  (void)unseen;
  return {};
}
