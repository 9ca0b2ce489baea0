/*
 * Exercises the line buffer between the server's reads and the template tree. Bytes are fed in
 * pieces no larger than one read, complete lines are matched and run their handlers, and a shared
 * recorder collects the calls for comparison. Partial text waits in the line state for the next
 * feed, so the tests place cuts, overlong lines and malformed commands around good ones and check
 * that the good ones still run, in order. Taking the calls also empties the recorder, so each
 * comparison covers what happened since the last one.
 */
#include "platform/atcodec/atcodec_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "atcodec_test_support.h"
#include "platform/atcodec/atcodec.h"

namespace {

using namespace atcodec_test;
using namespace std::string_literals;

class LinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(atcodec_init_tree(&tree_), 0);
    register_flight(&tree_);
    atcodec_lines_reset(&lines_);
    // The recorder outlives the fixture, so calls left by an earlier test are thrown away here.
    recorder().take();
  }
  void TearDown() override { atcodec_free_tree(&tree_); }

  // One read of the server: at most kAtcodecReadChunk bytes.
  int32_t feed(const std::string& chunk) {
    EXPECT_LE(chunk.size(), static_cast<size_t>(kAtcodecReadChunk));
    return atcodec_lines_feed(&lines_, &tree_, reinterpret_cast<const uint8_t*>(chunk.data()),
                              static_cast<int32_t>(chunk.size()), nullptr);
  }
  // A datagram stream cut into reads of the server's size.
  void feed_stream(const std::string& text) {
    for (size_t at = 0; at < text.size(); at += kAtcodecReadChunk) {
      feed(text.substr(at, kAtcodecReadChunk));
    }
  }

  atcodec_tree_t tree_{};
  atcodec_lines_t lines_{};
};

Call ref(uint32_t seq, uint32_t input) {
  return {kRef, words({seq, input})};
}

TEST_F(LinesTest, TwoCommandsInOneReadRunInOrder) {
  EXPECT_EQ(feed("AT*REF=1,290717696\rAT*PCMD=2,1,0,0,0,0\r"), 2);
  EXPECT_EQ(recorder().take(),
            (std::vector<Call>{ref(1, 290717696), {kPcmd, words({2, 1, 0, 0, 0, 0})}}));
  EXPECT_EQ(lines_.fill, 0);
}

TEST_F(LinesTest, CommandSplitAcrossTwoReadsRunsWhenItsEndArrives) {
  EXPECT_EQ(feed("AT*PCMD=3,1,-1110651"), 0);
  EXPECT_TRUE(recorder().take().empty());
  EXPECT_EQ(feed("699,0,0,0\r"), 1);
  // -1110651699 arrives as its 32-bit pattern 0xBDCCCCCD, put together from digits on both sides
  // of the cut.
  EXPECT_EQ(recorder().take(), (std::vector<Call>{{kPcmd, words({3, 1, 0xBDCCCCCD, 0, 0, 0})}}));
}

TEST_F(LinesTest, CommandsCutAtTheReadSizeAreAllHandled) {
  // 40 commands of 15 bytes: the 35th straddles the first 512-byte read.
  std::string stream;
  std::vector<Call> expected;
  for (uint32_t seq = 100; seq < 140; ++seq) {
    stream += "AT*REF=" + std::to_string(seq) + ",512\r";
    expected.push_back(ref(seq, 512));
  }
  ASSERT_GT(stream.size(), static_cast<size_t>(kAtcodecReadChunk));
  // Guards the premise of the test: 34 commands take 510 bytes, so the read ends two bytes into
  // the next one. A change in command length that moved the cut onto a line end would fail here.
  ASSERT_NE(stream[kAtcodecReadChunk - 1], '\r');
  feed_stream(stream);
  EXPECT_EQ(recorder().take(), expected);
}

TEST_F(LinesTest, UnmatchedLineIsDroppedAndTheNextOneHandled) {
  // The result counts finished lines, matched or not: two here, although a single handler runs.
  EXPECT_EQ(feed("AT*XYZ=1\rAT*REF=2,3\r"), 2);
  EXPECT_EQ(recorder().take(), std::vector<Call>{ref(2, 3)});
}

TEST_F(LinesTest, NulAfterACarriageReturnIsSkipped) {
  // The s suffix is needed, because a string built from a plain literal would end at its first
  // NUL.
  feed("AT*REF=1,2\r\0AT*REF=3,4\r\0AT*NOPE\r\0AT*REF=5,6\r"s);
  EXPECT_EQ(recorder().take(), (std::vector<Call>{ref(1, 2), ref(3, 4), ref(5, 6)}));
}

// Each parameter is one bad line without its carriage return; the test adds that and a good
// command behind it.
class MalformedLineTest : public LinesTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(MalformedLineTest, IsDroppedWithoutLosingTheNextCommand) {
  feed_stream(GetParam() + "\rAT*REF=7,8\r");
  EXPECT_EQ(recorder().take(), std::vector<Call>{ref(7, 8)});
  EXPECT_EQ(lines_.fill, 0);
}

// The 900-byte line still fits the buffer and is dropped because no template matches, while the
// 1500-byte one outgrows the buffer first.
INSTANTIATE_TEST_SUITE_P(
    Lines, MalformedLineTest,
    ::testing::Values(
        "AT*REF=1", "AT*REF=1,2,3", "AT*PCMD=1,2,3,4,5,6,7,8,9,10,11,12,13", "at*pcmd=1,0,0,0,0,0",
        "AT*REF= 1,2", "AT*REF=+1,2", "AT*REF=5,-", "AT*REF=-,5", "AT*CONFIG=1,\"key",
        "AT*CONFIG=1,\"key\",\"", "AT*CONFIG=1,\"\",\"value\"", "AT*CONFIG=1,\"k\",\"v\"x", "AT*",
        "AT*REF=1,2 garbage", "\xff\xfe\x00\x01\x80"s, "AT*REF=1\0,2"s, std::string(900, 'Z'),
        // An overlong line: its start and its end are dropped alike.
        std::string(1500, 'Y'), "AT*CONFIG=1,\"" + std::string(1200, 'k') + "\",\"v\""));

// The limit includes the carriage return: 7 + 1012 + 4 = 1023 bytes. One more leading zero makes
// the second line too long, though its values would be just as valid.
TEST_F(LinesTest, LineOf1023BytesFitsAndOneOf1024IsDropped) {
  // "AT*REF=" + digits + ",2\r": leading zeros keep the value 5.
  const std::string fits = "AT*REF=" + std::string(1012, '0') + "5,2\r";
  const std::string too_long = "AT*REF=" + std::string(1013, '0') + "6,2\r";
  ASSERT_EQ(fits.size(), 1023u);
  ASSERT_EQ(too_long.size(), 1024u);
  feed_stream(fits);
  EXPECT_EQ(recorder().take(), std::vector<Call>{ref(5, 2)});
  feed_stream(too_long + "AT*REF=9,9\r");
  EXPECT_EQ(recorder().take(), std::vector<Call>{ref(9, 9)});
}

TEST_F(LinesTest, BufferFilledTo1023BytesWithoutALineEndKeepsWaiting) {
  feed(std::string(512, 'X'));
  feed(std::string(511, 'X'));
  EXPECT_EQ(lines_.fill, 1023);
  // The 1024th byte: the whole text is dropped, up to its own line end.
  feed("XAT*REF=1,1\rAT*REF=2,2\r");
  // AT*REF=1,1 is missing because it continues the overlong line; dropping stops at the first
  // carriage return, after which AT*REF=2,2 starts clean.
  EXPECT_EQ(recorder().take(), std::vector<Call>{ref(2, 2)});
  EXPECT_EQ(lines_.fill, 0);
}

TEST_F(LinesTest, ResetEmptiesThePartialLine) {
  feed("AT*REF=1,");
  atcodec_lines_reset(&lines_);
  // With the beginning gone, "2" is a line of its own that matches nothing. Without the reset it
  // would complete AT*REF=1,2.
  feed("2\rAT*REF=3,4\r");
  EXPECT_EQ(recorder().take(), std::vector<Call>{ref(3, 4)});
}

}  // namespace
