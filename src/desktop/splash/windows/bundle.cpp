#include "desktop/splash/splash.h"

namespace qv::splash {

// Windows shows no web view, so the program carries no start page there.
std::vector<EmbeddedFile> Bundle() { return {}; }

}  // namespace qv::splash
