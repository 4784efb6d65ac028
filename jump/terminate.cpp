// How the command ends on an exception that nothing catches (in practice only running out of
// memory).  The C++ runtime's own handler names the exception's type, and to spell the name it
// links in a demangler of some 40 KB that every run would map; this one says what the exception
// says, in the runtime's words, and aborts as it does.
#include "jump/terminate.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

extern "C" [[noreturn]] void tarnwick_terminate() noexcept {
  const std::exception_ptr active = std::current_exception();
  if (active == nullptr) {
    std::fputs("terminate called without an active exception\n", stderr);
  } else {
    try {
      std::rethrow_exception(active);
    } catch (const std::exception& thrown) {
      std::fprintf(stderr, "terminate called after throwing an exception\n  what():  %s\n",
                   thrown.what());
    } catch (...) {
      std::fputs("terminate called after throwing an exception\n", stderr);
    }
  }
  std::abort();
}
