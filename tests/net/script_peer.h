#pragma once
// The server end of a socketpair playing a scripted conversation, for tests of the IMAP
// client's handling of what a server sends:
//   "C: text"  the client's next line must be exactly text (recorded as a failure if not)
//   "S: text"  sent to the client with CRLF appended (text may hold CRLF and literals)
//   "CLOSE"    the peer closes its end
// After the script the peer keeps reading until the client closes, so extra() tells what the
// client sent beyond the script.
#include <string>
#include <thread>
#include <vector>

#include "net/tls_stream.h"

namespace ormel::test {

class ScriptPeer {
 public:
  explicit ScriptPeer(std::vector<std::string> script);
  ~ScriptPeer();
  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;

  // The client's end; take it once.
  TlsStream client_stream();
  // Waits for the peer to finish (the client must have closed or the script ended in CLOSE).
  void join();
  const std::vector<std::string>& failures() const { return failures_; }
  const std::string& extra() const { return extra_; }

 private:
  void run();
  bool read_line(std::string& line);

  std::vector<std::string> script_;
  int server_fd_ = -1;
  int client_fd_ = -1;
  std::string buffer_;
  std::vector<std::string> failures_;
  std::string extra_;
  std::thread thread_;
};

}  // namespace ormel::test
