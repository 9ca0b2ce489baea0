// The sensor board's byte layouts: the 46-byte frame and its check, the
// production record, the HEX image.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "flight/sensor_board/adc_frame.h"
#include "flight/sensor_board/icsp_image.h"
#include "flight/sensor_board/pic_records.h"

namespace {

// Builds the valid baseline frame the tests start from. The words differ from one another, so two
// fields swapped by the encoder show up in a byte comparison.
adc_frame_t sample_frame() {
  adc_frame_t frame{};
  frame.count = kAdcFrameCount;
  frame.sequence = 0x1234;
  frame.accs[0] = 2048;
  frame.accs[1] = 2049;
  frame.accs[2] = 3048;
  frame.gyros[0] = 1662;
  frame.gyros[1] = 1663;
  frame.gyros[2] = 1661;
  frame.gyros[3] = 1660;
  frame.gyros[4] = 1664;
  frame.temperature = 512;
  frame.word22 = 0x0102;
  frame.word24 = 0x0304;
  frame.word26 = 0x0506;
  frame.ultrasound = 0x8227;
  for (size_t i = 0; i < kAdcFrameTailSize; ++i) {
    frame.tail[i] = static_cast<uint8_t>(0x10 + i);
  }
  // The sum is taken last because it covers the fields set above. A test that edits a covered
  // field afterwards must call adc_frame_sum again or the check refuses the frame.
  frame.checksum = adc_frame_sum(frame);
  return frame;
}

TEST(AdcFrameTest, EncodesEveryWordLittleEndianAtItsOffset) {
  const adc_frame_t frame = sample_frame();
  uint8_t bytes[kAdcFrameSize];
  adc_frame_encode(frame, bytes);
  // Low byte first throughout: the count 44 gives 2C 00, and 3048 (0x0BE8) gives E8 0B. The
  // checksum takes bytes 30 and 31, just before the tail.
  const uint8_t expected_head[32] = {0x2C,
                                     0x00,
                                     0x34,
                                     0x12,
                                     0x00,
                                     0x08,
                                     0x01,
                                     0x08,
                                     0xE8,
                                     0x0B,
                                     0x7E,
                                     0x06,
                                     0x7F,
                                     0x06,
                                     0x7D,
                                     0x06,
                                     0x7C,
                                     0x06,
                                     0x80,
                                     0x06,
                                     0x00,
                                     0x02,
                                     0x02,
                                     0x01,
                                     0x04,
                                     0x03,
                                     0x06,
                                     0x05,
                                     0x27,
                                     0x82,
                                     static_cast<uint8_t>(frame.checksum & 0xFF),
                                     static_cast<uint8_t>(frame.checksum >> 8)};
  EXPECT_EQ(0, std::memcmp(bytes, expected_head, sizeof expected_head));
  // The 14 tail bytes follow the 32-byte head, so the last one, at 45, is 0x10 + 13 = 0x1D.
  EXPECT_EQ(bytes[32], 0x10);
  EXPECT_EQ(bytes[45], 0x1D);
  // The round trip compares encoded bytes rather than structs, so padding in adc_frame_t plays no
  // part. A word the decoder missed would stay zero here and differ.
  adc_frame_t decoded{};
  adc_frame_decode(bytes, &decoded);
  uint8_t again[kAdcFrameSize];
  adc_frame_encode(decoded, again);
  EXPECT_EQ(0, std::memcmp(bytes, again, kAdcFrameSize));
}

TEST(AdcFrameTest, SumIsTheSixteenBitSumOfTheCoveredWordsButTheChecksum) {
  adc_frame_t frame{};
  frame.count = kAdcFrameCount;
  // Chosen to overflow sixteen bits: 0xFFFF + 2 wraps to 0x0001, and adding 0x0201 gives 0x0202.
  // The expected sum has no term for the count, so the count is not covered either.
  frame.sequence = 0xFFFF;
  frame.accs[0] = 2;
  frame.checksum = 0x7777;  // left out
  frame.tail[12] = 0x01;    // the last tail word, 0x0201
  frame.tail[13] = 0x02;
  EXPECT_EQ(adc_frame_sum(frame), static_cast<uint16_t>(0xFFFF + 2 + 0x0201));
}

// One edit to a valid frame and the verdict expected from adc_frame_check. A plain function
// pointer suffices because the lambdas capture nothing.
struct frame_check_case_t {
  const char* name;
  void (*change)(adc_frame_t*);
  bool passes;
};

TEST(AdcFrameTest, CheckAcceptsOnlyAWholeFrameWithItsSum) {
  // Since the sum leaves the count out, the three count cases still carry a matching checksum and
  // must be refused for the count itself. The zero frame is similar: its sum, 0, equals its
  // checksum, but its count is 0.
  const frame_check_case_t cases[] = {
      {"valid frame", [](adc_frame_t*) {}, true},
      {"flipped gyro byte", [](adc_frame_t* f) { f->gyros[1] ^= 0x0001; }, false},
      {"flipped tail byte", [](adc_frame_t* f) { f->tail[13] ^= 0x80; }, false},
      {"count 45", [](adc_frame_t* f) { f->count = 45; }, false},
      {"count 46", [](adc_frame_t* f) { f->count = 46; }, false},
      {"count 28", [](adc_frame_t* f) { f->count = 28; }, false},
      {"all zero frame", [](adc_frame_t* f) { *f = adc_frame_t{}; }, false},
      {"echo flag and echo",
       [](adc_frame_t* f) {
         f->ultrasound = 0x8123;
         // The new echo word lowers the sum by 0x8227 - 0x8123 = 0x0104, so with the old checksum
         // this frame would be refused.
         f->checksum = adc_frame_sum(*f);
       },
       true},
  };
  for (const frame_check_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    adc_frame_t frame = sample_frame();
    c.change(&frame);
    uint16_t sum = 0;
    EXPECT_EQ(adc_frame_check(frame, &sum), c.passes);
    // The computed sum is handed back for refused frames too, including those with a wrong count.
    EXPECT_EQ(sum, adc_frame_sum(frame));
  }
}

// The values are exact in binary floating point, so encoding and decoding can be compared bit for
// bit.
pic_production_values_t sample_values() {
  pic_production_values_t v{};
  for (int i = 0; i < 3; ++i) {
    v.accs_offset[i] = static_cast<float>(i + 1);
    v.gyros_offset[i] = 1662.5f;
    v.gyros_gains[i] = 0.5f;
    v.gyro_offset_thr[i] = 4.0f;
  }
  for (int i = 0; i < 9; ++i) {
    // Indexes 0, 4 and 8 are the diagonal of a 3 by 3 matrix stored in one row after another,
    // which makes this the identity.
    v.accs_gains[i] = i % 4 == 0 ? 1.0f : 0.0f;
  }
  v.gyros110_offset[0] = v.gyros110_offset[1] = 1662.5f;
  v.gyros110_gains[0] = v.gyros110_gains[1] = 0.25f;
  v.pwm_ref_gyros = 500;
  return v;
}

TEST(PicProductionTest, LaysTheFieldsOutAtTheirOffsets) {
  pic_production_values_t values = sample_values();
  values.accs_offset[0] = 1.0f;       // 0x3F800000
  values.accs_gains[0] = -2.0f;       // at 12: 0xC0000000
  values.gyros_offset[0] = 1662.5f;   // at 48: 0x44CFD000
  values.gyros_gains[0] = 0.5f;       // at 60: 0x3F000000
  values.gyros110_offset[0] = 0.25f;  // at 72: 0x3E800000
  values.gyros110_gains[1] = 2.0f;    // at 84: 0x40000000
  values.gyro_offset_thr[2] = 0.5f;   // at 96
  values.pwm_ref_gyros = 0x8000;      // at 100
  pic_production_record_t record{};
  pic_production_encode(values, &record);
  // Puts the word together from its bytes, so the result does not depend on the host's byte order.
  // Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
  // would not fit a signed int.
  const auto at = [&](size_t offset) {
    return static_cast<uint32_t>(record.bytes[offset]) |
           static_cast<uint32_t>(record.bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(record.bytes[offset + 2]) << 16 |
           static_cast<uint32_t>(record.bytes[offset + 3]) << 24;
  };
  EXPECT_EQ(at(0), 0x3F800000u);
  EXPECT_EQ(at(12), 0xC0000000u);
  EXPECT_EQ(at(48), 0x44CFD000u);
  EXPECT_EQ(at(60), 0x3F000000u);
  EXPECT_EQ(at(72), 0x3E800000u);
  EXPECT_EQ(at(84), 0x40000000u);
  EXPECT_EQ(at(96), 0x3F000000u);
  EXPECT_EQ(record.bytes[100], 0x00);
  EXPECT_EQ(record.bytes[101], 0x80);
  pic_production_values_t back{};
  pic_production_decode(record, &back);
  EXPECT_EQ(0, std::memcmp(&back, &values, sizeof values));
}

TEST(PicProductionTest, CompareSeesEveryFieldButTheUnusedTail) {
  pic_production_record_t a{};
  pic_production_encode(sample_values(), &a);
  EXPECT_EQ(pic_compare_production(&a, &a), 0);
  // The offsets sit at field edges: 47 ends the accelerometer gains, 71 the gyro gains, 87 the
  // second gyro set, 88 to 99 hold the thresholds and 100 to 101 the reference. At 88 the flip
  // changes the lowest bit of 4.0f, so the thresholds are compared without tolerance.
  for (size_t offset : {0u, 47u, 71u, 87u, 88u, 99u, 100u, 101u}) {
    SCOPED_TRACE(offset);
    pic_production_record_t b = a;
    b.bytes[offset] ^= 0x01;
    EXPECT_EQ(pic_compare_production(&a, &b), -1);
  }
  // The thresholds compare as floats: +0 and -0 are the same threshold.
  pic_production_values_t zero = sample_values();
  zero.gyro_offset_thr[0] = 0.0f;
  pic_production_values_t minus_zero = zero;
  // The two records differ in byte 91 alone, 0x00 against 0x80, which a bytewise comparison would
  // report as a difference.
  minus_zero.gyro_offset_thr[0] = -0.0f;
  pic_production_record_t c{};
  pic_production_record_t d{};
  pic_production_encode(zero, &c);
  pic_production_encode(minus_zero, &d);
  EXPECT_EQ(pic_compare_production(&c, &d), 0);
  pic_calibration_record_t e{};
  pic_calibration_record_t f{};
  EXPECT_EQ(pic_compare30(&e, &f), 0);
  // The thirtieth and last byte, so a comparison that stopped one short would miss it.
  f.bytes[29] = 1;
  EXPECT_EQ(pic_compare30(&e, &f), -1);
}

// Holds one image on the heap and starts each test with it erased.
class IcspImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = std::make_unique<icsp_image_t>();
    icsp_image_clear(image_.get());
  }
  int parse(const std::string& text, int* line = nullptr) {
    // Clearing first keeps words from an earlier parse in the same test from passing for words of
    // this one.
    icsp_image_clear(image_.get());
    int bad = 0;
    const int result = icsp_image_parse(text.c_str(), image_.get(), &bad);
    if (line != nullptr) {
      *line = bad;
    }
    return result;
  }
  std::unique_ptr<icsp_image_t> image_;
};

TEST_F(IcspImageTest, PlacesProgramAndConfigurationWords) {
  // The byte address divided by four gives the word, and its four bytes come low byte first: 00 02
  // 04 00 is 0x00040200, and address 0x0020 is word 8.
  const std::string good =
      ":080000000002040000000000F2\n"  // words 0 and 1
      ":040020001122330076\r\n"        // word 8, a line ending in CR LF
      ":020000040001F9\n"              // upper address 1: byte address 0x10000
      ":0400040044556600F9\n"          // word 0x4001, beyond the image
      ":0200000401F009\n"              // the configuration words
      ":04000800CF00000025\n"          // word 2
      ":00000001FF\n";
  ASSERT_EQ(parse(good), 0);
  EXPECT_EQ(image_->program[0], 0x00040200u);
  EXPECT_EQ(image_->program[1], 0x00000000u);
  // The configuration record also has the low address 0x0008, which would land here if the upper
  // address were ignored.
  EXPECT_EQ(image_->program[2], kIcspErasedWord);
  EXPECT_EQ(image_->program[8], 0x00332211u);
  // Word 1 counts although it is zero, because an erased word has another value.
  size_t programmed = 0;
  for (uint32_t word : image_->program) {
    programmed += word != kIcspErasedWord ? 1 : 0;
  }
  EXPECT_EQ(programmed, 3u);  // word 0x4001 lies beyond the image
  EXPECT_EQ(image_->config[2], 0x00CF);
  EXPECT_EQ(image_->config[0], kIcspErasedConfig);
}

TEST_F(IcspImageTest, SkipsWordsBeyondEitherImage) {
  // Byte address 0x5800 is word 5632, one past the program image; 0x57FC the last word.
  const std::string text =
      ":0857FC00010203000405060090\n"
      ":0200000401F009\n"
      ":08002C00AA000000BB00000067\n"  // configuration words 11 and 12
      ":00000001FF\n";
  ASSERT_EQ(parse(text), 0);
  EXPECT_EQ(image_->program[kIcspProgramWords - 1], 0x00030201u);
  EXPECT_EQ(image_->config[11], 0x00AA);
}

// A line of 0 marks text that must be accepted; otherwise it is the line, counted from 1, where
// the parse must stop.
struct damaged_case_t {
  const char* name;
  std::string text;
  int line;
};

TEST_F(IcspImageTest, RefusesDamagedRecordsWithTheirLine) {
  const damaged_case_t cases[] = {
      {"whole", ":040000001122330096\n:00000001FF\n", 0},
      {"other start", ";040000001122330096\n:00000001FF\n", 1},
      {"checksum", ":040000001122330097\n:00000001FF\n", 1},
      {"short record", ":040000001122330\n:00000001FF\n", 1},
      {"long record", ":04000000112233009600\n:00000001FF\n", 1},
      {"not hexadecimal", ":04000000112233G096\n:00000001FF\n", 1},
      {"half a word", ":0300000011223397\n:00000001FF\n", 1},
      {"upper address size", ":0100000401FA\n:00000001FF\n", 1},
      {"blank line", ":040000001122330096\n\n:00000001FF\n", 2},
      {"no end record", ":040000001122330096\n:040004001122330092\n", 3},
      {"empty text", "", 1},
  };
  for (const damaged_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    int line = -1;
    if (c.line == 0) {
      EXPECT_EQ(parse(c.text, &line), 0);
      continue;
    }
    EXPECT_EQ(parse(c.text, &line), 1);
    EXPECT_EQ(line, c.line);
  }
}

TEST_F(IcspImageTest, WrittenImageReadsBackTheSame) {
  // The stride leaves erased gaps between written words. The mask keeps 24 bits: at i = 291 the
  // product 0x1242423 becomes 0x242423.
  for (size_t i = 0; i < kIcspProgramWords; i += 97) {
    image_->program[i] = static_cast<uint32_t>(i * 0x10101) & 0xFFFFFF;
  }
  image_->config[3] = 0x00E7;
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(icsp_image_write(*image_, out), 0);
  // A memory stream guarantees its text and size only after a flush or close, so it is closed
  // before the parse. The buffer then belongs to the caller, hence the free below.
  std::fclose(out);
  auto back = std::make_unique<icsp_image_t>();
  // Words the written text leaves out must read as erased, as in image_, and not as the zeros of a
  // new object.
  icsp_image_clear(back.get());
  int line = 0;
  EXPECT_EQ(icsp_image_parse(text, back.get(), &line), 0) << line;
  std::free(text);
  EXPECT_EQ(0, std::memcmp(back->program, image_->program, sizeof back->program));
  EXPECT_EQ(0, std::memcmp(back->config, image_->config, sizeof back->config));
}

}  // namespace
