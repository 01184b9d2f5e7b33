/*
 * Implements waiting that a Context can cut short. Acquire and Lock wait, check and take under one
 * guard, then return a Hold whose callback locks the state again, gives back and notifies. That
 * callback points at its Semaphore or KeyedMutex, which must therefore outlive the Hold.
 */
#include "base/sync.h"

namespace qv {

Hold& Hold::operator=(Hold&& other) noexcept {
  Release();
  release_ = std::exchange(other.release_, nullptr);
  return *this;
}

void Hold::Release() {
  if (auto release = std::exchange(release_, nullptr)) release();
}

void Event::Set() {
  auto set = set_.Lock();
  *set = true;
  changed_.notify_all();
}

void Event::Reset() { *set_.Lock() = false; }

bool Event::IsSet() const { return set_.Copy(); }

Status Event::Wait(const Context& ctx) const {
  auto set = set_.Lock();
  return ctx.Await(changed_, set, [&] { return *set; });
}

bool Event::WaitFor(const Context& ctx, Duration timeout) const {
  return Wait(ctx.WithTimeout(timeout)).has_value() || IsSet();
}

Result<Hold> Semaphore::Acquire(const Context& ctx) {
  auto free = free_.Lock();
  TRY(ctx.Await(released_, free, [&] { return *free > 0; }));
  return Take(*free);
}

std::optional<Hold> Semaphore::TryAcquire() {
  auto free = free_.Lock();
  if (*free == 0) return std::nullopt;
  return Take(*free);
}

// The caller holds the lock on free_ and has seen a count above zero; otherwise the unsigned count
// would wrap.
Hold Semaphore::Take(size_t& free) {
  --free;
  return Hold([this] {
    auto permits = free_.Lock();
    ++*permits;
    released_.notify_all();
  });
}

Result<Hold> KeyedMutex::Lock(const Context& ctx, std::string_view key) {
  auto held = held_.Lock();
  TRY(ctx.Await(released_, held, [&] { return !held->contains(key); }));
  return Take(*held, key);
}

std::optional<Hold> KeyedMutex::TryLock(std::string_view key) {
  auto held = held_.Lock();
  if (held->contains(key)) return std::nullopt;
  return Take(*held, key);
}

// The key must be absent and held_ locked. Iterators of a set survive other insertions and
// erasures, so the callback can erase by entry.
Hold KeyedMutex::Take(Keys& held, std::string_view key) {
  return Hold([this, entry = held.emplace(key).first] {
    auto keys = held_.Lock();
    keys->erase(entry);
    // Waiters for different keys share released_, so waking just one could pick a thread whose key
    // is still held.
    released_.notify_all();
  });
}

}  // namespace qv
