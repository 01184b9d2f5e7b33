#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backends/vendors/result.h"
#include "base/collections.h"
#include "base/context.h"
#include "base/json.h"
#include "platform/db/db.h"

// List prices, for what a run would have cost however it was billed.
namespace qv::billing {

// In US dollars per million tokens.
struct Price {
  double In = 0;
  double Out = 0;
  double CacheRead = 0;
  double CacheWrite = 0;

  bool operator==(const Price&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("in", self.In);
    field("out", self.Out);
    field("cache_read", self.CacheRead);
    field("cache_write", self.CacheWrite);
  }
};

struct Prices {
  std::string AsOf;
  StringMap<Price> Models;  // By "<vendor>/<model>" in lower case.

  // This table with the rows of `overrides`, whose keys may be in any case, and with its date if it has one.
  Prices Merge(const Prices& overrides) const;

  // Both give nothing for a model without a price.
  std::optional<Price> Lookup(std::string_view vendor, std::string_view model) const;
  std::optional<double> NotionalCost(std::string_view vendor, std::string_view model,
                                     const vendors::TokenUsage& usage) const;

  bool operator==(const Prices&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("as_of", self.AsOf);
    field("models", self.Models);
  }
};

Prices DefaultPrices();

// Reads an object, or a text that holds one, with its keys as written. Anything malformed gives no prices.
Prices ParsePrices(const json::Value& value);

// The defaults under the setting `model_prices`, read anew. `db` may be null.
Prices ReadPrices(const Context& ctx, db::Execer* db);

}  // namespace qv::billing
