#pragma once

#include <string>
#include <string_view>

// Which model a run is counted under.
namespace qv::modelevals {

// The source of a model that was requested by an alias.
inline constexpr std::string_view kModelResolved = "resolved";

struct ModelIdentity {
  std::string Model;
  std::string_view Source;  // "reported", "requested" or kModelResolved.
};

// The concrete model that ran: the one reported, else the one that the request means today.
ModelIdentity ResolveIdentity(std::string_view vendor, std::string_view requested, std::string_view reported);

// One spelling for each model: lower case, without the vendor's prefix, a date stamp or a closing "[tag]".
std::string NormalizeModel(std::string_view vendor, std::string_view model);

}  // namespace qv::modelevals
