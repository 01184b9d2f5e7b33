#include "platform/archive/writer.h"

#include <optional>
#include <string>
#include <utility>

#include <archive.h>
#include <archive_entry.h>

#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"
#include "os/locale.h"
#include "os/system.h"

namespace qv::archive {
namespace {

using NativeEntry = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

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
  NativeEntry native(archive_entry_new(), archive_entry_free);
  SetName(format, native.get(), entry.Name, archive_entry_copy_pathname, archive_entry_copy_pathname_w);
  archive_entry_set_filetype(native.get(), entry.Type == os::FileType::kDirectory ? AE_IFDIR : AE_IFREG);
  if (entry.Type == os::FileType::kSymlink) {
    archive_entry_set_filetype(native.get(), AE_IFLNK);
    SetName(format, native.get(), entry.LinkTarget, archive_entry_copy_symlink, archive_entry_copy_symlink_w);
  }
  archive_entry_set_perm(native.get(), entry.Perm & 0777);
  archive_entry_set_mtime(native.get(), UnixSeconds(entry.ModTime), 0);
  if (entry.Size) archive_entry_set_size(native.get(), *entry.Size);
  return native;
}

}  // namespace

struct Writer::State {
  Format Kind = Format::kZip;
  Sink Output;
  std::optional<Error> OutputError;
  std::string Member;
  std::optional<int64_t> Owed;  // What the member still lacks of its declared size.
  std::unique_ptr<::archive, decltype(&archive_write_free)> Native{archive_write_new(), archive_write_free};

  Status Check(la_ssize_t status) const {
    if (OutputError) return *OutputError;
    if (status >= ARCHIVE_OK || status == ARCHIVE_WARN) return {};
    const char* message = archive_error_string(Native.get());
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
  ::archive* native = state_->Native.get();
  const Hold locale = os::UseUtf8Locale();
  format == Format::kZip ? archive_write_set_format_zip(native)
                         : archive_write_set_format_pax_restricted(native);
  archive_write_set_options(native, CharsetOption(format));
  archive_write_set_bytes_per_block(native, kBlockSize);
  archive_write_set_bytes_in_last_block(native, 1);
  archive_write_open(native, state_.get(), nullptr, State::OnWrite, nullptr);
}

// Only closing frees all buffers of an archive that failed, and one that was abandoned must not come to look
// complete by it.
Writer::~Writer() {
  state_->Output = [](std::string_view) { return Status(); };
  archive_write_close(state_->Native.get());
}

Status Writer::Begin(const Entry& entry, Compression compression) {
  State& state = *state_;
  if (state.Owed.value_or(0) != 0) return state.WrongSize();
  if (state.Kind == Format::kZip) {
    const auto choose = compression == Compression::kStore ? archive_write_zip_set_compression_store
                                                           : archive_write_zip_set_compression_deflate;
    TRY(state.Check(choose(state.Native.get())));
  }
  state.Member = entry.Name;
  state.Owed = state.Kind == Format::kTar ? entry.Size.value_or(0) : entry.Size;
  const Hold locale = os::UseUtf8Locale();
  const NativeEntry native = TRY(ToNative(state.Kind, entry));
  return state.Check(archive_write_header(state.Native.get(), native.get()));
}

Status Writer::Write(std::string_view content) {
  State& state = *state_;
  if (state.Owed && (*state.Owed -= std::ssize(content)) < 0) return state.WrongSize();
  for (size_t done = 0; done < content.size(); done += kBlockSize) {
    const std::string_view block = content.substr(done, kBlockSize);
    TRY(state.Check(archive_write_data(state.Native.get(), block.data(), block.size())));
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
  if (state_->Owed.value_or(0) != 0) return state_->WrongSize();
  return state_->Check(archive_write_close(state_->Native.get()));
}

}  // namespace qv::archive
