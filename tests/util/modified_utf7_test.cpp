#include "util/modified_utf7.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ormel {
namespace {

TEST(ModifiedUtf7, DecodesValidKeepsMalformedAndReplacesLoneSurrogates) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"INBOX", "INBOX"},
      {"", ""},
      {"&-", "&"},
      {"Fakturor &- kvitton", "Fakturor & kvitton"},
      {"Skr&AOQ-p", "Skräp"},
      {"&AMQ-ldre", "Äldre"},
      {"~peter/mail/&U,BTFw-/&ZeVnLIqe-", "~peter/mail/台北/日本語"},  // "," stands for "/"
      {"&2D3eAA-", "😀"},                                             // a surrogate pair
      {"Tom & Jerry", "Tom & Jerry"},           // no "-" after the "&": plain text
      {"a&b&c", "a&b&c"},
      {"&AOQ=-", "&AOQ=-"},                     // padding is not allowed
      {"&AO!Q-x", "&AO!Q-x"},                   // a character outside the alphabet
      {"&A-", "&A-"},                           // a length of 4n+1
      {"&AOR-", "&AOR-"},                       // unused bits set in the last character
      {"&AOQA-", "ä"},                          // an odd last byte is dropped
      {"&2D0-", "\xEF\xBF\xBD"},                // a lone high surrogate
      {"&3gA-", "\xEF\xBF\xBD"},                // a lone low surrogate
      {"&2D0AQQ-", "\xEF\xBF\xBD" "A"},         // high surrogate followed by a non-surrogate
      {"&AOQ-&AOQ-", "ää"},
      {"&AOQ-&", "ä&"},
      {"&AOQ-&Tom", "ä&Tom"},
      {"Work/&AOQ-rende/&-", "Work/ärende/&"},
      {"&AOQA9g-", "äö"},
      {"&A,8-", "\u03FF"},
      {"&A/8-", "\u03FF"},                     // a raw "/" decodes like ","
  };
  for (const Case& c : cases) EXPECT_EQ(decode_modified_utf7(c.raw), c.decoded) << c.raw;
}

}  // namespace
}  // namespace ormel
