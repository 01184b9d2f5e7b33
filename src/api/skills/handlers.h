/*
 * Declares the handlers of the skill routes, grouped by the source file that defines them. They
 * share one signature, which lets Register bind each of them to its Deps in the same way. List
 * also serves as the answer of several handlers that change skills.
 */
#pragma once

#include "api/deps.h"

namespace qv::api::skills {

// reading.cpp
Reply List(const Deps& deps, const Request& request);
Reply Read(const Deps& deps, const Request& request);
Reply Stats(const Deps& deps, const Request& request);

// editing.cpp
Reply Upsert(const Deps& deps, const Request& request);
Reply Delete(const Deps& deps, const Request& request);
Reply Sync(const Deps& deps, const Request& request);
Reply SetEnabled(const Deps& deps, const Request& request);

// packages.cpp
Reply Export(const Deps& deps, const Request& request);
Reply Duplicate(const Deps& deps, const Request& request);
Reply Import(const Deps& deps, const Request& request);

// publishing.cpp
Reply CheckPublish(const Deps& deps, const Request& request);
Reply Eval(const Deps& deps, const Request& request);

// drafting.cpp
Reply Suggest(const Deps& deps, const Request& request);
Reply Dismiss(const Deps& deps, const Request& request);
Reply Draft(const Deps& deps, const Request& request);

}  // namespace qv::api::skills
