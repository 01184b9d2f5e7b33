#include "assistant/commands/config.h"

#include <string>
#include <vector>

#include "assistant/commands/commands.h"
#include "backends/vendors/models.h"
#include "backends/vendors/registry.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"

namespace qv::commands {
namespace {

constexpr std::string_view kConfigUsage =
    "Usage: `/config` (show), `/config set <key> <value>`, `/config unset <key>`. Keys may be dotted "
    "(`permissions.defaultMode`) in a JSON settings file; Codex's TOML takes top-level keys only. The System "
    "LLM itself is changed under Settings → System LLM. Here, that is the settings `system_llm_vendor`, "
    "`system_llm_model` and `system_llm_mode`.";

bool SecretName(std::string_view name) {
  static constexpr std::string_view kWords[] = {"token",      "secret",  "password", "passwd",
                                                "api_key",    "api-key", "apikey",   "auth",
                                                "credential", "bearer",  "private"};
  const std::string lower = ToLower(name);
  return std::ranges::any_of(kWords,
                             [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

bool ValidKey(std::string_view key) {
  static const Regex pattern("^[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)*$");
  return pattern.Matches(key);
}

// The name of a TOML key line, or nothing for another line.
std::optional<std::string> KeyOf(std::string_view line) {
  static const Regex key_line(R"(^\s*([A-Za-z0-9_-]+)\s*=)");
  const std::optional<RegexMatch> match = key_line.Find(line);
  if (!match) return std::nullopt;
  return std::string((*match)[1]);
}

bool IsHeader(std::string_view line) { return Trim(line).starts_with('['); }

// The line after the value that starts on key line `i`: a multi-line string or array runs on. `closed`, when
// given, tells whether the value ends before the text does.
size_t ValueEnd(const std::vector<std::string>& lines, size_t i, bool* closed = nullptr) {
  if (closed != nullptr) *closed = true;
  const std::string_view value = Trim(Cut(lines[i], "=").After);
  for (const std::string_view fence : {std::string_view(R"(""")"), std::string_view("'''")}) {
    if (!value.starts_with(fence)) continue;
    if (value.substr(fence.size()).find(fence) != std::string_view::npos) return i + 1;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (lines[j].find(fence) != std::string::npos) return j + 1;
    }
    if (closed != nullptr) *closed = false;
    return lines.size();
  }
  if (!value.starts_with('[') && !value.starts_with('{')) return i + 1;
  int depth = 0;
  char quote = 0;
  for (size_t j = i; j < lines.size(); ++j) {
    const std::string_view text = j == i ? value : std::string_view(lines[j]);
    for (size_t k = 0; k < text.size(); ++k) {
      const char c = text[k];
      if (quote != 0) {
        if (c == '\\' && quote == '"') {
          ++k;
        } else if (c == quote) {
          quote = 0;
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '#') {
        break;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        --depth;
      }
    }
    if (depth <= 0) return j + 1;
  }
  if (closed != nullptr) *closed = false;
  return lines.size();
}

json::Value MaskValue(const json::Value& value, bool all) {
  if (const json::Object* object = value.AsObject()) {
    json::Object masked;
    for (const auto& [name, member] : *object) {
      const std::string lower = ToLower(name);
      masked.Set(name, MaskValue(member, all || SecretName(name) || lower == "env" || lower == "headers"));
    }
    return masked;
  }
  if (const json::Array* items = value.AsArray()) {
    json::Array masked;
    for (const json::Value& item : *items) masked.push_back(MaskValue(item, all));
    return masked;
  }
  if (const std::optional<std::string> text = value.AsString()) {
    if (text->empty()) return *text;
    return all ? std::string(kMask) : MaskSecrets(*text);
  }
  return value;
}

// The program that a run of the vendor starts, as its setting (CLAUDE_BIN and the others) names it.
std::string ProgramInUse(const vendors::Backend& backend) {
  if (const std::string found = backend.ResolveBin(); !found.empty()) return fmt::format("`{}`", found);
  return fmt::format("`{}` ({}), which is not installed", backend.ConfiguredBin(), backend.BinSetting());
}

Result<std::string> Show(std::string_view vendor, std::string_view model, std::string_view mode) {
  const vendors::Backend& backend = vendors::Get(vendor);
  const SettingsFile file = VendorSettingsFile(vendor);
  std::string content;
  if (const Result<std::string> read = os::ReadFile(file.Path); read) {
    content = file.Format == "json" ? MaskJSONConfig(*read) : MaskTOMLConfig(*read);
  } else if (read.Is(os::kErrNotExist)) {
    content = "(the file does not exist yet — `/config set` creates it)";
  } else {
    return read.error();
  }
  // Masked first and cut afterwards, so that no part of a secret is left at the cut.
  content = CapOutput(MaskSecrets(content));
  return fmt::format(
      "**Config — {}**\n\n- System LLM: vendor `{}`, model `{}` (resolves to `{}`), billing `{}` — change "
      "under Settings → System LLM\n- CLI binary: {}\n- Settings file: `{}`\n\n```{}\n{}\n```\n\n{}",
      backend.Label(), vendor, model, vendors::ResolveModel(vendor, model), mode, ProgramInUse(backend),
      file.Path, file.Format, content, kConfigUsage);
}

}  // namespace

SettingsFile VendorSettingsFile(std::string_view vendor) {
  const std::string home = os::HomeDir().value_or("");
  if (vendor == "google") return {path::Join(home, ".gemini", "antigravity-cli", "settings.json"), "json"};
  if (vendor == "openai") {
    const std::string dir = FirstNonEmpty(os::Getenv("CODEX_HOME"), path::Join(home, ".codex"));
    return {path::Join(dir, "config.toml"), "toml"};
  }
  const std::string dir = FirstNonEmpty(os::Getenv("CLAUDE_CONFIG_DIR"), path::Join(home, ".claude"));
  return {path::Join(dir, "settings.json"), "json"};
}

std::string TOMLValue(std::string_view text) {
  static const Regex bare(R"(^(true|false|-?[0-9]+(\.[0-9]+)?)$)");
  const std::string_view value = Trim(text);
  const auto wrapped = [&](char open, char close) {
    return value.size() >= 2 && value.front() == open && value.back() == close;
  };
  if (bare.Matches(value) || wrapped('[', ']') || wrapped('{', '}') || wrapped('"', '"') ||
      wrapped('\'', '\'')) {
    return std::string(value);
  }
  std::string quoted = "\"";
  for (const char c : value) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\b':
        quoted += "\\b";
        break;
      case '\f':
        quoted += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          quoted += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          quoted += c;
        }
    }
  }
  return quoted + "\"";
}

Result<std::string> EditJSONConfig(std::string_view old, std::string_view key,
                                   const std::optional<std::string>& value) {
  json::Value document = json::Object{};
  if (!IsBlank(old)) {
    Result<json::Value> parsed = json::Parse(old);
    if (!parsed || !parsed->IsObject()) {
      return Errorf("the settings file is not valid JSON ({}) — fix it by hand first",
                    parsed ? "not an object" : parsed.error().Message());
    }
    document = std::move(*parsed);
  }
  const std::vector<std::string_view> segments = Split(key, ".");
  json::Object* current = &document.MutableObject();
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    json::Value* next = current->Find(segments[i]);
    if (next != nullptr && next->IsObject()) {
      current = &next->MutableObject();
    } else if (!value) {
      return Errorf("`{}` is not set", key);
    } else if (next != nullptr) {
      return Errorf("`{}` is not an object, so `{}` cannot be set inside it", segments[i], key);
    } else {
      current = &current->Set(segments[i], json::Object{}).MutableObject();
    }
  }
  if (value) {
    Result<json::Value> parsed = json::Parse(*value);
    current->Set(segments.back(), parsed ? std::move(*parsed) : json::Value(*value));
  } else if (!current->Erase(segments.back())) {
    return Errorf("`{}` is not set", key);
  }
  return json::EncodeIndented(document) + "\n";
}

Result<std::string> EditTOMLConfig(std::string_view old, std::string_view key,
                                   const std::optional<std::string>& value) {
  if (key.find('.') != std::string_view::npos) {
    return Error(
        "Codex's config.toml can only be edited at the top level here — edit nested tables by hand (or use "
        "`/mcp` "
        "for mcp_servers)");
  }
  std::vector<std::string> lines = ToStrings(Split(old, "\n"));
  // The top level ends at the first table header; a line inside a value over several lines is none.
  size_t region = lines.size();
  std::optional<size_t> target;
  for (size_t i = 0; i < lines.size();) {
    if (IsHeader(lines[i])) {
      region = i;
      break;
    }
    const std::optional<std::string> name = KeyOf(lines[i]);
    if (name == key) target = i;
    bool closed = true;
    i = name ? ValueEnd(lines, i, &closed) : i + 1;
    // Whatever follows a value that never closes belongs to it, for the program that reads the file as for
    // the masking that shows it: a line written there would neither apply nor be masked.
    if (!closed) return Errorf("the value of `{}` never closes — fix the file by hand first", *name);
  }
  // Rewriting one line of a value that runs over several would leave the rest behind as garbage.
  if (target && ValueEnd(lines, *target) > *target + 1) {
    return Errorf("`{}` spans several lines — edit it by hand", key);
  }
  if (value) {
    std::string line = std::string(key) + " = " + TOMLValue(*value);
    if (target) {
      lines[*target] = std::move(line);
    } else {
      lines.insert(lines.begin() + static_cast<ptrdiff_t>(region), std::move(line));
    }
    std::string text = Join(lines, "\n");
    if (!text.ends_with('\n')) text += "\n";
    return text;
  }
  if (!target) return Errorf("`{}` is not set", key);
  lines.erase(lines.begin() + static_cast<ptrdiff_t>(*target));
  return Join(lines, "\n");
}

Status EditConfig(const Context& ctx, const SettingsFile& file, std::string_view key,
                  const std::optional<std::string>& value) {
  if (!ValidKey(key)) return Errorf("{} is not a valid key", Quoted(key));
  // One edit of a file at a time, so that two cannot each lose the other's change.
  return atomicfile::WithLock(ctx, file.Path, [&]() -> Status {
    std::optional<std::string> old;
    if (Result<std::string> read = os::ReadFile(file.Path); read) {
      old = std::move(*read);
    } else if (!read.Is(os::kErrNotExist)) {
      return read.error();
    }
    const os::Mode perm = os::Permissions(file.Path).value_or(os::kPrivateFile) & 0777;
    const std::string updated = TRY(file.Format == "json" ? EditJSONConfig(old.value_or(""), key, value)
                                                          : EditTOMLConfig(old.value_or(""), key, value));
    TRY(os::MkdirAll(path::Dir(file.Path), os::kPrivateDir));
    if (old) TRY(os::WriteFile(file.Path + ".bak", *old, perm).Wrap("could not keep a backup"));
    TRY(os::WriteFile(file.Path + ".tmp", updated, perm));
    TRY(os::Chmod(file.Path + ".tmp", perm));
    return os::Rename(file.Path + ".tmp", file.Path);
  });
}

std::string MaskJSONConfig(std::string_view content) {
  const Result<json::Value> parsed = json::Parse(content);
  if (!parsed) return "(not valid JSON: " + parsed.error().Message() + ")";
  return json::EncodeIndented(MaskValue(*parsed, false));
}

std::string MaskTOMLConfig(std::string_view content) {
  static const Regex header(R"(^\s*\[+([^\]]*)\]+)");
  const std::vector<std::string> lines = ToStrings(Split(content, "\n"));
  std::vector<std::string> shown;
  bool secret_table = false;
  for (size_t i = 0; i < lines.size();) {
    const std::string& line = lines[i];
    if (const std::optional<RegexMatch> table = header.Find(line)) {
      const std::string name = ToLower(Trim((*table)[1]));
      // A table named env holds environment values as surely as one whose name ends in ".env".
      secret_table = name.ends_with(".env") || name == "env" || name.ends_with("headers") || SecretName(name);
      shown.push_back(line);
      ++i;
      continue;
    }
    const std::optional<std::string> key = KeyOf(line);
    if (!key) {
      shown.push_back(line);
      ++i;
      continue;
    }
    const size_t end = ValueEnd(lines, i);
    if (secret_table || SecretName(*key) || *key == "env" || *key == "headers") {
      // The continuation lines of a value over several lines belong to it and go too.
      shown.push_back(line.substr(0, line.find('=') + 1) + " \"" + std::string(kMask) + "\"");
    } else {
      shown.insert(shown.end(), lines.begin() + static_cast<ptrdiff_t>(i),
                   lines.begin() + static_cast<ptrdiff_t>(end));
    }
    i = end;
  }
  return Join(shown, "\n");
}

Result<std::string> ConfigCommand(const Context& ctx, std::string_view vendor, std::string_view model,
                                  std::string_view mode, const std::vector<std::string>& args) {
  const Subcommand* sub = FindSubcommand(CommandKind::kConfig, args.empty() ? "show" : ToLower(args[0]));
  const size_t given = args.empty() ? 0 : args.size() - 1;
  if (sub == nullptr || !sub->Takes(given)) return Error(std::string(kConfigUsage));
  const SettingsFile file = VendorSettingsFile(vendor);
  const std::string name = path::Base(file.Path);
  if (sub->Name == "show") return Show(vendor, model, mode);
  if (sub->Name == "set") {
    const std::string value = Join(std::span(args).subspan(2), " ");
    TRY(EditConfig(ctx, file, args[1], value));
    return fmt::format(
        "Set `{}` in `{}`. The {} CLI reads it on its next start; the previous file is kept as `{}.bak`.",
        args[1], file.Path, vendors::Get(vendor).Label(), name);
  }
  if (sub->Name == "unset") {
    TRY(EditConfig(ctx, file, args[1], std::nullopt));
    return fmt::format("Removed `{}` from `{}` (previous file kept as `{}.bak`).", args[1], file.Path, name);
  }
  return std::string(kConfigUsage);
}

}  // namespace qv::commands
