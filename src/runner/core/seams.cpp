/*
 * Fills unbound seams with one shared Free object, so that a run can call them without a null
 * check. Review alone may stay null, and HasArtifacts tells another harvester from Free.
 */
#include "runner/core/seams.h"

#include <typeinfo>

#include "runner/core/free.h"

namespace qv::runner {
namespace {

const std::shared_ptr<Free>& SharedFree() {
  static const auto kFree = std::make_shared<Free>();
  return kFree;
}

template <class Seam>
std::shared_ptr<Seam> BoundOrFree(const std::shared_ptr<Seam>& seam) {
  if (seam) return seam;
  return SharedFree();
}

}  // namespace

Seams Seams::OrFree() const {
  return {.Context = BoundOrFree(Context),
          .Reality = BoundOrFree(Reality),
          .Plan = BoundOrFree(Plan),
          .Budget = BoundOrFree(Budget),
          .Preflight = BoundOrFree(Preflight),
          .Patches = BoundOrFree(Patches),
          .Memory = BoundOrFree(Memory),
          .Corpus = BoundOrFree(Corpus),
          .Env = BoundOrFree(Env),
          .Archive = BoundOrFree(Archive),
          .Artifacts = BoundOrFree(Artifacts),
          .Workflow = BoundOrFree(Workflow),
          .Health = BoundOrFree(Health),
          .Review = Review};
}

bool Seams::HasArtifacts() const {
  const ArtifactHarvester* harvester = Artifacts.get();
  // typeid of a dereferenced null pointer throws, so null is tested first. The dynamic type
  // decides, so a Seams filled by OrFree still answers false.
  return harvester != nullptr && typeid(*harvester) != typeid(Free);
}

// The temporary pointer ends with this statement, but the object lives on: the member or the
// static in SharedFree still owns it.
OperatorBlock& Capabilities::OperatorOrFree() const { return *BoundOrFree(Operator); }

TaskWatcher& Capabilities::WatchOrFree() const { return *BoundOrFree(Watch); }

}  // namespace qv::runner
