/*
 * Turns HTML with embedded attachments into text that an agent can follow: data URLs are decoded,
 * written to files and replaced by notes that name those files. Replace passes marked file links
 * to ReplaceDocument and then images to ReplaceImage; both check the data and write it through
 * Save. A failed attachment becomes a note too, so the rest of the text survives. Saved paths
 * gather in the extractor, so Paths is complete only after Replace has run.
 */
#include "context/attachments/attachments.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/html.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "context/attachments/text_copy.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"
#include "platform/config/config.h"
#include "platform/strutil/task_key.h"

namespace qv::attachments {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
// This limit and the next apply to the decoded bytes, not to the longer Base64 text.
constexpr size_t kMaxImageBytes = 20 * kMiB;
constexpr size_t kMaxFileBytes = 25 * kMiB;
// Counts distinct images; a repeated one takes no new place.
constexpr size_t kMaxImages = 20;
constexpr size_t kMaxNameBytes = 100;
constexpr size_t kMaxExtensionBytes = 16;

// The patterns that span the data have no groups, which would put megabytes through RE2's slowest engine.
constexpr std::string_view kImageSource =
    R"(\bsrc\s*=\s*["']data:image/[a-z0-9.+-]+;base64,[a-z0-9+/=\s]+["'])";
// Unlike the image pattern, this one also accepts a data URL without a media type, such as
// "data:;base64,AAAA".
constexpr std::string_view kFileSource = R"(\bhref\s*=\s*["']data:[a-z0-9.+/-]*;base64,[a-z0-9+/=\s]+["'])";

// Base64 points into the parsed text, which must outlive it; MimeType is a lowercased copy.
struct DataURL {
  std::string MimeType;
  std::string_view Base64;
};

// `attribute` matches one of the two patterns above.
DataURL ParseDataURL(std::string_view attribute) {
  // For src="data:image/PNG;base64,AAAA" the head is image/PNG;base64 and the data is AAAA plus
  // the closing quote, which is dropped. Both patterns end in a quote, so data is never empty and
  // size() - 1 cannot wrap around.
  const auto [head, data, found] = Cut(Cut(attribute, ":").After, ",");
  return {ToLower(Cut(head, ";").Before), data.substr(0, data.size() - 1)};
}

// Empty when it is not Base64.
std::string Decode(std::string_view base64) {
  // The patterns allow white space within the data, for example from wrapped lines, so it is
  // removed before decoding.
  std::string compact(base64);
  std::erase_if(compact, ascii::IsSpace);
  return Base64Decode(compact).value_or("");
}

// Empty for a type that agents cannot view.
std::string_view ImageExtension(std::string_view mime_type) {
  if (mime_type == "image/png") return "png";
  if (mime_type == "image/jpeg" || mime_type == "image/jpg") return "jpg";
  if (mime_type == "image/gif") return "gif";
  return mime_type == "image/webp" ? "webp" : "";
}

std::string DisplayName(std::string_view link) {
  static const Regex kDownload(R"re((?is)\bdownload\s*=\s*"([^"]*)")re");
  const auto match = kDownload.Find(link);
  return match ? html::Unescape((*match)[1]) : "file";
}

std::string SafeName(std::string_view display_name) {
  static const Regex kUnsafe("[^A-Za-z0-9._ -]+");
  // Backslashes become slashes first, so a Windows path such as C:\docs\plan.pdf is also reduced
  // to plan.pdf.
  const std::string last = path::kSlash.Base(ReplaceAll(display_name, "\\", "/"));
  const std::string name = Trim(kUnsafe.ReplaceAllLiteral(last, "_"), " .");
  if (name.empty() || name == "_") return "file";
  if (name.size() <= kMaxNameBytes) return name;
  // Keeps the extension when shortening: a 120-byte name ending in .pdf becomes its first 96 bytes
  // plus .pdf. The name is plain ASCII by now, so cutting by bytes splits no character.
  const std::string extension = CapBytes(path::Ext(name), kMaxExtensionBytes);
  return name.substr(0, kMaxNameBytes - extension.size()) + extension;
}

// The digest part keeps two different files that are both called plan.pdf from overwriting each
// other.
std::string DocumentName(std::string_view display_name, std::string_view data) {
  const std::string name = SafeName(display_name);
  return fmt::format("{}-{}{}", path::Stem(name), crypto::Sha256Hex(data).substr(0, 8), path::Ext(name));
}

}  // namespace

std::string Dir(std::string_view task_key) {
  return path::Join(config::Current()->LogRoot(), strutil::TaskDiskName(task_key) + ".attachments");
}

std::string ImageName(int64_t number, std::string_view hex_digest, std::string_view extension) {
  return fmt::format("image-{}-{}.{}", number, hex_digest.substr(0, 12), extension);
}

std::string Extractor::Replace(const Context& ctx, std::string_view html) {
  static const Regex kFileLink(R"((?is)<a\b[^>]*\bdata-file-attachment\b[^>]*>.*?</a>)");
  static const Regex kImage(fmt::format(R"((?is)<img\b[^>]*?{}[^>]*>)", kImageSource));
  // Finds the source again within one matched tag, because kImage captures no groups. kImage
  // contains this same pattern, so value() below has a match to return.
  static const Regex kSource(fmt::format("(?is){}", kImageSource));

  // Links go first, and take an image inside them along.
  std::string text = html.contains("data-file-attachment")
                         ? kFileLink.ReplaceAllFunc(
                               html, [&](const RegexMatch& link) { return ReplaceDocument(ctx, link[0]); })
                         : std::string(html);
  if (!text.contains("data:image/")) return text;
  return kImage.ReplaceAllFunc(text, [&](const RegexMatch& tag) {
    const DataURL source = ParseDataURL(kSource.Find(tag[0]).value()[0]);
    return ReplaceImage(source.MimeType, source.Base64);
  });
}

std::vector<std::string> Extractor::Paths() const {
  // Images come first, in the order of their numbers in the notes; each document is followed by
  // its text copy, if there is one.
  std::vector<std::string> paths = images_;
  AppendAll(paths, documents_);
  return paths;
}

std::string Extractor::ReplaceImage(const std::string& mime_type, std::string_view base64) {
  const std::string_view extension = ImageExtension(mime_type);
  if (extension.empty()) {
    return fmt::format(
        "[An image ({}) was pasted here; that type cannot be attached — ask for a PNG or JPEG if it "
        "matters.]",
        mime_type);
  }
  const std::string data = Decode(base64);
  if (data.empty()) return "[An image was pasted here but its data is unreadable.]";
  if (data.size() > kMaxImageBytes) {
    // Whole division rounds down, so an image one byte over the limit is reported as 20 MB.
    return fmt::format("[An image of {} MB was pasted here; it is too large to attach.]", data.size() / kMiB);
  }

  const std::string digest = crypto::Sha256Hex(data);
  // The repeat check comes before the count check, so an image that is already attached still gets
  // its note once all 20 places are taken.
  if (!image_by_digest_.contains(digest)) {
    if (images_.size() == kMaxImages) {
      return fmt::format("[An image was pasted here; only the first {} images are attached.]", kMaxImages);
    }
    const auto saved = Save(ImageName(std::ssize(images_) + 1, digest, extension), data);
    if (!saved) return "[An image was pasted here but could not be saved for you.]";
    // Stores the position that push_back fills next. Nothing is recorded when saving fails, so the
    // next image gets the same number.
    image_by_digest_[digest] = images_.size();
    images_.push_back(*saved);
  }
  const size_t index = image_by_digest_.at(digest);
  return fmt::format(
      "[Attached image {}: {} — part of the task; view it (open the file with your file-reading tool if it "
      "is not already attached to this message).]",
      index + 1, images_[index]);
}

std::string Extractor::ReplaceDocument(const Context& ctx, std::string_view link) {
  static const Regex kSource(fmt::format("(?is){}", kFileSource));
  const std::string name = DisplayName(link);
  const std::string escaped = html::Escape(name);
  // A marked link without a data URL gets a different note from one whose data does not decode.
  const auto source = kSource.Find(link);
  if (!source) return fmt::format("[A file ({}) was attached here but its data is missing.]", escaped);
  const std::string data = Decode(ParseDataURL((*source)[0]).Base64);
  if (data.empty()) {
    return fmt::format("[A file ({}) was attached here but its data is unreadable.]", escaped);
  }
  if (data.size() > kMaxFileBytes) {
    return fmt::format("[A file ({}, {} MB) was attached here; it is too large to pass on.]", escaped,
                       data.size() / kMiB);
  }

  const auto saved = Save(DocumentName(name, data), data);
  if (!saved) return "[A file was attached here but could not be saved for you.]";
  documents_.push_back(*saved);
  std::string note = fmt::format("[Attached file {}: {}", Quoted(name), *saved);
  // Needs the file on disk, so it comes after Save. Without a copy, the note names just the file
  // itself.
  if (const auto copy = TextCopy(ctx, *saved)) {
    documents_.push_back(*copy);
    note += fmt::format(" — its text is also in {}", *copy);
  }
  return note + " — part of the task; open it with your file-reading tool.]";
}

// A name carries its content's digest, so a whole file of that name is this one. A link is replaced.
Result<std::string> Extractor::Save(std::string_view name, std::string_view data) const {
  // Windows takes a name such as "con.tar.gz" for a device.
  if (!path::IsLocal(name)) return Errorf("no file can be named {}", Quoted(name));
  const std::string file = path::Join(dir_, name);
  // Lstat does not follow links, so a link under this name is not taken for the file. The size
  // check keeps a cut-short file from being reused.
  if (const auto info = os::Lstat(file); info && info->IsRegular() && info->Size == std::ssize(data)) {
    return file;
  }
  TRY(os::MkdirAll(dir_));
  TRY(atomicfile::WriteMode(file, data, os::kPublicFile));
  return file;
}

}  // namespace qv::attachments
