/*
 * Tests the path pattern and the rank fusion as plain functions, and the whole search against a
 * test database with a fake embedding service. The fixture writes three small files into a
 * temporary folder and registers it as a local repository. A test first calls Index, with or
 * without an embedder, then Find, and reads both the hits and the report.
 */
#include "knowledge/corpus/search.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "knowledge/corpus/ingest.h"
#include "knowledge/embed/testing.h"
#include "os/fs.h"
#include "support/database.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::corpus {
namespace {

// Vectors of the default size under another model's name.
class Foreign final : public embed::Embedder {
 public:
  embed::Vector Embed(const Context&, std::string_view text) override { return test::WordVector(text); }
  std::vector<embed::Vector> EmbedBatch(const Context&, std::span<const std::string> texts) override {
    std::vector<embed::Vector> vectors;
    for (const std::string& text : texts) vectors.push_back(test::WordVector(text));
    return vectors;
  }
  // The dimension equals the length of the vectors, so Compatible gets past its length check and
  // refuses on the model's name.
  embed::Identity Identity() const override { return {.Model = "other", .Version = "1", .Dimension = 768}; }
};

TEST(PathPatternTest, OnlyLeadingDotSlashAndSlashesAreStripped) {
  // The cases cover a dot that belongs to a name, a lone dot, backslashes, and the two LIKE
  // wildcards that have to be escaped.
  for (const auto& [prefix, pattern] :
       std::vector<std::pair<std::string, std::string>>{{"./src/", "src%"},
                                                        {".github/", ".github%"},
                                                        {"/.claude", ".claude%"},
                                                        {".", "%"},
                                                        {"a_b", "a\\_b%"},
                                                        {"C:\\x", "C:/x%"},
                                                        {" 50%/", "50\\%%"}}) {
    EXPECT_EQ(PathPattern(prefix), pattern) << prefix;
  }
}

TEST(FuseTest, RanksAddUpAndEachChunkCountsOncePerLane) {
  const auto hit = [](std::string id, double score) {
    // Both scores are set on every hit, so the test can tell whether Fuse clears the one that a
    // lane did not give.
    Hit h{.VectorSimilarity = score, .LexicalScore = score, .RepoID = 1};
    h.Evidence.ChunkID = std::move(id);
    h.Evidence.Path = "p";
    return h;
  };
  // The second a is skipped, so a holds the first vector rank with 0.9 and b the second. In the
  // lexical list, c, d and a get 1/61, 1/62 and 1/63.
  const std::vector<Hit> vector = {hit("a", 0.9), hit("b", 0.8), hit("a", 0.7)};
  const std::vector<Hit> lexical = {hit("c", 1), hit("d", 1), hit("a", 0.5)};
  const std::vector<Hit> fused = Fuse(vector, lexical);
  ASSERT_EQ(fused.size(), 4U);
  EXPECT_EQ(fused[0].Evidence.ChunkID, "a");
  EXPECT_DOUBLE_EQ(fused[0].Score, 1.0 / 61 + 1.0 / 63);
  EXPECT_EQ(fused[0].Lanes, (std::vector<std::string>{"vector", "lexical"}));
  EXPECT_EQ(fused[0].VectorSimilarity, 0.9);
  EXPECT_EQ(fused[0].LexicalScore, 0.5);
  // With 1/61 from one lane, c stands behind a, which has two shares, and ahead of b and d.
  EXPECT_EQ(fused[1].Evidence.ChunkID, "c");
  // b and d tie at 1/62; the chunk id breaks it.
  EXPECT_EQ(fused[2].Evidence.ChunkID, "b");
  EXPECT_FALSE(fused[2].LexicalScore);
  EXPECT_EQ(fused[3].Evidence.ChunkID, "d");
  EXPECT_DOUBLE_EQ(fused[3].Score, 1.0 / 62);
}

// An indexed repository of three files, a Go, a YAML and a Python one, which all speak of
// retrying, so that filters have something to tell apart.
class CorpusSearchTest : public ::testing::Test {
 protected:
  CorpusSearchTest() {
    for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
             {"src/config.go", "package src\n\nfunc parse_config() {}\n\nfunc retry() { backoff() }\n"},
             {".github/ci.yml", "retry: with backoff\n"},
             {"other/tool.py", "def retry_with_backoff():\n    pass\n"}}) {
      // The part before the last slash is the file's folder, which must exist before the file is
      // written.
      EXPECT_TRUE(os::MkdirAll(root_.Path(path.substr(0, path.rfind('/')))));
      EXPECT_TRUE(os::WriteFile(root_.Path(path), text));
    }
  }

  void Index(embed::Embedder* embedder) const {
    const IngestResult result =
        Ingest(Context::Background(),
               {.Pool = &db_.Pool(), .Embedder = embedder, .Log = log_.Logger(), .RepoID = repo_},
               root_.Path(), "code", false);
    // A failed assertion leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(result.OK) << result.Error;
  }

  std::vector<Hit> Find(embed::Embedder* embedder, const Query& query, report::Retrieval& report) const {
    return Search(Context::Background(), db_.Pool(), embedder, log_.Logger(), repo_, query, &report);
  }

  test::LogCapture log_;
  test::Database db_;
  test::TempDir root_;
  test::EmbeddingFake service_;
  // Built from the service and the log, as the row below is from the database and the folder, so
  // these two must stay declared after them.
  const std::shared_ptr<embed::Embedder> embedder_ = embed::New(service_.URL(), log_.Logger());
  const int64_t repo_ = db_.InsertRepo({{"provider", "local"}, {"gitea_url", root_.Path()}});
};

TEST_F(CorpusSearchTest, BothLanesAreFusedAndTheReportShowsFreshnessAndCoverage) {
  Index(embedder_.get());
  report::Retrieval report;
  const std::vector<Hit> hits = Find(embedder_.get(), {.Text = "retry with backoff"}, report);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(report.Vector, "ok");
  EXPECT_EQ(report.Lexical, "ok");
  EXPECT_EQ(report.Freshness, "current");
  EXPECT_EQ(report.Coverage, "complete");
  EXPECT_EQ(hits[0].Lanes, (std::vector<std::string>{"vector", "lexical"}));
  EXPECT_EQ(hits[0].RepoID, repo_);
  EXPECT_EQ(report.Response({}, 1)["retrieval_mode"], "hybrid");

  // The file changes on disk but is not indexed again, so the next search finds the folder ahead
  // of the published corpus.
  ASSERT_TRUE(os::WriteFile(root_.Path("src/config.go"), "package src\n"));
  Find(embedder_.get(), {.Text = "retry"}, report);
  EXPECT_EQ(report.Freshness, "stale");
}

TEST_F(CorpusSearchTest, IdentifierQueriesMatchTermsAndFiltersNarrow) {
  // Without an embedder the chunks get no vectors, hence the coverage of none below. The vector
  // lane never runs, and its report field stays empty.
  Index(nullptr);
  report::Retrieval report;
  const std::vector<Hit> exact = Find(nullptr, {.Text = "parse_config"}, report);
  // The underscore makes the query an identifier, so only the chunk with that exact term matches,
  // with the fixed score of 1.0.
  ASSERT_EQ(exact.size(), 1U);
  EXPECT_EQ(exact[0].Evidence.Path, "src/config.go");
  EXPECT_EQ(exact[0].LexicalScore, 1.0);
  EXPECT_EQ(report.Embedding, "disabled");
  EXPECT_EQ(report.Vector, "");
  EXPECT_EQ(report.Coverage, "none");

  EXPECT_EQ(Find(nullptr, {.Text = "retry", .PathPrefix = ".github/"}, report).size(), 1U);
  // PY is lowered to py and mapped to python; golang in the next line is mapped to go.
  EXPECT_EQ(Find(nullptr, {.Text = "retry", .Language = "PY"}, report)[0].Evidence.Path, "other/tool.py");
  EXPECT_EQ(Find(nullptr, {.Text = "retry", .Language = "golang"}, report)[0].Evidence.Path, "src/config.go");
  // More than one chunk matches retry, so a limit of 1 cuts the list and sets Truncated.
  EXPECT_EQ(Find(nullptr, {.Text = "retry", .Limit = 1}, report).size(), 1U);
  EXPECT_TRUE(report.Truncated);
  // A blank text returns right after the reranker is set, before either lane has reported.
  report::Retrieval blank;
  EXPECT_TRUE(Find(nullptr, {.Text = "  "}, blank).empty());
  EXPECT_EQ(blank.Reranker, "unsupported");
  EXPECT_EQ(blank.Lexical, "");
}

TEST_F(CorpusSearchTest, VectorsOfAnotherModelAreNotCompared) {
  Index(embedder_.get());
  Foreign foreign;
  report::Retrieval report;
  // The hits come from the lexical lane, which a refused query vector does not affect.
  EXPECT_FALSE(Find(&foreign, {.Text = "retry with backoff"}, report).empty());
  EXPECT_EQ(report.Vector, "incompatible");
  EXPECT_EQ(report.VectorReason,
            "query and document embedding model, version or dimension differ or are unknown");

  // Built while the service was down: the right model, but no vectors.
  db_.Exec("DELETE FROM corpus_publications");
  // The service fails only while the corpus is built. It answers again for the query, so the query
  // has a vector and the identities agree, and the missing document vectors are the reason left to
  // report.
  service_.Fail(503);
  Index(embedder_.get());
  service_.Fail(200);
  report::Retrieval unembedded;
  Find(embedder_.get(), {.Text = "retry"}, unembedded);
  EXPECT_EQ(unembedded.Vector, "not_requested");
  EXPECT_EQ(unembedded.VectorReason, "published corpus has no document embeddings");
}

TEST_F(CorpusSearchTest, SeveralRepositoriesAreSearchedEachWithItsReport) {
  Index(nullptr);
  report::Retrieval report;
  const std::vector<Hit> hits =
      SearchRepos(Context::Background(), db_.Pool(), nullptr, log_.Logger(), {}, {.Text = "retry"}, &report);
  EXPECT_EQ(report.Scope, "ok");
  ASSERT_EQ(report.Repositories.size(), 1U);
  ASSERT_FALSE(hits.empty());
  EXPECT_FALSE(hits[0].RepoName.empty());
  // With its only repository inactive, the same call finds nothing to search and says so in the
  // scope.
  db_.Exec("UPDATE repos SET active = false");
  report::Retrieval none;
  SearchRepos(Context::Background(), db_.Pool(), nullptr, log_.Logger(), {}, {.Text = "retry"}, &none);
  EXPECT_EQ(none.Scope, "no_repository");
}

TEST_F(CorpusSearchTest, ARepositoryNameThatIsNoFolderNameHasNoRoot) {
  // As a part of a path, an empty name would mean the parent folder itself, .. the one above it
  // and a/b a nested one, so none of them gives a root.
  for (const char* name : {"", "..", "a/b"}) {
    const int64_t repo = db_.InsertRepo({{"name", name}, {"provider", "gitea"}});
    EXPECT_EQ(RepoRoot(Context::Background(), db_.Pool(), repo), "") << name;
  }
  EXPECT_EQ(RepoRoot(Context::Background(), db_.Pool(), repo_), root_.Path());
}

}  // namespace
}  // namespace qv::corpus
