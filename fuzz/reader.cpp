// The buffered text reader over a file that another program wrote, compared call by call with a
// small model of its rules: a CR followed by an LF, or by a run of further CRs that ends in an
// LF, is one LF; any other CR is itself; the first Ctrl-Z ends the file; sh_reader_gets stores
// at most size - 1 characters, stops after an LF, stores nothing below size 1 and an empty text
// at size 1, and leaves the buffer untouched when the file has ended.
//
// Input: u16 load size (1 .. 30,720; anything else is the default), one byte n, then n + 1
// operation bytes (taken modulo 16 operations), then the file's bytes.  The operations are
// applied in turn, over and over, until the model has delivered everything and every operation
// has been seen to end.  Operation 0 is sh_reader_getc; 0xFF, 0xFE and 0xFD are sh_reader_gets
// with a size of -1, 0 and 32,767; any other value v is sh_reader_gets with size v.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "share/share.h"

namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kCtrlZ = '\x1a';
constexpr char kUntouched = '\x5a';

// The characters the reader delivers for the file's bytes.
std::string model_characters(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find(kCtrlZ));
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] != kCr) {
      out += bytes[i++];
      continue;
    }
    std::size_t run_end = i;
    while (run_end < bytes.size() && bytes[run_end] == kCr) ++run_end;
    if (run_end < bytes.size() && bytes[run_end] == kLf) {
      out += kLf;
      i = run_end + 1;
    } else {
      out.append(run_end - i, kCr);
      i = run_end;
    }
  }
  return out;
}

std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
    out += hex;
  }
  return out;
}

std::string text_path() {
  return fuzz::scratch_root() + "/TEXT.TXT";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::unset_drive_settings();
  unsetenv("TARNWICK_TRACE");
  unsetenv("TARNWICK_SHARE");
  setenv("TARNWICK_DRIVE_C", fuzz::scratch_root().c_str(), 1);
  // Every load then goes through a locked block read, as on a BBS.
  sh_detect_share();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() < 3) return 0;
  const std::uint16_t load_size = fuzz::get_u16(input, 0);
  const std::size_t op_count = static_cast<std::size_t>(data[2] % 16) + 1;
  if (input.size() < 3 + op_count) return 0;
  const std::string_view ops = input.substr(3, op_count);
  const std::string_view bytes = input.substr(3 + op_count);

  fuzz::write_bytes(text_path(), bytes);
  sh_reader_set_load_size(static_cast<std::int16_t>(load_size));
  TextReader* reader = sh_reader_open("C:\\TEXT.TXT");
  fuzz::check(reader != nullptr, "the reader did not open its file");

  const std::string expected = model_characters(bytes);
  std::size_t at = 0;  // the model's next character
  // Every round of the operations delivers a character or shows each of them ending; every
  // operation gets to end twice, so that what follows the end is seen too.
  const std::size_t most_calls = (expected.size() + 3) * op_count;
  std::vector<int> ends_seen(op_count, 0);
  for (std::size_t call = 0; call < most_calls; ++call) {
    const std::size_t which = call % op_count;
    const auto op = static_cast<std::uint8_t>(ops[which]);
    const auto context = [&] {
      return "call " + std::to_string(call) + ", operation " + std::to_string(op) + ", load size " +
             std::to_string(load_size) + ", file " + shown(bytes);
    };
    if (op == 0) {
      const int got = sh_reader_getc(reader);
      if (at < expected.size()) {
        fuzz::check_lazily(got == static_cast<unsigned char>(expected[at]), [&] {
          return context() + ": getc gave " + std::to_string(got) + " at " + std::to_string(at);
        });
        ++at;
      } else {
        fuzz::check_lazily(got == -1, [&] {
          return context() + ": getc gave " + std::to_string(got) + " past the end";
        });
        ++ends_seen[which];
      }
    } else {
      const int gets_size = op == 0xFF ? -1 : op == 0xFE ? 0 : op == 0xFD ? 32767 : op;
      // Exactly the size asked for, and a margin that must stay untouched.
      const std::size_t room = static_cast<std::size_t>(std::max(gets_size, 0));
      std::vector<char> buffer(room + 16, kUntouched);
      const char* got = sh_reader_gets(buffer.data(), static_cast<std::int16_t>(gets_size), reader);
      std::size_t stored = 0;  // characters the model says go into the buffer
      bool ends = false;
      if (gets_size < 1) {
        fuzz::check_lazily(got == nullptr,
                           [&] { return context() + ": gets below size 1 returned a text"; });
        ends = true;
      } else if (gets_size == 1) {
        fuzz::check_lazily(got == buffer.data() && buffer[0] == '\0', [&] {
          return context() + ": gets of size 1 did not store an empty text";
        });
        ends = true;
      } else if (at == expected.size()) {
        fuzz::check_lazily(got == nullptr,
                           [&] { return context() + ": gets returned a text past the end"; });
        ends = true;
      } else {
        const std::size_t limit = std::min(room - 1, expected.size() - at);
        const std::size_t lf = std::string_view(expected).substr(at, limit).find(kLf);
        stored = lf == std::string::npos ? limit : lf + 1;
        fuzz::check_lazily(got == buffer.data(),
                           [&] { return context() + ": gets returned no text before the end"; });
        fuzz::check_lazily(
            std::memcmp(buffer.data(), expected.data() + at, stored) == 0 && buffer[stored] == '\0',
            [&] {
              return context() + ": gets stored " +
                     shown(std::string_view(buffer.data(), strnlen(buffer.data(), room))) +
                     ", the model " + shown(std::string_view(expected).substr(at, stored));
            });
        at += stored;
      }
      const std::size_t written = gets_size >= 1 ? std::max<std::size_t>(stored + 1, 1) : 0;
      const std::size_t first_untouched = got == nullptr ? 0 : written;
      fuzz::check_lazily(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(first_untouched),
                                     buffer.end(), [](char c) { return c == kUntouched; }),
                         [&] { return context() + ": gets wrote past what it stored"; });
      if (ends) ++ends_seen[which];
    }
    if (at == expected.size() &&
        std::all_of(ends_seen.begin(), ends_seen.end(), [](int n) { return n >= 2; })) {
      break;
    }
  }
  // Operations that never deliver (sizes below 2) leave the rest to the character read.
  const auto context = [&] {
    return "the rest, load size " + std::to_string(load_size) + ", file " + shown(bytes);
  };
  for (; at < expected.size(); ++at) {
    fuzz::check_lazily(sh_reader_getc(reader) == static_cast<unsigned char>(expected[at]),
                       [&] { return context() + ": getc differs at " + std::to_string(at); });
  }
  fuzz::check_lazily(sh_reader_getc(reader) == -1,
                     [&] { return context() + ": getc gave more than the model"; });
  sh_reader_close(reader);
  return 0;
}
