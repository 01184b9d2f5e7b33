#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qv {

// A value together with the mutex that protects it, so that it cannot be reached unlocked:
//
//   names_.Lock()->push_back(name);
//   auto state = state_.Lock();  // held until `state` leaves scope
template <class T>
class Guarded {
 public:
  // Access to the value for as long as this lives. A std::condition_variable_any can wait on it.
  template <class U>
  class [[nodiscard]] Access : public std::unique_lock<std::mutex> {
   public:
    Access(std::mutex& mutex, U& value) : unique_lock(mutex), value_(&value) {}

    U* operator->() const { return value_; }
    U& operator*() const { return *value_; }

   private:
    U* value_;
  };

  Guarded() : value_() {}
  explicit Guarded(T value) : value_(std::move(value)) {}

  Access<T> Lock() { return {mutex_, value_}; }
  Access<const T> Lock() const { return {mutex_, value_}; }

  T Copy() const { return *Lock(); }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// Read-mostly state: a writer replaces the whole value, and a reader keeps the one it loaded.
template <class T>
class Snapshot {
 public:
  Snapshot() : Snapshot(T()) {}
  explicit Snapshot(T value) : current_(std::make_shared<const T>(std::move(value))) {}
  explicit Snapshot(std::shared_ptr<const T> value) : current_(std::move(value)) {}

  // The free functions stand in for std::atomic<std::shared_ptr>, whose load() in libstdc++ 12 unlocks with
  // too weak an ordering.
  std::shared_ptr<const T> Load() const { return std::atomic_load(&current_); }
  void Store(std::shared_ptr<const T> value) { std::atomic_store(&current_, std::move(value)); }
  void Store(T value) { Store(std::make_shared<const T>(std::move(value))); }

 private:
  std::shared_ptr<const T> current_;
};

}  // namespace qv
