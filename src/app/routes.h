#pragma once

#include <span>

#include "api/deps.h"

namespace qv::app {

// Every route of the worker: the groups of api/, then `extra`.
httpapi::Router NewRouter(const api::Deps& deps, std::span<const api::Registrar> extra = {});

// NewRouter behind the crash guard and the request log.
httpapi::Handler New(const api::Deps& deps, std::span<const api::Registrar> extra = {});

}  // namespace qv::app
