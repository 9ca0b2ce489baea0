// Firmware packages built here, read back from a file and from memory:
// listing, reading (stored and zlib-compressed sections), verification, and
// the codes of damaged or lying packages.
#include "platform/update/upk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "board/board.h"
#include "gtest/gtest.h"
#include "platform/update/cksum.h"

namespace {

// ---- Building packages ----

void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  // Writes little-endian, lowest byte first: 0x01020304 lands as 04 03 02 01. The vector is not
  // grown, so at + 4 must not exceed its size.
  for (int i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The inverse of put32. Each byte is widened to uint32_t before its shift, because p[3] << 24 on a
// promoted int could reach the sign bit.
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// What build is asked to store for one section. Tests keep the plan and compare it with what the
// reader returns.
struct section_plan {
  uint32_t type;
  std::vector<uint8_t> data;  // as it is once read back
  // When true, build stores a zlib stream of data and records the plain size; when false, the
  // bytes go in as they are and that field is 0.
  bool compress = false;
};

// Sizes that build both writes into the package header and really uses for the layout, so a
// shorter or longer header remains a consistent package. To make a package lie, a test patches the
// bytes afterwards.
struct package_layout {
  uint32_t header_size = kUpkHeaderSize;
  uint32_t section_header_size = kUpkSectionHeaderSize;
};

// Where each section's header starts in the built package.
struct built_package {
  // The whole image. Tests patch it through the two offset lists below, which do not follow later
  // changes to the bytes.
  std::vector<uint8_t> bytes;
  // Indexed by section number. With the default layout the first header starts at 56 and its data
  // at 76; after 1000 bytes of data the second header starts at 1076.
  std::vector<size_t> header_at;
  std::vector<size_t> data_at;
};

// Overloads zlib's own deflate; the parameter types keep the two apart. compressBound gives the
// worst-case size, so compress2 cannot run out of room. It then replaces size with the real
// length, to which the buffer is cut.
std::vector<uint8_t> deflate(const std::vector<uint8_t>& data) {
  uLongf size = compressBound(data.size());
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), Z_BEST_COMPRESSION), Z_OK);
  out.resize(size);
  return out;
}

// Lays out the package header, then for each section its header, its stored bytes and zero
// padding. Fields are first written into full-size buffers and then cut or extended to the
// layout's sizes, so a short layout loses its last fields instead of being written past its end.
built_package build(const std::vector<section_plan>& sections, package_layout layout = {}) {
  built_package package;
  std::vector<uint8_t>& bytes = package.bytes;
  // At least the full header, even for a layout of 40 bytes, since the writes below reach offset
  // 55.
  bytes.assign(std::max<size_t>(layout.header_size, kUpkHeaderSize), 0);
  std::memcpy(bytes.data(), "UPK!", 4);
  put32(bytes, 4, 0x01020304);  // kept as it stands by the reader
  put32(bytes, kUpkHeaderSizeOffset, layout.header_size);
  put32(bytes, kUpkSectionHeaderSizeOffset, layout.section_header_size);
  // Gives each byte its own value, from 0xB0 at offset 16 to 0xC3 at offset 35, so a shifted or
  // swapped copy shows up in the header comparisons.
  for (size_t at = 16; at < 36; ++at) {
    bytes[at] = static_cast<uint8_t>(0xA0 + at);
  }
  put32(bytes, kUpkVersionMajorOffset, 1);
  put32(bytes, kUpkVersionMinorOffset, 2);
  put32(bytes, kUpkVersionRevisionOffset, 3);
  put32(bytes, 48, 0xDEADBEEF);
  put32(bytes, 52, 0xCAFEF00D);
  // Cuts a short header or extends a long one with zeros. It must come after the last field write
  // and before the first section is appended.
  bytes.resize(layout.header_size);
  for (const section_plan& section : sections) {
    // From here on, size and CRC describe the stored bytes. For a compressed section that is the
    // zlib stream, so its CRC can be checked without inflating.
    std::vector<uint8_t> stored = section.compress ? deflate(section.data) : section.data;
    std::vector<uint8_t> header(std::max<size_t>(layout.section_header_size, 20), 0);
    put32(header, 0, section.type);
    put32(header, 4, static_cast<uint32_t>(stored.size()));
    put32(header, 8, cksum_compute(stored.data(), stored.size()));
    put32(header, 12, 0x5A5A5A5A);
    // The size after inflating. Zero marks a section stored as it is, which is also how a header
    // too short to hold this field is read.
    put32(header, 16, section.compress ? static_cast<uint32_t>(section.data.size()) : 0);
    // Eight bytes keep only type and size; 32 bytes add 12 zeros after the known fields.
    header.resize(layout.section_header_size);
    package.header_at.push_back(bytes.size());
    bytes.insert(bytes.end(), header.begin(), header.end());
    package.data_at.push_back(bytes.size());
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    // Padding is counted neither in the size field nor in the CRC. Five bytes need (4 - 1) % 4 = 3
    // more; for four bytes the outer % 4 turns 4 into 0, so aligned or empty data gets none.
    bytes.resize(bytes.size() + (4 - stored.size() % 4) % 4, 0);
  }
  return package;
}

// Repeatable pseudo-random bytes: the same seed gives the same data on each run. The byte is taken
// from bit 16 up because the low bits of such a generator repeat after a short period.
std::vector<uint8_t> filled(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = seed;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

// Compressible text, so the compressed section is much smaller than its data.
std::vector<uint8_t> text_of(size_t size) {
  std::vector<uint8_t> bytes(size);
  const char* words = "rootfs squashfs block ";
  // Repeats the 22-byte phrase, without its terminating zero, and cuts it wherever size falls.
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(words[i % std::strlen(words)]);
  }
  return bytes;
}

// Kernel (stored), root file system (compressed), a 5-byte stored trailer.
std::vector<section_plan> three_sections() {
  // Type 7 appears twice so that a search can be made to skip the first match. The 5-byte trailer
  // is followed by 3 bytes of padding, which the damage table cuts into.
  return {{7, filled(1000, 1)}, {9, text_of(5000), true}, {7, {'e', 'n', 'd', '!', '\n'}}};
}

// ---- Opening packages from a file or from memory ----

enum class source { file, memory };

// Becomes part of test names, so it must stay alphanumeric, and the two results must differ.
std::string source_name(source s) {
  return s == source::file ? "File" : "Memory";
}

// Gives each test an empty slot table and packages that live long enough. Several tests expect a
// particular slot number, such as 0 for the first open, so no slot may stay open from one test to
// the next.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(board_hw_init(), 0); }

  // Closes the whole table, whatever the test opened. Slots that are already free answer with an
  // error code, which is ignored. The images are members, so they are still alive while their
  // slots are closed.
  void TearDown() override {
    for (int slot = 0; slot < kUpkSlotCount; ++slot) {
      upk_close(slot);
    }
  }

  // Returns the path in the form upk_open_file takes; direct access to the file has to go through
  // board_path. The stream is flushed and closed on return, before the caller opens the package.
  std::string write_file(const std::vector<uint8_t>& bytes) {
    // A new number for each file, so that a second package does not truncate one that an open slot
    // is still reading.
    std::string path = "/update/package" + std::to_string(files_++) + ".upk";
    std::ofstream out(board_path(path.c_str()).c_str(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Returns the slot, or the code of the failed open. For memory the bytes are copied into the
  // fixture first, so callers may pass a temporary such as build(...).bytes.
  int open(source from, const std::vector<uint8_t>& bytes) {
    if (from == source::file) {
      return upk_open_file(write_file(bytes).c_str());
    }
    images_.push_back(bytes);
    return upk_open_memory(images_.back().data(), images_.back().size());
  }

 private:
  int files_ = 0;
  // A deque leaves its existing elements in place when one is added, so earlier slots keep valid
  // images.
  std::deque<std::vector<uint8_t>> images_;  // must outlive their slots
};

// Each test on this fixture runs twice, once per source, and expects the same results and codes
// from both.
class BothSources : public PackageTest, public ::testing::WithParamInterface<source> {};

INSTANTIATE_TEST_SUITE_P(Sources, BothSources, ::testing::Values(source::file, source::memory),
                         [](const auto& test) { return source_name(test.param); });

TEST_P(BothSources, ReadsABuiltPackageBackSectionBySection) {
  const std::vector<section_plan> sections = three_sections();
  const built_package package = build(sections);
  int slot = open(GetParam(), package.bytes);
  ASSERT_GE(slot, 0);

  ASSERT_EQ(upk_list_sections(slot), 3);
  EXPECT_EQ(upk_verify_all(slot), 0);
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    uint8_t header[kUpkSectionHeaderSize];
    ASSERT_EQ(upk_get_section_header(slot, n, header, sizeof header), 20);
    EXPECT_EQ(0, std::memcmp(header, &package.bytes[package.header_at[n]], sizeof header));
    EXPECT_EQ(upk_verify_section(slot, n), 0);

    // 64 bytes more than needed, so the returned count has to come from the section and not from
    // the size of the buffer.
    std::vector<uint8_t> got(sections[n].data.size() + 64, 0xEE);
    ASSERT_EQ(upk_read_section(slot, n, got.data(), got.size()),
              static_cast<int>(sections[n].data.size()));
    got.resize(sections[n].data.size());
    EXPECT_EQ(got, sections[n].data);
  }
  // The compressed section is stored smaller than it reads back.
  EXPECT_LT(get32(&package.bytes[package.header_at[1] + 4]), 5000u);
}

TEST_P(BothSources, FindsSectionsByTypeFromAnIndexOn) {
  // The types are 7, 9, 7. The start index is itself searched: from 1, type 7 is found at 2, while
  // kUpkAnyType matches 1 at once. A start equal to the section count finds nothing.
  int slot = open(GetParam(), build(three_sections()).bytes);
  ASSERT_EQ(upk_list_sections(slot), 3);
  EXPECT_EQ(upk_find_section(slot, 0, 7), 0);
  EXPECT_EQ(upk_find_section(slot, 1, 7), 2);
  EXPECT_EQ(upk_find_section(slot, 0, 9), 1);
  EXPECT_EQ(upk_find_section(slot, 2, 9), kUpkErrNoSection);
  EXPECT_EQ(upk_find_section(slot, 1, kUpkAnyType), 1);
  EXPECT_EQ(upk_find_section(slot, 3, kUpkAnyType), kUpkErrNoSection);
  EXPECT_EQ(upk_find_section(slot, 0, 42), kUpkErrNoSection);
}

TEST_P(BothSources, CopiesAtMostTheWholeHeader) {
  const built_package package = build(three_sections());
  int slot = open(GetParam(), package.bytes);
  // Larger than the 56-byte header, so the 0xEE fill at index 56 shows whether the copy ran on. A
  // smaller request, 10 below, is cut short and not refused.
  uint8_t header[100];
  std::memset(header, 0xEE, sizeof header);
  ASSERT_EQ(upk_get_header(slot, header, sizeof header), 56);
  EXPECT_EQ(0, std::memcmp(header, package.bytes.data(), 56));
  EXPECT_EQ(header[56], 0xEE);
  EXPECT_EQ(get32(header + kUpkVersionMajorOffset), 1u);
  EXPECT_EQ(get32(header + kUpkVersionMinorOffset), 2u);
  EXPECT_EQ(get32(header + kUpkVersionRevisionOffset), 3u);
  EXPECT_EQ(upk_get_header(slot, header, 10), 10);
  EXPECT_EQ(upk_get_header(slot, nullptr, 10), kUpkErrMemory);
}

TEST_P(BothSources, PadsDataToAMultipleOfFour) {
  const built_package package =
      build({{1, {1, 2, 3, 4, 5}}, {2, {6, 7}}, {3, {8, 9, 10, 11}}, {4, {}}});
  int slot = open(GetParam(), package.bytes);
  ASSERT_EQ(upk_list_sections(slot), 4);
  // After 5 bytes of data the next section header starts 8 bytes on.
  EXPECT_EQ(package.header_at[1], package.data_at[0] + 8);
  uint8_t got[8] = {};
  ASSERT_EQ(upk_read_section(slot, 1, got, sizeof got), 2);
  EXPECT_EQ(got[0], 6);
  ASSERT_EQ(upk_read_section(slot, 2, got, sizeof got), 4);
  EXPECT_EQ(got[3], 11);
  // An empty stored section has nothing to read.
  EXPECT_EQ(upk_read_section(slot, 3, got, sizeof got), kUpkErrRead);
  // The empty section passes too: build stored the CRC of zero bytes, which is 4294967295 and not
  // 0.
  EXPECT_EQ(upk_verify_all(slot), 0);
}

TEST_P(BothSources, AFlippedByteFailsTheCrc) {
  built_package package = build(three_sections());
  package.bytes[package.data_at[1] + 10] ^= 0x01;
  int slot = open(GetParam(), package.bytes);
  ASSERT_EQ(upk_list_sections(slot), 3);
  // Damage stays with its own section: 0 and 2 still verify, and only the check over all sections
  // takes on the code of section 1.
  EXPECT_EQ(upk_verify_section(slot, 0), 0);
  EXPECT_EQ(upk_verify_section(slot, 1), kUpkErrCrc);
  EXPECT_EQ(upk_verify_section(slot, 2), 0);
  EXPECT_EQ(upk_verify_all(slot), kUpkErrCrc);
}

TEST_P(BothSources, InflatesOnlyIntoABufferLargeEnough) {
  const std::vector<uint8_t> data = text_of(5000);
  int slot = open(GetParam(), build({{9, data, true}}).bytes);
  ASSERT_EQ(upk_list_sections(slot), 1);
  std::vector<uint8_t> buffer(data.size());
  EXPECT_EQ(upk_read_section(slot, 0, buffer.data(), buffer.size()), 5000);
  EXPECT_EQ(buffer, data);
  // One byte too few is refused outright, with no partial result. upk_read_section_part differs:
  // it shortens the read.
  EXPECT_EQ(upk_read_section(slot, 0, buffer.data(), 4999), kUpkErrMemory);
  EXPECT_EQ(upk_read_section(slot, 0, nullptr, 5000), kUpkErrMemory);
}

TEST_P(BothSources, ADamagedCompressedStreamIsADataError) {
  // The CRC covers the damaged stream, so only the inflate finds it.
  std::vector<uint8_t> stored = deflate(text_of(5000));
  // Byte 2 is the first one after zlib's two-byte stream header, so the stream still looks like
  // zlib and fails in the compressed data itself.
  stored[2] ^= 0xFF;
  // Planned as an uncompressed section, so build takes the CRC over the already damaged bytes.
  // Setting the field at offset 16 to 5000 then makes the reader treat them as a compressed
  // stream.
  built_package package = build({{9, stored}});
  put32(package.bytes, package.header_at[0] + 16, 5000);
  int slot = open(GetParam(), package.bytes);
  ASSERT_EQ(upk_verify_all(slot), 0);
  std::vector<uint8_t> buffer(5000);
  // A failed inflate shares its code with a CRC mismatch, although the CRC of this section is
  // right.
  EXPECT_EQ(upk_read_section(slot, 0, buffer.data(), buffer.size()), kUpkErrCrc);
}

struct part_case {
  const char* name;
  uint32_t offset;
  size_t length;
  int expected;  // bytes read or a code
};

TEST_P(BothSources, ReadsPartsOfASectionOnlyWithinIt) {
  const std::vector<uint8_t> data = filled(100, 3);
  // The second section puts real bytes behind the first, so a read running past byte 100 would
  // succeed in the file and has to be stopped by the section size.
  int slot = open(GetParam(), build({{1, data}, {2, filled(50, 4)}}).bytes);
  ASSERT_EQ(upk_list_sections(slot), 2);
  const part_case cases[] = {
      {"whole", 0, 100, 100},
      {"head", 0, 10, 10},
      {"middle", 40, 20, 20},
      {"tail cut to what remains", 90, 50, 10},
      {"last byte", 99, 8, 1},
      {"at the end", 100, 1, kUpkErrRead},
      {"past the end", 1000, 1, kUpkErrRead},
      {"nothing asked", 10, 0, kUpkErrRead},
  };
  for (const part_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight guard bytes follow the requested length. They also keep the vector from being empty
    // when nothing is asked for, so the check after the loop has a byte to look at.
    std::vector<uint8_t> got(c.length + 8, 0xEE);
    int result = upk_read_section_part(slot, 0, got.data(), c.length, c.offset);
    ASSERT_EQ(result, c.expected);
    for (int i = 0; i < result; ++i) {
      ASSERT_EQ(got[i], data[c.offset + i]) << i;
    }
    // Nothing beyond what was reported is touched.
    EXPECT_EQ(got[result > 0 ? result : 0], 0xEE);
  }
  uint8_t byte = 0;
  EXPECT_EQ(upk_read_section_part(slot, 0, nullptr, 1, 0), kUpkErrMemory);
  EXPECT_EQ(upk_read_section_part(slot, 2, &byte, 1, 0), kUpkErrNoSection);
}

TEST_P(BothSources, ListsOnceAndTellsWhereTheWalkEnded) {
  const built_package package = build(three_sections());
  int slot = open(GetParam(), package.bytes);
  uint64_t end = 0;
  uint64_t length = 0;
  // Called before upk_list_sections: asking for the end does the walk itself if none has been
  // made.
  ASSERT_EQ(upk_get_list_end(slot, &end, &length), 3);
  EXPECT_EQ(length, package.bytes.size());
  EXPECT_EQ(end, package.bytes.size());
  EXPECT_EQ(upk_list_sections(slot), 3);
}

TEST_P(BothSources, ShortSectionHeadersReadTheirMissingFieldsAsZero) {
  // Eight-byte section headers: type and size only.
  const built_package package =
      build({{5, {1, 2, 3}}, {6, {4, 5, 6, 7}}}, {.section_header_size = 8});
  int slot = open(GetParam(), package.bytes);
  ASSERT_EQ(upk_list_sections(slot), 2);
  uint8_t header[20];
  // Still 20 bytes, of which 8 come from the package. The walk has to step by the stored size: the
  // first data starts at 64, and its 3 bytes and 1 of padding put this header at 68.
  ASSERT_EQ(upk_get_section_header(slot, 1, header, sizeof header), 20);
  EXPECT_EQ(get32(header), 6u);
  EXPECT_EQ(get32(header + 4), 4u);
  EXPECT_EQ(get32(header + 8), 0u);
  EXPECT_EQ(get32(header + 12), 0u);
  EXPECT_EQ(get32(header + 16), 0u);
  uint8_t got[4] = {};
  ASSERT_EQ(upk_read_section(slot, 1, got, sizeof got), 4);
  EXPECT_EQ(got[0], 4);
  // The CRC field is missing, so it reads as 0 and cannot match.
  EXPECT_EQ(upk_verify_all(slot), kUpkErrCrc);
}

TEST_P(BothSources, LongerSectionHeadersAreSkippedWhole) {
  // The data starts at 56 + 32 = 88. A reader assuming 20-byte headers would look at 76, inside
  // the header's zero tail, and not find the 9.
  const built_package package = build({{5, {9, 8, 7}}}, {.section_header_size = 32});
  int slot = open(GetParam(), package.bytes);
  ASSERT_EQ(upk_list_sections(slot), 1);
  uint8_t got[3] = {};
  ASSERT_EQ(upk_read_section(slot, 0, got, sizeof got), 3);
  EXPECT_EQ(got[0], 9);
  EXPECT_EQ(upk_verify_all(slot), 0);
}

TEST_P(BothSources, AShorterHeaderHasItsTailCleared) {
  const built_package package = build({{5, {1, 2, 3, 4}}}, {.header_size = 40});
  int slot = open(GetParam(), package.bytes);
  ASSERT_GE(slot, 0);
  uint8_t header[56];
  ASSERT_EQ(upk_get_header(slot, header, sizeof header), 56);
  EXPECT_EQ(0, std::memcmp(header, package.bytes.data(), 40));
  // In the package these bytes belong to the first section's header, whose type 5 sits at offset
  // 40, so a plain 56-byte copy would fail here.
  for (int i = 40; i < 56; ++i) {
    EXPECT_EQ(header[i], 0) << i;
  }
  // The first section starts at offset 40, inside the 56 bytes read.
  ASSERT_EQ(upk_list_sections(slot), 1);
  EXPECT_EQ(upk_verify_all(slot), 0);
}

TEST_P(BothSources, AHeaderSizeOfZeroKeepsTheSlotMarkedUsed) {
  built_package package = build({{5, {1, 2, 3, 4}}});
  put32(package.bytes, kUpkHeaderSizeOffset, 0);
  int slot = open(GetParam(), package.bytes);
  ASSERT_GE(slot, 0);
  uint8_t header[8];
  ASSERT_EQ(upk_get_header(slot, header, sizeof header), 8);
  EXPECT_EQ(0, std::memcmp(header, "UPK!", 4));
  // The rest of the header is gone, so the walk starts at 0 with no section
  // header size and stands still.
  EXPECT_EQ(upk_list_sections(slot), kUpkErrMemory);
  // The failed listing did not release the slot: a second open has to take another one, and the
  // first can still be closed normally.
  int other = open(GetParam(), package.bytes);
  EXPECT_NE(other, slot);
  EXPECT_EQ(upk_close(slot), 0);
}

// ---- Damaged and lying packages ----

struct damage_case {
  const char* name;
  // Changes the intact three-section package in place, or replaces it with a new one.
  std::function<void(built_package&)> damage;
  int open;     // kOpens, or the code of the open
  // This and the next two values are checked only if the package opens; rows with an open code
  // just fill them in.
  int listed;   // section count, or the code of the listing
  int verify;   // upk_verify_all
  bool to_end;  // the listed sections reach the end of the package
};

// Marks rows that open. It is not the expected slot number: the test accepts any slot from 0 up.
constexpr int kOpens = 0;

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const damage_case& c, std::ostream* os) {
  *os << c.name;
}
void PrintTo(source s, std::ostream* os) {
  *os << source_name(s);
}

// Cuts the last n bytes (erase, not resize: GCC cannot see that size() >= n
// and warns of a huge memset in the growing branch of resize).
void drop_tail(std::vector<uint8_t>& bytes, size_t n) {
  // The minimum keeps the start of the range inside the vector when n is larger than its size.
  bytes.erase(bytes.end() - static_cast<std::ptrdiff_t>(std::min(n, bytes.size())), bytes.end());
}

// The three-section package ends in 5 data bytes and 3 of padding. Dropping 3 bytes leaves the
// data whole, so all sections are listed; dropping 4 takes the last data byte, so the walk stops
// at 2. A section that does not fit ends the list without an error, whereas a zero section header
// size or too many sections gives a code.
const std::vector<damage_case>& damage_cases() {
  static const std::vector<damage_case> table = {
      {"Intact", [](built_package&) {}, kOpens, 3, 0, true},
      {"BadMagic", [](built_package& p) { p.bytes[3] = '?'; }, kUpkErrMagic, 0, 0, false},
      {"HeaderCutShort", [](built_package& p) { p.bytes.resize(55); }, kUpkErrRead, 0, 0, false},
      {"Empty", [](built_package& p) { p.bytes.clear(); }, kUpkErrRead, 0, 0, false},
      {"NoSection", [](built_package& p) { p.bytes.resize(kUpkHeaderSize); }, kOpens, 0, 0, false},
      {"LastPaddingMissing", [](built_package& p) { drop_tail(p.bytes, 3); }, kOpens, 3, 0, true},
      {"LastSectionCut", [](built_package& p) { drop_tail(p.bytes, 4); }, kOpens, 2, 0, false},
      {"LastSectionHeaderCut", [](built_package& p) { p.bytes.resize(p.header_at[2] + 19); },
       kOpens, 2, 0, false},
      {"FirstSizePastTheEnd",
       [](built_package& p) { put32(p.bytes, p.header_at[0] + 4, 0xFFFFFFF0); }, kOpens, 0, 0,
       false},
      {"SecondSizePastTheEnd", [](built_package& p) { put32(p.bytes, p.header_at[1] + 4, 100000); },
       kOpens, 1, 0, false},
      // offset + size is 2^32: a 32-bit sum would wrap to 0 and pass.
      {"SizeWrapsThirtyTwoBits",
       [](built_package& p) {
         // The data starts at 76, so the size becomes 4294967220.
         put32(p.bytes, p.header_at[0] + 4, static_cast<uint32_t>(0x100000000ull - p.data_at[0]));
       },
       kOpens, 0, 0, false},
      {"HeaderSizePastTheEnd",
       [](built_package& p) { put32(p.bytes, kUpkHeaderSizeOffset, 0x7FFFFFFF); }, kOpens, 0, 0,
       false},
      {"AllOffsetsAtTheTop",
       [](built_package& p) {
         // Two sizes at the 32-bit maximum, whose sum no longer fits in 32 bits.
         put32(p.bytes, kUpkHeaderSizeOffset, 0xFFFFFFFF);
         put32(p.bytes, kUpkSectionHeaderSizeOffset, 0xFFFFFFFF);
       },
       kOpens, 0, 0, false},
      {"SectionHeaderSizeZero",
       [](built_package& p) { put32(p.bytes, kUpkSectionHeaderSizeOffset, 0); }, kOpens,
       kUpkErrMemory, kUpkErrMemory, false},
      {"CrcWrong", [](built_package& p) { p.bytes[p.header_at[2] + 8] ^= 0x80; }, kOpens, 3,
       kUpkErrCrc, true},
      {"DataFlipped", [](built_package& p) { p.bytes[p.data_at[0]] ^= 0x01; }, kOpens, 3,
       kUpkErrCrc, true},
      {"TooManySections",
       [](built_package& p) {
         // Empty sections take 20 bytes of header each and no data. One above the limit fails the
         // whole listing; it is not cut to the first kUpkMaxSections.
         p = build(std::vector<section_plan>(kUpkMaxSections + 1, section_plan{1, {}}));
       },
       kOpens, kUpkErrMemory, kUpkErrMemory, false},
      {"AsManySectionsAsAllowed",
       [](built_package& p) {
         p = build(std::vector<section_plan>(kUpkMaxSections, section_plan{1, {}}));
       },
       kOpens, kUpkMaxSections, 0, true},
  };
  return table;
}

class DamagedPackage : public PackageTest,
                       public ::testing::WithParamInterface<std::tuple<source, damage_case>> {};

TEST_P(DamagedPackage, GivesItsCodeAndNeverReadsOutside) {
  const auto& [from, c] = GetParam();
  built_package package = build(three_sections());
  c.damage(package);
  int slot = open(from, package.bytes);
  if (c.open != kOpens) {
    // The code must come from the open itself. Slot 0 is the one to look at, since the fixture
    // starts each test with no slot in use.
    EXPECT_EQ(slot, c.open);
    // A refused package leaves its slot free.
    EXPECT_EQ(upk_get_fd(0), kUpkErrBadSlot);
    return;
  }
  ASSERT_GE(slot, 0);
  EXPECT_EQ(upk_list_sections(slot), c.listed);
  EXPECT_EQ(upk_verify_all(slot), c.verify);
  uint64_t end = 0;
  uint64_t length = 0;
  // Becomes a negative code when the listing failed, and the read loop below then does not run.
  int count = upk_get_list_end(slot, &end, &length);
  // An end past the length also counts, as when the walk rounds up over missing padding. The count
  // is tested first because an empty list, or a failed one with both values still 0, would
  // otherwise pass as having reached the end.
  EXPECT_EQ(count > 0 && end >= length, c.to_end);
  // Every listed section reads without error beyond its own code.
  for (int n = 0; n < count; ++n) {
    std::vector<uint8_t> buffer(8192);
    int got = upk_read_section(slot, n, buffer.data(), buffer.size());
    // Empty sections give kUpkErrRead. kUpkErrCrc is not accepted, even for the rows with a wrong
    // CRC or a flipped byte: reading a stored section does not check its CRC.
    EXPECT_TRUE(got > 0 || got == kUpkErrRead) << n << " " << got;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedPackage,
                         ::testing::Combine(::testing::Values(source::file, source::memory),
                                            ::testing::ValuesIn(damage_cases())),
                         [](const auto& test) {
                           // Joins both parameters, as in FileIntact, so the name is unique for
                           // each pair.
                           return source_name(std::get<0>(test.param)) +
                                  std::get<1>(test.param).name;
                         });

// ---- Slots ----

TEST_F(PackageTest, ANinthOpenFindsNoSlotAndTouchesNoOther) {
  const built_package package = build(three_sections());
  for (int i = 0; i < kUpkSlotCount; ++i) {
    // With an empty table the slots are handed out in ascending order, here alternating between
    // files and images.
    ASSERT_EQ(open(i % 2 == 0 ? source::file : source::memory, package.bytes), i);
    ASSERT_EQ(upk_list_sections(i), 3);
  }
  EXPECT_EQ(open(source::file, package.bytes), kUpkErrNoSlot);
  EXPECT_EQ(open(source::memory, package.bytes), kUpkErrNoSlot);
  // With a free slot a null image gives kUpkErrRead; here the full table is reported first.
  EXPECT_EQ(upk_open_memory(nullptr, 0), kUpkErrNoSlot);
  for (int i = 0; i < kUpkSlotCount; ++i) {
    SCOPED_TRACE(i);
    uint8_t header[56];
    ASSERT_EQ(upk_get_header(i, header, sizeof header), 56);
    EXPECT_EQ(0, std::memcmp(header, package.bytes.data(), 56));
    EXPECT_EQ(upk_verify_all(i), 0);
  }
  // A closed slot is the next one taken.
  ASSERT_EQ(upk_close(5), 0);
  // Slot 5 is the only free one, so any other answer would mean that a used slot was taken over.
  EXPECT_EQ(open(source::memory, package.bytes), 5);
}

TEST_F(PackageTest, RefusesBadSlotsAndMissingSections) {
  int slot = open(source::memory, build(three_sections()).bytes);
  ASSERT_EQ(slot, 0);
  ASSERT_EQ(upk_list_sections(slot), 3);
  uint8_t buffer[32];
  int fd = 0;
  int64_t offset = 0;
  const void* pointer = nullptr;
  // Brings the calls to one shape, (slot, section), so a single loop can try the same bad
  // arguments on each. Wrappers of calls without a section ignore the second argument, and
  // takes_section keeps them out of the section checks.
  struct call_case {
    const char* name;
    bool takes_section;
    std::function<int(int, int)> call;
  };
  const std::vector<call_case> calls = {
      {"list", false, [](int s, int) { return upk_list_sections(s); }},
      {"header", false, [&](int s, int) { return upk_get_header(s, buffer, sizeof buffer); }},
      {"section header", true,
       [&](int s, int n) { return upk_get_section_header(s, n, buffer, sizeof buffer); }},
      {"seek", true, [](int s, int n) { return upk_seek_section(s, n); }},
      {"offset", true, [&](int s, int n) { return upk_get_section_offset(s, n, &fd, &offset); }},
      {"pointer", true, [&](int s, int n) { return upk_get_section_pointer(s, n, &pointer); }},
      {"read part", true,
       [&](int s, int n) { return upk_read_section_part(s, n, buffer, sizeof buffer, 0); }},
      {"read", true, [&](int s, int n) { return upk_read_section(s, n, buffer, sizeof buffer); }},
      {"verify", true, [](int s, int n) { return upk_verify_section(s, n); }},
      {"verify all", false, [](int s, int) { return upk_verify_all(s); }},
      {"list end", false, [](int s, int) { return upk_get_list_end(s, nullptr, nullptr); }},
      {"fd", false, [](int s, int) { return upk_get_fd(s); }},
      {"find", false, [](int s, int) { return upk_find_section(s, 0, kUpkAnyType); }},
      {"close", false, [](int s, int) { return upk_close(s); }},
  };
  for (const call_case& c : calls) {
    SCOPED_TRACE(c.name);
    // Below the table, in range but not open, one past the end, and far outside. None of them is
    // the open slot 0, so the close entry does not close the package that other entries use.
    for (int bad : {-1, 1, kUpkSlotCount, 1000}) {
      EXPECT_EQ(c.call(bad, 0), kUpkErrBadSlot) << bad;
    }
    if (c.takes_section) {
      // This slot holds an image, where seek and offset answer kUpkErrRead for a section that
      // exists. Getting kUpkErrNoSection shows that the index is checked first.
      EXPECT_EQ(c.call(slot, -1), kUpkErrNoSection);
      EXPECT_EQ(c.call(slot, 3), kUpkErrNoSection);
    }
  }
}

TEST_F(PackageTest, SectionsAreReachedThroughTheFileOrTheImage) {
  const built_package package = build(three_sections());
  int file = open(source::file, package.bytes);
  int memory = open(source::memory, package.bytes);
  ASSERT_EQ(upk_list_sections(file), 3);
  ASSERT_EQ(upk_list_sections(memory), 3);

  // Neither a real descriptor nor the -1 of a failed call, so an output left untouched would be
  // noticed.
  int fd = -2;
  int64_t offset = -2;
  ASSERT_EQ(upk_get_section_offset(file, 2, &fd, &offset), 0);
  EXPECT_EQ(fd, upk_get_fd(file));
  EXPECT_EQ(offset, static_cast<int64_t>(package.data_at[2]));
  // Moves the file position of the slot's own descriptor to the section data, so the plain read
  // has to follow with no other call on that slot in between.
  ASSERT_EQ(upk_seek_section(file, 2), 0);
  char trailer[5] = {};
  ASSERT_EQ(::read(upk_get_fd(file), trailer, sizeof trailer), 5);
  EXPECT_EQ(std::string(trailer, 5), "end!\n");
  // Starts out non-null, so the check below proves that the failing call clears it.
  const void* pointer = &fd;
  EXPECT_EQ(upk_get_section_pointer(file, 2, &pointer), kUpkErrRead);
  EXPECT_EQ(pointer, nullptr);

  EXPECT_EQ(upk_get_fd(memory), -1);
  EXPECT_EQ(upk_seek_section(memory, 2), kUpkErrRead);
  // Both outputs still hold the values from the file slot; a failing call has to overwrite them
  // with -1.
  EXPECT_EQ(upk_get_section_offset(memory, 2, &fd, &offset), kUpkErrRead);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(offset, -1);
  ASSERT_EQ(upk_get_section_pointer(memory, 2, &pointer), 0);
  EXPECT_EQ(0, std::memcmp(pointer, "end!\n", 5));
}

TEST_F(PackageTest, AFileThatGrowsAfterListingKeepsItsCount) {
  const built_package package = build(three_sections());
  std::string path = write_file(package.bytes);
  int slot = upk_open_file(path.c_str());
  ASSERT_EQ(upk_list_sections(slot), 3);
  const built_package more = build({{1, {1, 2, 3, 4}}});
  std::ofstream out(board_path(path.c_str()).c_str(), std::ios::binary | std::ios::app);
  // Skips the 56-byte package header and appends only the section: 20 bytes of header and 4 of
  // data. The old file ends on a padded boundary, so a fresh walk would find a fourth section
  // there.
  out.write(reinterpret_cast<const char*>(more.bytes.data() + 56), 24);
  out.close();
  // The count comes from the first walk, which is not repeated.
  EXPECT_EQ(upk_list_sections(slot), 3);
}

TEST_F(PackageTest, AFileThatShrinksAfterListingFailsItsReads) {
  const built_package package = build(three_sections());
  std::string path = write_file(package.bytes);
  int slot = upk_open_file(path.c_str());
  ASSERT_EQ(upk_list_sections(slot), 3);
  // Cuts inside the first section, whose data starts at 76: 24 of its 1000 bytes remain, and the
  // later sections are gone entirely. The slot still holds the offsets it listed before.
  ASSERT_EQ(::truncate(board_path(path.c_str()).c_str(), 100), 0);
  std::vector<uint8_t> buffer(8192);
  EXPECT_EQ(upk_verify_section(slot, 1), kUpkErrRead);
  EXPECT_EQ(upk_read_section(slot, 1, buffer.data(), buffer.size()), kUpkErrRead);
  EXPECT_EQ(upk_read_section(slot, 2, buffer.data(), buffer.size()), kUpkErrRead);
  // What is left of the first section is still read.
  EXPECT_EQ(upk_read_section(slot, 0, buffer.data(), buffer.size()),
            100 - static_cast<int>(package.data_at[0]));
}

TEST_F(PackageTest, AMissingFileIsAReadFailure) {
  EXPECT_EQ(upk_open_file("/update/none.upk"), kUpkErrRead);
  EXPECT_EQ(upk_open_file(nullptr), kUpkErrRead);
  EXPECT_EQ(upk_open_memory(nullptr, 100), kUpkErrRead);
  // None of the failed opens kept slot 0.
  EXPECT_EQ(upk_get_fd(0), kUpkErrBadSlot);
}

TEST_F(PackageTest, ClosingTheFileGivesTheDescriptorBack) {
  int slot = open(source::file, build(three_sections()).bytes);
  int fd = upk_get_fd(slot);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(upk_close(slot), 0);
  // fcntl fails on a closed descriptor. This has to be asked before anything else is opened, since
  // the system may hand out the same number again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  // A second close is refused with a code, which TearDown depends on when it closes all slots
  // again.
  EXPECT_EQ(upk_close(slot), kUpkErrBadSlot);
}

TEST(UpkSlotReset, ForgetsListDescriptorAndImage) {
  // A free-standing slot outside the reader's table, filled with made-up values: descriptor 9 was
  // not opened here, and the image pointer is just the slot's own address.
  upk_slot_t slot;
  slot.count = 4;
  slot.fd = 9;
  slot.memory = reinterpret_cast<const uint8_t*>(&slot);
  slot.memory_length = 100;
  upk_slot_reset(&slot);
  // Zero is a valid count, for a package without sections, so the cleared state needs a negative
  // one.
  EXPECT_EQ(slot.count, -1);
  EXPECT_EQ(slot.sections, nullptr);
  EXPECT_EQ(slot.fd, -1);
  EXPECT_EQ(slot.memory, nullptr);
  EXPECT_EQ(slot.memory_length, 0u);
  // A null slot is accepted and must simply return.
  upk_slot_reset(nullptr);
}

}  // namespace
