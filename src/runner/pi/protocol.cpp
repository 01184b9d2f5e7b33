#include "runner/pi/protocol.h"

#include <string_view>

#include "base/text.h"

namespace qv::runner {
namespace {

struct ContentPart {
  std::string Type;
  std::string Text;

  static void Fields(auto& self, auto&& field) {
    field("type", self.Type);
    field("text", self.Text);
  }
};

struct TokenCounts {
  vendors::TokenUsage Usage;

  static void Fields(auto& self, auto&& field) {
    field("input", self.Usage.InputTokens);
    field("output", self.Usage.OutputTokens);
    field("cacheRead", self.Usage.CacheReadTokens);
    field("cacheWrite", self.Usage.CacheCreationTokens);
  }
};

struct StatsData {
  TokenCounts Tokens;
  double Cost = 0;

  static void Fields(auto& self, auto&& field) {
    field("tokens", self.Tokens);
    field("cost", self.Cost);
  }
};

// Null when there is none.
json::Value Member(const json::Raw& data, std::string_view name) {
  const auto object = json::Parse(data.Text);
  return object ? (*object)[name] : json::Value();
}

}  // namespace

std::string PiMessage::Text() const {
  const auto parts = json::Decode<std::vector<ContentPart>>(Content.Text);
  if (!parts) return json::Decode<std::string>(Content.Text).value_or("");
  std::vector<std::string_view> texts;
  for (const ContentPart& part : *parts) {
    if (part.Type == "text" && !part.Text.empty()) texts.push_back(part.Text);
  }
  return Join(texts, "\n");
}

std::optional<PiStats> PiRecord::Stats() const {
  const auto data = json::Decode<StatsData>(Data.Text);
  if (!Success || !data) return std::nullopt;
  return PiStats{.Tokens = data->Tokens.Usage, .Cost = data->Cost};
}

int64_t PiRecord::MessageCount() const { return Member(Data, "messageCount").Int(); }

bool PiRecord::HandledWithoutModel() const { return Member(Data, "disposition").String() == "handled"; }

std::vector<std::string> PiRecord::DroppedSteering() const { return Member(Data, "steering").Strings(); }

}  // namespace qv::runner
