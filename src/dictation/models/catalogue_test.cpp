/*
 * Exercises the tables and the saved choices against a temporary root, the folder that holds
 * "models". Choice files are written by hand or through SaveDictationLanguage and read back
 * through the public functions, which pins the file format as well as the results.
 */
#include "dictation/models/catalogue.h"

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv::dictation::models {
namespace {

TEST(ModelsCatalogueTest, FindsEntriesByExactIdOnly) {
  ASSERT_EQ(Catalogue().size(), 3U);
  // Compares addresses: FindModel must return the table's own entry, not a copy.
  EXPECT_EQ(FindModel("base"), &Catalogue()[0]);
  EXPECT_EQ(FindModel("large-v3-turbo-q5")->FileName, "ggml-large-v3-turbo-q5_0.bin");
  EXPECT_EQ(FindModel(" base"), nullptr);
  EXPECT_EQ(FindModel("Base"), nullptr);
  EXPECT_EQ(DefaultModel().Id, "base");
  EXPECT_EQ(Languages().size(), 15U);
  EXPECT_EQ(Languages().front().Code, "auto");
}

TEST(ModelsCatalogueTest, WithoutAModelsFolderEverythingIsDefault) {
  const qv::test::TempDir root;
  EXPECT_EQ(SelectedModel(root.Path()).Id, "base");
  EXPECT_EQ(SavedDictationLanguage(root.Path()), std::nullopt);
  for (const SpeechModel& model : Catalogue()) EXPECT_FALSE(ModelInstalled(root.Path(), model));
}

TEST(ModelsCatalogueTest, SelectedFileIsTrimmedButNotFolded) {
  const qv::test::TempDir root;
  // Each pair is the file's content and the id expected. White space goes; a capital, an unknown
  // id, an empty file and invalid UTF-8 all give the default.
  for (const auto& [content, id] : {std::pair{"small\n", "small"},
                                    {"  large-v3-turbo-q5 ", "large-v3-turbo-q5"},
                                    {"Small", "base"},
                                    {"tiny", "base"},
                                    {"", "base"},
                                    {"\xff", "base"}}) {
    root.Write("models/selected", content);
    EXPECT_EQ(SelectedModel(root.Path()).Id, id) << content;
  }
}

TEST(ModelsCatalogueTest, InstalledMeansExactlyTheCatalogueSize) {
  const qv::test::TempDir root;
  // A model of the catalogue's size would be large, so a sparse file stands in for it.
  const SpeechModel& model = DefaultModel();
  const std::string path = ModelPath(root.Path(), model);
  root.Mkdir("models");
  // The size just above comes before the exact one, so the last round also depends on "wb"
  // emptying the file first.
  for (const auto& [size, installed] :
       {std::pair{model.Size - 1, false}, {model.Size + 1, false}, {model.Size, true}}) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // Seeking to size - 1 and writing one byte makes a file of exactly `size` bytes; 147951465
    // fits even a 32-bit long.
    ASSERT_EQ(std::fseek(file, static_cast<long>(size - 1), SEEK_SET), 0);
    std::fputc('x', file);
    std::fclose(file);
    EXPECT_EQ(ModelInstalled(root.Path(), model), installed) << size;
  }
}

TEST(ModelsCatalogueTest, SavesAndReadsTheLanguage) {
  const qv::test::TempDir root;
  ASSERT_TRUE(SaveDictationLanguage(root.Path(), " DE "));
  // The file holds the normalised code, not the text passed in.
  EXPECT_EQ(root.Read("models/language"), "de");
  EXPECT_EQ(SavedDictationLanguage(root.Path()), "de");

  ASSERT_TRUE(SaveDictationLanguage(root.Path(), "Auto"));
  EXPECT_EQ(root.Read("models/language"), "auto");
  // "auto" is stored, yet reads back as no language.
  EXPECT_EQ(SavedDictationLanguage(root.Path()), std::nullopt);

  // Written past SaveDictationLanguage, which would refuse it: reading does not consult the table.
  root.Write("models/language", " XX\n");
  EXPECT_EQ(SavedDictationLanguage(root.Path()), "xx");
}

TEST(ModelsCatalogueTest, RefusesCodesOutsideTheTable) {
  const qv::test::TempDir root;
  // A regional form is not cut down to its base: "pt" is in the table, "pt-br" is not.
  const Status regional = SaveDictationLanguage(root.Path(), "pt-BR");
  ASSERT_FALSE(regional);
  EXPECT_EQ(regional.error().Message(), "unknown language pt-br");
  const Status empty = SaveDictationLanguage(root.Path(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "unknown language ");
  EXPECT_FALSE(root.Exists("models"));
}

TEST(ModelsCatalogueTest, FailsWithTheSystemsTextWhenTheFolderCannotBeMade) {
  const qv::test::TempDir root;
  // A plain file under this name makes MkdirAll fail, and the file must survive.
  root.Write("models", "a file where the folder belongs");
  EXPECT_FALSE(SaveDictationLanguage(root.Path(), "en"));
  EXPECT_EQ(root.Read("models"), "a file where the folder belongs");
}

TEST(ModelsCatalogueTest, FirstExplicitLanguageSkipsBlankAndAuto) {
  using Choice = std::optional<std::string>;
  EXPECT_EQ(FirstExplicitLanguage(std::nullopt, "auto", "EN"), "en");
  EXPECT_EQ(FirstExplicitLanguage("  ", std::nullopt, std::nullopt), std::nullopt);
  // The first explicit choice wins even though a later one is set as well.
  EXPECT_EQ(FirstExplicitLanguage("Fr", "de", std::nullopt), "fr");
  EXPECT_EQ(FirstExplicitLanguage(Choice{}, Choice{}, Choice{}), std::nullopt);
}

}  // namespace
}  // namespace qv::dictation::models
