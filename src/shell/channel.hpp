#pragma once
// A single-value channel: a plain thread sends once, a task waits.
#include <future>
#include <memory>
#include <optional>

#include "shell/types.hpp"

namespace bv::shell {

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<std::promise<T>> p) : p_(std::move(p)) {}
  void send(T value) {
    if (p_) {
      p_->set_value(std::move(value));
      p_.reset();
    }
  }

 private:
  std::shared_ptr<std::promise<T>> p_;  // dropping it unsent closes the channel
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::future<T> f) : f_(std::move(f)) {}
  // The value, or "channel closed" when the sender went away without sending.
  Result<T> recv() {
    try {
      return f_.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string("channel closed"));
    }
  }

 private:
  std::future<T> f_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  return {OneshotSender<T>(std::move(p)), OneshotReceiver<T>(std::move(f))};
}

}  // namespace bv::shell
