#pragma once

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace kavlion::forwarder {

// A UDP session's activity channel: room for one message and no more. The listener
// sends one for every datagram it routes to the session; a message carries nothing
// but the moment it was sent, and one sent while another is pending takes its place.
//
// The session reads the channel when its deadline passes instead of waking for
// every datagram, so the listener's datagram path never waits, never allocates and
// never wakes another thread. The moment is what lets the late reader re-arm the
// deadline from the client's last datagram, exactly as if it had woken then.
class ActivityChannel {
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::rep EMPTY = std::numeric_limits<Clock::rep>::min();

    struct State {
        std::atomic<Clock::rep> pending{EMPTY};
        std::atomic<bool> sender_alive{true};
    };

  public:
    class Sender {
      public:
        Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
        Sender& operator=(Sender&& other) noexcept {
            release();
            state_ = std::move(other.state_);
            return *this;
        }
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { release(); }

        // Never waits and never fails.
        void send(Clock::time_point moment) const {
            state_->pending.store(moment.time_since_epoch().count(), std::memory_order_relaxed);
        }

      private:
        friend class ActivityChannel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void release() {
            if (state_) state_->sender_alive.store(false, std::memory_order_release);
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
      public:
        // The pending message's moment, emptying the channel; nullopt when none is pending.
        std::optional<Clock::time_point> take() const {
            const auto moment = state_->pending.exchange(EMPTY, std::memory_order_relaxed);
            if (moment == EMPTY) return std::nullopt;
            return Clock::time_point(Clock::duration(moment));
        }
        // True once no sending end is left.
        bool closed() const { return !state_->sender_alive.load(std::memory_order_acquire); }

      private:
        friend class ActivityChannel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> create() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace kavlion::forwarder
