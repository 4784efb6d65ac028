#include "tests/dos_double.h"

#include <cstring>
#include <stdexcept>

namespace {

ScriptedDos* active = nullptr;

const DosServices& host() {
  return dos_host_services();
}

// Counts the request and tells whether it is the one the sweep fails.
bool faulted() {
  ScriptedDos& d = ScriptedDos::current();
  return ++d.requests == d.fail_at;
}

DosOpenError double_open(const char* dos_path, DosAccess access, DosCreate create,
                         std::uint16_t share, DosHandle* handle) {
  ScriptedDos& d = ScriptedDos::current();
  DosCall call{DosCall::open, dos_path};
  DosOpenError result;
  if (faulted()) {
    result = DosOpenError::other;
  } else if (d.refuse_opens > 0) {
    --d.refuse_opens;
    result = d.open_refusal;
  } else {
    result = host().open(dos_path, access, create, share, handle);
  }
  call.granted = result == DosOpenError::none;
  if (call.granted) call.handle = *handle;
  d.calls.push_back(call);
  return result;
}

void double_close(DosHandle handle) {
  faulted();
  ScriptedDos::current().calls.push_back({DosCall::close, {}, handle});
  host().close(handle);
}

bool double_lock(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  ScriptedDos& d = ScriptedDos::current();
  const bool fault = faulted();
  const bool granted = !fault && d.refuse_locks <= 0;
  if (!fault && !granted) --d.refuse_locks;
  d.calls.push_back({DosCall::lock, {}, handle, offset, length, granted});
  return granted;
}

bool double_unlock(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  const bool granted = !faulted();
  ScriptedDos::current().calls.push_back({DosCall::unlock, {}, handle, offset, length, granted});
  return granted;
}

std::uint8_t double_share_check() {
  ScriptedDos& d = ScriptedDos::current();
  faulted();
  d.calls.push_back({DosCall::share_check, {}});
  return d.share_al;
}

bool double_current_dir(char* buffer, std::size_t size) {
  ScriptedDos& d = ScriptedDos::current();
  d.calls.push_back({DosCall::current_dir, {}});
  if (faulted() || !d.current_directory || d.current_directory->size() >= size) return false;
  std::memcpy(buffer, d.current_directory->c_str(), d.current_directory->size() + 1);
  return true;
}

bool double_file_exists(const char* dos_path) {
  ScriptedDos::current().calls.push_back({DosCall::file_exists, dos_path});
  return !faulted() && host().file_exists(dos_path);
}

void double_wait(std::uint32_t milliseconds) {
  faulted();
  DosCall call{DosCall::wait, {}};
  call.length = milliseconds;
  ScriptedDos::current().calls.push_back(call);
}

void double_trace(const char* line) {
  ScriptedDos::current().trace_lines.emplace_back(line);
}

// A faulted transfer moves the first half of its bytes, and the caller's request for the rest
// fails: a disk that fills up, or a network share that drops, in the middle of a record.
bool half_then_fail = false;

template <typename Transfer>
std::int64_t faultable_transfer(std::size_t n, Transfer transfer) {
  if (half_then_fail) {
    half_then_fail = false;
    return -1;
  }
  if (faulted()) {
    if (n / 2 == 0) return -1;
    half_then_fail = true;
    return transfer(n / 2);
  }
  return transfer(n);
}

std::int64_t double_read_at(DosHandle h, std::uint64_t o, void* b, std::size_t n) {
  return faultable_transfer(n, [&](std::size_t part) { return host().read_at(h, o, b, part); });
}
std::int64_t double_write_at(DosHandle h, std::uint64_t o, const void* b, std::size_t n) {
  return faultable_transfer(n, [&](std::size_t part) { return host().write_at(h, o, b, part); });
}
std::int64_t double_file_length(DosHandle h) {
  return faulted() ? -1 : host().file_length(h);
}
bool double_get_file_time(DosHandle h, std::uint16_t* t, std::uint16_t* d) {
  return !faulted() && host().get_file_time(h, t, d);
}
bool double_set_file_time(DosHandle h, std::uint16_t t, std::uint16_t d) {
  return !faulted() && host().set_file_time(h, t, d);
}

constexpr DosServices kDoubleServices = {
    double_open,        double_close,       double_read_at,       double_write_at,
    double_file_length, double_lock,        double_unlock,        double_share_check,
    double_current_dir, double_file_exists, double_get_file_time, double_set_file_time,
    double_wait,        double_trace,
};

}  // namespace

ScriptedDos::ScriptedDos() {
  if (active != nullptr) throw std::logic_error("one ScriptedDos at a time");
  active = this;
  half_then_fail = false;
  previous_ = dos_install(&kDoubleServices);
}

ScriptedDos::~ScriptedDos() {
  dos_install(previous_);
  active = nullptr;
}

ScriptedDos& ScriptedDos::current() {
  return *active;
}

int ScriptedDos::count(DosCall::Kind kind) const {
  int n = 0;
  for (const DosCall& call : calls) n += call.kind == kind ? 1 : 0;
  return n;
}

std::vector<DosCall> ScriptedDos::of_kind(DosCall::Kind kind) const {
  std::vector<DosCall> found;
  for (const DosCall& call : calls) {
    if (call.kind == kind) found.push_back(call);
  }
  return found;
}
