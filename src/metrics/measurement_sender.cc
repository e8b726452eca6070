/*
 * Moves lines from a shared waiting list to InfluxDB on several threads. add() and flush() make a
 * batch startable; run() takes it, posts it without the lock and then either releases the lines in
 * queue_ or puts them back and pauses. After a pause nothing starts until resume(). One mutex
 * guards the waiting list and the in-flight count, so a line on its way is counted in one or the
 * other.
 */
#include "metrics/measurement_sender.h"

#include <algorithm>

namespace kelpwarden {

MeasurementSender::MeasurementSender(const ClientFactory& make_client, std::size_t writers,
                                     std::size_t batch_lines, MetricQueue& queue)
    : queue_(queue), batch_lines_(std::max<std::size_t>(1, batch_lines)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, writers); ++i) {
    clients_.push_back(make_client());
  }
  // Started only once every client exists: each thread keeps a reference into clients_, which a
  // growing vector would invalidate.
  for (auto& client : clients_) threads_.emplace_back([this, &client] { run(*client); });
}

MeasurementSender::~MeasurementSender() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    abandon_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool MeasurementSender::can_start() const {
  if (paused_ || waiting_.empty()) return false;
  return waiting_.size() >= batch_lines_ || flush_requested_;
}

void MeasurementSender::add(std::vector<std::string> lines) {
  if (lines.empty()) return;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    for (std::string& line : lines) waiting_.push_back(std::move(line));
    start = can_start();
  }
  // Wakes all threads because one call can fill several batches: with batch_lines_ 5000, adding
  // 12,000 lines to an empty list lets two full batches go and leaves 2000 waiting for flush().
  if (start) work_.notify_all();
}

void MeasurementSender::flush() {
  {
    std::lock_guard lock(mutex_);
    // A request left standing on an empty list would send the next few added lines as a short
    // batch.
    if (waiting_.empty()) return;
    flush_requested_ = true;
  }
  work_.notify_all();
}

void MeasurementSender::resume() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
    abandon_ = false;
  }
  work_.notify_all();
}

void MeasurementSender::abandon() {
  std::lock_guard lock(mutex_);
  // Paused under the same lock, so lines that come back from an abandoned request are not picked
  // up again at once.
  paused_ = true;
  abandon_ = true;
}

bool MeasurementSender::wait_settled(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  const auto settled = [this] { return in_flight_ == 0 && (waiting_.empty() || paused_); };
  if (!deadline) {
    settled_.wait(lock, settled);
    return true;
  }
  return settled_.wait_until(lock, *deadline, settled);
}

std::vector<SendOutcome> MeasurementSender::take_outcomes() {
  std::lock_guard lock(mutex_);
  has_outcomes_ = false;
  return std::exchange(outcomes_, {});
}

std::size_t MeasurementSender::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::size_t MeasurementSender::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::size_t MeasurementSender::drop_waiting() {
  std::deque<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the strings are freed after the lock is given up. Their hold in queue_
    // is not released here.
    dropped.swap(waiting_);
    flush_requested_ = false;
  }
  return dropped.size();
}

void MeasurementSender::run(InfluxdbClient& client) {
  const std::function<bool()> cancelled = [this] { return abandon_.load(); };
  std::vector<std::string> batch;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || can_start(); });
      if (stopping_) return;
      const std::size_t count = std::min(batch_lines_, waiting_.size());
      batch.assign(std::make_move_iterator(waiting_.begin()),
                   std::make_move_iterator(waiting_.begin() + static_cast<long>(count)));
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<long>(count));
      // The request outlives the first batch: 12,000 lines go as 5000, 5000 and 2000 before it
      // ends.
      if (waiting_.empty()) flush_requested_ = false;
      in_flight_ += count;
    }
    const std::size_t count = batch.size();
    // Read beforehand, since write_lines() can turn compression off and only the change is
    // reported.
    const bool compressing = client.compressing();
    std::optional<SendOutcome> outcome;
    bool back = false;
    try {
      client.write_lines(batch, cancelled);
      queue_.counters.written += static_cast<long long>(count);
      if (compressing && !client.compressing()) {
        outcome = SendOutcome{SendOutcome::Kind::plain_now, "", count};
      }
    } catch (const InfluxdbError& error) {
      if (error.dropped_lines() > 0) {
        queue_.counters.refused += static_cast<long long>(error.dropped_lines());
        queue_.counters.written += static_cast<long long>(count - error.dropped_lines());
        outcome = SendOutcome{SendOutcome::Kind::refused, error.what(), error.dropped_lines()};
      } else {
        outcome = SendOutcome{SendOutcome::Kind::failed, error.what(), count};
        back = true;
      }
    } catch (const std::exception& error) {
      outcome = SendOutcome{SendOutcome::Kind::failed, error.what(), count};
      back = true;
    }
    // Lines going back stay held and still use up the limit. Releasing before in_flight_ falls
    // means wait_settled() returns with the hold already updated.
    if (!back) queue_.release(count);
    {
      std::lock_guard lock(mutex_);
      if (back) {
        waiting_.insert(waiting_.begin(), std::make_move_iterator(batch.begin()),
                        std::make_move_iterator(batch.end()));
        // The others stop with it: a server that failed one write is not asked again until the
        // owner says so.
        paused_ = true;
      }
      if (outcome) {
        outcomes_.push_back(std::move(*outcome));
        has_outcomes_ = true;
      }
      in_flight_ -= count;
    }
    batch.clear();
    settled_.notify_all();
  }
}

}  // namespace kelpwarden
