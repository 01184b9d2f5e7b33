#include "os/locale.h"

namespace qv::os {

Hold UseUtf8Locale() { return {}; }

}  // namespace qv::os
