#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/db/codec.h"
#include "platform/db/errors.h"
#include "platform/db/members.h"

struct pg_result;

namespace qv::db {

// The complete answer to a statement. A row is read by column position into one of:
//   - a single value of a column type;
//   - a std::tuple or std::pair;
//   - a plain struct, one member for each column in the order of declaration;
//   - a struct that names the members to fill:
//       static void Columns(auto& self, auto&& read) { read(self.ID, self.Name); }
// The number of columns must match. To read one JSON column into a record, ask for JSON<Record>.
class Rows {
 public:
  // Takes ownership.
  explicit Rows(pg_result* result);

  int Size() const;
  int ColumnCount() const;
  std::string_view ColumnName(int column) const;
  int64_t Affected() const;

  // Valid as long as these rows.
  Cell At(int row, int column) const;

  template <class Row>
  Result<Row> Read(int row) const {
    Row value{};
    TRY(ReadInto(row, value));
    return value;
  }

  // For a listing that one damaged row must not hide: those that cannot be read are left out.
  template <class Row>
  std::vector<Row> Readable() const {
    std::vector<Row> readable;
    for (int row = 0; row < Size(); ++row) {
      if (Result<Row> value = Read<Row>(row)) readable.push_back(std::move(*value));
    }
    return readable;
  }

  template <class Row>
  Status ReadInto(int row, Row& value) const {
    Status status;
    auto read = [&](auto&... members) { status = Scan(row, std::array{TargetOf(members)...}); };
    if constexpr (requires { Row::Columns(value, read); }) {
      Row::Columns(value, read);
    } else if constexpr (requires { std::tuple_size<Row>::value; }) {
      std::apply(read, value);
    } else if constexpr (std::is_aggregate_v<Row> && !internal::Wrapper<Row>) {
      VisitMembers(value, read);
    } else {
      read(value);
    }
    return status;
  }

 private:
  friend class Session;
  friend class Tx;

  struct Target {
    void* Member;
    Status (*Decode)(const Cell& cell, void* member);
  };

  template <class T>
  static Target TargetOf(T& member) {
    return {&member, [](const Cell& cell, void* to) { return FromCell(cell, *static_cast<T*>(to)); }};
  }

  Status Scan(int row, std::span<const Target> targets) const;
  std::string_view CommandTag() const;
  TypeID ParamType(int index) const;

  std::unique_ptr<pg_result, void (*)(pg_result*)> result_;
};

template <class Row>
Result<std::vector<Row>> ReadAll(const Result<Rows>& rows) {
  if (!rows) return rows.error();
  std::vector<Row> all;
  all.reserve(rows->Size());
  for (int row = 0; row < rows->Size(); ++row) {
    Row value{};
    TRY(rows->ReadInto(row, value));
    all.push_back(std::move(value));
  }
  return all;
}

template <class Row>
Result<Row> ReadFirst(const Result<Rows>& rows) {
  if (!rows) return rows.error();
  if (rows->Size() == 0) return kErrNoRows;
  return rows->Read<Row>(0);
}

template <class Row>
Result<std::optional<Row>> ReadFirstIfAny(const Result<Rows>& rows) {
  if (!rows) return rows.error();
  std::optional<Row> first;
  if (rows->Size() > 0) TRY(rows->ReadInto(0, first.emplace()));
  return first;
}

}  // namespace qv::db
