// The one-shot server runs under way on the data folder, counted, so that
// work which replaces that folder (a restore) can wait until the last of them
// has ended. A lease is taken with the App locked, when a run's command is
// handed out, and given back when its holder drops it, with or without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace tovlane {

class ServerRunLease {
 public:
  ServerRunLease() = default;
  explicit ServerRunLease(std::shared_ptr<std::atomic<std::uint32_t>> count) : count_(std::move(count)) {
    if (count_) count_->fetch_add(1);
  }
  ServerRunLease(ServerRunLease&& other) noexcept = default;
  ServerRunLease& operator=(ServerRunLease&& other) noexcept {
    if (this != &other) {
      release();
      count_ = std::move(other.count_);
    }
    return *this;
  }
  ServerRunLease(const ServerRunLease&) = delete;
  ServerRunLease& operator=(const ServerRunLease&) = delete;
  ~ServerRunLease() { release(); }

  void release() {
    if (count_) count_->fetch_sub(1);
    count_.reset();
  }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> count_;
};

class ServerRuns {
 public:
  ServerRunLease lease() const { return ServerRunLease(count_); }
  std::uint32_t under_way() const { return count_->load(); }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> count_ = std::make_shared<std::atomic<std::uint32_t>>(0);
};

}  // namespace tovlane
