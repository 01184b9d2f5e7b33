#include "desktop/frame/app.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/context.h"
#include "desktop/frame/log.h"
#include "platform/httpx/client.h"

namespace qv::frame {
namespace {

bool IsEventName(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return ascii::IsAlnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

}  // namespace

App::App(std::string resource_dir) : resource_dir_(std::move(resource_dir)) {}

Status App::Emit(std::string_view event, std::string_view payload) {
  if (!IsEventName(event)) return Errorf("invalid event name {}", event);
  std::vector<EventListener> listeners;
  {
    auto record = record_.Lock();
    record->Events.emplace_back(event, payload);
    const auto [first, last] = record->Listeners.equal_range(event);
    for (auto it = first; it != last; ++it) listeners.push_back(it->second);
  }
  // Delivered outside the lock, so that a listener may send events itself.
  for (const EventListener& listener : listeners) listener(payload);
  return {};
}

void App::Listen(std::string event, EventListener listener) {
  record_.Lock()->Listeners.emplace(std::move(event), std::move(listener));
}

std::vector<std::pair<std::string, std::string>> App::Events() const { return record_.Lock()->Events; }

void App::Notify(Notification notification) {
  record_.Lock()->Notifications.push_back(std::move(notification));
}

std::vector<Notification> App::Notifications() const { return record_.Lock()->Notifications; }

void App::SetTrayTooltip(std::string text) { record_.Lock()->Tooltip = std::move(text); }

std::optional<std::string> App::TrayTooltip() const { return record_.Lock()->Tooltip; }

void App::Navigate(std::string url) {
  record_.Lock()->Navigations.push_back(url);
  const CancelScope visit = Context::Background().WithTimeout(std::chrono::seconds(30));
  httpx::Client client(std::chrono::seconds(30));
  client.Redirects = httpx::NoRedirects;
  client.UseProxy = false;
  const auto answer = client.Do(visit, httpx::Get(url));
  if (!answer)
    Warn(kTarget,
         fmt::format("[Shell] The window could not load the dashboard: {}", answer.error().Message()));
}

std::vector<std::string> App::Navigations() const { return record_.Lock()->Navigations; }

void App::AddGrant(std::string origin) {
  auto record = record_.Lock();
  if (std::ranges::find(record->Grants, origin) == record->Grants.end())
    record->Grants.push_back(std::move(origin));
}

bool App::IsGranted(std::string_view origin) const {
  const auto record = record_.Lock();
  return std::ranges::find(record->Grants, origin) != record->Grants.end();
}

void App::RequestRestart() { record_.Lock()->Restart = true; }

bool App::RestartRequested() const { return record_.Lock()->Restart; }

}  // namespace qv::frame
