// The package CRC is the one the POSIX cksum tool prints; the expected values
// below are that tool's output for the same bytes.
#include "platform/update/cksum.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

struct cksum_case {
  const char* name;
  std::vector<uint8_t> bytes;
  uint32_t expected;
};

void PrintTo(const cksum_case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<uint8_t> text(const std::string& s) {
  return {s.begin(), s.end()};
}

std::vector<uint8_t> counting(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(i);
  }
  return bytes;
}

// 70000 bytes: a length that takes three bytes when appended.
std::vector<uint8_t> pattern_70000() {
  std::vector<uint8_t> bytes(70000);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  return bytes;
}

const std::vector<cksum_case>& cases() {
  static const std::vector<cksum_case> table = {
      {"Empty", {}, 4294967295u},
      {"Abc", text("abc"), 1219131554u},
      {"Digits", text("123456789"), 930766865u},
      {"Magic", text("UPK!"), 2921372162u},
      {"AllByteValues", counting(256), 1313719201u},
      {"SeventyThousandBytes", pattern_70000(), 396058721u},
  };
  return table;
}

class CksumTest : public ::testing::TestWithParam<cksum_case> {};

TEST_P(CksumTest, MatchesThePosixCksumTool) {
  const cksum_case& c = GetParam();
  EXPECT_EQ(cksum_compute(c.bytes.data(), c.bytes.size()), c.expected);
}

TEST_P(CksumTest, IncrementalUpdatesGiveTheSameValue) {
  const cksum_case& c = GetParam();
  cksum_ctx_t context;
  cksum_init(&context);
  // Uneven pieces, then single bytes, so every path meets every other.
  size_t at = 0;
  for (size_t piece = 1; at + piece <= c.bytes.size() / 2; piece = piece * 3 + 1) {
    cksum_update(&context, c.bytes.data() + at, piece);
    at += piece;
  }
  for (; at < c.bytes.size(); ++at) {
    cksum_update_byte(&context, c.bytes[at]);
  }
  EXPECT_EQ(context.count, static_cast<uint32_t>(c.bytes.size()));
  EXPECT_EQ(cksum_final(&context), c.expected);
  // Final does not consume the context.
  EXPECT_EQ(cksum_final(&context), c.expected);
}

INSTANTIATE_TEST_SUITE_P(KnownValues, CksumTest, ::testing::ValuesIn(cases()),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
