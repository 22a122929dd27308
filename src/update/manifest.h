#pragma once
// The update manifest ("latest.json" on the update host), a JSON object:
//   {"version": "1.0.19",                       the offered version
//    "notes": "Snabbare sökning.",              release notes (optional; may be null)
//    "pub_date": "2025-03-01T10:00:00Z",        optional, not used
//    "url": "https://…/ormel-1.0.19",           the new program (https only)
//    "signature": "…"}                          its minisign signature: the .minisig file's
//                                               text, or the Base64 of that text; its trusted
//                                               comment names the version ("ormel 1.0.19")
// Other members are ignored.
#include <string>
#include <string_view>

#include "update/fault.h"
#include "update/minisign.h"

namespace ormel {

struct Manifest {
  std::string version;
  std::string notes;  // as given; "" when absent or null
  std::string url;
  MinisignSignature signature;
};

Fallible<Manifest> read_manifest(std::string_view text);

}  // namespace ormel
