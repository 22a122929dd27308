// Signatures of the new program: both minisign forms, signed here with libsodium and by the
// minisign tool itself, and every way a signature can fail to fit.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "update/minisign.h"
#include "update/update_fixture.h"

namespace ormel {
namespace {

using test::base64;
using test::TestSigningKey;

// Returns true only when both texts parse and verify_minisign succeeds, so a key or signature that
// does not parse counts as a plain failed check; that is how the "no signature" and "garbage key"
// rows can expect false.
bool verifies(const std::string& key_text, const std::string& sig_text, const std::string& data) {
  auto key = read_minisign_key(key_text);
  auto sig = read_minisign_signature(sig_text);
  return key && sig && verify_minisign(*key, *sig, data).ok();
}

// Each row pairs a key, a signature and data with the expected outcome, covering both signature
// forms and each way the three can disagree.
TEST(Minisign, BothFormsAndEveryFault) {
  TestSigningKey key;
  TestSigningKey other;
  const std::string data = "the new program\n";
  const std::string good = key.sign(data);
  // Swaps the ten characters "file:ormel" of the default trusted comment for ten others, so the
  // file keeps its shape and only the global signature over the trusted comment stops matching.
  std::string comment_changed = good;
  comment_changed.replace(comment_changed.find("file:ormel"), 10, "file:other");

  struct Case {
    const char* what;
    std::string key_text;
    std::string sig_text;
    std::string data;
    bool ok;
  } cases[] = {
      {"prehashed, key as Base64 of its file", key.public_base64(), good, data, true},
      {"prehashed, key file text, signature Base64", key.public_file(), base64(good), data, true},
      {"legacy form", key.public_base64(), key.sign(data, false), data, true},
      {"one byte changed", key.public_base64(), good, "the new program!\n", false},
      {"truncated data", key.public_base64(), good, data.substr(0, 8), false},
      {"legacy signature, data changed", key.public_base64(), key.sign(data, false), "x", false},
      {"trusted comment changed", key.public_base64(), comment_changed, data, false},
      {"signed with another key", key.public_base64(), other.sign(data), data, false},
      {"no signature", key.public_base64(), "", data, false},
      {"garbage key", "not a key", good, data, false},
  };
  // The row's label is printed on failure, since every row runs through the same call.
  for (const auto& c : cases) EXPECT_EQ(verifies(c.key_text, c.sig_text, c.data), c.ok) << c.what;
}

// The minisign tool as an independent signer: its default ("ED") and legacy ("-l") forms.
TEST(Minisign, SignaturesOfTheMinisignTool) {
  // Skipped rather than failed when the tool is absent, as this check needs an independent signer.
  if (test::find_program("minisign").empty()) GTEST_SKIP() << "minisign is not installed";
  test::TempDir dir;
  // -W makes a secret key with no password, so signing below needs no input.
  auto g = test::run_process({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s",
                              (dir / "k.key").string()});
  ASSERT_TRUE(g.ok()) << g.errors;
  const std::string data(100000, 'x');
  test::write_file(dir / "prog", data);
  // Each pass writes prog.minisig over the previous one, so the read below always sees the current
  // form.
  for (bool legacy : {false, true}) {
    std::vector<std::string> argv = {"minisign", "-S", "-s", (dir / "k.key").string(), "-m",
                                     (dir / "prog").string(), "-t", "ormel 1.0.19"};
    if (legacy) argv.push_back("-l");
    auto s = test::run_process(argv);
    ASSERT_TRUE(s.ok()) << s.errors;
    const std::string pub = test::read_file(dir / "k.pub");
    const std::string sig = test::read_file(dir / "prog.minisig");
    // The key goes in as Base64 of the whole public key file, the same form that public_base64
    // gives.
    EXPECT_TRUE(verifies(base64(pub), sig, data)) << "legacy " << legacy;
    EXPECT_FALSE(verifies(base64(pub), sig, data + "y")) << "legacy " << legacy;
    auto parsed = read_minisign_signature(sig);
    ASSERT_TRUE(parsed);
    // The default form must parse as hash-first and the -l form as legacy.
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "ormel 1.0.19");
  }
}

}  // namespace
}  // namespace ormel
