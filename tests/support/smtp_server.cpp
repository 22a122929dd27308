/*
 * Runs a Python SMTP server script as a child process for tests and reads back what it records.
 * start writes a JSON config into an owned temporary folder, launches python3, and waits for a
 * "READY" line that carries the two ports. After that, deliveries, auth_attempts and quits_held
 * read the files the script leaves in the folder's mail directory. Fixed ports need the test
 * network namespace and a PortLock, which is held until stop or a failed start.
 */
#include "support/smtp_server.h"

#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"
#include "util/json.h"

namespace ormel::test {

namespace fs = std::filesystem;

namespace {

// The script sits in the source tree, found through the ORMEL_SOURCE_DIR build macro.
std::string script_path() { return std::string(ORMEL_SOURCE_DIR) + "/tests/support/smtp_server.py"; }

}  // namespace

SmtpServer::SmtpServer(SmtpServerOptions options) : options_(std::move(options)) {
  dir_ = make_owned_temp_dir("ormel-smtp-");
  // The mail folder exists before start, so the readers below find an empty folder rather than
  // none.
  fs::create_directories(dir_ / "mail");
}

SmtpServer::~SmtpServer() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void SmtpServer::start() {
  // A second start while the child runs does nothing and keeps the ports it reported.
  if (running()) return;
  std::vector<uint16_t> fixed;
  // A port of 0 asks for a free one and needs no lock; only nonzero ports are collected.
  for (uint16_t p : {options_.starttls_port, options_.tls_port})
    if (p != 0) fixed.push_back(p);
  if (!fixed.empty()) {
    if (!in_test_netns())
      throw std::runtime_error("SmtpServer on fixed ports needs scripts/in-test-env as root");
    use_private_netns();
    ports_ = std::make_unique<PortLock>(fixed);
  }
  // An empty cert path means the test CA's server certificate.
  const CertKey cert = options_.cert.cert.empty() ? test_ca().server : options_.cert;
  Json users = Json::object();
  // Users become a name-to-password map; with duplicate names, the last password wins.
  for (auto& u : options_.users) users[u.name] = u.password;
  Json config = {
      {"dir", (dir_ / "mail").string()},
      {"cert", cert.cert.string()},
      {"key", cert.key.string()},
      {"starttls_port", options_.starttls_port},
      {"tls_port", options_.tls_port},
      {"users", users},
      {"require_auth", options_.require_auth},
      {"reject_rcpt_550", options_.reject_rcpt_550},
      {"reject_rcpt_451", options_.reject_rcpt_451},
      {"noop_502", options_.noop_502},
      {"data_delay_ms", options_.data_delay_ms},
      {"quit_delay_ms", options_.quit_delay_ms},
      {"size_limit", options_.size_limit},
  };
  write_file(dir_ / "config.json", config.dump(2));
  ChildProcess::Options o;
  o.capture_stdout = true;
  o.output_file = dir_ / "smtp.log";
  child_.start({"/usr/bin/python3", script_path(), (dir_ / "config.json").string()}, o);
  std::string line;
  // Python and aiosmtpd take a moment to import on a busy machine.
  while (child_.read_line(line, 60000)) {
    std::istringstream in(line);
    std::string word;
    unsigned a = 0, b = 0;
    // For example, "READY 40123 40124" gives starttls_port_ 40123 and tls_port_ 40124. A line that
    // starts with another word is ignored even if numbers follow.
    if (in >> word >> a >> b && word == "READY") {
      starttls_port_ = static_cast<uint16_t>(a);
      tls_port_ = static_cast<uint16_t>(b);
      return;
    }
  }
  // Without READY, the child is stopped and any port lock released before the log is thrown.
  child_.stop();
  ports_.reset();
  throw std::runtime_error("SMTP server did not start:\n" + log());
}

void SmtpServer::stop() {
  child_.stop(15, 10000);
  ports_.reset();
}

bool SmtpServer::running() { return child_.running(); }

std::string SmtpServer::log() const { return read_file(dir_ / "smtp.log"); }

int SmtpServer::quits_held() const {
  int n = 0;
  std::error_code ec;
  // A missing folder sets ec and yields no entries, so the count is 0. Each name starting with
  // "quit-" adds 1.
  for (auto& e : fs::directory_iterator(dir_ / "mail", ec))
    n += e.path().filename().string().starts_with("quit-");
  return n;
}

std::vector<SmtpDelivery> SmtpServer::deliveries() const {
  std::vector<fs::path> metas;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir_ / "mail", ec))
    if (e.path().extension() == ".json" && e.path().filename().string()[0] != '.')
      metas.push_back(e.path());
  std::sort(metas.begin(), metas.end());
  std::vector<SmtpDelivery> out;
  for (auto& m : metas) {
    Json j = Json::parse(read_file(m));
    SmtpDelivery d;
    d.port = j.value("port", 0);
    d.tls = j.value("tls", false);
    // Fields that are missing or not strings keep the SmtpDelivery defaults.
    if (j["auth_user"].is_string()) d.auth_user = j["auth_user"].get<std::string>();
    if (j["helo"].is_string()) d.helo = j["helo"].get<std::string>();
    if (j["mail_from"].is_string()) d.mail_from = j["mail_from"].get<std::string>();
    d.mail_options = j.value("mail_options", std::vector<std::string>{});
    d.rcpt_to = j.value("rcpt_to", std::vector<std::string>{});
    fs::path eml = m;
    // The message data sits beside its metadata, in the same name with .eml.
    eml.replace_extension(".eml");
    d.data = read_file(eml);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<SmtpAuthAttempt> SmtpServer::auth_attempts() const {
  std::vector<SmtpAuthAttempt> out;
  // The file holds one JSON object per line; empty lines are skipped.
  std::istringstream in(read_file(dir_ / "mail" / "auth.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Json j = Json::parse(line);
    SmtpAuthAttempt a;
    a.port = j.value("port", 0);
    a.tls = j.value("tls", false);
    if (j["mechanism"].is_string()) a.mechanism = j["mechanism"].get<std::string>();
    if (j["user"].is_string()) a.user = j["user"].get<std::string>();
    a.ok = j.value("ok", false);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace ormel::test
