/*
 * Runs PausingRelay with one accept thread and one pump thread per connection, all sharing atomic
 * counters and holds. accept_loop pairs each client with a socket from connect_loopback to the
 * upstream port and starts pump, which polls both sockets and copies bytes while the holds and the
 * rate allow. Holds are judged against uploaded_, summed over all connections. reset advances
 * generation_ so the running pumps quit, then joins them.
 */
#include "support/pausing_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "support/tls_peer.h"

namespace ormel::test {
namespace {

// Retries after EINTR; MSG_NOSIGNAL makes a closed peer a false return, not SIGPIPE.
bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Port 0 lets the system pick a free loopback port, which getsockname reads back into port_.
PausingRelay::PausingRelay(uint16_t upstream_port, int receive_buffer)
    : upstream_port_(upstream_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("relay: socket");
  // Inherited by every accepted socket: the client cannot park much of its data here.
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("relay: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  // The acceptor starts last, once listen_fd_ and port_ are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined before pumps_ is taken, so no pump is added after the swap; each pump
// sees stop_ on its next round.
PausingRelay::~PausingRelay() {
  stop_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> ending;
  {
    std::lock_guard lock(mutex_);
    ending.swap(pumps_);
  }
  for (auto& t : ending) t.join();
}

void PausingRelay::hold_upload_after(size_t bytes) { upload_limit_ = bytes; }

void PausingRelay::hold_download_after_upload(size_t bytes) { download_after_ = bytes; }

// Counts from the bytes already passed and from this moment, so earlier uploads do not use up the
// new allowance.
void PausingRelay::limit_upload_rate(size_t bytes_per_second) {
  rate_base_ = uploaded_.load();
  rate_start_ns_ = std::chrono::steady_clock::now().time_since_epoch().count();
  rate_ = bytes_per_second;
}

// Allowed total is rate_base_ plus rate times elapsed seconds, minus what has passed: base 1000,
// 500 B/s, 2 s, 1800 uploaded gives 200. SIZE_MAX when unlimited.
size_t PausingRelay::upload_allowance() const {
  const size_t rate = rate_.load();
  if (rate == 0) return SIZE_MAX;
  const double seconds =
      static_cast<double>(std::chrono::steady_clock::now().time_since_epoch().count() -
                          rate_start_ns_.load()) / 1e9;
  const size_t allowed = rate_base_.load() + static_cast<size_t>(seconds * static_cast<double>(rate));
  const size_t passed = uploaded_.load();
  return allowed > passed ? allowed - passed : 0;
}

// With the SIZE_MAX defaults the count never reaches the limit; a limit of 0 holds from the start.
bool PausingRelay::upload_held() const { return uploaded_.load() >= upload_limit_.load(); }

bool PausingRelay::download_held() const { return uploaded_.load() >= download_after_.load(); }

// Pumps drop open_ and notify under mutex_, so this wait cannot miss the last close.
bool PausingRelay::wait_all_closed(int timeout_ms) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return open_.load() == 0; });
}

bool PausingRelay::wait_holding(int timeout_ms) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return holding_.load(); });
}

// The generation advances under mutex_, so the acceptor cannot start a pump with the old one after
// the swap; uploaded_ is zeroed only after the old pumps are joined, so their last bytes do not
// count toward the next round.
void PausingRelay::reset() {
  std::vector<std::thread> ending;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    upload_limit_ = SIZE_MAX;
    download_after_ = SIZE_MAX;
    rate_ = 0;
    holding_ = false;
    ending.swap(pumps_);
  }
  for (auto& t : ending) t.join();
  uploaded_ = 0;
}

// The 50 ms poll lets stop_ be seen promptly; a failed accept or upstream connect drops only that
// client.
void PausingRelay::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    int server = connect_loopback(upstream_port_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    ++open_;
    // The generation is captured under mutex_; a later reset makes this pump exit.
    pumps_.emplace_back([this, client, server, g = generation_.load()] { pump(client, server, g); });
  }
}

// Each round recomputes holds and allowance, polls only the allowed directions and moves at most
// one chunk each way. It ends on stop_, a newer generation, EOF or an error.
void PausingRelay::pump(int client, int server, uint64_t generation) {
  char buf[16384];
  while (!stop_ && generation_.load() == generation) {
    const bool up = !upload_held();
    const bool down = !download_held();
    if (!up || !down) {
      std::lock_guard lock(mutex_);
      holding_ = true;
      cv_.notify_all();
    }
    // Over a slow line the client's bytes wait for their turn.
    const size_t allowance = up ? upload_allowance() : 0;
    const bool take_up = up && allowance > 0;
    pollfd fds[2] = {{client, static_cast<short>(take_up ? POLLIN : 0), 0},
                     {server, static_cast<short>(down ? POLLIN : 0), 0}};
    // A 10 ms poll while only the rate holds the upload checks the allowance again soon.
    if (::poll(fds, 2, up && !take_up ? 10 : 50) <= 0) continue;
    if (!up || !down) {
      // A hung-up socket keeps poll from waiting: do not spin on it while holding.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (take_up && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const size_t limit = upload_limit_.load();
      // Room is the smallest of the buffer, what remains before the upload limit, and the
      // allowance. The inner min keeps the subtraction from wrapping once the count has passed the
      // limit: limit 100000, uploaded 99000, allowance 5000 gives 1000.
      const size_t room =
          std::min({sizeof buf, limit - std::min(uploaded_.load(), limit), allowance});
      // Zero when the limit was reached since the hold check.
      if (room == 0) continue;
      ssize_t r = ::recv(client, buf, room, 0);
      if (r <= 0 || !send_all(server, buf, static_cast<size_t>(r))) break;
      uploaded_ += static_cast<size_t>(r);
    }
    if (down && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::recv(server, buf, sizeof buf, 0);
      if (r <= 0 || !send_all(client, buf, static_cast<size_t>(r))) break;
    }
  }
  ::close(client);
  ::close(server);
  // Under mutex_ with a notify, so wait_all_closed sees the drop.
  std::lock_guard lock(mutex_);
  --open_;
  cv_.notify_all();
}

}  // namespace ormel::test
