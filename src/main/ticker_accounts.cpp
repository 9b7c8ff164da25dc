// The ticker's account-listing step (the application's own check whether the server has accounts yet).
#include <memory>
#include <mutex>

#include "admin/accounts.hpp"
#include "base/saturating.hpp"
#include "commands/events.hpp"
#include "main/account_listing.hpp"
#include "main/ticker.hpp"
#include "posix/threads.hpp"

namespace tovlane {

ListingSender::~ListingSender() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->ended.notify_all();
}

Ticker::~Ticker() {
  // A listing still running reaches into the App and the shell: it ends first.
  if (!listing_.channel) return;
  std::unique_lock lock(listing_.channel->mutex);
  listing_.channel->ended.wait(lock, [this] { return listing_.channel->closed; });
}

void ListingSender::send(bool taken_in) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  if (!channel_->answer) channel_->answer = taken_in;
}

void account_listing_thread(SharedApp& shared, ShellApi& shell, const ServerCommand& command, ListingSender done) {
  auto list = admin::read_accounts(command.program, command.env);
  std::unique_lock lock(shared.mutex);
  // Once the answer is sent the ticker may be gone: nothing of the App or the
  // shell is touched after it.
  if (!list) {
    shared.app.log("account: the app's own listing failed: " + list.error().sentence());
    lock.unlock();
    done.send(false);
    return;
  }
  shared.app.set_accounts(*list);
  lock.unlock();
  emit_changed(shell);
  done.send(true);
}

void Ticker::account_listing_step(std::uint64_t now) {
  AccountListing& l = listing_;
  if (l.channel) {
    std::optional<bool> answer;
    bool closed = false;
    {
      std::lock_guard lock(l.channel->mutex);
      answer = l.channel->answer;
      closed = l.channel->closed;
    }
    if (!answer && !closed) return;  // still listing
    l.channel.reset();
    if (!answer.value_or(false)) {
      l.started = false;
      l.retry_at = saturating_add(now, LISTING_RETRY_MS);
    }
  }

  StatusCode code;
  bool ready = false;
  bool seen = false;
  {
    std::lock_guard lock(shared_.mutex);
    code = shared_.app.supervisor.status().code;
    ready = shared_.app.ready();
    seen = shared_.app.config().accounts_seen;
  }
  const bool server_up = code == StatusCode::Online || code == StatusCode::Offline ||
                         code == StatusCode::TokenRefused || code == StatusCode::Withdrawn;
  if (!server_up) l.started = false;
  if (!ready || seen || !server_up || now < l.retry_at || l.started) return;

  auto command = locked_server_command(shared_);
  if (!command) {
    l.retry_at = saturating_add(now, LISTING_RETRY_MS);
    return;
  }
  auto channel = std::make_shared<ListingChannel>();
  // std::function wants a copyable body: the move-only pieces ride in shared boxes.
  auto sender = std::make_shared<ListingSender>(channel);
  auto taken = std::make_shared<ServerCommand>(std::move(*command));
  SharedApp* shared = &shared_;
  ShellApi* shell = &shell_;
  // A thread that cannot be made drops the sender at once: the next turn sees a
  // closed channel and tries again later.
  (void)try_start_detached([shared, shell, taken, sender] {
    account_listing_thread(*shared, *shell, *taken, std::move(*sender));
  });
  l.channel = std::move(channel);
  l.started = true;
}

}  // namespace tovlane
