#include "sessions/transcript/paging.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "os/fs.h"
#include "sessions/session.h"

namespace qv::sessions::transcript {
namespace {

constexpr int64_t kFirstLook = 512 * 1024;
constexpr int64_t kMaxTail = 2 * 1024 * 1024;
constexpr int64_t kEarlierWindow = 512 * 1024;
constexpr int64_t kMaxLine = 16 * 1024 * 1024;
constexpr size_t kChunk = 64 * 1024;

struct LineEvents {
  int64_t Offset = 0;
  Events Items;
};

// Parses the complete lines of `text`, which starts at `base`, giving each cut event its address.
class LineReader {
 public:
  explicit LineReader(const PageOptions& options) : options_(options) {}

  Events Parse(std::string_view line, int64_t offset) {
    if (IsBlank(line)) return {};
    const Result<json::Value> parsed = json::Parse(line);
    if (!parsed || !parsed->IsObject()) return {};
    Events produced = options_.Parse(*parsed, kTextLimit, kToolResultLimit);
    Events kept;
    kept.reserve(produced.size());
    for (size_t block = 0; block < produced.size(); ++block) {
      Event& event = produced[block];
      if (event["truncated"].Bool()) {
        event.Set("line", offset);
        event.Set("block", static_cast<int64_t>(block));
      }
      if (options_.DedupeUsage && event["type"].String() == "usage") {
        const json::Value& id = event["msg_id"];
        if (id.IsString() && !id.String().empty() && !seen_.insert(id.String()).second) continue;
      }
      kept.push_back(std::move(event));
    }
    return kept;
  }

  std::vector<LineEvents> ParseAll(std::string_view text, int64_t base) {
    std::vector<LineEvents> lines;
    size_t begin = 0;
    while (begin <= text.size()) {
      const size_t end = std::min(text.find('\n', begin), text.size());
      Events items = Parse(text.substr(begin, end - begin), base + static_cast<int64_t>(begin));
      if (!items.empty()) lines.push_back({base + static_cast<int64_t>(begin), std::move(items)});
      begin = end + 1;
    }
    return lines;
  }

 private:
  const PageOptions& options_;
  std::set<std::string, std::less<>> seen_;
};

json::Array ToArray(Events events) {
  json::Array items;
  items.reserve(events.size());
  for (Event& event : events) items.emplace_back(std::move(event));
  return items;
}

// The file and its size, from the one opening that every read of a request uses.
struct Opened {
  os::File File;
  int64_t Size = 0;
};

Result<Opened> Open(const std::string& path) {
  os::File file = TRY(OpenTranscript(path));
  const os::FileInfo info = TRY(file.Stat());
  return Opened{std::move(file), info.Size};
}

}  // namespace

json::Object Tail(const std::string& path, int64_t since, const PageOptions& options,
                  const logging::Logger& log) {
  const Result<Opened> opened = Open(path);
  if (!opened) {
    return {{"events", json::Array()}, {"next_offset", 0}, {"size", 0}, {"exists", false}};
  }
  const int64_t size = opened->Size;
  since = std::max<int64_t>(since, 0);
  const bool reset = since > size;
  int64_t start = reset ? 0 : since;
  bool cut = false;
  if (start == 0 && size > kFirstLook) {
    start = size - kFirstLook;
    cut = true;
  }
  if (size - start > kMaxTail) {
    start = size - kMaxTail;
    cut = true;
  }
  const auto nothing = [&](int64_t next) {
    return json::Object{{"events", json::Array()}, {"next_offset", next}, {"size", size}, {"exists", true}};
  };
  if (start >= size) {
    json::Object answer = nothing(size);
    answer.Set("reset", reset);
    return answer;
  }

  Result<std::string> data = opened->File.ReadAt(start, static_cast<size_t>(size - start));
  if (!data) {
    if (!data.error().Is(os::kErrNotExist))
      log.Warn("session tail read failed", {{"path", path}, {"err", data.error().Message()}});
    return nothing(since);
  }
  std::string_view window = *data;
  if (cut) {
    const size_t first = window.find('\n');
    if (first == std::string_view::npos) return nothing(start);
    window.remove_prefix(first + 1);
    start += static_cast<int64_t>(first) + 1;
  }
  const size_t last = window.rfind('\n');
  if (last == std::string_view::npos) {
    json::Object answer = nothing(start);
    answer.Set("truncated_head", cut);
    answer.Set("head_offset", start);
    return answer;
  }

  LineReader reader(options);
  Events page;
  int64_t dropped = 0;
  for (LineEvents& line : reader.ParseAll(window.substr(0, last), start)) {
    const auto count = static_cast<int64_t>(line.Items.size());
    if (static_cast<int64_t>(page.size()) + count > options.MaxEvents) {
      dropped += count;
      continue;
    }
    std::move(line.Items.begin(), line.Items.end(), std::back_inserter(page));
  }
  return {{"events", ToArray(std::move(page))},
          {"next_offset", start + static_cast<int64_t>(last) + 1},
          {"size", size},
          {"exists", true},
          {"reset", reset},
          {"truncated_head", cut},
          {"head_offset", start},
          {"dropped", dropped}};
}

json::Object Before(const std::string& path, int64_t before, const PageOptions& options,
                    const logging::Logger& log) {
  Result<Opened> opened = Open(path);
  if (!opened) return {{"events", json::Array()}, {"head_offset", 0}, {"exists", false}};
  const int64_t end = std::min(opened->Size, std::max<int64_t>(before, 0));
  const auto nothing = [](int64_t head) {
    return json::Object{
        {"events", json::Array()}, {"head_offset", head}, {"truncated_head", head > 0}, {"exists", true}};
  };
  if (end == 0) return nothing(0);
  int64_t start = std::max<int64_t>(end - kEarlierWindow, 0);

  const auto failed = [&](const Error& error) {
    log.Warn("session earlier read failed", {{"path", path}, {"err", error.Message()}});
    return nothing(end);
  };
  const os::File* file = &opened->File;
  Result<std::string> data = file->ReadAt(start, static_cast<size_t>(end - start));
  if (!data) return failed(data.error());

  std::string_view window = *data;
  if (start > 0) {
    const size_t first = window.substr(0, window.size() - 1).find('\n');
    if (first != std::string_view::npos) {
      window.remove_prefix(first + 1);
      start += static_cast<int64_t>(first) + 1;
    } else {
      // The window lies inside one line: take the whole line, unless it is too long to be one event.
      const Result<int64_t> line_start = LineStartBefore(*file, start);
      if (!line_start) return failed(line_start.error());
      if (end - *line_start > kMaxLine) return nothing(*line_start);
      start = *line_start;
      data = file->ReadAt(start, static_cast<size_t>(end - start));
      if (!data) return failed(data.error());
      window = *data;
    }
  }
  if (window.ends_with('\n')) window.remove_suffix(1);

  LineReader reader(options);
  const std::vector<LineEvents> lines = reader.ParseAll(window, start);
  // The newest line always comes, so that paging back moves on even past a line of many events.
  size_t first = lines.size();
  int64_t sum = 0;
  while (first > 0) {
    const auto count = static_cast<int64_t>(lines[first - 1].Items.size());
    if (first < lines.size() && sum + count > options.MaxEvents) break;
    sum += count;
    --first;
  }
  const int64_t head = first == 0 ? start : lines[first].Offset;
  Events page;
  for (size_t i = first; i < lines.size(); ++i) {
    std::copy(lines[i].Items.begin(), lines[i].Items.end(), std::back_inserter(page));
  }
  return {{"events", ToArray(std::move(page))},
          {"head_offset", head},
          {"truncated_head", head > 0},
          {"exists", true}};
}

Result<Event> Expand(const std::string& path, int64_t offset, int64_t block, const LineParser& parse) {
  if (offset < 0 || block < 0) return SessionErr(400, "malformed block address");
  const Result<Opened> opened = Open(path);
  if (!opened) return SessionErr(404, "transcript is no longer on disk");
  if (offset >= opened->Size) return SessionErr(404, "offset is past the end of the transcript");
  const os::File* file = &opened->File;

  std::string line;
  for (int64_t at = offset; static_cast<int64_t>(line.size()) < kMaxLine;) {
    const size_t want = std::min<size_t>(kChunk, static_cast<size_t>(kMaxLine) - line.size());
    const Result<std::string> chunk = file->ReadAt(at, want);
    if (!chunk) return SessionErr(500, "could not seek the transcript");
    if (chunk->empty()) break;
    const size_t feed = chunk->find('\n');
    line.append(*chunk, 0, std::min(feed, chunk->size()));
    if (feed != std::string::npos) break;
    at += static_cast<int64_t>(chunk->size());
  }
  if (line.empty()) return SessionErr(404, "no transcript line at that offset");
  const Result<json::Value> parsed = json::Parse(Trim(line));
  if (!parsed || !parsed->IsObject()) return SessionErr(404, "no transcript line starts at that offset");
  Events events = parse(*parsed, kExpandLimit, kExpandLimit);
  if (block >= static_cast<int64_t>(events.size())) {
    return SessionErr(404, "that transcript line has no block at that index");
  }
  return std::move(events[static_cast<size_t>(block)]);
}

Result<int64_t> LineStartBefore(const os::File& file, int64_t offset) {
  while (offset > 0) {
    const int64_t begin = std::max<int64_t>(offset - static_cast<int64_t>(kChunk), 0);
    const std::string block = TRY(file.ReadAt(begin, static_cast<size_t>(offset - begin)));
    if (const size_t feed = block.rfind('\n'); feed != std::string::npos) {
      return begin + static_cast<int64_t>(feed) + 1;
    }
    offset = begin;
  }
  return 0;
}

}  // namespace qv::sessions::transcript
