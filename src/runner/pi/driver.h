#pragma once

#include <memory>

#include "runner/invoke/pi_driver.h"

namespace qv::runner {

// What `Runner::Pi` holds.
std::shared_ptr<const PiDriver> NewPiDriver();

}  // namespace qv::runner
