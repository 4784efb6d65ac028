// The catalogue of the multi-record files in MWORK: for each, its name, record size, record
// buffer, stream variable and opener, and whether the loader leaves it open.  The loader, the
// record access, the clean-up and the fatal causes all work from this one table.
#include <cstdio>

#include "bbsdata/internal.h"

ConferenceRecord bbs_conference;
FileAreaRecord bbs_file_area;
UserRecord bbs_user;
MessagePointerRecord bbs_msg_ptr;
MessageIndexRecord bbs_msg_idx;

DosStream* bbs_mconf_file = nullptr;
DosStream* bbs_farea_file = nullptr;
DosStream* bbs_users_file = nullptr;
DosStream* bbs_users_sup_file = nullptr;
DosStream* bbs_msg_ptr_file = nullptr;
DosStream* bbs_msg_idx_file = nullptr;
DosStream* bbs_msg_txt_file = nullptr;
std::int16_t bbs_msg_ptr_conference = 0;
std::int16_t bbs_msg_idx_conference = 0;

const BbsDataFileEntry bbs_data_files[kDataFileCount] = {
    {BbsDataFile::mconf, "MCONF.DAT", kConferenceRecordSize, bbs_conference.raw, &bbs_mconf_file,
     bbs_open_mconf, false},
    {BbsDataFile::farea, "FAREA.DAT", kFileAreaRecordSize, bbs_file_area.raw, &bbs_farea_file,
     bbs_open_farea, false},
    {BbsDataFile::users, "USERS.DAT", kUserRecordSize, bbs_user.raw, &bbs_users_file,
     bbs_open_users, true},
    {BbsDataFile::users_sup, "USERS.SUP", 0, nullptr, &bbs_users_sup_file, bbs_open_users_sup,
     true},
    {BbsDataFile::users_idx, "USERS.IDX", kUserIndexEntrySize, nullptr, nullptr, nullptr, false},
    {BbsDataFile::alias_idx, "ALIAS.IDX", kUserIndexEntrySize, nullptr, nullptr, nullptr, false},
    {BbsDataFile::msg_ptr, "Conference PTR file", kMessagePointerRecordSize, bbs_msg_ptr.raw,
     &bbs_msg_ptr_file, [] { bbs_open_msg_ptr(bbs_msg_ptr_conference); }, false},
    {BbsDataFile::msg_idx, "Conference IDX file", kMessageIndexRecordSize, bbs_msg_idx.raw,
     &bbs_msg_idx_file, [] { bbs_open_msg_idx(bbs_msg_idx_conference); }, false},
    {BbsDataFile::msg_txt, "Conference TXT file", 0, nullptr, &bbs_msg_txt_file, nullptr, false},
};

namespace {

// The name of a conference's file: "M", at least four digits, the extension.
std::string conference_file_name(std::int16_t conference, const char* extension) {
  char name[16];  // "M", up to 6 characters of a 16-bit number, ".", 3, NUL
  std::snprintf(name, sizeof name, "M%04d.%s", int{conference}, extension);
  return name;
}

const char* conference_extension(BbsDataFile file) {
  return file == BbsDataFile::msg_ptr ? "PTR" : file == BbsDataFile::msg_idx ? "IDX" : "TXT";
}

void open_conference_file(BbsDataFile file, std::int16_t conference) {
  DosStream*& stream = *bbs_data_file(file).stream;
  // Closed first: a program that walks every conference must not run out of handles.
  if (stream != nullptr) bbs_close_stream(stream);
  const std::string path =
      bbs_mwork_path(conference_file_name(conference, conference_extension(file)).c_str());
  stream = bbs_open_or_create(path, file);
}

}  // namespace

std::string bbs_mwork_path(const char* file_name) {
  return std::string(bbs_main_dir) + "\\MWORK\\" + file_name;
}

std::string bbs_data_file_path(BbsDataFile file) {
  switch (file) {
    case BbsDataFile::msg_ptr:
      return bbs_mwork_path(conference_file_name(bbs_msg_ptr_conference, "PTR").c_str());
    case BbsDataFile::msg_idx:
      return bbs_mwork_path(conference_file_name(bbs_msg_idx_conference, "IDX").c_str());
    case BbsDataFile::msg_txt:
      return {};  // no conference of its own is kept
    default:
      return bbs_mwork_path(bbs_data_file(file).name);
  }
}

DosStream* bbs_open_or_create(const std::string& path, BbsDataFile file) {
  // "x": create only if absent.  Should another node create the file between our two opens,
  // a plain "w+b" would empty the records it has just written; instead we open theirs.
  const BbsNoteWatch opening;
  for (int pass = 0; pass < 2; ++pass) {
    DosOpenError why = DosOpenError::none;
    if (DosStream* stream = sh_open(path.c_str(), "r+b", kShareDenyNone, &why)) return stream;
    if (why != DosOpenError::not_found) break;
    if (DosStream* stream = sh_open(path.c_str(), "w+bx", kShareDenyNone, &why)) return stream;
    if (why != DosOpenError::exists) break;
  }
  const BbsDataFileEntry& entry = bbs_data_file(file);
  bbs_fail({.kind = BbsFailure::cannot_open,
            .file_name = entry.name,
            .dos_path = path.c_str(),
            .data_file = &entry,
            .note = opening.made()});
}

void bbs_close_stream(DosStream*& stream) {
  dos_stream_close(stream);
  stream = nullptr;
}

std::int64_t bbs_whole_records(const DosStream* stream, std::size_t record_size) {
  const std::int64_t length = dos_ops().file_length(dos_stream_handle(stream));
  if (length < 0) return 0;
  return length / static_cast<std::int64_t>(record_size);
}

void bbs_forget_data_streams() {
  for (const BbsDataFileEntry& entry : bbs_data_files) {
    if (entry.stream != nullptr) *entry.stream = nullptr;
  }
  // No conference is current any more: a transfer now is as before the first opening.
  bbs_msg_ptr_conference = 0;
  bbs_msg_idx_conference = 0;
}

namespace {

void open_in_mwork(BbsDataFile file) {
  *bbs_data_file(file).stream = bbs_open_or_create(bbs_data_file_path(file), file);
}

}  // namespace

void bbs_open_mconf() {
  open_in_mwork(BbsDataFile::mconf);
}
void bbs_open_farea() {
  open_in_mwork(BbsDataFile::farea);
}
void bbs_open_users() {
  open_in_mwork(BbsDataFile::users);
}
void bbs_open_users_sup() {
  open_in_mwork(BbsDataFile::users_sup);
}

void bbs_open_msg_ptr(std::int16_t conference) {
  bbs_msg_ptr_conference = conference;
  open_conference_file(BbsDataFile::msg_ptr, conference);
}
void bbs_open_msg_idx(std::int16_t conference) {
  bbs_msg_idx_conference = conference;
  open_conference_file(BbsDataFile::msg_idx, conference);
}
void bbs_open_msg_txt(std::int16_t conference) {
  open_conference_file(BbsDataFile::msg_txt, conference);
}
