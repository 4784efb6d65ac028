// Who holds what, on the Windows host.
#include <string>
#include <vector>

#include "dos/holders.h"
#include "dos/host.h"
#include "dos/win32/host_parts.h"

void dos_win32::holders(const std::vector<std::string>& roots, DosHolderLook* look) {
  (void)roots;
  look->looked = false;
  look->failure = "not built yet";
}
