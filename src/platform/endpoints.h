#pragma once

#include <string_view>

// The default addresses of outside services. None ends in "/".
namespace qv::endpoints {

// The product's own services have no home yet.
inline constexpr std::string_view kSite = "https://quorvantelisk.invalid";
inline constexpr std::string_view kReleaseManifest = "https://quorvantelisk.invalid/releases/manifest.json";

inline constexpr std::string_view kTelegramHost = "api.telegram.org";
inline constexpr std::string_view kTelegramAPI = "https://api.telegram.org";

inline constexpr std::string_view kGitHubHost = "github.com";
inline constexpr std::string_view kGitHubAPI = "https://api.github.com";
inline constexpr std::string_view kAzureDevOpsHost = "dev.azure.com";
inline constexpr std::string_view kAzureDevOpsLegacyDomain = "visualstudio.com";
inline constexpr std::string_view kAzureDevOpsSite = "https://dev.azure.com";

inline constexpr std::string_view kAnthropicDomain = "anthropic.com";
inline constexpr std::string_view kAnthropicAPI = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAIAPI = "https://api.openai.com";
inline constexpr std::string_view kGeminiAPI = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kZaiHost = "api.z.ai";
inline constexpr std::string_view kZaiChinaHost = "open.bigmodel.cn";
inline constexpr std::string_view kAntigravitySite = "https://antigravity.google";
// A placeholder: installs from this service fail until its real address is put here.
inline constexpr std::string_view kAntigravityReleases = "https://antigravity-releases.invalid";

// A model's file name is appended after a "/".
inline constexpr std::string_view kSpeechModels = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";

// Pages that hints send the operator to.
inline constexpr std::string_view kGitDownloads = "https://git-scm.com/downloads";
inline constexpr std::string_view kPgvectorOnWindows = "https://github.com/pgvector/pgvector#windows";
inline constexpr std::string_view kAzureDevOpsTokenHelp =
    "https://learn.microsoft.com/azure/devops/organizations/accounts/"
    "use-personal-access-tokens-to-authenticate";

}  // namespace qv::endpoints
