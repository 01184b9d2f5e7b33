#include <span>
#include <string>

#include "desktop/splash/splash.h"

namespace qv::splash {

// Written by the build (package.cmake), named by the file's name alone.
std::span<const EmbeddedFile> CompressedFiles();

std::vector<EmbeddedFile> Bundle() {
  static const std::vector<std::string> kPaths = [] {
    std::vector<std::string> paths;
    for (const EmbeddedFile& file : CompressedFiles()) paths.push_back("/" + std::string(file.Name));
    return paths;
  }();
  std::vector<EmbeddedFile> bundle;
  const auto files = CompressedFiles();
  for (size_t i = 0; i < files.size(); ++i)
    bundle.push_back({.Name = kPaths[i], .Content = files[i].Content});
  return bundle;
}

}  // namespace qv::splash
