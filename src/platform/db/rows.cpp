/*
 * Wraps a libpq result, frees it when the Rows goes, and fills typed targets from one row at a
 * time.
 */
#include "platform/db/rows.h"

#include <libpq-fe.h>

#include "base/text.h"

namespace qv::db {

Rows::Rows(pg_result* result) : result_(result, PQclear) {}

int Rows::Size() const { return PQntuples(result_.get()); }

int Rows::ColumnCount() const { return PQnfields(result_.get()); }

std::string_view Rows::ColumnName(int column) const { return PQfname(result_.get(), column); }

// The count comes as text, which is empty for a statement such as CREATE TABLE; that reads as 0.
int64_t Rows::Affected() const { return ParseInt(PQcmdTuples(result_.get())).value_or(0); }

std::string_view Rows::CommandTag() const { return PQcmdStatus(result_.get()); }

TypeID Rows::ParamType(int index) const { return TypeID{PQparamtype(result_.get(), index)}; }

Cell Rows::At(int row, int column) const {
  const PGresult* result = result_.get();
  // A null is told apart here, since PQgetvalue gives an empty string for it too.
  if (PQgetisnull(result, row, column) != 0) return {.Null = true};
  return {.Text = std::string_view(PQgetvalue(result, row, column), PQgetlength(result, row, column)),
          .Type = TypeID{PQftype(result, column)}};
}

Status Rows::Scan(int row, std::span<const Target> targets) const {
  if (std::cmp_not_equal(targets.size(), ColumnCount())) {
    return Errorf("cannot read {} columns into {} values", ColumnCount(), targets.size());
  }
  for (int column = 0; const Target& target : targets) {
    // Stops at the first failure; members before that column keep their new values.
    const Status read = target.Decode(At(row, column), target.Member);
    if (!read) return read.error().Wrap("read column {}", Quoted(ColumnName(column)));
    ++column;
  }
  return {};
}

}  // namespace qv::db
