#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "modelevals/eval.h"

// The fixed evaluations. They read nothing but the facts they are given.
namespace qv::modelevals {

// One verdict for each evaluation of an author's attempt, always in the same order. One that crashes answers
// "na" with the detail "error" and does not disturb the others.
std::vector<Eval> RunEvals(const EvalFacts& facts);

// The same for the evaluations with these keys.
std::vector<Eval> RunEvalKeys(std::initializer_list<std::string_view> keys, const EvalFacts& facts);

// "reviewer.precision" and "reviewer.blocking_found".
std::vector<Eval> ReviewerEvals(const ReviewRoundFacts& round);

}  // namespace qv::modelevals
