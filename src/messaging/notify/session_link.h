#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/guarded.h"

namespace qv::notify {

// This machine on its Tailscale network, which is asked about once. Safe on any thread.
class Tailnet {
 public:
  // The one that the process shares.
  static Tailnet& Shared();

  // The dashboard's address there; empty when there is no such network or the dashboard is not on it.
  std::string Base(const Context& ctx);

 private:
  std::string Host(const Context& ctx);

  Guarded<std::optional<std::string>> host_;
};

// The dashboard's page of an agent session, or empty when no link can be made. Without a configured link
// base it falls back on the tailnet, which may take a few seconds.
std::string SessionLink(const Context& ctx, std::string_view session_id, std::string_view vendor,
                        Tailnet& tailnet = Tailnet::Shared());

}  // namespace qv::notify
