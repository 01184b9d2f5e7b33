/*
 * Turns the work items of an Azure DevOps project into Items over HTTP. A configured WIQL text,
 * narrowed to an assignee, is posted first and yields ids; the ids are then read in batches, and
 * ToItem maps the raw fields of a work item. Requests pass through Call, which turns transport
 * failures, refusing statuses and non-JSON answers into sentences before a body is decoded.
 * NewAzureDevOps checks the configuration before it builds the connector, so the methods can rely
 * on a base without a trailing slash and on a project and token that are not blank.
 */
#include "intake/connectors/azure_devops.h"

#include <algorithm>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/stable_sort.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "intake/connectors/markdown.h"
#include "platform/httpx/client.h"

namespace qv::connectors {
namespace {

constexpr std::string_view kAPIVersion = "7.1";
constexpr size_t kMaxAnswerBytes = 8 << 20;
// The service takes at most 200 ids in one batch read, so Fetch cuts longer lists: 450 ids become
// requests of 200, 200 and 50.
constexpr size_t kBatchSize = 200;
constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kTestLimit = 200;
constexpr size_t kMaxAssigneeBytes = 256;
constexpr Duration kDefaultTimeout = 30s;

// What a batch read asks for. ToItem finds a field that is not named here empty, so a new one must
// be added in both places.
constexpr std::string_view kFields[] = {
    "System.Id",
    "System.Rev",
    "System.Title",
    "System.Description",
    "System.State",
    "System.WorkItemType",
    "System.Tags",
    "System.AssignedTo",
    "System.ChangedDate",
    "System.TeamProject",
    "Microsoft.VSTS.Common.Priority",
    "Microsoft.VSTS.TCM.ReproSteps",
};

struct WorkItem {
  int64_t ID = 0;
  // Zero stands for an answer without a revision; ToItem then looks at System.Rev among the
  // fields.
  int64_t Rev = 0;
  json::Object Values;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("rev", self.Rev);
    field("fields", self.Values);
  }
};

struct BatchAnswer {
  std::vector<WorkItem> Value;

  static void Fields(auto& self, auto&& field) { field("value", self.Value); }
};

struct WorkItemRef {
  int64_t ID = 0;

  static void Fields(auto& self, auto&& field) { field("id", self.ID); }
};

struct Relation {
  // Stays empty for a relation that names no target, which ReadWiqlAnswer passes over.
  std::optional<WorkItemRef> Target;

  static void Fields(auto& self, auto&& field) { field("target", self.Target); }
};

// A flat query fills the work items and a query over links fills the relations, so both lists are
// read and either may be empty.
struct WiqlAnswer {
  std::vector<WorkItemRef> WorkItems;
  std::vector<Relation> WorkItemRelations;

  static void Fields(auto& self, auto&& field) {
    field("workItems", self.WorkItems);
    field("workItemRelations", self.WorkItemRelations);
  }
};

// The text before the first ";" or blank, unless that comes first.
std::string FirstWord(std::string_view content_type) {
  if (content_type.empty()) return "no content type";
  // "text/html; charset=utf-8" gives "text/html". A text that starts with a separator is given
  // back whole, so the error sentence never has a gap.
  const size_t end = content_type.find_first_of("; ");
  return std::string(end == 0 || end == std::string_view::npos ? content_type : content_type.substr(0, end));
}

// Prefers the service's own message, trimmed, over the bare status: a body of {"message": " broke
// "} gives "broke", while plain text, or JSON without a message, gives "HTTP 500".
std::string ErrorText(std::string_view body, int status) {
  const Result<json::Value> answer = json::Parse(body);
  if (answer && answer->IsObject()) {
    const std::string message = (*answer)["message"].AsString().value_or("");
    if (!IsBlank(message)) return std::string(Trim(message));
  }
  return fmt::format("HTTP {}", status);
}

// Accepts a number written as a JSON string too, so "12" and 12 both give 12; a field that is
// absent or unreadable gives 0.
double Number(const json::Object& fields, std::string_view name) {
  const json::Value& value = fields[name];
  if (value.IsNumber()) return value.Double();
  if (value.IsString()) return ParseDouble(Trim(value.String())).value_or(0);
  return 0;
}

// An identity comes either as plain text or as an object. In an object a blank display name counts
// as absent, and the unique name takes its place.
std::string Identity(const json::Value& value) {
  if (value.IsString()) return std::string(Trim(value.String()));
  if (!value.IsObject()) return "";
  if (const std::optional<std::string> name = value["displayName"].AsString(); name && !IsBlank(*name)) {
    return std::string(Trim(*name));
  }
  return std::string(Trim(value["uniqueName"].AsString().value_or("")));
}

std::vector<std::string> Tags(std::string_view text) {
  std::vector<std::string> tags;
  // Blank parts are dropped: " ui; ;login " gives "ui" and "login".
  for (const std::string_view tag : Split(text, ";")) {
    if (!IsBlank(tag)) tags.emplace_back(Trim(tag));
  }
  return tags;
}

Time ChangedAt(std::string_view text) { return ParseRFC3339(Trim(text)).value_or(Time{}); }

std::string StringField(const json::Object& fields, std::string_view name) {
  return fields[name].AsString().value_or("");
}

int64_t Truncated(double value) {
  // Converting a double beyond the range of int64_t is undefined, and that range ends near
  // 9.22e18, so the bounds lie just inside it. The condition is negated because NaN fails both
  // comparisons and so gives 0 as well.
  if (!(value > -9.2e18 && value < 9.2e18)) return 0;
  return static_cast<int64_t>(value);
}

Item ToItem(const WorkItem& work_item, std::string_view base, std::string_view configured_project) {
  const json::Object& fields = work_item.Values;
  const std::string id = std::to_string(work_item.ID);
  Item item{.ExternalID = id, .Key = id};
  item.Rev = std::to_string(work_item.Rev != 0 ? work_item.Rev : Truncated(Number(fields, "System.Rev")));

  std::string description = StringField(fields, "System.Description");
  // Markup without text counts as no description: "<div> <br> </div>" is blank once stripped, and
  // the reproduction steps are used instead.
  if (IsBlank(StripTags(description))) description = StringField(fields, "Microsoft.VSTS.TCM.ReproSteps");
  item.DescriptionMD = HtmlToMarkdown(description);

  // The item's own project goes before the configured one, since a query can return items of other
  // projects and the link must name theirs.
  const std::string project =
      FirstNonBlank(StringField(fields, "System.TeamProject"), std::string(configured_project));
  item.Title = Or(Trim(StringField(fields, "System.Title")), "Work item " + id);
  item.State = StringField(fields, "System.State");
  item.Type = StringField(fields, "System.WorkItemType");
  item.Priority = Truncated(Number(fields, "Microsoft.VSTS.Common.Priority"));
  item.Assignee = Identity(fields["System.AssignedTo"]);
  item.URL = fmt::format("{}/{}/_workitems/edit/{}", base, url::PathEscape(project), id);
  item.Labels = Tags(StringField(fields, "System.Tags"));
  item.UpdatedAt = ChangedAt(StringField(fields, "System.ChangedDate"));
  return item;
}

// Where the WHERE condition of a query begins, and whether it holds an OR outside parentheses, brackets and
// quotes.
struct Condition {
  // The index just past the word WHERE, or npos when the query has none.
  size_t Begin = std::string_view::npos;
  bool TopLevelOr = false;
};

// The cast is needed because std::isalnum is undefined for negative values, which a plain char can
// hold for non-ASCII bytes.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Matches a whole word in either case. The neighbours on both sides are checked, so the OR that
// begins ORDER does not count.
bool WordAt(std::string_view text, size_t at, std::string_view word) {
  if (at + word.size() > text.size() || !EqualFold(text.substr(at, word.size()), word)) return false;
  const bool starts = at == 0 || !IsWordChar(text[at - 1]);
  const bool ends = at + word.size() == text.size() || !IsWordChar(text[at + word.size()]);
  return starts && ends;
}

// One pass over the text that skips quoted parts and tracks nesting, so that WHERE and OR count
// only at depth 0, and OR only after WHERE. In "(a = 1 OR b = 2) AND [Or] = 'x OR y'" no OR
// counts.
Condition FindCondition(std::string_view query) {
  Condition condition;
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    if (quote != 0) {
      if (c == quote) quote = 0;  // A doubled quote closes and opens again, which comes to the same.
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      // A closing bracket without an opening one must not take the depth below 0, or words after
      // it would no longer count as top level.
      depth = std::max(depth - 1, 0);
    } else if (depth == 0 && condition.Begin == std::string_view::npos && WordAt(query, i, "WHERE")) {
      condition.Begin = i + 5;
      // Together with the loop's own step this passes the five letters of WHERE.
      i += 4;
    } else if (depth == 0 && condition.Begin != std::string_view::npos && WordAt(query, i, "OR")) {
      condition.TopLevelOr = true;
      ++i;
    }
  }
  return condition;
}

// No value means that the query is not to be narrowed; an error means that the name cannot stand
// in a query.
Result<std::optional<std::string>> AssigneeClause(std::string_view assignee) {
  const std::string_view name = Trim(assignee);
  if (name.empty()) return std::nullopt;
  // The length 3 is given because a view made from the bare literal would end before the NUL and
  // leave it out of the search.
  if (ContainsAnyChar(name, std::string_view("\n\r\0", 3))) return Error("assignee must be a single line");
  if (name.size() > kMaxAssigneeBytes) return Error("assignee is too long");
  // @Me is a WIQL macro for the user whose token is sent. In quotes it would be compared as a
  // plain name.
  if (EqualFold(name, "@me")) return std::string("[System.AssignedTo] = @Me");
  // WIQL escapes a quote by doubling it: O'Brien becomes 'O''Brien', and the name cannot end the
  // literal early.
  return fmt::format("[System.AssignedTo] = '{}'", ReplaceAll(name, "'", "''"));
}

}  // namespace

httpx::RedirectPolicy AzureRedirects(std::string_view base) {
  // The policy captures just this flag, so it does not depend on the text behind `base` once this
  // function has returned.
  const bool https = StartsWithFold(base, "https:");
  return [https](const httpx::Redirect& redirect) -> Result<bool> {
    const Result<url::URL> target = url::Parse(redirect.URL);
    // When the base is https, a target that cannot be parsed is refused as well, since its scheme
    // is unknown.
    if (https && (!target || target->Scheme != "https")) {
      return Errorf("refusing insecure redirect to {}", redirect.Host);
    }
    return httpx::SameHostRedirects(redirect);
  };
}

namespace {

class AzureDevOps final : public Connector {
 public:
  // The parameters are moved from, so the later initializers and the body read cfg_ and base_
  // instead. That works because members are initialized in the order of their declaration, where
  // cfg_ stands before auth_ and client_.
  AzureDevOps(Config config, std::string base)
      : cfg_(std::move(config)),
        base_(std::move(base)),
        auth_(httpx::BasicAuth("", cfg_.Token)),
        client_(cfg_.Timeout > Duration{} ? cfg_.Timeout : kDefaultTimeout) {
    client_.Redirects = AzureRedirects(base_);
  }

  std::string_view KindID() const override { return kAzureDevOps; }

  // Fills `info` step by step, so a caller still sees what was learnt before a failure. The
  // project and the query must succeed; the user's name is optional.
  Status Test(const Context& ctx, Info& info) const override {
    const Result<url::URL> parsed = url::Parse(base_);
    info.Account = parsed ? parsed->Host + parsed->Path : base_;
    info.APIPath = fmt::format("_apis/wit (api-version {})", kAPIVersion);

    json::Value project;
    TRY(Call(ctx, "GET", URL("_apis/projects/" + url::PathEscape(Trim(cfg_.Project))), nullptr, &project));
    info.Project = project["name"].AsString().value_or("");

    json::Value connection;
    // A failure here is dropped on purpose: the name is a courtesy, and work items can be read
    // without it.
    if (Call(ctx, "GET", URL("_apis/connectionData"), nullptr, &connection)) {
      const json::Value& user = connection["authenticatedUser"];
      info.User = FirstNonBlank(user["customDisplayName"].AsString().value_or(""),
                                user["providerDisplayName"].AsString().value_or(""));
    }

    info.ItemCount = static_cast<int64_t>(TRY(QueryIDs(ctx, "", kTestLimit)).size());
    return {};
  }

  Result<std::vector<Item>> Fetch(const Context& ctx, const Query& query) const override {
    const int64_t limit = query.Limit > 0 ? query.Limit : kDefaultLimit;
    // Given ids replace the query altogether, and then the assignee plays no part.
    std::vector<std::string> ids = query.IDs.empty() ? TRY(QueryIDs(ctx, query.Assignee, limit)) : query.IDs;
    // The query already asks the server for no more than the limit, but given ids have not been
    // cut yet.
    if (ids.size() > static_cast<size_t>(limit)) ids.resize(static_cast<size_t>(limit));

    std::vector<Item> items;
    for (size_t begin = 0; begin < ids.size(); begin += kBatchSize) {
      // The slice points into `ids`, which must therefore not change while the batches are read.
      const std::span<const std::string> slice =
          std::span(ids).subspan(begin, std::min(kBatchSize, ids.size() - begin));
      for (Item& item : TRY(Batch(ctx, slice))) items.push_back(std::move(item));
    }

    // The batch answer need not keep the order asked for, so the items are put back into the order
    // of `ids`. One whose id is not in the list takes position 0.
    const auto position = [&ids](const Item& item) {
      const auto found = std::ranges::find(ids, item.ExternalID);
      return found == ids.end() ? 0 : found - ids.begin();
    };
    StableSort(items, std::less<>(), position);
    return items;
  }

 private:
  std::string URL(std::string_view path, url::Values values = {}) const {
    values.Set("api-version", kAPIVersion);
    return fmt::format("{}/{}?{}", base_, TrimLeft(path, "/"), values.Encode());
  }

  // `path` must begin with "/", as it follows the escaped project directly: "My Project" gives
  // "My%20Project/_apis/…".
  std::string ProjectURL(std::string_view path, url::Values values = {}) const {
    return URL(url::PathEscape(Trim(cfg_.Project)) + std::string(path), std::move(values));
  }

  // One request; `answer`, when given, receives the decoded body of a success.
  template <class Answer>
  Status Call(const Context& ctx, std::string_view method, std::string address, const json::Value* body,
              Answer* answer) const {
    std::string text;
    // `&text` is a std::string*, which fits the template as well; the plain overload below wins
    // because a non-template is preferred on an equal match. Without it this call would recurse.
    TRY(Call(ctx, method, std::move(address), body, &text));
    if (answer != nullptr) {
      Result<Answer> decoded = json::Decode<Answer>(text);
      if (!decoded) return decoded.error().Wrap("azure devops sent an unreadable response");
      *answer = std::move(*decoded);
    }
    return {};
  }

  // One request; `text` receives the body of a success, which is JSON.
  Status Call(const Context& ctx, std::string_view method, std::string address, const json::Value* body,
              std::string* text) const {
    httpx::Request request{.Method = std::string(method),
                           .URL = std::move(address),
                           .Headers = {{"Authorization", auth_}, {"Accept", "application/json"}}};
    if (body != nullptr) {
      request.Headers.Set("Content-Type", "application/json");
      request.Body = json::Encode(*body);
    }
    Result<httpx::Stream> stream = client_.Open(ctx, std::move(request));
    if (!stream) return stream.error().Wrap("azure devops unreachable");
    *text = httpx::ReadUpTo(*stream, kMaxAnswerBytes).value_or("");
    const int status = stream->Status;

    // The service may answer a bad token with 203 and a sign-in page instead of 401. This must be
    // tested before the content type, whose message would be vaguer.
    if (status == 401 || status == 203) {
      return Errorf("azure devops rejected the credential (HTTP {}) — check the PAT and its scopes", status);
    }
    if (status == 403) {
      return Error("azure devops denied access (HTTP 403) — the PAT lacks Work Items (read) on this project");
    }
    if (status >= 400) return Errorf("azure devops: {}", ErrorText(*text, status));
    const std::string content_type = stream->Headers.Get("Content-Type");
    // A sign-in page can also arrive with a success status. Matching a part of the type lets
    // "application/json; charset=utf-8" through.
    if (!content_type.contains("json")) {
      return Errorf("azure devops answered with {} instead of JSON — the base URL or the PAT is wrong",
                    FirstWord(content_type));
    }
    return {};
  }

  Result<std::vector<std::string>> QueryIDs(const Context& ctx, std::string_view assignee,
                                            int64_t limit) const {
    // The text is built before anything is sent, so a refused assignee costs no request.
    const std::string wiql = TRY(BuildWIQL(cfg_.Query, assignee));
    url::Values values;
    if (limit > 0) values.Set("$top", std::to_string(limit));
    const json::Value body(json::Object{{"query", wiql}});
    std::string text;
    TRY(Call(ctx, "POST", ProjectURL("/_apis/wit/wiql", std::move(values)), &body, &text));
    return ReadWiqlAnswer(text);
  }

  Result<std::vector<Item>> Batch(const Context& ctx, std::span<const std::string> ids) const {
    json::Array numbers;
    for (const std::string& id : ids) {
      const std::optional<int64_t> number = ParseInt(id);
      // The ids are sent as JSON numbers. One that is not a number fails the call before its batch
      // is sent.
      if (!number) return Errorf("work item id {} is not a number", Quoted(id));
      numbers.emplace_back(*number);
    }
    json::Array fields;
    for (const std::string_view field : kFields) fields.emplace_back(std::string(field));
    // "omit" asks the service not to fail the whole batch over an item that it cannot give, so
    // fewer items than ids may come back.
    const json::Value body(
        json::Object{{"ids", std::move(numbers)}, {"fields", std::move(fields)}, {"errorPolicy", "omit"}});
    std::string text;
    TRY(Call(ctx, "POST", ProjectURL("/_apis/wit/workitemsbatch"), &body, &text));
    return ReadBatchAnswer(text, base_, cfg_.Project);
  }

  Config cfg_;
  std::string base_;
  std::string auth_;
  httpx::Client client_;
};

}  // namespace

Result<std::vector<std::string>> ReadWiqlAnswer(std::string_view body) {
  Result<WiqlAnswer> answer = json::Decode<WiqlAnswer>(body);
  if (!answer) return answer.error().Wrap("azure devops sent an unreadable response");
  std::vector<std::string> ids;
  const auto add = [&ids](int64_t id) {
    std::string text = std::to_string(id);
    // Link queries name the same item repeatedly. Work items 7, 3, 0, 7 with targets 9 and 3 give
    // 7, 3, 9.
    if (id > 0 && !Contains(ids, text)) ids.push_back(std::move(text));
  };
  for (const WorkItemRef& item : answer->WorkItems) add(item.ID);
  for (const Relation& relation : answer->WorkItemRelations) {
    if (relation.Target) add(relation.Target->ID);
  }
  return ids;
}

Result<std::vector<Item>> ReadBatchAnswer(std::string_view body, std::string_view base,
                                          std::string_view project) {
  Result<BatchAnswer> answer = json::Decode<BatchAnswer>(body);
  if (!answer) return answer.error().Wrap("azure devops sent an unreadable response");
  std::vector<Item> items;
  items.reserve(answer->Value.size());
  for (const WorkItem& work_item : answer->Value) items.push_back(ToItem(work_item, base, project));
  return items;
}

Result<std::string> ValidateBaseURL(std::string_view text) {
  const std::string_view base = TrimRight(Trim(text), "/");
  if (base.empty()) return Error("base URL is required");
  const Result<url::URL> parsed = url::Parse(base);
  if (!parsed) return parsed.error().Wrap("base URL is not a URL");
  if (parsed->Scheme != "http" && parsed->Scheme != "https") {
    return Error("base URL must start with http:// or https://");
  }
  if (parsed->Host.empty()) return Error("base URL has no host");
  return std::string(base);
}

Result<std::string> BuildWIQL(std::string_view configured, std::string_view assignee) {
  // @project is a WIQL macro that the service resolves from the project in the request's path.
  std::string query = ReplaceAll(Or(Trim(configured), kAzureDefaultQuery), "{{project}}", "@project");
  const std::optional<std::string> clause = TRY(AssigneeClause(assignee));
  // A placeholder lets the query decide where the filter stands. Without an assignee it still
  // needs a condition there, and "1 = 1" holds for all items.
  if (query.contains("{{assignee}}")) return ReplaceAll(query, "{{assignee}}", clause.value_or("1 = 1"));
  if (!clause) return query;

  static const Regex kOrderBy(R"((?i)\s+ORDER\s+BY\s)");
  const std::optional<RegexMatch> order = kOrderBy.Find(query);
  // The clause must go before ORDER BY; without one, `end` is the length of the query and the tail
  // is empty.
  const size_t end = order ? order->Begin() : query.size();
  std::string head = query.substr(0, end);
  // Without parentheses, the clause would narrow only the last alternative of an OR.
  if (const Condition condition = FindCondition(head); condition.TopLevelOr) {
    // Begin is valid here, because FindCondition notes an OR only once it has found WHERE.
    const std::string_view alternatives = Trim(std::string_view(head).substr(condition.Begin));
    head = fmt::format("{} ({})", head.substr(0, condition.Begin), alternatives);
  }
  // The tail keeps the blank that the pattern matched before ORDER, so none is added here.
  return fmt::format("{} AND {}{}", head, *clause, query.substr(end));
}

Result<std::unique_ptr<Connector>> NewAzureDevOps(const Config& config) {
  std::string base = TRY(ValidateBaseURL(config.BaseURL));
  if (IsBlank(config.Project)) return Error("project is required for Azure DevOps");
  if (IsBlank(config.Token)) return Error("no personal access token stored for this connector");
  return std::unique_ptr<Connector>(std::make_unique<AzureDevOps>(config, std::move(base)));
}

}  // namespace qv::connectors
