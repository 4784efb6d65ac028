// Record access: the record retry loop and its instances over the catalogue's files, the
// conference counts, and the held-lock update of a user's record that the counters are built
// on.
#include <limits>

#include "bbsdata/internal.h"

namespace {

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

// A record of one part: the file's buffer, its record size.
RecordShape one_part(const BbsDataFileEntry& file) {
  return {{{file.buffer, static_cast<std::uint16_t>(file.record_size), 1}},
          1,
          static_cast<std::int64_t>(file.record_size)};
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

// Record n of the file, for the cause should the run end.
BbsFatalCause record_of(const BbsDataFileEntry& file, std::int16_t n, std::int64_t record_bytes) {
  return {.file_name = file.name, .data_file = &file, .record_size = record_bytes, .record = n};
}

// (n - 1) x record size with both sign-extended, in more than 16 bits; a record number below 1
// gives an offset no seek reaches, which the transfer takes for a fault of the file.
std::int64_t record_offset(std::int16_t n, std::int64_t record_bytes) {
  return (std::int64_t{n} - 1) * record_bytes;
}

void require_conference(const BbsDataFileEntry& file) {
  if (*file.stream == nullptr) {
    bbs_fail({.kind = BbsFailure::no_conference, .file_name = file.name, .data_file = &file});
  }
}

void reopen(const BbsDataFileEntry& file) {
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
    // Inside the caller's lock no lock is asked for, so none can be refused: a part that did
    // not move whole failed on the file.
    if (moved != part.count) {
      return lock_each_part ? bbs_pass_outcome(sh_last_transfer(), direction)
                            : bbs_fault_of(direction);
    }
  }
  return BbsPass::moved;
}

BbsPass seek_and_move(const RecordShape& shape, std::int64_t offset, DosStream* stream,
                      BbsDirection direction, bool lock_each_part) {
  if (!dos_stream_seek(stream, offset)) return bbs_fault_of(direction);
  return move_parts(shape, stream, direction, lock_each_part);
}

// The record retry loop: open the file when it is not, seek, transfer; after any failure
// close and reopen the file, and go again by the attempt rule.
void transfer(const BbsDataFileEntry& file, std::int16_t n, const RecordShape& shape,
              BbsDirection direction) {
  const std::int64_t offset = record_offset(n, shape.bytes);
  bbs_retry_record(record_of(file, n, shape.bytes), [&] {
    if (*file.stream == nullptr) file.open();
    const BbsPass outcome = seek_and_move(shape, offset, *file.stream, direction, true);
    if (outcome != BbsPass::moved) reopen(file);
    return outcome;
  });
}

std::int16_t read_record(BbsDataFile kind, std::int16_t n) {
  const BbsDataFileEntry& file = bbs_data_file(kind);
  transfer(file, n, one_part(file), BbsDirection::read);
  return 1;
}
std::int16_t write_record(BbsDataFile kind, std::int16_t n) {
  const BbsDataFileEntry& file = bbs_data_file(kind);
  transfer(file, n, one_part(file), BbsDirection::write);
  return 1;
}

// Read, change and write back record n while holding a lock of the whole record, so that no
// other node's update of it can fall between our read and our write.  A lock refused for the
// whole budget closes and reopens the file, as any transfer does.  A failed read drops the
// lock and starts over.  A failed write keeps the lock and writes the changed record again:
// after a torn write the file holds part of our record, and only the bytes we hold can mend it
// before another node reads it.
template <typename Change>
void update_record(const BbsDataFileEntry& file, std::int16_t n, const RecordShape& shape,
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

  bbs_retry_record(record_of(file, n, shape.bytes), [&] {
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
    // The stream keeps the error of the failed write; the next record starts on a fresh
    // handle, as after every other failure.
    if (write_failed) reopen(file);
    return written;
  });
}

// A count, not cut to 16 bits: a longer file counts as the first records a number can name.
std::int16_t count_conference_records(BbsDataFile kind) {
  const BbsDataFileEntry& file = bbs_data_file(kind);
  require_conference(file);
  const std::int64_t records = bbs_whole_records(*file.stream, file.record_size);
  return static_cast<std::int16_t>(records > kMaxRecords ? kMaxRecords : records);
}

// A conference file's transfer, which needs a conference opened first.
std::int16_t read_conference_record(BbsDataFile kind, std::int16_t n) {
  require_conference(bbs_data_file(kind));
  return read_record(kind, n);
}
std::int16_t write_conference_record(BbsDataFile kind, std::int16_t n) {
  require_conference(bbs_data_file(kind));
  return write_record(kind, n);
}

const BbsDataFileEntry& users_sup() {
  return bbs_data_file(BbsDataFile::users_sup);
}

}  // namespace

std::int16_t bbs_read_mconf(std::int16_t n) {
  return read_record(BbsDataFile::mconf, n);
}
std::int16_t bbs_write_mconf(std::int16_t n) {
  return write_record(BbsDataFile::mconf, n);
}
std::int16_t bbs_read_farea(std::int16_t n) {
  return read_record(BbsDataFile::farea, n);
}
std::int16_t bbs_write_farea(std::int16_t n) {
  return write_record(BbsDataFile::farea, n);
}
std::int16_t bbs_read_user(std::int16_t n) {
  return read_record(BbsDataFile::users, n);
}
std::int16_t bbs_write_user(std::int16_t n) {
  return write_record(BbsDataFile::users, n);
}
std::int16_t bbs_read_msg_ptr(std::int16_t n) {
  return read_conference_record(BbsDataFile::msg_ptr, n);
}
std::int16_t bbs_write_msg_ptr(std::int16_t n) {
  return write_conference_record(BbsDataFile::msg_ptr, n);
}
std::int16_t bbs_read_msg_idx(std::int16_t n) {
  return read_conference_record(BbsDataFile::msg_idx, n);
}
std::int16_t bbs_write_msg_idx(std::int16_t n) {
  return write_conference_record(BbsDataFile::msg_idx, n);
}

std::int16_t bbs_read_user_sup(std::int16_t n) {
  transfer(users_sup(), n, user_sup_shape(), BbsDirection::read);
  return bbs_file_area_count;
}
std::int16_t bbs_write_user_sup(std::int16_t n) {
  transfer(users_sup(), n, user_sup_shape(), BbsDirection::write);
  return bbs_file_area_count;
}

std::int16_t bbs_count_msg_ptr() {
  return count_conference_records(BbsDataFile::msg_ptr);
}
std::int16_t bbs_count_msg_idx() {
  return count_conference_records(BbsDataFile::msg_idx);
}

void bbs_update_user(std::int16_t n, const std::function<void()>& change) {
  const BbsDataFileEntry& users = bbs_data_file(BbsDataFile::users);
  update_record(users, n, one_part(users), change);
}
void bbs_update_user_sup(std::int16_t n, const std::function<void()>& change) {
  update_record(users_sup(), n, user_sup_shape(), change);
}
