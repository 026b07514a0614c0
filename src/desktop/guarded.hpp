#pragma once

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

namespace kavlion::desktop {

// Ends the program at once: the message on standard error, then an abnormal end.
[[noreturn]] void fatal_error(std::string_view message);

// A value behind a mutex that is never used again once a holder failed while holding it (an
// exception left the holder's scope with the lock taken): the state it guarded may be half
// changed, so the next taker ends the program with the lock's own message instead.
template <typename T>
class Guarded {
  public:
    class Lock {
      public:
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() {
            if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
            owner_.mutex_.unlock();
        }

        T& operator*() const { return owner_.value_; }
        T* operator->() const { return &owner_.value_; }

      private:
        friend class Guarded;
        explicit Lock(Guarded& owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        Guarded& owner_;
        int exceptions_;
    };

    // `poisoned_message` must outlive the object (a literal).
    Guarded(std::string_view poisoned_message, T value)
        : message_(poisoned_message), value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Lock lock() {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            fatal_error(message_);
        }
        return Lock(*this);
    }

  private:
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    std::string_view message_;
    T value_;  // guarded by mutex_
};

}  // namespace kavlion::desktop
