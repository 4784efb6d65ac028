// getc_syscalls - what a character costs through sh_getc: the DOS requests per character, and
// next to it the same file through the buffered reader.
//
// Usage: getc_syscalls [KILOBYTES]                   (default: 1024)
//
// Every request goes through a counting table wrapped around the host's, with file sharing
// active.  Each request is one host system call, except a lock, which first asks the host
// for the handle's access mode (two calls); the totals below count host system calls that
// way.  Prints the calls per character of sh_getc last.
#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "share/share.h"

namespace {

struct Counts {
  long length = 0, lock = 0, unlock = 0, read = 0, other = 0;
  long system_calls() const { return length + 2 * lock + unlock + read; }
} counts;

const DosServices* host = nullptr;

std::int64_t counted_length(DosHandle handle) {
  ++counts.length;
  return host->file_length(handle);
}
DosLockResult counted_lock(DosHandle handle, std::uint32_t offset, std::uint32_t length,
                           std::uint32_t window_ms) {
  ++counts.lock;
  return host->lock(handle, offset, length, window_ms);
}
DosLockResult counted_unlock(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  ++counts.unlock;
  return host->unlock(handle, offset, length);
}
std::int64_t counted_read(DosHandle handle, std::uint64_t offset, void* buffer, std::size_t size) {
  ++counts.read;
  return host->read_at(handle, offset, buffer, size);
}

void print(const char* what, const Counts& c, long characters) {
  const auto per = [&](long n) { return static_cast<double>(n) / static_cast<double>(characters); };
  std::printf("%s: %ld characters; per character: length %.4f, lock %.4f, unlock %.4f, read %.4f\n",
              what, characters, per(c.length), per(c.lock), per(c.unlock), per(c.read));
}

}  // namespace

int main(int argc, char** argv) {
  const long kilobytes = argument(argc, argv, 1, 1024, "[KILOBYTES]");
  ScratchDir scratch("getc_syscalls");
  const std::string path = scratch / "TEXT.DAT";
  {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    for (long i = 0; i < kilobytes * 1024; ++i) std::fputc('a' + static_cast<int>(i % 26), out);
    std::fclose(out);
  }
  const std::string dos_path = host_root_dos_path(path);
  host = &dos_host_services();
  DosServices counting = *host;
  counting.file_length = counted_length;
  counting.lock = counted_lock;
  counting.unlock = counted_unlock;
  counting.read_at = counted_read;
  dos_install(&counting);
  sh_detect_share();

  DosStream* stream = sh_open(dos_path.c_str(), "rb", kShareDenyNone);
  if (stream == nullptr) return 2;
  counts = {};
  const auto start = std::chrono::steady_clock::now();
  long characters = 0;
  while (sh_getc(stream) != -1) ++characters;
  const double getc_seconds = seconds_since(start);
  const Counts getc_counts = counts;
  dos_stream_close(stream);

  TextReader* reader = sh_reader_open(dos_path.c_str());
  if (reader == nullptr) return 2;
  counts = {};
  long read_by_reader = 0;
  while (sh_reader_getc(reader) != -1) ++read_by_reader;
  const Counts reader_counts = counts;
  sh_reader_close(reader);

  std::printf("share %s; sh_getc took %.3f s (%.2f us per character)\n",
              share_active != 0 ? "active" : "not active", getc_seconds,
              getc_seconds * 1e6 / static_cast<double>(characters));
  print("sh_getc", getc_counts, characters);
  print("sh_reader_getc", reader_counts, read_by_reader);
  std::printf(
      "sh_reader_getc: host system calls per character: %.6f\n",
      static_cast<double>(reader_counts.system_calls()) / static_cast<double>(read_by_reader));
  std::printf("sh_getc: host system calls per character: %.4f\n",
              static_cast<double>(getc_counts.system_calls()) / static_cast<double>(characters));
  return 0;
}
