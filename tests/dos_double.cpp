#include "tests/dos_double.h"

#include <cstring>
#include <stdexcept>

namespace {

ScriptedDos* active = nullptr;

const DosServices& host() {
  return dos_host_services();
}

DosOpenError double_open(const char* dos_path, DosAccess access, DosCreate create,
                         std::uint16_t share, DosHandle* handle) {
  ScriptedDos& d = ScriptedDos::current();
  DosCall call{DosCall::open, dos_path};
  DosOpenError result;
  if (d.refuse_opens > 0) {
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
  ScriptedDos::current().calls.push_back({DosCall::close, {}, handle});
  host().close(handle);
}

bool double_lock(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  ScriptedDos& d = ScriptedDos::current();
  const bool granted = d.refuse_locks <= 0;
  if (!granted) --d.refuse_locks;
  d.calls.push_back({DosCall::lock, {}, handle, offset, length, granted});
  return granted;
}

bool double_unlock(DosHandle handle, std::uint32_t offset, std::uint32_t length) {
  ScriptedDos::current().calls.push_back({DosCall::unlock, {}, handle, offset, length});
  return true;
}

std::uint8_t double_share_check() {
  ScriptedDos& d = ScriptedDos::current();
  d.calls.push_back({DosCall::share_check, {}});
  return d.share_al;
}

bool double_current_dir(char* buffer, std::size_t size) {
  ScriptedDos& d = ScriptedDos::current();
  d.calls.push_back({DosCall::current_dir, {}});
  if (!d.current_directory || d.current_directory->size() >= size) return false;
  std::memcpy(buffer, d.current_directory->c_str(), d.current_directory->size() + 1);
  return true;
}

bool double_file_exists(const char* dos_path) {
  ScriptedDos::current().calls.push_back({DosCall::file_exists, dos_path});
  return host().file_exists(dos_path);
}

void double_wait(std::uint32_t milliseconds) {
  DosCall call{DosCall::wait, {}};
  call.length = milliseconds;
  ScriptedDos::current().calls.push_back(call);
}

void double_trace(const char* line) {
  ScriptedDos::current().trace_lines.emplace_back(line);
}

std::int64_t double_read_at(DosHandle h, std::uint64_t o, void* b, std::size_t n) {
  return host().read_at(h, o, b, n);
}
std::int64_t double_write_at(DosHandle h, std::uint64_t o, const void* b, std::size_t n) {
  return host().write_at(h, o, b, n);
}
std::int64_t double_file_length(DosHandle h) {
  return host().file_length(h);
}
bool double_get_file_time(DosHandle h, std::uint16_t* t, std::uint16_t* d) {
  return host().get_file_time(h, t, d);
}
bool double_set_file_time(DosHandle h, std::uint16_t t, std::uint16_t d) {
  return host().set_file_time(h, t, d);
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
