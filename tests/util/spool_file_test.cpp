// The spool file's piece reader, which the database's blob writer and the IMAP client's APPEND
// both read a built message through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/spool_file.h"

namespace ormel {
namespace {

// Builds deterministic letters whose pattern shifts every 251 bytes, so a piece that is lost,
// repeated or out of order changes the result; for example, i=0 gives 'a' and i=1 gives (7 % 26) =
// 'h'.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The sizes cover empty, one byte, exactly one chunk and a partial third chunk. The piece count
// must be the ceiling of size/CHUNK: 0 bytes give no pieces, and 2*CHUNK+5 gives 3.
TEST(SpoolPieces, EveryByteInOrderInPiecesOfAtMostAChunk) {
  for (size_t size : {size_t{0}, size_t{1}, SpoolFile::CHUNK, 2 * SpoolFile::CHUNK + 5}) {
    SCOPED_TRACE(size);
    SpoolFile spool;
    ASSERT_TRUE(spool.ok()) << spool.error();
    const std::string content = pattern(size);
    ASSERT_TRUE(spool.write(content));
    std::string got;
    size_t pieces = 0;
    EXPECT_TRUE(spool.read_pieces([&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      EXPECT_LE(piece.size(), SpoolFile::CHUNK);
      got += piece;
      ++pieces;
      return true;
    }));
    EXPECT_TRUE(got == content);
    EXPECT_EQ(pieces, (size + SpoolFile::CHUNK - 1) / SpoolFile::CHUNK);
  }
}

TEST(SpoolPieces, TakerCanStopEarly) {
  SpoolFile spool;
  ASSERT_TRUE(spool.write(pattern(3 * SpoolFile::CHUNK)));
  size_t pieces = 0;
  // The taker returns false on its second call, when ++pieces reaches 2, so the third piece is
  // never read, yet read_pieces still reports success.
  EXPECT_TRUE(spool.read_pieces([&](std::string_view) { return ++pieces < 2; }));
  EXPECT_EQ(pieces, 2u);
}

}  // namespace
}  // namespace ormel
