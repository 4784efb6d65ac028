// A shared object built from the installed archive whole: every object in it must be
// position-independent code to be linked in.
#include <bbsdata/bbsdata.h>

extern "C" int consumer_plugin_return_menu() {
  return bbs_return_menu(bbs_doors);
}
