#include "os/locale.h"

#include <locale.h>

namespace qv::os {

Hold UseUtf8Locale() {
  static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  // Without such a locale the argument is null, which changes nothing.
  return Hold([previous = uselocale(kUtf8)] { uselocale(previous); });
}

}  // namespace qv::os
