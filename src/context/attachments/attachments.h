#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "base/result.h"

// Turns the images and files that are embedded in a task's HTML as data URLs into real files.
namespace qv::attachments {

// The task's attachments folder, which lies in the log folder whatever the key.
std::string Dir(std::string_view task_key);

// "image-3-<the first 12 digits of the digest>.png".
std::string ImageName(int64_t number, std::string_view hex_digest, std::string_view extension);

// Serves the texts of one task, for one thread: `Extractor extractor(Dir(key))`. The folder is created with
// the first file.
class Extractor {
 public:
  explicit Extractor(std::string dir) : dir_(std::move(dir)) {}

  // `html` with a note in place of each image and file: where it was saved, or why it was not.
  std::string Replace(const Context& ctx, std::string_view html);

  // In the order saved.
  const std::vector<std::string>& Images() const { return images_; }
  // The images, then the documents, each followed by its text copy if it has one.
  std::vector<std::string> Paths() const;

 private:
  std::string ReplaceImage(const std::string& mime_type, std::string_view base64);
  std::string ReplaceDocument(const Context& ctx, std::string_view link);
  Result<std::string> Save(std::string_view name, std::string_view data) const;

  std::string dir_;
  std::vector<std::string> images_;
  StringMap<size_t> image_by_digest_;
  std::vector<std::string> documents_;
};

}  // namespace qv::attachments
