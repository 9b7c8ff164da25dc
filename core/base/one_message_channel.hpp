// A channel for exactly one message from a worker thread: the worker holds
// the sending end and sends once; the receiver polls without waiting. A
// sending end dropped without sending closes the channel, so the receiver
// learns that no message will come. A message sent after the receiver is
// gone is dropped.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovlane {

template <class T>
class OneMessageChannel {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    void send(T value) {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (!state_->closed) state_->value = std::move(value);
      state_->closed = true;
    }

   private:
    std::shared_ptr<State> state_;
  };

  enum class Poll { Nothing, Message, Closed };

  OneMessageChannel() : state_(std::make_shared<State>()) {}
  Sender sender() const { return Sender(state_); }

  // Nothing yet, the message (in `out`), or closed without one.
  Poll try_receive(std::optional<T>& out) {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      out = std::move(state_->value);
      state_->value.reset();
      return Poll::Message;
    }
    return state_->closed ? Poll::Closed : Poll::Nothing;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovlane
