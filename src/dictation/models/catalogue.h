#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::dictation::models {

// One speech model that dictation can download and load: a published whisper.cpp file in ggml format.
struct SpeechModel {
  std::string_view Id;
  std::string_view Label;
  std::string_view FileName;
  // Of the complete file, in lower-case hexadecimal.
  std::string_view Sha256;
  uint64_t Size = 0;
};

struct DictationLanguage {
  std::string_view Code;
  std::string_view Label;
};

// In display order; the first is the default model.
std::span<const SpeechModel> Catalogue();
const SpeechModel& DefaultModel();

// In display order, "auto" first. "auto" can be saved but forces no language.
std::span<const DictationLanguage> Languages();

// The entry of exactly this id, compared byte for byte.
const SpeechModel* FindModel(std::string_view id);

// The models folder inside a root: the shell's state root, or the engine's home folder.
std::string ModelsDir(std::string_view root);
std::string ModelPath(std::string_view root, const SpeechModel& model);

// Whether a file of exactly the catalogue size is in place. The digest is checked once, by the download.
bool ModelInstalled(std::string_view root, const SpeechModel& model);

// The model named by the file "selected", or the default when it names none of the catalogue.
const SpeechModel& SelectedModel(std::string_view root);

// The code of the file "language", trimmed and lower-cased; nothing when absent, empty or "auto". It is
// not checked against the table.
std::optional<std::string> SavedDictationLanguage(std::string_view root);

// The first of the three, in order, that names a language once trimmed and lower-cased; nothing means
// that the language is detected.
std::optional<std::string> FirstExplicitLanguage(const std::optional<std::string>& first,
                                                 const std::optional<std::string>& second,
                                                 const std::optional<std::string>& third);

// Writes a code of the table, trimmed and lower-cased, as the whole of the file "language".
Status SaveDictationLanguage(std::string_view root, std::string_view code);

// Trimmed of white space, with the ASCII letters lower-cased and every other character kept.
std::string NormaliseLanguage(std::string_view text);

}  // namespace qv::dictation::models
