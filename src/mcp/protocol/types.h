/*
 * Defines the protocol's method names, headers and payloads as plain structs. Each struct lists
 * its members once in a static Fields template, which works on const and mutable objects alike, so
 * one list can serve both writing and reading. Members marked kOmitEmpty are left out when empty;
 * the others are written even when they hold their default.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// What the two ends of the Model Context Protocol say to each other.
namespace qv::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";

inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kInitialized = "notifications/initialized";
inline constexpr std::string_view kPing = "ping";
// A notification whose params name the call to stop in requestId; the HTTP transport acts on it
// itself and does not pass it to the server.
inline constexpr std::string_view kCancelled = "notifications/cancelled";
inline constexpr std::string_view kListTools = "tools/list";

// The headers of the streamable HTTP transport.
inline constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
// Sent by the client after initialization; the HTTP transport refuses a version it does not serve
// and accepts a request without the header.
inline constexpr std::string_view kVersionHeader = "Mcp-Protocol-Version";
// An Accept value: a server may answer a POST with plain JSON or with an event stream, and a
// client has to take both.
inline constexpr std::string_view kAcceptedTypes = "application/json, text/event-stream";

struct Implementation {
  std::string Name;
  std::string Version;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("version", self.Version);
  }
};

struct InitializeParams {
  // The client proposes this version; the server's result names the one that applies, which may
  // differ.
  std::string ProtocolVersion{kProtocolVersion};
  json::Object Capabilities;
  Implementation ClientInfo;

  static void Fields(auto& self, auto&& field) {
    field("protocolVersion", self.ProtocolVersion);
    // Not omitted when empty, as the protocol requires the member: no capabilities are sent as an
    // empty object.
    field("capabilities", self.Capabilities);
    field("clientInfo", self.ClientInfo);
  }
};

struct InitializeResult {
  std::string ProtocolVersion;
  json::Object Capabilities;
  Implementation ServerInfo;
  std::string Instructions;

  static void Fields(auto& self, auto&& field) {
    field("protocolVersion", self.ProtocolVersion);
    field("capabilities", self.Capabilities);
    field("serverInfo", self.ServerInfo);
    field("instructions", self.Instructions, json::kOmitEmpty);
  }
};

// The two optional hints default to true, so leaving one out differs from false.
struct ToolAnnotations {
  // Unset, false and true are three distinct states; a plain bool would turn a hint that was never
  // given into false.
  std::optional<bool> DestructiveHint;
  bool IdempotentHint = false;
  std::optional<bool> OpenWorldHint;
  bool ReadOnlyHint = false;
  std::string Title;

  static void Fields(auto& self, auto&& field) {
    field("destructiveHint", self.DestructiveHint, json::kOmitEmpty);
    field("idempotentHint", self.IdempotentHint);
    field("openWorldHint", self.OpenWorldHint, json::kOmitEmpty);
    field("readOnlyHint", self.ReadOnlyHint);
    field("title", self.Title, json::kOmitEmpty);
  }
};

struct Tool {
  std::string Name;
  std::string Description;
  // A JSON Schema kept as raw JSON, so it passes through without being interpreted here.
  json::Value InputSchema;
  std::optional<ToolAnnotations> Annotations;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("description", self.Description, json::kOmitEmpty);
    field("inputSchema", self.InputSchema);
    field("annotations", self.Annotations, json::kOmitEmpty);
  }
};

struct ListToolsParams {
  // Empty asks for the first page; after that it is the NextCursor of the page before, handed back
  // unchanged.
  std::string Cursor;

  static void Fields(auto& self, auto&& field) { field("cursor", self.Cursor, json::kOmitEmpty); }
};

struct ListToolsResult {
  std::vector<Tool> Tools;
  std::string NextCursor;  // Empty on the last page.

  static void Fields(auto& self, auto&& field) {
    field("tools", self.Tools);
    field("nextCursor", self.NextCursor, json::kOmitEmpty);
  }
};

}  // namespace qv::mcp
