#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/json.h"
#include "platform/logging/logger.h"

// The handbook that grounds the Ask assistant: a manifest and one text file per topic in docs/assistant,
// chosen per turn by the user's words and the page they are on. Any thread may call anything here.
namespace qv::kb {

struct ManifestTopic {
  std::string ID;
  std::string Title;
  std::string File;  // Relative to the pack folder.
  std::vector<std::string> Keywords;
  std::vector<std::string> Routes;  // Normalised; the first is the topic's home.
  bool Always = false;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("title", self.Title);
    field("file", self.File);
    field("keywords", self.Keywords);
    field("routes", self.Routes);
    field("always", self.Always);
  }
};

struct Manifest {
  std::vector<ManifestTopic> Topics;
  std::map<std::string, std::string, std::less<>> Screens;  // Normalised route to title.

  static void Fields(auto& self, auto&& field) {
    field("topics", self.Topics);
    field("screens", self.Screens);
  }
};

struct Topic {
  std::string ID;
  std::string Title;
  std::string Body;  // Trimmed.

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("title", self.Title);
    field("body", self.Body);
  }
};

// What the dashboard says about the page that the user is on.
struct PageContext {
  std::string Path;   // The browser's, such as "/tasks/42".
  std::string Route;  // The route pattern, or the path.
  std::string Title;
  json::Raw Entity;  // The item on screen, as the dashboard sent it.

  static void Fields(auto& self, auto&& field) {
    field("path", self.Path);
    field("route", self.Route);
    field("title", self.Title);
    field("entity", self.Entity);
  }
};

// "/" for an empty route; numeric segments become "[id]" and trailing slashes go.
std::string NormalizeRoute(std::string_view route);

// The keyword and context scores of a topic for a message seen at a normalised route.
struct Score {
  double Keyword = 0;
  double Context = 0;
};
Score ScoreTopic(std::string_view message, std::string_view route, const ManifestTopic& topic);

// One handbook folder. The manifest is read once, when first needed; a missing or unreadable one counts as
// empty. Topic bodies are kept after their first read, up to 64 of them.
class Pack {
 public:
  // `folder` empty means no pack.
  explicit Pack(std::string folder, logging::Logger log = logging::Default());

  const std::string& Folder() const { return folder_; }
  const Manifest& Loaded();

  // The best topics for the message at the route, best first, within `budget` bytes of bodies; the best one
  // is always taken.
  std::vector<Topic> SelectTopics(std::string_view message, std::string_view route, size_t budget);

  // The topic file's trimmed text; empty when it cannot be read or lies outside the folder.
  std::string ReadTopic(std::string_view file);

  // The screen title of a normalised route, or empty.
  std::string ScreenTitle(std::string_view normalized_route);

 private:
  struct State {
    std::optional<kb::Manifest> Index;
    std::map<std::string, std::string, std::less<>> Bodies;
  };

  const std::string folder_;
  const logging::Logger log_;
  Guarded<State> state_;
};

// The folder of the installation's handbook, or "" after one warning naming the places tried.
std::string DocsRoot(const logging::Logger& log = logging::Default());

// The process's pack, located on first use and kept.
Pack& Default();
// Makes `pack` the process's and returns the one before it; null goes back to the installation's. For tests.
Pack* ReplaceDefault(Pack* pack);

// The page block of the prompt, or "" without a path.
std::string RenderPageContext(const std::optional<PageContext>& page, std::string_view route, Pack& pack);

// The members of an entity as "name=value" texts, without "kind"; its kind comes back in `kind`.
std::vector<std::string> EntityPairs(std::string_view entity, std::string& kind, bool& has_members);

// The system prompt of a turn. `tools` is set on the agent engine, whose skill catalogue is then included.
std::string BuildSystemPromptWithCatalog(const std::vector<Topic>& topics,
                                         const std::optional<PageContext>& page, std::string_view route,
                                         bool tools, std::string_view catalog, Pack& pack);

// One of the dashboard's interface languages; "en" for anything else.
std::string InterfaceLanguage(std::string_view value);

}  // namespace qv::kb
