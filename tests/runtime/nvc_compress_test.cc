/*
 * Tests a deflate compressor that appends its output to an nvc_buffer; each result is inflated
 * with zlib and compared with the input. A state is created or restarted by a reset call that
 * picks a level, fed by data calls, and ended by finish; flushes may come in between. The tests
 * cover level clamping and the header byte for each level. They also cover level 0 as a plain
 * copy, repeated flushes and finishes, a preset dictionary, freeing, and the fatal error for data
 * after the stream has ended.
 */
#include "runtime/nvc_compress.h"

#include <string.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Frees the buffer in its destructor, so a failed ASSERT that leaves the test early does not leak.
// bytes() copies exactly len bytes, so NUL bytes inside the output are kept.
struct buffer_owner {
  nvc_buffer buf = {};
  ~buffer_owner() { nvc_buffer_free(&buf); }
  std::string bytes() const { return std::string(reinterpret_cast<char *>(buf.data), buf.len); }
};

// Holds one state that a test reuses across several resets; the destructor frees it once at the
// end.
struct state_owner {
  nvc_compress_state *state = nullptr;
  ~state_owner() { nvc_compress_free(&state); }
};

// A body that compresses somewhat, like the packets: text with random parts.
std::string make_body(size_t size, uint32_t seed) {
  // A fixed seed gives the same body on every run. One step in four adds a random byte and the
  // others add a word, so the text is only partly compressible.
  std::mt19937 random(seed);
  std::string body;
  static const char *const kWords[] = {"host", "metadata", "container", "\"status\":", "200",
                                       "nvc_logs", "\n", " "};
  while (body.size() < size) {
    if (random() % 4 == 0) {
      body.push_back(static_cast<char>(random()));
    } else {
      body += kWords[random() % 8];
    }
  }
  // The last word may run past size, for example to 10003 bytes when size is 10000; resize trims
  // the body to exactly size bytes.
  body.resize(size);
  return body;
}

// Inflates exactly one complete zlib stream that must use up all of the bytes.
bool inflate_one_stream(const std::string &packet, std::string *out) {
  // Zero-initialized, so zalloc, zfree and opaque are null and zlib uses its default allocator.
  z_stream stream = {};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packet.data()));
  stream.avail_in = static_cast<uInt>(packet.size());
  int result;
  // Output goes through a 64 KiB chunk. Each round appends whatever inflate wrote, which is
  // chunk.size() - avail_out bytes.
  std::vector<char> chunk(65536);
  do {
    stream.next_out = reinterpret_cast<Bytef *>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    // Z_OK means more work remains. Z_STREAM_END, Z_BUF_ERROR when input runs out before the end,
    // or any data error ends the loop.
    result = inflate(&stream, Z_NO_FLUSH);
    out->append(chunk.data(), chunk.size() - stream.avail_out);
  } while (result == Z_OK);
  // Both conditions are needed, so a truncated stream fails, and so does a second stream or any
  // trailing bytes after the first.
  bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole;
}

// Second header byte: deflate writes its level class there (fastest, fast,
// default, best).
uint8_t level_byte(int level) {
  // Levels 2 to 5 share 0x5e and levels 7 to 9 share 0xda; callers pass only levels 1 to 9.
  if (level == 1) return 0x01;
  if (level < 6) return 0x5e;
  if (level == 6) return 0x9c;
  return 0xda;
}

void compress_in_pieces(nvc_compress_state *state, const std::string &body, size_t piece,
                        nvc_buffer *out) {
  // Feeds the body in slices of piece bytes, with a shorter final slice. For example, 10000 bytes
  // in pieces of 3000 are sent as 3000, 3000, 3000 and 1000, and then finish closes the stream.
  for (size_t at = 0; at < body.size(); at += piece) {
    size_t n = std::min(piece, body.size() - at);
    nvc_compress_data(state, body.data() + at, static_cast<int32_t>(n), NVC_COMPRESS_NO_FLUSH,
                      out);
  }
  nvc_compress_finish(state, out);
}

TEST(Compress, EveryLevelInflatesBackFromPieces) {
  // 1 MiB of seeded text, split into exactly 256 pieces of 4096 bytes.
  const std::string body = make_body(1 << 20, 7);
  state_owner owner;
  for (int level = 1; level <= 9; ++level) {
    SCOPED_TRACE(level);
    buffer_owner out;
    // The same state is reset with a new level on each pass, so level changes on a live state are
    // exercised.
    nvc_compress_reset(&owner.state, level);
    ASSERT_EQ(nvc_compress_get_level(owner.state), static_cast<uint32_t>(level));
    EXPECT_STREQ(nvc_compress_encoding(owner.state), "deflate");
    compress_in_pieces(owner.state, body, 4096, &out.buf);

    std::string packet = out.bytes();
    ASSERT_GE(packet.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(packet[0]), 0x78);
    EXPECT_EQ(static_cast<uint8_t>(packet[1]), level_byte(level));
    // Holds only because the word mix makes the body compressible.
    EXPECT_LT(packet.size(), body.size());
    std::string inflated;
    ASSERT_TRUE(inflate_one_stream(packet, &inflated));
    EXPECT_TRUE(inflated == body);
  }
}

TEST(Compress, OneLargeBlockAndOneShotFinish) {
  // Incompressible data in one call needs many rounds of output room.
  std::string body(3 << 20, '\0');
  // Random bytes do not compress, so deflate must ask for output room many times within this
  // single data call.
  std::mt19937 random(3);
  for (auto &c : body) c = static_cast<char>(random());
  state_owner owner;
  for (uint32_t finish_index : {1u, 9u}) {  // any unknown index finishes too
    buffer_owner out;
    nvc_compress_reset(&owner.state, 6);
    nvc_compress_data(owner.state, body.data(), static_cast<int32_t>(body.size()), finish_index,
                      &out.buf);
    std::string inflated;
    ASSERT_TRUE(inflate_one_stream(out.bytes(), &inflated));
    EXPECT_TRUE(inflated == body);
  }
}

TEST(Compress, EachPacketIsAFreshStreamWithItsOwnHeader) {
  state_owner owner;
  const std::string first = make_body(50000, 1), second = make_body(50000, 2);
  std::string packets[2];
  for (int i = 0; i < 2; ++i) {
    buffer_owner out;
    nvc_compress_reset(&owner.state, 6);  // same level: the stream is only reset
    compress_in_pieces(owner.state, i == 0 ? first : second, 4096, &out.buf);
    packets[i] = out.bytes();
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Both packets start with the default-level header, so the second reset began a new stream
    // instead of continuing the first one.
    EXPECT_EQ(packets[i].substr(0, 2), "\x78\x9c");
    std::string inflated;
    ASSERT_TRUE(inflate_one_stream(packets[i], &inflated));
    EXPECT_TRUE(inflated == (i == 0 ? first : second));
  }
}

TEST(Compress, LevelsAreClampedAndChangesRestartTheStream) {
  struct {
    int32_t level;
    uint32_t expected;
  } steps[] = {{12, 9}, {9, 9}, {1, 1}, {-3, 0}, {0, 0}, {5, 5}, {INT32_MIN, 0}, {INT32_MAX, 9}};
  state_owner owner;
  const std::string body = make_body(10000, 4);
  for (const auto &step : steps) {
    SCOPED_TRACE(step.level);
    nvc_compress_reset(&owner.state, step.level);
    ASSERT_EQ(nvc_compress_get_level(owner.state), step.expected);
    buffer_owner out;
    compress_in_pieces(owner.state, body, 3000, &out.buf);
    // At level 0 there is no encoding name, and the output is the input byte for byte.
    if (step.expected == 0) {
      EXPECT_EQ(nvc_compress_encoding(owner.state), nullptr);
      EXPECT_TRUE(out.bytes() == body);
    } else {
      EXPECT_EQ(static_cast<uint8_t>(out.bytes()[1]), level_byte(static_cast<int>(step.expected)));
      std::string inflated;
      ASSERT_TRUE(inflate_one_stream(out.bytes(), &inflated));
      EXPECT_TRUE(inflated == body);
    }
  }
}

TEST(Compress, LevelZeroCopiesAndFlushesAddNothing) {
  state_owner owner;
  nvc_compress_reset(&owner.state, 0);
  ASSERT_NE(owner.state, nullptr);
  buffer_owner out;
  // The explicit length of 7 keeps the leading NUL, which a C string would cut off.
  const std::string body("\x00\x01plain", 7);
  nvc_compress_data(owner.state, body.data(), 7, NVC_COMPRESS_NO_FLUSH, &out.buf);
  nvc_compress_data(owner.state, body.data(), 7, NVC_COMPRESS_SYNC_FLUSH, &out.buf);
  nvc_compress_flush(owner.state, &out.buf, NVC_COMPRESS_FULL_FLUSH);
  nvc_compress_finish(owner.state, &out.buf);
  // Both data calls copy their bytes, and the sync flush, the full flush and the finish add
  // nothing.
  EXPECT_EQ(out.bytes(), body + body);
  EXPECT_EQ(nvc_compress_encoding(owner.state), nullptr);
}

// Repeating a flush with nothing new in between leaves deflate nothing to do:
// it answers Z_BUF_ERROR, which must not count as a failed stream.
TEST(Compress, RepeatedFlushesWithoutNewDataAreHarmless) {
  struct {
    uint32_t first, second;
  } pairs[] = {
      {NVC_COMPRESS_SYNC_FLUSH, NVC_COMPRESS_SYNC_FLUSH},
      {NVC_COMPRESS_FULL_FLUSH, NVC_COMPRESS_FULL_FLUSH},
      {NVC_COMPRESS_FULL_FLUSH, NVC_COMPRESS_SYNC_FLUSH},
      {NVC_COMPRESS_SYNC_FLUSH, NVC_COMPRESS_FULL_FLUSH},
  };
  const std::string body = make_body(20000, 5), tail = make_body(3000, 6);
  state_owner owner;
  for (const auto &pair : pairs) {
    SCOPED_TRACE(testing::Message() << pair.first << "," << pair.second);
    nvc_compress_reset(&owner.state, 6);
    buffer_owner out;
    nvc_compress_data(owner.state, body.data(), static_cast<int32_t>(body.size()), pair.first,
                      &out.buf);
    // Records the output length after the first flush, so the check below looks only at the last
    // four bytes written so far.
    uint64_t after_first = out.buf.len;
    // A flushed stream ends on the empty stored block marker.
    EXPECT_EQ(out.bytes().substr(after_first - 4), std::string("\x00\x00\xff\xff", 4));
    // Flushes twice with no new data, which is the case the comment above this test describes.
    nvc_compress_flush(owner.state, &out.buf, pair.second);
    nvc_compress_flush(owner.state, &out.buf, pair.second);
    nvc_compress_data(owner.state, tail.data(), static_cast<int32_t>(tail.size()),
                      NVC_COMPRESS_NO_FLUSH, &out.buf);
    nvc_compress_finish(owner.state, &out.buf);
    nvc_compress_finish(owner.state, &out.buf);  // a second finish adds nothing
    std::string inflated;
    // Despite the extra flushes and finishes, the whole output must still be a single complete
    // stream.
    ASSERT_TRUE(inflate_one_stream(out.bytes(), &inflated));
    EXPECT_TRUE(inflated == body + tail);
  }
}

TEST(Compress, FlushOfAFreshStreamAndEmptyData) {
  state_owner owner;
  nvc_compress_reset(&owner.state, 3);
  buffer_owner out;
  // A null pointer with length 0 is accepted as empty input.
  nvc_compress_data(owner.state, nullptr, 0, NVC_COMPRESS_NO_FLUSH, &out.buf);
  nvc_compress_flush(owner.state, &out.buf, NVC_COMPRESS_NO_FLUSH);
  // Nothing is written yet, not even the header, until a flush or finish that emits data.
  EXPECT_EQ(out.buf.len, 0u);
  // The sync flush and the finish must still produce a valid stream that inflates to nothing.
  nvc_compress_flush(owner.state, &out.buf, NVC_COMPRESS_SYNC_FLUSH);
  nvc_compress_finish(owner.state, &out.buf);
  std::string inflated;
  ASSERT_TRUE(inflate_one_stream(out.bytes(), &inflated));
  EXPECT_EQ(inflated, "");
}

TEST(Compress, PresetDictionaryIsUsed) {
  const std::string dictionary = "\"status\":200 container metadata";
  state_owner owner;
  nvc_compress_reset_ex(&owner.state, 6, reinterpret_cast<const uint8_t *>(dictionary.data()),
                        static_cast<uint32_t>(dictionary.size()));
  buffer_owner out;
  nvc_compress_data(owner.state, dictionary.data(), static_cast<int32_t>(dictionary.size()),
                    NVC_COMPRESS_FINISH, &out.buf);
  // FDICT set in the header, followed by the dictionary's Adler-32.
  ASSERT_GT(out.buf.len, 6u);
  EXPECT_TRUE(out.buf.data[1] & 0x20);
  // Adler-32 starts from 1. The check value follows the two header bytes, most significant byte
  // first, at offsets 2 to 5.
  uLong adler = adler32(1, reinterpret_cast<const Bytef *>(dictionary.data()),
                        static_cast<uInt>(dictionary.size()));
  EXPECT_EQ(out.bytes().substr(2, 4),
            std::string({static_cast<char>(adler >> 24), static_cast<char>(adler >> 16),
                         static_cast<char>(adler >> 8), static_cast<char>(adler)}));
}

TEST(Compress, FreeClearsThePointerAndToleratesNull) {
  // Both a null pointer-to-pointer and a pointer that is already null must be accepted.
  nvc_compress_free(nullptr);
  nvc_compress_state *state = nullptr;
  nvc_compress_free(&state);
  // Reset creates a state when given a null pointer; the free that follows must set the pointer
  // back to null.
  nvc_compress_reset(&state, 4);
  nvc_compress_free(&state);
  EXPECT_EQ(state, nullptr);
}

TEST(CompressDeathTest, DataAfterTheStreamEndedIsFatalNotALoop) {
  // A data call after finish must end the process instead of spinning. The empty pattern accepts
  // any death message.
  EXPECT_DEATH(
      {
        nvc_compress_state *state = nullptr;
        nvc_compress_reset(&state, 6);
        nvc_buffer out = {};
        nvc_compress_finish(state, &out);
        nvc_compress_data(state, "more", 4, NVC_COMPRESS_NO_FLUSH, &out);
      },
      "");
}

}  // namespace
