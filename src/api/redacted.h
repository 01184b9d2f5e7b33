#pragma once

#include "api/deps.h"
#include "vault/redactor.h"

namespace qv::api {

// As OrDetail, for a failure that may quote git or an outside server, and so a secret.
template <class T>
Result<T> OrRedacted(Result<T> result, int status) {
  if (result) return result;
  return DetailErr(status, qv::vault::Redact(result.error().Message()).Text);
}

}  // namespace qv::api
