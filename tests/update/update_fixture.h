#pragma once
// What the update tests share: a minisign key pair made with libsodium for the test (the
// secret key never leaves the process), a local HTTPS host with the test CA's certificate
// (tests/support/https_files.py), and a fake of the process side that records the start.
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/process.h"
#include "update/process_side.h"
#include "util/json.h"

namespace ormel::test {

class TestSigningKey {
 public:
  TestSigningKey();
  // The public key file's text, and its Base64 (the form of the build setting).
  std::string public_file() const;
  std::string public_base64() const;
  // A minisign signature file's text: "ED" (hash first) or the older "Ed".
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:ormel") const;

 private:
  std::array<uint8_t, 8> id_{};
  std::array<uint8_t, 32> pk_{};
  std::array<uint8_t, 64> sk_{};
};

std::string base64(const std::string& bytes);

// Files under a folder served over HTTPS on 127.0.0.1.
class HttpsFiles {
 public:
  HttpsFiles();
  ~HttpsFiles();
  void put(const std::string& name, const std::string& bytes);
  // https://localhost:PORT/PATH
  std::string url(const std::string& path) const;
  // Request paths so far.
  std::vector<std::string> requests() const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  ChildProcess child_;
};

// A manifest offering `version` at `url`, signed for `bytes` with the trusted comment
// `comment` ("": the label of `version`, as a publisher signs).
Json signed_manifest(const TestSigningKey& key, const std::string& version, const std::string& url,
                     const std::string& bytes, const std::string& notes = "Nytt i den här versionen.",
                     const std::string& comment = "");

// A program for this machine (a shell script) that answers --version as the program of
// `version` does, padded to at least `size` bytes.
std::string program_of_version(const std::string& version, size_t size = 0);

// The names of the files in a folder.
std::set<std::string> files_in(const std::filesystem::path& dir);

// Records the start instead of replacing the process.
class FakeProcess final : public ProcessSide {
 public:
  FakeProcess(std::filesystem::path executable, std::vector<std::string> args)
      : executable_(std::move(executable)), args_(std::move(args)) {}
  std::filesystem::path executable() const override { return executable_; }
  std::vector<std::string> arguments() const override { return args_; }
  Fallible<bool> start_in_place(const std::filesystem::path& program,
                                const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    starts_.push_back({program, args});
    if (start_fails) return UpdateFault{"execv: Exec format error"};
    return true;
  }
  bool start_fails = false;  // the start is recorded, then fails as execv would
  struct Start {
    std::filesystem::path program;
    std::vector<std::string> args;
  };
  std::vector<Start> starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  mutable std::mutex mu_;
  std::vector<Start> starts_;
};

}  // namespace ormel::test
