#pragma once
// A scripted SMTP peer on 127.0.0.1 (ephemeral port) for faults a real server will not
// produce. The script is a conversation, one step a line:
//   S: text      the server sends "text" CR LF (consecutive S: lines go out in one write)
//   C: text      the client must send exactly this line; a final "*" matches any rest
//   TLS          TLS handshake as the server (the certificate given at construction)
//   DATA         reads the message up to the "." line and keeps it (still dot-stuffed)
//   CLOSE        drops the connection
// It serves one connection, in a thread, and then stops. A mismatch ends the conversation and
// is kept in failures().
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ormel::test {

class ScriptedSmtpServer {
 public:
  ScriptedSmtpServer(std::string script, std::filesystem::path cert = {},
                     std::filesystem::path key = {});
  ~ScriptedSmtpServer();
  ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
  ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

  uint16_t port() const { return port_; }
  // Waits until the conversation is over.
  void finish();
  // What went differently from the script ("" when it ran to its end).
  std::string failures();
  // Every line the client sent, in order.
  std::vector<std::string> client_lines();
  // The message bodies received by DATA steps.
  std::vector<std::string> messages();

 private:
  void run();

  std::string script_;
  std::filesystem::path cert_, key_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string failures_;
  std::vector<std::string> lines_;
  std::vector<std::string> messages_;
};

}  // namespace ormel::test
