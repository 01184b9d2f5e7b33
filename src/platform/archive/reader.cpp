/*
 * Reads zip and tar archives member by member through libarchive, whose functions are looked up at
 * run time. Each Open function first checks that binding, then creates the State with its native
 * handle, registers one format and connects the input: memory, a seekable file or a Source. Next
 * moves to a member, and Read, ReadAll and Content take the content of whichever member is
 * current; Find is Next repeated. Movement is only forward, and the limits in State::Left run down
 * over the whole life of the reader.
 */
#include "platform/archive/reader.h"

#include <cstdio>
#include <cwchar>
#include <utility>

#include <archive.h>
#include <archive_entry.h>

#include "base/time.h"
#include "base/utf8.h"
#include "os/library.h"
#include "os/locale.h"
#include "os/system.h"
#include "platform/archive/libarchive.h"

namespace qv::archive {
namespace {

// libarchive's functions that reading calls, bound when the first archive is opened.
struct LibArchiveReading {
  // Taking the types from libarchive's header makes a call with wrong arguments fail to compile.
  decltype(&archive_read_new) ReadNew = nullptr;
  decltype(&archive_read_free) ReadFree = nullptr;
  decltype(&archive_read_support_format_tar) SupportFormatTar = nullptr;
  decltype(&archive_read_support_format_zip_seekable) SupportFormatZipSeekable = nullptr;
  decltype(&archive_read_set_options) SetOptions = nullptr;
  decltype(&archive_read_set_seek_callback) SetSeekCallback = nullptr;
  decltype(&archive_read_set_skip_callback) SetSkipCallback = nullptr;
  decltype(&archive_read_open) Open = nullptr;
  decltype(&archive_read_open_memory) OpenMemory = nullptr;
  decltype(&archive_read_next_header) NextHeader = nullptr;
  decltype(&archive_read_data) Data = nullptr;
  decltype(&archive_error_string) ErrorString = nullptr;
  decltype(&archive_entry_pathname) EntryPathname = nullptr;
  decltype(&archive_entry_pathname_w) EntryPathnameW = nullptr;
  decltype(&archive_entry_symlink) EntrySymlink = nullptr;
  decltype(&archive_entry_symlink_w) EntrySymlinkW = nullptr;
  decltype(&archive_entry_hardlink) EntryHardlink = nullptr;
  decltype(&archive_entry_filetype) EntryFiletype = nullptr;
  decltype(&archive_entry_perm) EntryPerm = nullptr;
  decltype(&archive_entry_mtime) EntryMtime = nullptr;
  decltype(&archive_entry_size_is_set) EntrySizeIsSet = nullptr;
  decltype(&archive_entry_size) EntrySize = nullptr;
};

// The first function not found ends the binding with its error, so a table that is handed out has
// every pointer set. A field added above needs its line here, or it stays null.
Result<LibArchiveReading> BindLibArchiveReading() {
  const os::Library library = TRY(LibArchive());
  LibArchiveReading archive;
  archive.ReadNew = TRY(QV_LIBRARY_FUNCTION(library, archive_read_new));
  archive.ReadFree = TRY(QV_LIBRARY_FUNCTION(library, archive_read_free));
  archive.SupportFormatTar = TRY(QV_LIBRARY_FUNCTION(library, archive_read_support_format_tar));
  archive.SupportFormatZipSeekable =
      TRY(QV_LIBRARY_FUNCTION(library, archive_read_support_format_zip_seekable));
  archive.SetOptions = TRY(QV_LIBRARY_FUNCTION(library, archive_read_set_options));
  archive.SetSeekCallback = TRY(QV_LIBRARY_FUNCTION(library, archive_read_set_seek_callback));
  archive.SetSkipCallback = TRY(QV_LIBRARY_FUNCTION(library, archive_read_set_skip_callback));
  archive.Open = TRY(QV_LIBRARY_FUNCTION(library, archive_read_open));
  archive.OpenMemory = TRY(QV_LIBRARY_FUNCTION(library, archive_read_open_memory));
  archive.NextHeader = TRY(QV_LIBRARY_FUNCTION(library, archive_read_next_header));
  archive.Data = TRY(QV_LIBRARY_FUNCTION(library, archive_read_data));
  archive.ErrorString = TRY(QV_LIBRARY_FUNCTION(library, archive_error_string));
  archive.EntryPathname = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_pathname));
  archive.EntryPathnameW = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_pathname_w));
  archive.EntrySymlink = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_symlink));
  archive.EntrySymlinkW = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_symlink_w));
  archive.EntryHardlink = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_hardlink));
  archive.EntryFiletype = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_filetype));
  archive.EntryPerm = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_perm));
  archive.EntryMtime = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_mtime));
  archive.EntrySizeIsSet = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_size_is_set));
  archive.EntrySize = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_size));
  return archive;
}

// Opening a reader checks Reading::Get().
using Reading = os::Bound<BindLibArchiveReading>;

// Windows' narrow form of a name is in the local code page, which loses characters.
std::string NameOf(archive_entry* entry, const char* (*narrow)(archive_entry*),
                   const wchar_t* (*wide)(archive_entry*)) {
  // A null wide name falls through to the narrow one. On Windows wchar_t is a UTF-16 unit, so the
  // units are copied one for one.
  if (const wchar_t* name = os::kWindows ? wide(entry) : nullptr) {
    return utf8::FromUtf16(std::u16string(name, name + std::wcslen(name)));
  }
  const char* name = narrow(entry);
  // A member that is no symbolic link has no target, which becomes the empty string.
  return name != nullptr ? name : "";
}

os::FileType TypeOf(archive_entry* entry) {
  // Asked first, because a hard link is known by its target and not by its file type, which may
  // say regular.
  if (Reading::Native().EntryHardlink(entry) != nullptr) return os::FileType::kOther;
  switch (Reading::Native().EntryFiletype(entry)) {
    case AE_IFREG:
      return os::FileType::kRegular;
    case AE_IFDIR:
      return os::FileType::kDirectory;
    case AE_IFLNK:
      return os::FileType::kSymlink;
    default:
      return os::FileType::kOther;
  }
}

Entry Describe(archive_entry* native) {
  const LibArchiveReading& library = Reading::Native();
  // The mask drops the setuid, setgid and sticky bits: 04755 becomes 0755. Times are kept in whole
  // seconds.
  Entry entry{.Name = NameOf(native, library.EntryPathname, library.EntryPathnameW),
              .Type = TypeOf(native),
              .Perm = static_cast<os::Mode>(library.EntryPerm(native) & 0777),
              .ModTime = FromUnixSeconds(library.EntryMtime(native)),
              .LinkTarget = NameOf(native, library.EntrySymlink, library.EntrySymlinkW)};
  // For an unset size libarchive would answer 0, which could not be told from an empty member.
  if (library.EntrySizeIsSet(native) != 0) entry.Size = library.EntrySize(native);
  return entry;
}

}  // namespace

// Lives on the heap because libarchive keeps its address for the callbacks and OpenZipFile's
// lambda refers to it. Moving a Reader moves only the pointer.
struct Reader::State {
  Limits Left;
  Source Input;
  // A callback can return only a code to libarchive, so OnRead leaves the real error here for
  // Failure and Next.
  std::optional<Error> InputError;
  std::string Block;

  // Of a zip file.
  os::File File;
  // Taken once at opening; seeks from the end count from it.
  int64_t FileSize = 0;
  // Where the next read starts; moved by OnSeek, by OnSkip and by each read.
  int64_t Position = 0;

  bool Ended = false;
  // Declared last and so destroyed first, while the input, block and file that its callbacks use
  // still exist. Its initializer calls through the table, so Reading::Get() must have succeeded
  // before a State is made.
  std::unique_ptr<::archive, Reading::FreeWith<&LibArchiveReading::ReadFree>> Handle{
      Reading::Native().ReadNew()};

  Error Failure() const {
    if (InputError) return *InputError;
    const char* message = Reading::Native().ErrorString(Handle.get());
    return Error(message != nullptr ? message : "damaged archive");
  }

  // Must run before the archive is opened, since libarchive takes formats and options only until
  // then. With one format registered, a tar given to OpenZip is refused.
  void Expect(int (*format)(::archive*)) const {
    format(Handle.get());
    // Elsewhere a name that does not state its encoding is taken as it is.
    if (os::kWindows) Reading::Native().SetOptions(Handle.get(), "hdrcharset=UTF-8");
  }

  Status Open(Source input) {
    Input = std::move(input);
    Block.resize(kBlockSize);
    if (Reading::Native().Open(Handle.get(), this, nullptr, OnRead, nullptr) != ARCHIVE_OK) return Failure();
    return {};
  }

  // Every call reuses Block; libarchive is done with the previous content when it asks for more. A
  // size of 0 tells it that the input has ended.
  static la_ssize_t OnRead(::archive*, void* self, const void** block) {
    State& state = *static_cast<State*>(self);
    *block = state.Block.data();
    const Result<size_t> size = state.Input(state.Block);
    if (size) return static_cast<la_ssize_t>(*size);
    state.InputError = size.error();
    return ARCHIVE_FATAL;
  }

  static la_int64_t OnSeek(::archive*, void* self, la_int64_t offset, int whence) {
    State& state = *static_cast<State*>(self);
    const int64_t origin = whence == SEEK_END ? state.FileSize : whence == SEEK_CUR ? state.Position : 0;
    // Compares without adding, so a huge offset from a damaged file cannot overflow. With a size
    // of 100, -22 from the end gives 78, while -101 is refused.
    if (offset < -origin || offset > state.FileSize - origin) return ARCHIVE_FATAL;
    return state.Position = origin + offset;
  }

  static la_int64_t OnSkip(::archive* native, void* self, la_int64_t count) {
    // 0 means that nothing was skipped, and libarchive then reads its way forward instead.
    return OnSeek(native, self, count, SEEK_CUR) < 0 ? 0 : count;
  }
};

Reader::Reader(Limits limits) : state_(std::make_unique<State>()) { state_->Left = limits; }
// Defaulted here, where State is complete, as unique_ptr needs for deleting it.
Reader::Reader(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::OpenZip(std::string_view bytes, Limits limits) {
  if (!Reading::Get()) return Reading::Get().error();
  Reader reader(limits);
  const State& state = *reader.state_;
  state.Expect(Reading::Native().SupportFormatZipSeekable);
  // libarchive reads straight from `bytes` without a copy, so they must outlive the reader.
  if (Reading::Native().OpenMemory(state.Handle.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return state.Failure();
  }
  return reader;
}

Result<Reader> Reader::OpenZipFile(std::string_view path, Limits limits) {
  if (!Reading::Get()) return Reading::Get().error();
  Reader reader(limits);
  State& state = *reader.state_;
  state.File = TRY(os::File::Open(path));
  state.FileSize = TRY(state.File.Stat()).Size;
  state.Expect(Reading::Native().SupportFormatZipSeekable);
  // The zip format reads the directory at the end of the file first and so needs to seek. Both
  // callbacks have to be set before opening.
  Reading::Native().SetSeekCallback(state.Handle.get(), State::OnSeek);
  Reading::Native().SetSkipCallback(state.Handle.get(), State::OnSkip);
  TRY(state.Open([&state](std::span<char> buffer) -> Result<size_t> {
    const size_t size = TRY(state.File.ReadAt(state.Position, buffer));
    state.Position += static_cast<int64_t>(size);
    return size;
  }));
  return reader;
}

// Sets no seek callback, so any forward-only Source will do, such as the one from Gunzip.
Result<Reader> Reader::OpenTar(Source source, Limits limits) {
  if (!Reading::Get()) return Reading::Get().error();
  Reader reader(limits);
  reader.state_->Expect(Reading::Native().SupportFormatTar);
  TRY(reader.state_->Open(std::move(source)));
  return reader;
}

Result<std::optional<Entry>> Reader::Next() {
  State& state = *state_;
  if (state.Ended) return std::nullopt;
  // libarchive converts names by the current locale. The hold lasts until the function returns, so
  // it also covers Describe.
  const Hold locale = os::UseUtf8Locale();
  archive_entry* native = nullptr;
  const int status = Reading::Native().NextHeader(state.Handle.get(), &native);
  // Checked before the status, so that the cause is reported whatever libarchive made of the
  // failed read.
  if (state.InputError) return *state.InputError;
  if (status == ARCHIVE_EOF) {
    state.Ended = true;
    // A tar ends before its input does. Reading the rest brings out late errors, such as a wrong
    // gzip checksum. A zip in memory has no Input, and a zip file has no stream to finish.
    if (state.Input && !state.File.IsOpen()) {
      TRY(Copy(state.Input, [](std::string_view) { return Status(); }));
    }
    return std::nullopt;
  }
  // After a warning the entry can still be used.
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return state.Failure();
  // Tested only once a further member is there, so an archive with exactly MaxMembers members
  // passes.
  if (state.Left.MaxMembers == 0) return kErrTooManyMembers;
  --state.Left.MaxMembers;
  return Describe(native);
}

// Searches from the current place on. Members passed over count against the limit and cannot be
// reached again; a second call with the same name finds a later duplicate.
Result<Entry> Reader::Find(std::string_view name) {
  while (std::optional<Entry> entry = TRY(Next())) {
    if (entry->Name == name) return std::move(*entry);
  }
  return kErrNoMember;
}

Result<size_t> Reader::Read(std::span<char> buffer) {
  const la_ssize_t read = Reading::Native().Data(state_->Handle.get(), buffer.data(), buffer.size());
  if (read < 0) return state_->Failure();
  const auto size = static_cast<size_t>(read);
  // Counts the bytes that really come out, not the declared size, and over all members together. A
  // chunk beyond the budget is not reported to the caller as read.
  if (size > state_->Left.MaxBytes) return kErrTooLarge;
  state_->Left.MaxBytes -= size;
  return size;
}

Result<std::string> Reader::ReadAll(size_t max_size) {
  std::string content;
  TRY(Copy(Content(), [&](std::string_view bytes) -> Status {
    // The content never exceeds max_size, so the subtraction cannot wrap, whereas a sum could for
    // a very large limit. Exactly max_size bytes are accepted.
    if (bytes.size() > max_size - content.size()) return kErrTooLarge;
    content += bytes;
    return {};
  }));
  return content;
}

// Captures the Reader itself and not its State, so the Source must not be used after the Reader is
// moved or destroyed.
Source Reader::Content() {
  return [this](std::span<char> buffer) { return Read(buffer); };
}

}  // namespace qv::archive
