/*
 * Loads libarchive at run time and hands out the outcome through os::Bound.
 */
#include "platform/archive/libarchive.h"

namespace qv::archive {
namespace {

Result<os::Library> LoadLibArchive() { return os::Library::Load("libarchive.so.13"); }

}  // namespace

const Result<os::Library>& LibArchive() { return os::Bound<LoadLibArchive>::Get(); }

}  // namespace qv::archive
