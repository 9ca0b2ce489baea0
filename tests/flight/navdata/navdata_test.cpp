/*
 * Checks the navdata packets byte by byte, from the staged values to the packet and back into an
 * unpacked record. Tests stage values through the navdata_set_ calls, build a packet, and compare
 * it with an Image whose offsets are written out by hand, or read single words back through the
 * probe. The staging area, its option 9 layout and the state bits that choose the packet's kind
 * are shared by the whole process, so the fixture resets them before and after each test. The
 * later tests feed built and handmade packets to the unpacker and the option search, malformed
 * ones included.
 */
#include "flight/navdata/navdata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "flight/state/kelvane_state.h"
#include "tests/flight/navdata/navdata_probe.h"

namespace {

using Bytes = std::vector<uint8_t>;
using navdata_probe::staged_word;

// An expected packet, built from the format's offsets independently of the
// staging code.
class Image {
 public:
  // Starts as zeros, so a field that a test does not write is expected to be zero in the packet.
  explicit Image(size_t size) : bytes_(size, 0) {}
  // The checked access turns an offset outside the image into an exception instead of a stray
  // write. The wider writers all end here.
  void u8(size_t at, uint8_t v) { bytes_.at(at) = v; }
  // Low byte first, whatever the host's byte order, and with no demand on alignment.
  void u16(size_t at, uint16_t v) {
    u8(at, static_cast<uint8_t>(v));
    u8(at + 1, static_cast<uint8_t>(v >> 8));
  }
  void u32(size_t at, uint32_t v) {
    u16(at, static_cast<uint16_t>(v));
    u16(at + 2, static_cast<uint16_t>(v >> 16));
  }
  void i32(size_t at, int32_t v) { u32(at, static_cast<uint32_t>(v)); }
  void f32(size_t at, float v) { u32(at, std::bit_cast<uint32_t>(v)); }
  // The size counts the four bytes of the head itself, so adding it to an option's offset gives
  // the next option.
  void head(size_t at, uint16_t tag, uint16_t size) {
    u16(at, tag);
    u16(at + 2, size);
  }
  // Closes the image with the checksum option.
  void checksum() {
    // The checksum option takes the last eight bytes and sums everything before them, its own head
    // excluded. It must be written last, because a later change to the image would not be in the
    // sum.
    const size_t at = bytes_.size() - 8;
    uint32_t sum = 0;
    for (size_t i = 0; i < at; ++i) {
      sum += bytes_[i];
    }
    head(at, 0xFFFF, 8);
    u32(at + 4, sum);
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Returns a copy, so a test can hold one packet while it builds another.
Bytes built(int32_t mode) {
  const int32_t length = navdata_build_packet(mode);
  return Bytes(navdata_packet(), navdata_packet() + length);
}

// The first offset at which two packets differ, or -1.
long first_difference(const Bytes& a, const Bytes& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) {
      return static_cast<long>(i);
    }
  }
  // With the common part equal, packets of different length differ where the shorter one ends.
  return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

void header(Image& image, uint32_t state, uint32_t sequence, uint32_t vision_flag) {
  image.u32(0, 0x55667788);
  image.u32(4, state);
  image.u32(8, sequence);
  image.u32(12, vision_flag);
}

class Navdata : public ::testing::Test {
 protected:
  // With both bits clear, building by state gives the full packet; tests that want another kind
  // set a bit themselves.
  void SetUp() override {
    ASSERT_EQ(navdata_init(), 0);
    kelvane_state_set(STATE_NAVDATA_BOOTSTRAP | STATE_NAVDATA_DEMO, 0);
  }
  // The second init also brings back the usual option 9 layout after a test that changed it.
  void TearDown() override {
    navdata_init();
    kelvane_state_set(STATE_NAVDATA_BOOTSTRAP | STATE_NAVDATA_DEMO, 0);
  }
};

// The smallest packet has 16 header bytes and 8 checksum bytes. The sum can be followed by hand:
// 0x88 + 0x77 + 0x66 + 0x55 = 0x1BA, plus 0x08 from the state and 0x01 from the sequence gives
// 0x1C3, stored as C3 01 00 00.
TEST_F(Navdata, BootstrapPacketIsTheHeaderAndTheChecksum) {
  kelvane_state_set(STATE_NAVDATA_BOOTSTRAP, 1);
  navdata_set_state(0x800);
  navdata_set_vision_flags(0.0f, 0.0f, 0.0f, 0, 0);
  const Bytes golden{0x88, 0x77, 0x66, 0x55, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x08, 0x00, 0xC3, 0x01, 0x00, 0x00};
  EXPECT_EQ(built(kNavdataModeState), golden);
}

// Every writer of options 0, 7 and 16 with values of its own; the demo image
// below places them by hand.
void stage_demo_options() {
  navdata_set_ctrl_state(3, 2);
  // The two arguments part ways: 87 goes into option 0, while 11500 appears in option 2 and so is
  // absent from a demo packet.
  navdata_set_battery(11500, 87);
  navdata_set_euler_angles(-1500, 2500, 90000);
  navdata_set_altitude(612);
  navdata_set_velocity(12.5f, -7.25f, 3.0f);
  // The arguments are not stored in order: the last one, 4711, comes first at offset 40 of the
  // option, followed by 0x3F800000 and 2 to 12, and the leading 1 lands at offset 92.
  navdata_vision_listener(1, 0x3F800000, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 4711);
  const float attitude[9] = {1.0f, 0.5f, 0.25f, -1.0f, -0.5f, -0.25f, 2.0f, 4.0f, 8.0f};
  navdata_set_attitude_matrix(attitude);
  navdata_set_speeds_demo(100.0f, -200.0f, -612.0f);
  navdata_set_trims(0.0f, 1.5f, -2.5f);
  color_tag_result_t tags{};
  tags.count = 2;
  tags.position[0][0] = 500;
  tags.position[0][1] = 400;
  tags.position[1][0] = 100;
  tags.position[1][1] = 900;
  tags.width[0] = 30;
  tags.width[1] = 31;
  tags.height[0] = 40;
  tags.height[1] = 41;
  tags.distance[0] = 1234.75f;
  tags.distance[1] = 99.0f;
  navdata_set_detection(&tags);
}

// Offset 36, right after the two velocity components, is not written here, so option 0 must hold
// zero there although a third component of 3.0 was staged.
void expect_demo_option0(Image& p, size_t at) {
  p.head(at, 0, 148);
  p.u32(at + 4, 0x00030002);
  p.i32(at + 8, 87);
  p.f32(at + 12, -1500.0f);
  p.f32(at + 16, 2500.0f);
  p.f32(at + 20, 90000.0f);
  p.i32(at + 24, 612);
  p.f32(at + 28, 12.5f);
  p.f32(at + 32, -7.25f);
  p.u32(at + 40, 4711);
  p.u32(at + 44, 0x3F800000);
  for (uint32_t i = 1; i < 9; ++i) {
    p.u32(at + 44 + 4 * i, i + 1);
  }
  p.u32(at + 80, 10);
  p.u32(at + 84, 11);
  p.u32(at + 88, 12);
  p.u32(at + 92, 1);
  p.u32(at + 96, 0);
  const float attitude[9] = {1.0f, 0.5f, 0.25f, -1.0f, -0.5f, -0.25f, 2.0f, 4.0f, 8.0f};
  for (size_t i = 0; i < 9; ++i) {
    p.f32(at + 100 + 4 * i, attitude[i]);
  }
  p.f32(at + 136, 100.0f);
  p.f32(at + 140, -200.0f);
  p.f32(at + 144, -612.0f);
}

void expect_trims_option(Image& p, size_t at) {
  p.head(at, 7, 16);
  p.f32(at + 4, 0.0f);
  p.f32(at + 8, 1.5f);
  p.f32(at + 12, -2.5f);
}

// After the count at 4 come five arrays with room for four entries each, starting at 24, 40, 56,
// 72 and 88, which ends the option at 104. Two tags fill half of each array and the rest stays
// zero. Distances lose their fraction, so 1234.75 is sent as 1234.
void expect_detection_option(Image& p, size_t at) {
  p.head(at, 16, 104);
  p.i32(at + 4, 2);
  const int32_t x[2] = {500, 100}, y[2] = {400, 900}, w[2] = {30, 31}, h[2] = {40, 41};
  const uint32_t d[2] = {1234, 99};
  for (size_t i = 0; i < 2; ++i) {
    p.i32(at + 24 + 4 * i, x[i]);
    p.i32(at + 40 + 4 * i, y[i]);
    p.i32(at + 56 + 4 * i, w[i]);
    p.i32(at + 72 + 4 * i, h[i]);
    p.u32(at + 88 + 4 * i, d[i]);
  }
}

// The options follow each other without gaps: 16 + 148 = 164, + 16 = 180, + 104 = 284, and the
// checksum option brings the packet to 292 bytes.
TEST_F(Navdata, DemoPacketCarriesOptionsZeroSevenAndSixteen) {
  kelvane_state_set(STATE_NAVDATA_DEMO, 1);
  navdata_set_state(0x400);
  navdata_set_sequence(77);
  navdata_set_vision_flags(0.0f, 0.0f, 0.0f, 1, 0);
  stage_demo_options();

  Image expected(292);
  header(expected, 0x400, 77, 1);
  expect_demo_option0(expected, 16);
  expect_trims_option(expected, 164);
  expect_detection_option(expected, 180);
  expected.checksum();

  const Bytes packet = built(kNavdataModeState);
  EXPECT_EQ(first_difference(packet, expected.bytes()), -1) << "first byte that differs";
  EXPECT_EQ(packet.size(), 292u);
}

// Each option starts where the one before it ends, so a changed size moves everything behind it.
// The order is not that of the tags: option 7 follows option 0, and option 17 comes before option
// 16. Most writers get values of their own, so that swapped fields show up as a difference.
TEST_F(Navdata, FullPacketHasEveryOptionAtItsOffset) {
  navdata_set_state(0x12345678);
  navdata_set_sequence(0xA0B0C0D0);
  stage_demo_options();
  navdata_set_time(0x00A00123);
  const uint16_t raw_accs[3] = {0x0801, 0x0802, 0x0803};
  const uint16_t raw_gyros[5] = {0x0681, 0x0682, 0x0683, 0x0684, 0x0685};
  uint8_t tail[14];
  for (uint8_t i = 0; i < 14; ++i) {
    tail[i] = static_cast<uint8_t>(0xE0 + i);
  }
  navdata_set_raw_accs(raw_accs);
  navdata_set_raw_gyros(raw_gyros);
  navdata_set_raw_tail(tail);
  navdata_set_temperature(12.5f);
  navdata_set_frame_word22(0xBEEF);
  navdata_set_phys_accs(10.0f, -20.0f, -1000.0f);
  navdata_set_phys_gyros(0.5f, -0.5f, 1.5f);
  navdata_set_frame_word26a(0x2626);
  navdata_set_frame_word24(0x2424);
  navdata_set_frame_word26b(0x2627);
  navdata_set_gyro_offsets(0.125f, -0.125f, 0.0f);
  navdata_set_acc_angles(-300, 450);
  navdata_set_attitude_loop(101, 102, 103, 104, 105);
  navdata_set_attitude_loop_b(201, 202, 203);
  navdata_set_user_input(-1, 1, 0, 1, 1);
  navdata_set_motor_pwm(10, 20, 30, 40);
  navdata_set_motor_speeds(11, 21, 31, 41);
  navdata_set_vz_loop(150, 160);
  navdata_set_altitude_integrator(1.25f, 500.0f);
  navdata_set_mixing(-5, 6, -7, 8.5f);
  // These zeros match the unwritten bytes 404 to 419 of the expected image.
  navdata_set_euler_refs(0, 0, 0, 0.0f);
  navdata_set_analog4(0x1111, 0x2222, 0x3333, 0x4444);
  navdata_set_ultrasound(580);
  navdata_set_altitude_ref(155);
  navdata_set_ultrasound_raw(2250);
  // One call feeds three places: the floats go to option 11, the 1 to the header's last word and
  // the 3 to the start of option 13.
  navdata_set_vision_flags(310.0f, -320.0f, 0.5f, 1, 3);
  for (uint32_t i = 0; i < 5; ++i) {
    navdata_set_vision_pairs(static_cast<int32_t>(300 + i), static_cast<int32_t>(400 + i), i);
  }
  navdata_set_hover_loop(0.1f, 0.2f, 0.3f, 0.4f);
  navdata_set_vision_word(9);
  navdata_set_vision_result(0.01f, 0.02f, 0.03f, 640, 0x00200004);
  navdata_set_vision_velocity(1.0f, 2.0f, 3.0f);
  navdata_set_camera_rates(-0.01f, -0.02f, -0.03f);
  navdata_set_opt14_word0(0x14000000);
  navdata_set_opt14_word1(0x14000001);
  navdata_set_opt14_word2(0x14000002);
  navdata_set_opt14_word3(0x14000003);
  navdata_set_opt14_word4(0x14000004);
  navdata_set_opt14_word5(0x14000005);
  for (uint32_t i = 0; i < 20; ++i) {
    navdata_set_opt14_table(0x14100000 + i, i);
  }
  int32_t status[30];
  int32_t positions[60];
  for (int32_t i = 0; i < 30; ++i) {
    status[i] = i % 3;
    positions[2 * i] = 10 * i;
    positions[2 * i + 1] = -10 * i;
  }
  navdata_set_trackers(status, positions);
  navdata_set_loop_time(1234);

  Image p(1192);
  header(p, 0x12345678, 0xA0B0C0D0, 1);
  expect_demo_option0(p, 16);
  expect_trims_option(p, 164);
  // Option 1 at 180.
  p.head(180, 1, 8);
  p.u32(184, 0x00A00123);
  // Option 2 at 188.
  p.head(188, 2, 38);
  p.u16(192, 0x0801);
  p.u16(194, 0x0802);
  p.u16(196, 0x0803);
  for (size_t i = 0; i < 5; ++i) {
    p.u16(198 + 2 * i, static_cast<uint16_t>(0x0681 + i));
  }
  p.i32(208, 11500);
  for (size_t i = 0; i < 14; ++i) {
    p.u8(212 + i, static_cast<uint8_t>(0xE0 + i));
  }
  // Option 3 at 226.
  p.head(226, 3, 46);
  // Option 2 has 38 bytes, so option 3 starts at 226 and its words are not aligned to four. Code
  // that reads or writes them through a word pointer would break on that.
  p.f32(230, 12.5f);
  p.u16(234, 0xBEEF);
  p.f32(236, 10.0f);
  p.f32(240, -20.0f);
  p.f32(244, -1000.0f);
  p.f32(248, 0.5f);
  p.f32(252, -0.5f);
  p.f32(256, 1.5f);
  // These three are staged as 16-bit values but take four bytes each in the packet.
  p.u32(260, 0x2626);
  p.u32(264, 0x2424);
  p.u32(268, 0x2627);
  // Option 4 at 272.
  p.head(272, 4, 16);
  // The third gyro offset, at 284, was staged as zero and so needs no line here.
  p.f32(276, 0.125f);
  p.f32(280, -0.125f);
  // Option 5 at 288.
  p.head(288, 5, 12);
  p.f32(292, -300.0f);
  p.f32(296, 450.0f);
  // Option 6 at 300: first, second, fourth, fifth, then b's second, first,
  // third, then the third.
  p.head(300, 6, 36);
  p.i32(304, 101);
  p.i32(308, 102);
  p.i32(312, 104);
  p.i32(316, 105);
  p.i32(320, 202);
  p.i32(324, 201);
  p.i32(328, 203);
  p.i32(332, 103);
  // Option 8 at 336.
  p.head(336, 8, 24);
  p.i32(340, -1);
  p.i32(344, 1);
  p.i32(348, 0);
  p.i32(352, 1);
  p.i32(356, 1);
  // Option 9 at 360.
  p.head(360, 9, 68);
  // The four motors take one byte each, the first motor in the lowest: 10, 20, 30 and 40 are 0A 14
  // 1E 28 in the packet, which reads as 0x281E140A.
  p.u32(364, 0x281E140A);
  p.u32(368, 0x291F150B);
  p.i32(372, 150);
  p.i32(376, 160);
  p.f32(380, 1.25f);
  p.f32(384, 500.0f);
  p.i32(388, -5);
  p.i32(392, 6);
  p.i32(396, -7);
  p.f32(400, 8.5f);
  p.u16(420, 0x1111);
  p.u16(422, 0x2222);
  p.u16(424, 0x3333);
  p.u16(426, 0x4444);
  // Option 10 at 428.
  p.head(428, 10, 20);
  p.i32(432, 580);
  p.f32(436, 3.0f);
  p.i32(440, 155);
  p.i32(444, 2250);
  // Option 11 at 448.
  p.head(448, 11, 16);
  p.f32(452, 310.0f);
  p.f32(456, -320.0f);
  p.f32(460, 0.5f);
  // Option 12 at 464.
  p.head(464, 12, 44);
  for (size_t i = 0; i < 5; ++i) {
    // The pairs are split into two arrays, all five first values and then all five second ones.
    p.i32(468 + 4 * i, static_cast<int32_t>(300 + i));
    p.i32(488 + 4 * i, static_cast<int32_t>(400 + i));
  }
  // Option 13 at 508.
  p.head(508, 13, 92);
  p.i32(512, 3);
  p.f32(520, 0.1f);
  p.f32(524, 0.2f);
  p.f32(528, 0.3f);
  p.f32(532, 0.4f);
  p.u32(536, 9);
  p.f32(540, 0.01f);
  p.f32(544, 0.02f);
  p.f32(548, 0.03f);
  p.i32(552, 640);
  p.u32(556, 0x00200004);
  p.f32(560, 1.0f);
  p.f32(564, 2.0f);
  p.f32(568, 3.0f);
  p.f32(572, -0.01f);
  p.f32(576, -0.02f);
  p.f32(580, -0.03f);
  // Option 14 at 600.
  p.head(600, 14, 108);
  for (uint32_t i = 0; i < 6; ++i) {
    p.u32(604 + 4 * i, 0x14000000 + i);
  }
  for (uint32_t i = 0; i < 20; ++i) {
    p.u32(628 + 4 * i, 0x14100000 + i);
  }
  // Option 15 at 708.
  p.head(708, 15, 364);
  for (int32_t i = 0; i < 30; ++i) {
    // The 30 status words end at 832, where the positions begin as 30 pairs of eight bytes each.
    p.i32(712 + 4 * static_cast<size_t>(i), i % 3);
    p.i32(832 + 8 * static_cast<size_t>(i), 10 * i);
    p.i32(836 + 8 * static_cast<size_t>(i), -10 * i);
  }
  // Option 17 at 1072, then option 16 at 1080.
  p.head(1072, 17, 8);
  p.u32(1076, 1234);
  expect_detection_option(p, 1080);
  p.checksum();

  const Bytes packet = built(kNavdataModeState);
  EXPECT_EQ(packet.size(), 1192u);
  EXPECT_EQ(first_difference(packet, p.bytes()), -1) << "first byte that differs";
  // Mode 1 builds the full packet whatever the bits say.
  kelvane_state_set(STATE_NAVDATA_BOOTSTRAP | STATE_NAVDATA_DEMO, 1);
  // The second build must equal the first to the last byte, which also shows that building alone
  // does not advance the sequence number.
  EXPECT_EQ(first_difference(built(kNavdataModeFull), p.bytes()), -1);
}

// The major code fills the upper half of the word and the minor code the lower. Each is cut to 16
// bits first, or a minor code of 0xFFFF1 would spill into the major one.
TEST_F(Navdata, ControlStateKeepsTheLowSixteenBitsOfEachCode) {
  struct Case {
    uint32_t major, minor, word;
  };
  for (const Case& c : {Case{3, 2, 0x00030002}, Case{0x12345, 1, 0x23450001},
                        Case{2, 0xFFFF1, 0x0002FFF1}, Case{0, 0, 0}}) {
    navdata_set_ctrl_state(c.major, c.minor);
    EXPECT_EQ(staged_word(0, 4), c.word) << c.major << "," << c.minor;
  }
}

// The entries past the new count keep 1002 and 1003 from the first call, and the 9 given at index
// 2 is ignored. A reader of the option must therefore go by the count, not by nonzero entries.
TEST_F(Navdata, DetectionOfTwoTagsKeepsTheOtherEntries) {
  color_tag_result_t tags{};
  tags.count = 4;
  for (int i = 0; i < 4; ++i) {
    tags.position[i][0] = 1000 + i;
  }
  navdata_set_detection(&tags);
  tags.count = 2;
  tags.position[0][0] = 7;
  tags.position[1][0] = 8;
  tags.position[2][0] = 9;
  navdata_set_detection(&tags);
  EXPECT_EQ(staged_word(16, 4), 2u);
  EXPECT_EQ(staged_word(16, 24), 7u);
  EXPECT_EQ(staged_word(16, 28), 8u);
  EXPECT_EQ(staged_word(16, 32), 1002u);
  EXPECT_EQ(staged_word(16, 36), 1003u);
}

// The count sent is cut to the four entries that fit, so it does not promise more than the option
// holds. Offset 24 + 12 is the fourth position; a fifth would land at 40, which belongs to the
// next array.
TEST_F(Navdata, DetectionOfTenTagsSendsTheFirstFourAndCountsFour) {
  color_tag_result_t tags{};
  tags.count = 10;
  for (int i = 0; i < 10; ++i) {
    tags.position[i][0] = 100 + i;
    tags.distance[i] = static_cast<float>(200 + i);
  }
  navdata_set_detection(&tags);
  EXPECT_EQ(staged_word(16, 4), 4u);
  EXPECT_EQ(staged_word(16, 24 + 12), 103u);
  EXPECT_EQ(staged_word(16, 88 + 12), 203u);
  // Nothing spills into the next array or past the option.
  EXPECT_EQ(staged_word(16, 40), 0u);
  const Bytes packet = built(kNavdataModeFull);
  EXPECT_EQ(packet.size(), 1192u);
  // The checksum option still starts at 1184, so the extra tags moved or overwrote nothing at the
  // packet's end.
  EXPECT_EQ(packet[1184], 0xFF);
  EXPECT_EQ(packet[1186], 8);

  // A negative count is sent as 0, not as a huge unsigned number.
  tags.count = -3;
  navdata_set_detection(&tags);
  EXPECT_EQ(staged_word(16, 4), 0u);
}

// The fraction is cut off, negative values and NaN become 0, and values too large stop at
// 0xFFFFFFFF. A bare cast of such values is undefined in C++, so the limits have to be tested
// first. 3.0e9 is above the largest signed 32-bit number and shows that the conversion is
// unsigned.
TEST_F(Navdata, DetectionDistanceBecomesAnUnsignedInteger) {
  struct Case {
    float distance;
    uint32_t word;
  };
  for (const Case& c :
       {Case{99.9f, 99}, Case{0.5f, 0}, Case{-12.0f, 0},
        Case{std::numeric_limits<float>::quiet_NaN(), 0}, Case{3.0e9f, 3000000000u},
        Case{1.0e12f, 0xFFFFFFFF}, Case{std::numeric_limits<float>::infinity(), 0xFFFFFFFF}}) {
    color_tag_result_t tags{};
    tags.count = 1;
    tags.distance[0] = c.distance;
    navdata_set_detection(&tags);
    EXPECT_EQ(staged_word(16, 88), c.word) << c.distance;
  }
}

// Indexes 19 and 4 are the last valid ones of tables with 20 and 5 entries. 0xFFFFFFFF catches a
// check made on a signed index or after a multiplication: times four it wraps to just before the
// table.
TEST_F(Navdata, IndexedWritersIgnoreIndexesPastTheirTables) {
  navdata_set_opt14_table(0xAAAA, 19);
  navdata_set_vision_pairs(0x55, 0x66, 4);
  const Bytes before = built(kNavdataModeFull);
  navdata_set_opt14_table(0xBBBB, 20);
  navdata_set_opt14_table(0xBBBB, 0xFFFFFFFF);
  navdata_set_vision_pairs(0x77, 0x88, 5);
  EXPECT_EQ(built(kNavdataModeFull), before);
  EXPECT_EQ(staged_word(14, 28 + 4 * 19), 0xAAAAu);
  EXPECT_EQ(staged_word(12, 4 + 16), 0x55u);
  EXPECT_EQ(staged_word(12, 24 + 16), 0x66u);
}

// This layout has no motor speeds, which offset 0 expresses since the option's head lies there.
// The option shrinks from 68 to 64 bytes, and the packet with it from 1192 to 1188.
TEST_F(Navdata, OlderOptionNineLayoutMovesItsFields) {
  static constexpr navdata_option9_layout_t older{.size = 64,
                                                  .motor_pwm = 4,
                                                  .motor_speeds = 0,
                                                  .vz_loop = 8,
                                                  .altitude_integrator = 16,
                                                  .mixing = 24,
                                                  .euler_refs = 40,
                                                  .analog4 = 56};
  ASSERT_EQ(navdata_init_with_layout(&older), 0);
  navdata_set_motor_pwm(1, 2, 3, 4);
  navdata_set_motor_speeds(9, 9, 9, 9);
  navdata_set_vz_loop(-8, -9);
  navdata_set_analog4(0xA1, 0xA2, 0xA3, 0xA4);
  const Bytes packet = built(kNavdataModeFull);
  EXPECT_EQ(packet.size(), 1188u);
  const uint8_t* option = navdata_find_option(packet.data() + 16, packet.size() - 16, 9);
  ASSERT_NE(option, nullptr);
  EXPECT_EQ(option[2], 64);
  // The bytes after the head are the four motor values and then -8 and -9, low byte first; the
  // speeds of 9 must not turn up anywhere among them.
  EXPECT_EQ(Bytes(option + 4, option + 16),
            (Bytes{1, 2, 3, 4, 0xF8, 0xFF, 0xFF, 0xFF, 0xF7, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(option + 56, option + 64), (Bytes{0xA1, 0, 0xA2, 0, 0xA3, 0, 0xA4, 0}));
  // The option still parses within a packet whose checksum covers it.
  uint8_t record[kNavdataUnpackedSize];
  uint32_t checksum = 0;
  EXPECT_EQ(navdata_unpack(record, packet.data(), packet.size(), &checksum), 0);
  EXPECT_EQ(checksum, navdata_checksum(packet.data(), packet.size() - 8));
}

// A layout is refused if its size exceeds the 68 bytes set aside, if a field runs past the end, or
// if a nonzero offset falls inside the four-byte head. A refused layout must leave the one in use
// untouched, as the final size of 1192 shows.
TEST_F(Navdata, RefusesALayoutThatDoesNotFitTheStagingArea) {
  navdata_option9_layout_t layout = kNavdataOption9Layout;
  layout.size = 72;
  EXPECT_EQ(navdata_init_with_layout(&layout), -1);
  layout = kNavdataOption9Layout;
  layout.analog4 = 62;  // eight bytes from 62 run past 68
  EXPECT_EQ(navdata_init_with_layout(&layout), -1);
  layout = kNavdataOption9Layout;
  layout.mixing = 2;  // inside the head
  EXPECT_EQ(navdata_init_with_layout(&layout), -1);
  EXPECT_EQ(navdata_init_with_layout(nullptr), -1);
  EXPECT_EQ(built(kNavdataModeFull).size(), 1192u);
}

// 255 + 255 + 1 + 128 = 639, or 0x27F. With signed bytes the 0xFF and 0x80 would count as
// negative.
TEST(NavdataChecksum, SumsTheBytesAsUnsigned) {
  const uint8_t bytes[] = {0xFF, 0xFF, 0x01, 0x80};
  EXPECT_EQ(navdata_checksum(bytes, sizeof bytes), 0x27Fu);
  EXPECT_EQ(navdata_checksum(bytes, 0), 0u);
}

// The record begins with 8 bytes for the state and the sequence, and its slots then follow in
// order of tag, unlike the packet. Each slot is as large as its option: 8 + 148 = 156, + 8 = 164,
// + 38 = 202.
TEST(NavdataUnpackedRecord, OptionsLieAtTheirSlots) {
  const size_t expected[19] = {8,   156, 164, 202, 248, 264, 276,  312,  328, 352,
                               420, 440, 456, 500, 592, 700, 1064, 1168, 1176};
  for (uint16_t tag = 0; tag <= 18; ++tag) {
    EXPECT_EQ(navdata_unpacked_offset(tag), expected[tag]) << tag;
  }
}

class NavdataUnpack : public Navdata {
 protected:
  uint8_t record_[kNavdataUnpackedSize];
  uint32_t checksum_ = 0;
  int unpack(const Bytes& packet) {
    return navdata_unpack(record_, packet.data(), packet.size(), &checksum_);
  }
};

TEST_F(NavdataUnpack, FullPacketLandsInItsSlots) {
  navdata_set_state(0xCAFE0001);
  navdata_set_vision_flags(1.0f, 2.0f, 3.0f, 1, 2);
  navdata_set_loop_time(4321);
  const Bytes packet = built(kNavdataModeFull);
  // A filled record makes bytes that the unpacker fails to write or clear visible, above all in
  // the slot of option 18.
  std::memset(record_, 0xAA, sizeof record_);
  ASSERT_EQ(unpack(packet), 0);
  EXPECT_EQ(checksum_, navdata_checksum(packet.data(), packet.size() - 8));
  // Of the header, the record keeps just the state and the sequence.
  EXPECT_EQ(Bytes(record_, record_ + 8), (Bytes{0x01, 0x00, 0xFE, 0xCA, 1, 0, 0, 0}));
  // Compares whole options, heads included, each found in the packet by its tag because the
  // packet's order differs from the record's.
  for (uint16_t tag = 0; tag <= 17; ++tag) {
    const uint8_t* option = navdata_find_option(packet.data() + 16, packet.size() - 16, tag);
    ASSERT_NE(option, nullptr) << tag;
    const size_t size = option[2] | option[3] << 8;
    EXPECT_EQ(0, std::memcmp(record_ + navdata_unpacked_offset(tag), option, size)) << tag;
  }
  // Option 18 is never sent: its slot stays clear.
  EXPECT_EQ(Bytes(record_ + 1176, record_ + 1216), Bytes(40, 0));
}

// Packets made by hand: a header, then the given bytes.
Bytes packet_of(std::initializer_list<uint8_t> options) {
  // The header carries the magic word and sequence 1, with its remaining bytes zero. No checksum
  // option is added, so the caller has to supply one, or leave it out on purpose.
  Bytes packet(kNavdataHeaderSize + options.size(), 0);
  const uint8_t header[] = {0x88, 0x77, 0x66, 0x55, 0, 0, 0, 0, 1};
  std::copy(std::begin(header), std::end(header), packet.begin());
  std::copy(options.begin(), options.end(), packet.begin() + kNavdataHeaderSize);
  return packet;
}

TEST_F(NavdataUnpack, RejectsMalformedPackets) {
  struct Case {
    const char* what;
    Bytes packet;
  };
  // Each row breaks one rule of the walk over the options. A size of zero would keep the walk in
  // place forever, and a size under four would put the next head inside the current one. The walk
  // must also reach a complete checksum option of eight bytes before the data ends.
  const Case cases[] = {
      {"shorter than its header", Bytes(10, 0)},
      {"no checksum option", packet_of({1, 0, 8, 0, 1, 2, 3, 4})},
      {"zero size", packet_of({1, 0, 0, 0, 0xFF, 0xFF, 8, 0, 0, 0, 0, 0})},
      {"size shorter than the head", packet_of({1, 0, 2, 0, 0xFF, 0xFF, 8, 0, 0, 0, 0, 0})},
      {"size past the end", packet_of({1, 0, 200, 0, 1, 2, 3, 4})},
      {"unknown tag", packet_of({19, 0, 4, 0, 0xFF, 0xFF, 8, 0, 0, 0, 0, 0})},
      {"checksum option cut short", packet_of({0xFF, 0xFF, 8, 0, 1, 2})},
      {"checksum option of 4 bytes", packet_of({0xFF, 0xFF, 4, 0})},
      {"head cut short", packet_of({1, 0})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unpack(c.packet), -1) << c.what;
  }
}

TEST_F(NavdataUnpack, CopiesAnOversizedOptionOnlyWithinItsSlot) {
  // Option 1 (8 bytes) sent with 12; the bytes past its slot are not copied
  // into option 2's.
  const Bytes packet = packet_of({1,    0,    12,   0,    0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                  0x77, 0x88, 0xFF, 0xFF, 8,    0,    0x78, 0x56, 0x34, 0x12});
  ASSERT_EQ(unpack(packet), 0);
  // The value is handed back as it was sent, although it does not match the bytes; comparing it
  // with navdata_checksum is left to the caller.
  EXPECT_EQ(checksum_, 0x12345678u);
  // The head is copied as sent, so it still says 12 although the slot holds 8 bytes. Code that
  // reads the record must not take that size as the length of the data there.
  EXPECT_EQ(Bytes(record_ + 156, record_ + 164), (Bytes{1, 0, 12, 0, 0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(Bytes(record_ + 164, record_ + 172), Bytes(8, 0));
}

// Option 7 has 8 bytes, so the walk finds option 16 at offset 8, and from there the checksum
// option at 12. A tag that is not present gives null.
TEST(NavdataFindOption, WalksBySizesAndStopsAtTheEnd) {
  const Bytes options{7, 0, 8, 0, 1, 2, 3, 4, 16, 0, 4, 0, 0xFF, 0xFF, 8, 0, 0, 0, 0, 0};
  EXPECT_EQ(navdata_find_option(options.data(), options.size(), 7), options.data());
  EXPECT_EQ(navdata_find_option(options.data(), options.size(), 16), options.data() + 8);
  EXPECT_EQ(navdata_find_option(options.data(), options.size(), 3), nullptr);
  // An option that claims more than is left is not handed out.
  EXPECT_EQ(navdata_find_option(options.data(), 10, 16), nullptr);
  const Bytes zero{7, 0, 0, 0, 16, 0, 4, 0};
  // A size of zero ends the search with null; stepping by it would never reach option 16.
  EXPECT_EQ(navdata_find_option(zero.data(), zero.size(), 16), nullptr);
}

}  // namespace
