// The application's own check whether the server has accounts yet: while the
// app is ready, no account has been seen and the server is up, the ticker
// starts one listing thread at a time and hears back over a one-shot
// channel; a failure (or a thread that ends without a word) is retried
// 30 s later.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "interface/shell_api.hpp"
#include "state/app.hpp"

namespace tovlane {

inline constexpr std::uint64_t LISTING_RETRY_MS = 30000;

// One answer from a listing thread: true when the fresh list was taken in.
struct ListingChannel {
  std::mutex mutex;
  std::condition_variable ended;  // signalled when `closed` is set
  std::optional<bool> answer;
  bool closed = false;  // the sender is gone (with or without an answer)
};

// The sending end; dropping it closes the channel.
class ListingSender {
 public:
  explicit ListingSender(std::shared_ptr<ListingChannel> channel) : channel_(std::move(channel)) {}
  ~ListingSender();
  ListingSender(ListingSender&&) = default;
  ListingSender(const ListingSender&) = delete;
  ListingSender& operator=(const ListingSender&) = delete;
  void send(bool taken_in);

 private:
  std::shared_ptr<ListingChannel> channel_;
};

// What the ticker keeps between turns.
struct AccountListing {
  std::shared_ptr<ListingChannel> channel;  // none while no listing runs
  bool started = false;
  std::uint64_t retry_at = 0;  // ms since the App started
};

// The listing thread's body: lists the accounts with the App unlocked, takes
// a success in (App::set_accounts) and tells the page, or logs the failure.
void account_listing_thread(SharedApp& shared, ShellApi& shell, const ServerCommand& command, ListingSender done);

}  // namespace tovlane
