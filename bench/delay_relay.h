#pragma once
// A TCP relay on the loopback that holds every chunk of data for a fixed time in each
// direction, so a local server looks like one across a network: a one-way delay of 12.5 ms
// gives a 25 ms round trip. It also notes when data passed which way, so a benchmark can
// count round trips (the client's turns: data from the client after the server has spoken
// since the client's previous turn) and tell when a connection has gone quiet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ormel::bench {

class DelayRelay {
 public:
  using Clock = std::chrono::steady_clock;

  // Data seen by the relay: when it arrived, from which side, how much.
  struct Chunk {
    Clock::time_point at;
    bool from_client = false;
    size_t bytes = 0;
  };

  DelayRelay(uint16_t upstream_port, std::chrono::microseconds one_way_delay)
      : upstream_port_(upstream_port), delay_(one_way_delay) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 16) != 0)
      throw std::runtime_error("relay: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~DelayRelay() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    std::vector<std::shared_ptr<Link>> links;
    {
      std::lock_guard lock(mu_);
      links = links_;
    }
    for (auto& l : links) l->stop();
    for (auto& l : links) l->join();
  }

  uint16_t port() const { return port_; }

  // Every chunk of every connection since the last clear(), one list per connection.
  std::vector<std::vector<Chunk>> connections() const {
    std::lock_guard lock(mu_);
    std::vector<std::vector<Chunk>> out;
    for (const auto& l : links_) {
      std::lock_guard ll(l->log_mu);
      out.push_back(l->log);
    }
    return out;
  }

  // Forgets the connections that have closed and the log of the others.
  void clear() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Link>> kept;
    for (auto& l : links_) {
      if (l->closed) {
        l->join();
      } else {
        std::lock_guard ll(l->log_mu);
        l->log.clear();
        kept.push_back(l);
      }
    }
    links_ = std::move(kept);
  }

  // When data last arrived from either side (the start of the relay when none did).
  Clock::time_point last_activity() const { return Clock::time_point(Clock::duration(last_.load())); }

  // Waits until nothing passed for `quiet`; returns when the last data arrived.
  Clock::time_point wait_quiet(std::chrono::milliseconds quiet,
                               std::chrono::seconds limit = std::chrono::seconds(120)) const {
    auto give_up = Clock::now() + limit;
    for (;;) {
      auto last = last_activity();
      if (Clock::now() - last >= quiet || Clock::now() > give_up) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The client's turns on one connection: runs of client data with server data before each.
  static size_t turns(const std::vector<Chunk>& log) {
    size_t n = 0;
    bool server_spoke = true;
    for (const Chunk& c : log) {
      if (c.from_client) {
        if (server_spoke) ++n;
        server_spoke = false;
      } else {
        server_spoke = true;
      }
    }
    return n;
  }

 private:
  struct Pending {
    Clock::time_point due;
    std::string data;  // empty: the sender closed its side
  };

  // One direction of one connection: a reader that stamps and queues, a writer that waits
  // until each chunk is due.
  struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Pending> queue;
  };

  struct Link {
    int client = -1, server = -1;
    Pipe up, down;
    std::vector<std::thread> threads;
    std::mutex log_mu;
    std::vector<Chunk> log;
    std::atomic<bool> closed{false};
    std::atomic<int> open_halves{2};
    bool joined = false;

    void stop() {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
      for (Pipe* p : {&up, &down}) {
        std::lock_guard lock(p->mu);
        p->queue.push_back({Clock::now(), {}});
        p->cv.notify_all();
      }
    }
    void join() {
      if (joined) return;
      for (auto& t : threads) t.join();
      ::close(client);
      ::close(server);
      joined = true;
    }
  };

  void accept_loop() {
    for (;;) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(upstream_port_);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        ::close(c);
        continue;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto link = std::make_shared<Link>();
      link->client = c;
      link->server = s;
      Link* l = link.get();
      l->threads.emplace_back([this, l] { read_side(*l, l->client, l->up, true); });
      l->threads.emplace_back([this, l] { write_side(*l, l->server, l->up); });
      l->threads.emplace_back([this, l] { read_side(*l, l->server, l->down, false); });
      l->threads.emplace_back([this, l] { write_side(*l, l->client, l->down); });
      std::lock_guard lock(mu_);
      links_.push_back(std::move(link));
    }
  }

  void read_side(Link& l, int from, Pipe& pipe, bool from_client) {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      auto now = Clock::now();
      if (n > 0) {
        last_.store(now.time_since_epoch().count());
        {
          std::lock_guard lock(l.log_mu);
          l.log.push_back({now, from_client, static_cast<size_t>(n)});
        }
      }
      std::lock_guard lock(pipe.mu);
      pipe.queue.push_back({now + delay_, n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string()});
      pipe.cv.notify_all();
      if (n <= 0) return;
    }
  }

  void write_side(Link& l, int to, Pipe& pipe) {
    for (;;) {
      Pending p;
      {
        std::unique_lock lock(pipe.mu);
        pipe.cv.wait(lock, [&] { return !pipe.queue.empty(); });
        p = std::move(pipe.queue.front());
        pipe.queue.pop_front();
      }
      std::this_thread::sleep_until(p.due);
      if (p.data.empty()) {
        ::shutdown(to, SHUT_WR);
        if (--l.open_halves == 0) l.closed = true;
        return;
      }
      size_t off = 0;
      while (off < p.data.size()) {
        ssize_t w = ::send(to, p.data.data() + off, p.data.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
    }
  }

  uint16_t upstream_port_;
  std::chrono::microseconds delay_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
  std::atomic<Clock::rep> last_{Clock::now().time_since_epoch().count()};
};

}  // namespace ormel::bench
