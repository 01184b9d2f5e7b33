/*
 * Holds the fixed tables of speech models and languages, and turns a root folder into paths, an
 * installed check and the saved choices. Choices are small text files in the models folder;
 * reading one goes through ReadChoice, and what cannot be read falls back to the default model or
 * to no language. Languages pass through NormaliseLanguage both when saved and when read, so that
 * both sides compare the same form.
 */
#include "dictation/models/catalogue.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/fs.h"

namespace qv::dictation::models {
namespace {

// Entries are static, so the pointers and references handed out stay good for the whole run. Id is
// the lookup key, FileName ends both the local path and the download address, and Size and the
// digest decide what counts as complete.
constexpr std::array<SpeechModel, 3> kCatalogue{{
    {"base", "Base (multilingual)", "ggml-base.bin",
     "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", 147951465},
    {"small", "Small (multilingual, more accurate)", "ggml-small.bin",
     "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", 487601967},
    {"large-v3-turbo-q5", "Large v3 Turbo (quantised, best)", "ggml-large-v3-turbo-q5_0.bin",
     "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2", 574041195},
}};

// The count has to match the list: with too few entries the array would end in blank ones without
// a compile error.
constexpr std::array<DictationLanguage, 15> kLanguages{{
    {"auto", "Auto-detect"},
    {"en", "English"},
    {"ru", "Russian"},
    {"uk", "Ukrainian"},
    {"de", "German"},
    {"fr", "French"},
    {"es", "Spanish"},
    {"it", "Italian"},
    {"pt", "Portuguese"},
    {"pl", "Polish"},
    {"nl", "Dutch"},
    {"tr", "Turkish"},
    {"zh", "Chinese"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
}};

constexpr std::string_view kSelectedFile = "selected";
constexpr std::string_view kLanguageFile = "language";

// A file that cannot be read, or is not UTF-8, counts as absent.
std::optional<std::string> ReadChoice(std::string_view root, std::string_view name) {
  auto text = os::ReadFile(path::Join(ModelsDir(root), name)).Optional();
  if (!text || !utf8::IsValid(*text)) return std::nullopt;
  return text;
}

}  // namespace

std::span<const SpeechModel> Catalogue() { return kCatalogue; }
const SpeechModel& DefaultModel() { return kCatalogue.front(); }
std::span<const DictationLanguage> Languages() { return kLanguages; }

const SpeechModel* FindModel(std::string_view id) {
  const auto found = std::ranges::find(kCatalogue, id, &SpeechModel::Id);
  return found == kCatalogue.end() ? nullptr : &*found;
}

std::string ModelsDir(std::string_view root) { return path::Join(root, "models"); }

std::string ModelPath(std::string_view root, const SpeechModel& model) {
  return path::Join(ModelsDir(root), model.FileName);
}

bool ModelInstalled(std::string_view root, const SpeechModel& model) {
  const auto info = os::Stat(ModelPath(root, model));
  // A stat that fails, a folder, or a file one byte off all count as not installed.
  return info && info->Type == os::FileType::kRegular && static_cast<uint64_t>(info->Size) == model.Size;
}

const SpeechModel& SelectedModel(std::string_view root) {
  const auto text = ReadChoice(root, kSelectedFile);
  // Trimming lets "small" with a line end match; case is not folded, so "Small" falls to the
  // default.
  const SpeechModel* model = text ? FindModel(Trim(*text)) : nullptr;
  return model ? *model : DefaultModel();
}

std::string NormaliseLanguage(std::string_view text) { return ascii::ToLower(Trim(text)); }

std::optional<std::string> SavedDictationLanguage(std::string_view root) {
  const auto text = ReadChoice(root, kLanguageFile);
  if (!text) return std::nullopt;
  std::string code = NormaliseLanguage(*text);
  if (code.empty() || code == "auto") return std::nullopt;
  return code;
}

std::optional<std::string> FirstExplicitLanguage(const std::optional<std::string>& first,
                                                 const std::optional<std::string>& second,
                                                 const std::optional<std::string>& third) {
  for (const auto* choice : {&first, &second, &third}) {
    if (!*choice) continue;
    std::string code = NormaliseLanguage(**choice);
    if (!code.empty() && code != "auto") return code;
  }
  return std::nullopt;
}

Status SaveDictationLanguage(std::string_view root, std::string_view code) {
  const std::string normal = NormaliseLanguage(code);
  // Checked before anything is written, so a refused code such as "pt-br" leaves no folder behind.
  // "auto" is in the table and passes.
  if (std::ranges::find(kLanguages, std::string_view(normal), &DictationLanguage::Code) == kLanguages.end()) {
    return Errorf("unknown language {}", normal);
  }
  const std::string dir = ModelsDir(root);
  TRY(os::MkdirAll(dir));
  return os::WriteFile(path::Join(dir, kLanguageFile), normal);
}

}  // namespace qv::dictation::models
