#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metrics/influxdb_client.h"
#include "metrics/metric_queue.h"

namespace kelpwarden {

// Lines per POST: large enough that InfluxDB spends its time storing points rather than answering
// requests, small enough to stay far below its request size limit.
inline constexpr std::size_t METRICS_BATCH_LINES = 5000;
// POSTs in flight at once; each more in flight adds about as much as the first while a local
// InfluxDB has cores to spare.
inline constexpr std::size_t METRICS_WRITERS = 4;

// Something the owner should hear of, one per write that did not simply succeed.
struct SendOutcome {
  enum class Kind {
    failed,     // no reply or an unexpected status: the lines are back in the queue, sending paused
    refused,    // a 4xx: the batch is gone, `lines` of it counted as refused
    plain_now,  // the server refused a compressed body and took it plain: no more compression
  };
  Kind kind;
  std::string message;
  std::size_t lines = 0;
};

// Writes formatted line-protocol lines to InfluxDB in batches of up to batch_lines from `writers`
// threads of its own, each with its own InfluxdbClient, so that several POSTs can be in flight. A
// full batch goes out as soon as there is a free thread; a shorter one only after flush(). A
// failed write puts its lines back at the front and pauses all sending until resume(); the
// threads never decide to retry on their own. Every line is accounted for in `queue`: written or
// refused lines are counted and released there; lines still here at destruction are not (the
// owner counts them first). Safe for concurrent use; normally one owner thread calls it.
class MeasurementSender {
 public:
  using ClientFactory = std::function<std::unique_ptr<InfluxdbClient>()>;
  using Clock = std::chrono::steady_clock;

  MeasurementSender(const ClientFactory& make_client, std::size_t writers, std::size_t batch_lines,
                    MetricQueue& queue);
  // Abandons requests in flight and joins the threads.
  ~MeasurementSender();
  MeasurementSender(const MeasurementSender&) = delete;
  MeasurementSender& operator=(const MeasurementSender&) = delete;

  void add(std::vector<std::string> lines);
  // Sends what is waiting even when less than a batch (once sending is not paused).
  void flush();
  // Waits until nothing waits or is in flight, or sending paused with nothing in flight, or the
  // deadline passed; true unless the deadline passed first.
  bool wait_settled(std::optional<Clock::time_point> deadline = std::nullopt);
  // Requests in flight give up at once; nothing new starts until resume().
  void abandon();
  void resume();

  // Outcomes since the last call, oldest first.
  std::vector<SendOutcome> take_outcomes();
  bool has_outcomes() const { return has_outcomes_.load(); }
  // Lines waiting (not in flight) and in flight.
  std::size_t waiting() const;
  std::size_t in_flight() const;
  // Drops every waiting line; returns how many. Lines in flight are not touched.
  std::size_t drop_waiting();

 private:
  void run(InfluxdbClient& client);
  bool can_start() const;  // with mutex_ held

  MetricQueue& queue_;
  const std::size_t batch_lines_;
  mutable std::mutex mutex_;
  std::condition_variable work_;     // a batch can start, or stopping
  std::condition_variable settled_;  // a write ended
  // Guarded by mutex_.
  std::deque<std::string> waiting_;
  std::size_t in_flight_ = 0;
  bool flush_requested_ = false;
  bool paused_ = false;
  bool stopping_ = false;
  std::vector<SendOutcome> outcomes_;
  // Set with mutex_ held, read without: cheap checks for the owner and the requests.
  std::atomic<bool> has_outcomes_{false};
  std::atomic<bool> abandon_{false};
  // Declared last: the threads use everything above.
  std::vector<std::unique_ptr<InfluxdbClient>> clients_;
  std::vector<std::thread> threads_;
};

}  // namespace kelpwarden
