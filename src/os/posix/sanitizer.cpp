// In the build under ThreadSanitizer every program reads the list of reports to leave aside, also when
// it is started with an environment that names none, as the tests start most of their children. The
// sanitizer's runtime has a weak definition of its own, so the linker is sent here by another name.
#ifdef QV_TSAN_SUPPRESSIONS
extern "C" {
const char* __tsan_default_options() { return "suppressions=" QV_TSAN_SUPPRESSIONS; }
extern const int qv_tsan_options = 1;
}
#endif
