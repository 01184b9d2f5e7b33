#include "platform/archive/writer.h"

#include <optional>
#include <string>
#include <utility>

#include <archive.h>
#include <archive_entry.h>

#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"
#include "os/library.h"
#include "os/locale.h"
#include "os/system.h"
#include "platform/archive/libarchive.h"

namespace qv::archive {
namespace {

// libarchive's functions that writing calls, bound when the first archive is begun.
struct LibArchiveWriting {
  decltype(&archive_write_new) WriteNew = nullptr;
  decltype(&archive_write_free) WriteFree = nullptr;
  decltype(&archive_write_set_format_zip) SetFormatZip = nullptr;
  decltype(&archive_write_set_format_pax_restricted) SetFormatPaxRestricted = nullptr;
  decltype(&archive_write_set_options) SetOptions = nullptr;
  decltype(&archive_write_set_bytes_per_block) SetBytesPerBlock = nullptr;
  decltype(&archive_write_set_bytes_in_last_block) SetBytesInLastBlock = nullptr;
  decltype(&archive_write_open) Open = nullptr;
  decltype(&archive_write_close) Close = nullptr;
  decltype(&archive_write_zip_set_compression_store) ZipCompressionStore = nullptr;
  decltype(&archive_write_zip_set_compression_deflate) ZipCompressionDeflate = nullptr;
  decltype(&archive_write_header) Header = nullptr;
  decltype(&archive_write_data) Data = nullptr;
  decltype(&archive_error_string) ErrorString = nullptr;
  decltype(&archive_entry_new) EntryNew = nullptr;
  decltype(&archive_entry_free) EntryFree = nullptr;
  decltype(&archive_entry_copy_pathname) EntryCopyPathname = nullptr;
  decltype(&archive_entry_copy_pathname_w) EntryCopyPathnameW = nullptr;
  decltype(&archive_entry_copy_symlink) EntryCopySymlink = nullptr;
  decltype(&archive_entry_copy_symlink_w) EntryCopySymlinkW = nullptr;
  decltype(&archive_entry_set_filetype) EntrySetFiletype = nullptr;
  decltype(&archive_entry_set_perm) EntrySetPerm = nullptr;
  decltype(&archive_entry_set_mtime) EntrySetMtime = nullptr;
  decltype(&archive_entry_set_size) EntrySetSize = nullptr;
};

Result<LibArchiveWriting> BindLibArchiveWriting() {
  const os::Library library = TRY(LibArchive());
  LibArchiveWriting archive;
  archive.WriteNew = TRY(QV_LIBRARY_FUNCTION(library, archive_write_new));
  archive.WriteFree = TRY(QV_LIBRARY_FUNCTION(library, archive_write_free));
  archive.SetFormatZip = TRY(QV_LIBRARY_FUNCTION(library, archive_write_set_format_zip));
  archive.SetFormatPaxRestricted = TRY(QV_LIBRARY_FUNCTION(library, archive_write_set_format_pax_restricted));
  archive.SetOptions = TRY(QV_LIBRARY_FUNCTION(library, archive_write_set_options));
  archive.SetBytesPerBlock = TRY(QV_LIBRARY_FUNCTION(library, archive_write_set_bytes_per_block));
  archive.SetBytesInLastBlock = TRY(QV_LIBRARY_FUNCTION(library, archive_write_set_bytes_in_last_block));
  archive.Open = TRY(QV_LIBRARY_FUNCTION(library, archive_write_open));
  archive.Close = TRY(QV_LIBRARY_FUNCTION(library, archive_write_close));
  archive.ZipCompressionStore = TRY(QV_LIBRARY_FUNCTION(library, archive_write_zip_set_compression_store));
  archive.ZipCompressionDeflate =
      TRY(QV_LIBRARY_FUNCTION(library, archive_write_zip_set_compression_deflate));
  archive.Header = TRY(QV_LIBRARY_FUNCTION(library, archive_write_header));
  archive.Data = TRY(QV_LIBRARY_FUNCTION(library, archive_write_data));
  archive.ErrorString = TRY(QV_LIBRARY_FUNCTION(library, archive_error_string));
  archive.EntryNew = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_new));
  archive.EntryFree = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_free));
  archive.EntryCopyPathname = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_copy_pathname));
  archive.EntryCopyPathnameW = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_copy_pathname_w));
  archive.EntryCopySymlink = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_copy_symlink));
  archive.EntryCopySymlinkW = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_copy_symlink_w));
  archive.EntrySetFiletype = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_set_filetype));
  archive.EntrySetPerm = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_set_perm));
  archive.EntrySetMtime = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_set_mtime));
  archive.EntrySetSize = TRY(QV_LIBRARY_FUNCTION(library, archive_entry_set_size));
  return archive;
}

// A writer checks Writing::Get() when it is made.
using Writing = os::Bound<BindLibArchiveWriting>;

using NativeEntry = std::unique_ptr<archive_entry, Writing::FreeWith<&LibArchiveWriting::EntryFree>>;

// On Windows the library takes a narrow name to be in the local code page, which lacks most characters.
// Its zip writer is given wide names. Its tar writer insists on narrow ones, and is told not to convert.
bool TakesWideNames(Format format) { return os::kWindows && format == Format::kZip; }

const char* CharsetOption(Format format) {
  return os::kWindows && format == Format::kTar ? "hdrcharset=BINARY" : "hdrcharset=UTF-8";
}

void SetName(Format format, archive_entry* entry, const std::string& name,
             void (*narrow)(archive_entry*, const char*), void (*wide)(archive_entry*, const wchar_t*)) {
  if (!TakesWideNames(format)) return narrow(entry, name.c_str());
  const std::u16string units = utf8::ToUtf16(name);
  wide(entry, std::wstring(units.begin(), units.end()).c_str());
}

Result<NativeEntry> ToNative(Format format, const Entry& entry) {
  if (entry.Type == os::FileType::kOther || entry.Name.contains('\0')) {
    return Errorf("archive: cannot store {}", Quoted(entry.Name));
  }
  const LibArchiveWriting& library = Writing::Native();
  NativeEntry native(library.EntryNew());
  SetName(format, native.get(), entry.Name, library.EntryCopyPathname, library.EntryCopyPathnameW);
  library.EntrySetFiletype(native.get(), entry.Type == os::FileType::kDirectory ? AE_IFDIR : AE_IFREG);
  if (entry.Type == os::FileType::kSymlink) {
    library.EntrySetFiletype(native.get(), AE_IFLNK);
    SetName(format, native.get(), entry.LinkTarget, library.EntryCopySymlink, library.EntryCopySymlinkW);
  }
  library.EntrySetPerm(native.get(), entry.Perm & 0777);
  library.EntrySetMtime(native.get(), UnixSeconds(entry.ModTime), 0);
  if (entry.Size) library.EntrySetSize(native.get(), *entry.Size);
  return native;
}

}  // namespace

struct Writer::State {
  Format Kind = Format::kZip;
  Sink Output;
  std::optional<Error> OutputError;
  std::string Member;
  std::optional<int64_t> Owed;  // What the member still lacks of its declared size.
  std::unique_ptr<::archive, Writing::FreeWith<&LibArchiveWriting::WriteFree>>
      Handle;  // None without the library.

  // Why nothing can be written, where the library could not be loaded.
  Status Usable() const {
    if (!Handle) return *OutputError;
    return {};
  }

  Status Check(la_ssize_t status) const {
    if (OutputError) return *OutputError;
    if (status >= ARCHIVE_OK || status == ARCHIVE_WARN) return {};
    const char* message = Writing::Native().ErrorString(Handle.get());
    return Error(message != nullptr ? message : "archive: write failed");
  }

  // The library would pad or cut the member without a word.
  Error WrongSize() const { return Errorf("archive: {} is not of its declared size", Quoted(Member)); }

  static la_ssize_t OnWrite(::archive*, void* self, const void* bytes, size_t size) {
    State& state = *static_cast<State*>(self);
    if (!state.OutputError) {
      const Status written = state.Output({static_cast<const char*>(bytes), size});
      if (written) return static_cast<la_ssize_t>(size);
      state.OutputError = written.error();
    }
    return ARCHIVE_FATAL;
  }
};

Writer::Writer(Format format, Sink sink) : state_(std::make_unique<State>()) {
  state_->Kind = format;
  state_->Output = std::move(sink);
  if (!Writing::Get()) {
    state_->OutputError = Writing::Get().error();
    return;
  }
  const LibArchiveWriting& library = Writing::Native();
  state_->Handle.reset(library.WriteNew());
  ::archive* native = state_->Handle.get();
  const Hold locale = os::UseUtf8Locale();
  format == Format::kZip ? library.SetFormatZip(native) : library.SetFormatPaxRestricted(native);
  library.SetOptions(native, CharsetOption(format));
  library.SetBytesPerBlock(native, kBlockSize);
  library.SetBytesInLastBlock(native, 1);
  library.Open(native, state_.get(), nullptr, State::OnWrite, nullptr);
}

// Only closing frees all buffers of an archive that failed, and one that was abandoned must not come to look
// complete by it.
Writer::~Writer() {
  if (!state_->Handle) return;
  state_->Output = [](std::string_view) { return Status(); };
  Writing::Native().Close(state_->Handle.get());
}

Status Writer::Begin(const Entry& entry, Compression compression) {
  State& state = *state_;
  TRY(state.Usable());
  if (state.Owed.value_or(0) != 0) return state.WrongSize();
  if (state.Kind == Format::kZip) {
    const auto choose = compression == Compression::kStore ? Writing::Native().ZipCompressionStore
                                                           : Writing::Native().ZipCompressionDeflate;
    TRY(state.Check(choose(state.Handle.get())));
  }
  state.Member = entry.Name;
  state.Owed = state.Kind == Format::kTar ? entry.Size.value_or(0) : entry.Size;
  const Hold locale = os::UseUtf8Locale();
  const NativeEntry native = TRY(ToNative(state.Kind, entry));
  return state.Check(Writing::Native().Header(state.Handle.get(), native.get()));
}

Status Writer::Write(std::string_view content) {
  State& state = *state_;
  TRY(state.Usable());
  if (state.Owed && (*state.Owed -= std::ssize(content)) < 0) return state.WrongSize();
  for (size_t done = 0; done < content.size(); done += kBlockSize) {
    const std::string_view block = content.substr(done, kBlockSize);
    TRY(state.Check(Writing::Native().Data(state.Handle.get(), block.data(), block.size())));
  }
  return {};
}

Sink Writer::Content() {
  return [this](std::string_view content) { return Write(content); };
}

Status Writer::Add(Entry entry, std::string_view content, Compression compression) {
  entry.Size = std::ssize(content);
  TRY(Begin(entry, compression));
  return Write(content);
}

Status Writer::Close() {
  TRY(state_->Usable());
  if (state_->Owed.value_or(0) != 0) return state_->WrongSize();
  return state_->Check(Writing::Native().Close(state_->Handle.get()));
}

}  // namespace qv::archive
