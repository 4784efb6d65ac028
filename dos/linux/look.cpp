// Who holds what, on the Linux host: read from /proc and from dosemu2's lock directories,
// changing nothing a node could meet.
#include <string>
#include <vector>

#include "dos/holders.h"
#include "dos/host.h"
#include "dos/linux/host_parts.h"

void dos_linux::holders(const std::vector<std::string>& roots, DosHolderLook* look) {
  (void)roots;
  look->looked = false;
  look->failure = "not built yet";
}
