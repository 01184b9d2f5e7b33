#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/logging/logger.h"
#include "setup/report.h"

namespace qv::db {
class Pool;
}

// The checks of this machine's installation that only quorvantelisk-admin runs: the build's platform, the
// program files, the command on PATH, the service, the two ports, the tiers' builds, free space, the firewall
// and the Tailscale address. Each is read-only and bounded in time, and whatever goes wrong becomes its
// status and detail.
namespace qv::admin::hostcheck {

// The setup scan with the host section first. `pool` may be null.
setup::SetupReport FullScan(const Context& ctx, qv::db::Pool* pool);

// The worker that scripts/start or the desktop program runs is given the skills that ship with its programs,
// unless the state folder or the environment has its own; this process is given the same, so that the scan
// counts what the worker counts. `program` is this program's path.
void OfferShippedPresets(std::string_view program);

// The section "This installation": its ten checks in order.
setup::SetupSection ScanHost(const Context& ctx);

// The folder two above `program` when it holds release.json, else `fallback`.
std::string ProgramRoot(std::string_view program, std::string_view fallback);

// The checks that depend on no more than their arguments, for the host "<system>-<arch>".
setup::SetupCheck CheckPlatform(std::string_view root, std::string_view host);
setup::SetupCheck CheckProgramFiles(std::string_view root);
setup::SetupCheck CheckPathCommand(std::string_view root);
setup::SetupCheck CheckDisk(std::string_view root, const Result<uint64_t>& free);
// `root` is that of ProgramRoot: a folder without release.json is a source checkout's.
setup::SetupCheck CheckPort(const Context& ctx, std::string_view name, int64_t port, std::string_view root);
setup::SetupCheck CheckVersionSkew(const Context& ctx, int64_t web_port, std::string_view root);
setup::SetupCheck CheckFirewall(const Context& ctx, std::string_view dashboard_host, int64_t web_port);
setup::SetupCheck CheckTailscale(const Context& ctx, std::string_view dashboard_host, int64_t web_port);

// The service check on Windows from the answer of `schtasks /Query /TN Quorvantelisk /FO CSV /NH`, an error
// when the tool failed.
setup::SetupCheck ReadScheduledTask(const Result<std::string>& answer);

// The service check on Linux from the answer of `systemctl --user show -p LoadState,ActiveState
// quorvantelisk.service`, an error when systemd could not be asked, and the unit's file if the user's unit
// folder holds one.
setup::SetupCheck ReadUserUnit(const Result<std::string>& answer,
                               const std::optional<std::string>& unit_file);

// The firewall check on Linux for the dashboard's port from `nft list ruleset` and `iptables -S`, each
// an error when it could not be read.
setup::SetupCheck ReadFirewallRules(const Result<std::string>& nft, const Result<std::string>& iptables,
                                    int64_t port);

}  // namespace qv::admin::hostcheck
