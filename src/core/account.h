#pragma once
// The account record. Field order is the key order of every JSON form of the record.
#include <array>
#include <cstdint>
#include <string>

namespace ormel {

struct Account {
  std::string id;        // the address as first typed, trimmed, case kept; never changes
  std::string name;      // sender name
  std::string email;     // equal to id when added
  std::string provider;  // a preset key, or "custom"
  std::string imap_host;
  uint16_t imap_port = 0;
  std::string smtp_host;
  uint16_t smtp_port = 0;
  std::string color;      // one of ACCOUNT_COLORS
  std::string signature;  // lines separated by "\n"; empty means none
  std::string username;   // login name when it differs from the address; empty otherwise
  std::string label;          // derived: the preset's name, else the IMAP host
  std::string password_help;  // derived
  bool app_password = false;  // derived

  bool operator==(const Account&) const = default;
};

inline constexpr std::array<const char*, 5> ACCOUNT_COLORS = {"#2f6f5e", "#b5523b", "#3b5fa0",
                                                              "#8a5a9e", "#a07a1f"};

}  // namespace ormel
