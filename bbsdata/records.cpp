// Record access: the record buffers and streams of the multi-record files, the record retry
// loop and its instances, the conference openers and counts, and the held-lock update of a
// user's record that the counters are built on.
#include <cstdio>
#include <limits>

#include "bbsdata/internal.h"

ConferenceRecord bbs_conference;
FileAreaRecord bbs_file_area;
UserRecord bbs_user;
MessagePointerRecord bbs_msg_ptr;
MessageIndexRecord bbs_msg_idx;
DosStream* bbs_msg_ptr_file = nullptr;
DosStream* bbs_msg_idx_file = nullptr;
DosStream* bbs_msg_txt_file = nullptr;
std::int16_t bbs_msg_ptr_conference = 0;
std::int16_t bbs_msg_idx_conference = 0;

namespace {

constexpr const char* kPtrFileName = "Conference PTR file";
constexpr const char* kIdxFileName = "Conference IDX file";
constexpr const char* kTxtFileName = "Conference TXT file";

// A file kind: its stream variable, how to (re)open it, and its name in messages.
struct RecordFile {
  DosStream** stream;
  void (*open)();
  const char* name;
};

// A record is moved in one or two parts, each `count` items of `size` bytes.
struct RecordPart {
  std::uint8_t* buffer;
  std::uint16_t size;
  std::uint16_t count;
};
struct RecordShape {
  RecordPart parts[2];
  std::size_t part_count;
  std::int64_t bytes;  // the whole record
};

const RecordFile kMconf{&bbs_mconf_file, bbs_open_mconf, "MCONF.DAT"};
const RecordFile kFarea{&bbs_farea_file, bbs_open_farea, "FAREA.DAT"};
const RecordFile kUsers{&bbs_users_file, bbs_open_users, "USERS.DAT"};
const RecordFile kUsersSup{&bbs_users_sup_file, bbs_open_users_sup, "USERS.SUP"};
const RecordFile kMsgPtr{&bbs_msg_ptr_file, [] { bbs_open_msg_ptr(bbs_msg_ptr_conference); },
                         kPtrFileName};
const RecordFile kMsgIdx{&bbs_msg_idx_file, [] { bbs_open_msg_idx(bbs_msg_idx_conference); },
                         kIdxFileName};

RecordShape one_part(std::uint8_t* buffer, std::size_t size) {
  return {{{buffer, static_cast<std::uint16_t>(size), 1}}, 1, static_cast<std::int64_t>(size)};
}

// The conference part, then the area part; a part with no entries takes no bytes.
RecordShape user_sup_shape() {
  RecordShape shape{};
  if (bbs_conference_count != 0) {
    shape.parts[shape.part_count++] = {bbs_conf_stats[0].raw, kConferenceStatsEntrySize,
                                       static_cast<std::uint16_t>(bbs_conference_count)};
  }
  if (bbs_file_area_count != 0) {
    shape.parts[shape.part_count++] = {bbs_area_stats[0].raw, kAreaStatsEntrySize,
                                       static_cast<std::uint16_t>(bbs_file_area_count)};
  }
  shape.bytes = bbs_supp_record_size;
  return shape;
}

// (n - 1) x record size with both sign-extended, in more than 16 bits; a record number below 1
// gives an offset no seek reaches, which the transfer takes for a fault of the file.
std::int64_t record_offset(std::int16_t n, std::int64_t record_bytes) {
  return (std::int64_t{n} - 1) * record_bytes;
}

void require_conference(const RecordFile& file) {
  if (*file.stream == nullptr) bbs_fail(std::string("No conference open: ") + file.name);
}

void reopen(const RecordFile& file) {
  bbs_close_stream(*file.stream);
  file.open();
}

// Moves the parts at the stream's position, each part under a lock of its own bytes (the
// plain transfers) or with no lock at all (inside a lock the caller already holds: host
// region locks do not nest, and an inner unlock would drop the caller's lock).
BbsPass move_parts(const RecordShape& shape, DosStream* stream, BbsDirection direction,
                   bool lock_each_part) {
  for (std::size_t i = 0; i < shape.part_count; ++i) {
    const RecordPart& part = shape.parts[i];
    std::size_t moved;
    if (lock_each_part) {
      moved = direction == BbsDirection::read
                  ? sh_read_block(part.buffer, part.size, part.count, stream)
                  : sh_write_block(part.buffer, part.size, part.count, stream);
    } else {
      moved = direction == BbsDirection::read
                  ? dos_stream_read(part.buffer, part.size, part.count, stream)
                  : dos_stream_write(part.buffer, part.size, part.count, stream);
    }
    if (moved != part.count) return bbs_pass_outcome(false, stream, direction);
  }
  return BbsPass::moved;
}

BbsPass seek_and_move(const RecordShape& shape, std::int64_t offset, DosStream* stream,
                      BbsDirection direction, bool lock_each_part) {
  if (!dos_stream_seek(stream, offset)) {
    return direction == BbsDirection::read ? BbsPass::read_fault : BbsPass::write_fault;
  }
  return move_parts(shape, stream, direction, lock_each_part);
}

// The record retry loop: open the file when it is not, seek, transfer; after any failure
// close and reopen the file, and go again by the attempt rule.
void transfer(const RecordFile& file, std::int16_t n, const RecordShape& shape,
              BbsDirection direction) {
  const std::int64_t offset = record_offset(n, shape.bytes);
  bbs_retry_record(file.name, [&] {
    if (*file.stream == nullptr) file.open();
    const BbsPass outcome = seek_and_move(shape, offset, *file.stream, direction, true);
    if (outcome != BbsPass::moved) reopen(file);
    return outcome;
  });
}

std::int16_t read_record(const RecordFile& file, std::int16_t n, std::uint8_t* buffer,
                         std::size_t size) {
  transfer(file, n, one_part(buffer, size), BbsDirection::read);
  return 1;
}
std::int16_t write_record(const RecordFile& file, std::int16_t n, std::uint8_t* buffer,
                          std::size_t size) {
  transfer(file, n, one_part(buffer, size), BbsDirection::write);
  return 1;
}

// Read, change and write back record n while holding a lock of the whole record, so that no
// other node's update of it can fall between our read and our write.  A lock refused for the
// whole budget closes and reopens the file, as any transfer does.  A failed read drops the
// lock and starts over.  A failed write keeps the lock and writes the changed record again:
// after a torn write the file holds part of our record, and only the bytes we hold can mend it
// before another node reads it.
template <typename Change>
void update_record(const RecordFile& file, std::int16_t n, const RecordShape& shape,
                   Change change) {
  const std::int64_t offset = record_offset(n, shape.bytes);
  const bool locking = share_active != 0 && shape.bytes != 0;
  bool holding = false;  // read and changed under the lock (if any), not yet written
  bool write_failed = false;
  DosHandle locked_handle = kDosNoHandle;
  const auto release = [&] {
    if (locked_handle != kDosNoHandle) {
      sh_unlock_region(locked_handle, static_cast<std::uint32_t>(offset),
                       static_cast<std::uint32_t>(shape.bytes));
    }
    locked_handle = kDosNoHandle;
  };
  // Should the fatal hook unwind instead of ending the program, the lock goes with it.
  struct Release {
    decltype(release)& run;
    ~Release() { run(); }
  } on_exit{release};

  bbs_retry_record(file.name, [&] {
    if (*file.stream == nullptr) file.open();
    DosStream* stream = *file.stream;
    if (!holding) {
      if (offset < 0 || offset > std::numeric_limits<std::uint32_t>::max()) {
        reopen(file);
        return BbsPass::read_fault;
      }
      if (locking) {
        const DosHandle handle = dos_stream_handle(stream);
        const DosLockResult lock = sh_lock_region_outcome(
            handle, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(shape.bytes));
        if (lock != DosLockResult::granted) {
          reopen(file);
          // A lock the host refuses for good is a fault of the file, as a failed read is.
          return lock == DosLockResult::conflict ? BbsPass::refused : BbsPass::read_fault;
        }
        locked_handle = handle;
      }
      const BbsPass read = seek_and_move(shape, offset, stream, BbsDirection::read, false);
      if (read != BbsPass::moved) {
        release();
        reopen(file);
        return read;
      }
      change();
      holding = true;
    }
    const BbsPass written = seek_and_move(shape, offset, stream, BbsDirection::write, false);
    if (written != BbsPass::moved) {
      write_failed = true;
      return written;
    }
    release();
    holding = false;
    // The stream keeps the error of the failed write, which would make the next lock held
    // elsewhere look like a fault of the file; a fresh handle has none.
    if (write_failed) reopen(file);
    return written;
  });
}

// A count, not cut to 16 bits: a longer file counts as the first records a number can name.
std::int16_t count_conference_records(const RecordFile& file, std::size_t record_size) {
  require_conference(file);
  const std::int64_t records = bbs_whole_records(*file.stream, record_size);
  return static_cast<std::int16_t>(records > kMaxRecords ? kMaxRecords : records);
}

void open_conference_file(DosStream*& stream, std::int16_t conference, const char* extension,
                          const char* file_name) {
  // Closed first: a program that walks every conference must not run out of handles.
  if (stream != nullptr) bbs_close_stream(stream);
  char name[16];  // "M", up to 6 characters of a 16-bit number, ".", 3, NUL
  std::snprintf(name, sizeof name, "M%04d.%s", int{conference}, extension);
  stream = bbs_open_or_create(bbs_mwork_path(name), file_name);
}

}  // namespace

std::int16_t bbs_read_mconf(std::int16_t n) {
  return read_record(kMconf, n, bbs_conference.raw, kConferenceRecordSize);
}
std::int16_t bbs_write_mconf(std::int16_t n) {
  return write_record(kMconf, n, bbs_conference.raw, kConferenceRecordSize);
}
std::int16_t bbs_read_farea(std::int16_t n) {
  return read_record(kFarea, n, bbs_file_area.raw, kFileAreaRecordSize);
}
std::int16_t bbs_write_farea(std::int16_t n) {
  return write_record(kFarea, n, bbs_file_area.raw, kFileAreaRecordSize);
}
std::int16_t bbs_read_user(std::int16_t n) {
  return read_record(kUsers, n, bbs_user.raw, kUserRecordSize);
}
std::int16_t bbs_write_user(std::int16_t n) {
  return write_record(kUsers, n, bbs_user.raw, kUserRecordSize);
}
std::int16_t bbs_read_msg_ptr(std::int16_t n) {
  require_conference(kMsgPtr);
  return read_record(kMsgPtr, n, bbs_msg_ptr.raw, kMessagePointerRecordSize);
}
std::int16_t bbs_write_msg_ptr(std::int16_t n) {
  require_conference(kMsgPtr);
  return write_record(kMsgPtr, n, bbs_msg_ptr.raw, kMessagePointerRecordSize);
}
std::int16_t bbs_read_msg_idx(std::int16_t n) {
  require_conference(kMsgIdx);
  return read_record(kMsgIdx, n, bbs_msg_idx.raw, kMessageIndexRecordSize);
}
std::int16_t bbs_write_msg_idx(std::int16_t n) {
  require_conference(kMsgIdx);
  return write_record(kMsgIdx, n, bbs_msg_idx.raw, kMessageIndexRecordSize);
}

std::int16_t bbs_read_user_sup(std::int16_t n) {
  transfer(kUsersSup, n, user_sup_shape(), BbsDirection::read);
  return bbs_file_area_count;
}
std::int16_t bbs_write_user_sup(std::int16_t n) {
  transfer(kUsersSup, n, user_sup_shape(), BbsDirection::write);
  return bbs_file_area_count;
}

void bbs_open_msg_ptr(std::int16_t conference) {
  bbs_msg_ptr_conference = conference;
  open_conference_file(bbs_msg_ptr_file, conference, "PTR", kPtrFileName);
}
void bbs_open_msg_idx(std::int16_t conference) {
  bbs_msg_idx_conference = conference;
  open_conference_file(bbs_msg_idx_file, conference, "IDX", kIdxFileName);
}
void bbs_open_msg_txt(std::int16_t conference) {
  open_conference_file(bbs_msg_txt_file, conference, "TXT", kTxtFileName);
}

std::int16_t bbs_count_msg_ptr() {
  return count_conference_records(kMsgPtr, kMessagePointerRecordSize);
}
std::int16_t bbs_count_msg_idx() {
  return count_conference_records(kMsgIdx, kMessageIndexRecordSize);
}

void bbs_update_user(std::int16_t n, const std::function<void()>& change) {
  update_record(kUsers, n, one_part(bbs_user.raw, kUserRecordSize), change);
}
void bbs_update_user_sup(std::int16_t n, const std::function<void()>& change) {
  update_record(kUsersSup, n, user_sup_shape(), change);
}
