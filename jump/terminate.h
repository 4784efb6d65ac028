// The command's handler for an exception that nothing catches: it prints what the exception
// says and aborts.  Where the build can (see jump/CMakeLists.txt), it also stands in for the
// runtime's verbose handler, so that the runtime's demangler is not linked in.
#pragma once

extern "C" [[noreturn]] void tarnwick_terminate() noexcept;
