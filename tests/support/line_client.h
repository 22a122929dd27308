#pragma once
// A minimal line-based TCP client with optional TLS (OpenSSL), for probing servers from tests
// and fixtures: not the program's own network code, just enough to talk to a test peer.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace ormel::test {

class LineClient {
 public:
  LineClient();
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Plain TCP connection to host (an address literal such as 127.0.0.1 or ::1) and port.
  bool connect(const std::string& host, uint16_t port, int timeout_ms = 5000);
  // TLS handshake on the open connection, verifying the peer against ca_file (or skipping
  // verification when ca_file is empty) and, when verifying, the name `host` (DNS name or IP).
  bool start_tls(const std::filesystem::path& ca_file, const std::string& host);
  // Sends bytes as they are; send_line adds CRLF.
  bool send(const std::string& bytes);
  bool send_line(const std::string& line) { return send(line + "\r\n"); }
  // Next line without CRLF; false on EOF, error or timeout.
  bool read_line(std::string& line, int timeout_ms = 5000);
  // Reads until the peer closes; true when it did within timeout_ms. Bytes land in `rest`.
  bool read_until_closed(std::string& rest, int timeout_ms = 5000);
  void close();
  bool is_tls() const;
  // Last failure in words. After reads: "closed" (FIN, or TLS close_notify), "closed without
  // TLS close_notify", "reset", "read timed out", "read failed: ...".
  const std::string& error() const { return error_; }

 private:
  bool fill(int timeout_ms);  // false on EOF/error/timeout
  int fd_ = -1;
  struct Tls;
  std::unique_ptr<Tls> tls_;
  std::string buf_;
  std::string error_;
};

}  // namespace ormel::test
