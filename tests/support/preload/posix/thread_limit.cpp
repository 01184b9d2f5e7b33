// thread_limit: loaded into a program with LD_PRELOAD, it lets the program run no more than
// QUORVANTELISK_TEST_THREADS threads of its own at a time beside the main one. Past that, pthread_create
// fails with EAGAIN, as it does when the system's limit of tasks is reached, until one of them has ended.
// Without the variable, threads are started as usual.
//
// A limit of the address space would do the same, but a program built with a sanitizer reserves terabytes
// of shadow memory at its start and cannot live under one; the limits of tasks a user or a control group may
// hold are not this process's own to set. Every build of the program, sanitized or not, goes through here:
// a sanitizer's own pthread_create calls on to the next one, which is this.

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <dlfcn.h>
#include <pthread.h>

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Start {
  void* (*Routine)(void*);
  void* Argument;
};

std::atomic<long> running{0};
pthread_key_t counted;
pthread_once_t counted_once = PTHREAD_ONCE_INIT;

long Limit() {
  static const long limit = [] {
    const char* value = std::getenv("QUORVANTELISK_TEST_THREADS");
    if (value == nullptr || *value == '\0') return -1L;
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    return *end == '\0' && parsed >= 0 ? parsed : -1L;
  }();
  return limit;
}

// A key's destructor runs however the thread ends, by returning or by pthread_exit.
void Uncount(void*) { running.fetch_sub(1); }

void MakeKey() { pthread_key_create(&counted, Uncount); }

void* Run(void* start) {
  const Start copy = *static_cast<Start*>(start);
  std::free(start);
  pthread_setspecific(counted, &counted);
  return copy.Routine(copy.Argument);
}

bool Reserve(long limit) {
  long now = running.load();
  do {
    if (now >= limit) return false;
  } while (!running.compare_exchange_weak(now, now + 1));
  return true;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
  static const auto next = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
  if (next == nullptr) return EAGAIN;
  const long limit = Limit();
  if (limit < 0) return next(thread, attributes, routine, argument);
  pthread_once(&counted_once, MakeKey);
  if (!Reserve(limit)) return EAGAIN;
  auto* start = static_cast<Start*>(std::malloc(sizeof(Start)));
  if (start == nullptr) {
    running.fetch_sub(1);
    return EAGAIN;
  }
  *start = {.Routine = routine, .Argument = argument};
  const int created = next(thread, attributes, Run, start);
  if (created != 0) {
    std::free(start);
    running.fetch_sub(1);
  }
  return created;
}
