#pragma once
// A TCP relay on 127.0.0.1 in front of a local server that can stop passing bytes on the
// test's word, so a test can catch the program in the middle of an exchange (and kill it
// there) even when the exchange is encrypted: it counts bytes, it does not read them.
//
//   test::PausingRelay relay(test::Dovecot::kImapsPort);   // listens on relay.port()
//   relay.hold_upload_after(1 << 20);   // the client's bytes stop after the first MiB
//   ... ASSERT_TRUE(relay.wait_holding()); kill the client ...
//   relay.reset();                       // holds lifted, connections closed
//
// The relay takes little from the client at a time (a small receive buffer), so a client
// that is held is really blocked in its write rather than done with it. A smaller buffer
// still leaves nearly all of a small message waiting with the client's system, as a link that
// has stopped does.
//
// A client that goes away is passed on as a real peer sees it: what its system still sends
// after its close is read and passed on (at the rate, once a hold is lifted), and only then
// is the server's connection closed; after a reset the relay passes on what it had received
// and closes.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ormel::test {

class PausingRelay {
 public:
  explicit PausingRelay(uint16_t upstream_port, int receive_buffer = 64 * 1024);
  ~PausingRelay();
  PausingRelay(const PausingRelay&) = delete;
  PausingRelay& operator=(const PausingRelay&) = delete;

  uint16_t port() const { return port_; }

  // Bytes from the clients are passed on until `bytes` have gone, counted over all
  // connections since the last reset; then no more.
  void hold_upload_after(size_t bytes);
  // Bytes from the server stop once the clients have sent `bytes` (0: from the start).
  void hold_download_after_upload(size_t bytes);
  // Bytes from the clients are passed on at no more than `bytes_per_second` from now on, as
  // over a slow line (0: as fast as they come).
  void limit_upload_rate(size_t bytes_per_second);
  // Waits until a hold has taken effect; false after timeout_ms.
  bool wait_holding(int timeout_ms = 30000);
  // Lifts the upload hold; the connections stay as they are.
  void lift_upload_hold() { upload_limit_ = SIZE_MAX; }
  // Lifts the download hold; the connections stay as they are, and what the server said
  // meanwhile goes on.
  void lift_download_hold() { download_after_ = SIZE_MAX; }
  // Lifts the holds, closes every connection, counts from zero again.
  void reset();
  size_t uploaded() const { return uploaded_.load(); }
  // Connections open (each closed once its client's side and all it sent have gone on).
  int open_connections() const { return open_.load(); }
  // Connections accepted since the relay began.
  int connections() const { return accepted_.load(); }
  // Waits until no connection is open; false after timeout_ms.
  bool wait_all_closed(int timeout_ms = 60000);

 private:
  void accept_loop();
  void pump(int client, int server, uint64_t generation);
  bool upload_held() const;
  // How many bytes the rate limit lets pass now.
  size_t upload_allowance() const;
  bool download_held() const;

  uint16_t upstream_port_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> generation_{0};
  std::atomic<size_t> uploaded_{0};
  std::atomic<size_t> upload_limit_{SIZE_MAX};
  std::atomic<size_t> download_after_{SIZE_MAX};
  std::atomic<bool> holding_{false};
  std::atomic<size_t> rate_{0};
  std::atomic<size_t> rate_base_{0};  // bytes uploaded when the limit began
  std::atomic<int64_t> rate_start_ns_{0};
  std::atomic<int> open_{0};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

}  // namespace ormel::test
