/*
 * Checks the path of a log record from the printf-like calls to the stored files. A record is
 * formatted, sent to stdout, the trace or a RAM buffer as the mask asks, and a buffer without room
 * is handed to the flash manager while the next of four takes over. No flash thread runs here, so
 * a handed-over buffer stays pending until the test serves the mailbox itself. The later tests put
 * files in place directly and check how they are read back, dumped and rotated. Every test starts
 * from a fresh syslog_init on the fixture's flash root.
 */
#include "platform/log/syslog.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/syslog_store.h"
#include "tests/platform/flash/flash_test_support.h"

namespace {

using flash_test::bytes;
using flash_test::exists;
using flash_test::read_file;
using flash_test::trace_text;
using flash_test::write_file;

// The hook takes no argument, so tests steer the number of backups through this global. SetUp puts
// it back to 5.
int32_t g_nb_files = 5;
int32_t nb_files() {
  return g_nb_files;
}

// The record keeps the two pointers and copies nothing, so the strings must outlive it. Both
// lengths include the NUL, as the stored form expects.
log_record_t make_record(uint32_t seconds, uint32_t microseconds, const char* name,
                         const char* text, int32_t kind = kLogKindMessage, int32_t tid = 123) {
  log_record_t record{};
  record.time = packed_time_pack(seconds, microseconds);
  record.kind = kind;
  record.thread_id = tid;
  record.name = name;
  record.text = text;
  record.name_length = static_cast<uint32_t>(strlen(name)) + 1;
  record.text_length = static_cast<uint32_t>(strlen(text)) + 1;
  return record;
}

// The buffer is sized from the record's own lengths, and the string is cut to the size the encoder
// reports, so a mismatch shows up in the comparisons.
std::string encoded(const log_record_t& record) {
  std::vector<uint8_t> out(kLogRecordHeaderSize + record.name_length + record.text_length);
  size_t size = log_record_encode(record, out.data());
  return std::string(reinterpret_cast<char*>(out.data()), size);
}

// A record whose stored size is exactly `size` bytes; its text lives as
// long as the test process.
log_record_t record_of_size(uint32_t size) {
  // A deque leaves its elements in place when it grows at the end. The records point into these
  // strings, which a growing vector could move.
  static std::deque<std::string> texts;
  // The 5 is "NULL" with its NUL. With the header of 20 bytes, a size of 1000 leaves 975 for the
  // text: 974 letters and a NUL. The size must be at least 26, or the subtraction leaves no room
  // for the NUL.
  uint32_t text_length = size - static_cast<uint32_t>(kLogRecordHeaderSize) - 5;
  const std::string& text = texts.emplace_back(text_length - 1, 't');
  return make_record(1, 0, "NULL", text.c_str());
}

// Gives each test a prepared flash root, an initialised log and a backup count of 5. The base
// class goes first in SetUp and last in TearDown, so the log is used only while the root exists,
// and the hook is removed so that it does not stay installed after the test.
class SyslogTest : public flash_test::FlashRootTest {
 protected:
  void SetUp() override {
    FlashRootTest::SetUp();
    ASSERT_EQ(syslog_init(), 0);
    g_nb_files = 5;
    syslog_set_nb_files_hook(nb_files);
  }
  void TearDown() override {
    syslog_set_nb_files_hook(nullptr);
    FlashRootTest::TearDown();
  }

  // Bytes filled in the current buffer; after a switch this speaks of the new buffer, not the one
  // handed over.
  static uint32_t used() { return syslog_current_data()->used; }

  // Serves every request waiting in the mailbox, quietly.
  static void serve_all(int count) {
    ::testing::internal::CaptureStdout();
    // One pass per request, so callers pass the number they know to be queued.
    for (int i = 0; i < count; ++i) {
      flash_test::serve_waiting();
    }
    ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(SyslogTest, ALineReadsSecondsMicrosecondsNameKindThreadAndText) {
  log_record_t record = make_record(12, 5, "Master", "hello", 6, 123);
  ::testing::internal::CaptureStdout();
  syslog_print_record(record);
  // Microseconds are padded to six digits: 5 prints as 000005. Without the padding 12.5 would read
  // as half a second.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "12.000005  Master  6  123  hello\n");
  EXPECT_EQ(trace_text(), "12.000005  Master  6  123  hello\n");
}

TEST_F(SyslogTest, TheStoredFormIsAHeaderOfFiveWordsThenNameAndText) {
  log_record_t record = make_record(12, 5, "Master", "hi", 6, 123);
  // 12 << 21 is 0x01800000, and with 5 it becomes 0x01800005, stored lowest byte first as 05 00 80
  // 01. Kind 6, thread 123 (0x7B) and the lengths 7 and 3 follow, giving 20 + 7 + 3 = 30 bytes.
  EXPECT_EQ(encoded(record),
            bytes({0x05, 0x00, 0x80, 0x01,  // 12 << 21 | 5
                   0x06, 0x00, 0x00, 0x00, 0x7B, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03,
                   0x00, 0x00, 0x00, 'M',  'a',  's',  't',  'e',  'r',  0x00, 'h',  'i',  0x00}));
  std::string stored = encoded(record);
  log_record_t back{};
  EXPECT_EQ(
      log_record_decode(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(), &back),
      stored.size());
  EXPECT_STREQ(back.name, "Master");
  EXPECT_STREQ(back.text, "hi");
  EXPECT_EQ(back.thread_id, 123);
  // Cut short or lying about its lengths: no record.
  EXPECT_EQ(
      log_record_decode(reinterpret_cast<const uint8_t*>(stored.data()), stored.size() - 1, &back),
      0u);
}

TEST_F(SyslogTest, LineFeedsAroundTheTextAreDroppedAndAnEmptyTextLogsNothing) {
  ::testing::internal::CaptureStdout();
  syslog_printf(kLogAll, "\n\nword\n\n");
  syslog_printf(kLogAll, "\n\n");
  std::string out = ::testing::internal::GetCapturedStdout();
  // The stamp is the clock's: seconds, a point and six digits.
  size_t point = out.find('.');
  ASSERT_NE(point, std::string::npos);
  // Skips the point and its six digits. The test's main thread was not started through the OS
  // layer, and its record carries the name "NULL" and the id 0.
  EXPECT_EQ(out.substr(point + 7), "  NULL  6  0  word\n");
  EXPECT_EQ(out.find_first_not_of("0123456789"), point);
  EXPECT_EQ(out.substr(point + 1, 6).find_first_not_of("0123456789"), std::string::npos);
  log_record_t stored{};
  uint8_t copy[kFlashLogDataSize];
  uint32_t length = syslog_copy_current(copy, sizeof(copy));
  // The decoder returns the bytes it consumed. Equality with the whole length shows that the call
  // with nothing but line feeds stored no second record.
  ASSERT_EQ(log_record_decode(copy, length, &stored), length);  // exactly one record
  EXPECT_STREQ(stored.text, "word");
  EXPECT_STREQ(stored.name, "NULL");
  EXPECT_EQ(stored.name_length, 5u);
  EXPECT_EQ(stored.thread_id, 0);
}

TEST_F(SyslogTest, TheMaskChoosesTheOutputs) {
  struct Row {
    uint32_t mask;
    bool stdout_line;
    bool trace_line;
    bool stored;
  } rows[] = {
      {kLogStdout, true, false, false}, {kLogTrace, false, true, false},
      {kLogFlash, false, false, true},  {kLogStdout | kLogTrace, true, true, false},
      {kLogAll, true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mask);
    // Empties the buffers, so that used() reflects this row alone and not a record stored by an
    // earlier one.
    ASSERT_EQ(syslog_init(), 0);
    trace_text().clear();
    ::testing::internal::CaptureStdout();
    syslog_printf(row.mask, "mask %u", row.mask);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(!out.empty(), row.stdout_line);
    EXPECT_EQ(!trace_text().empty(), row.trace_line);
    EXPECT_EQ(used() > 0, row.stored);
  }
}

TEST_F(SyslogTest, EachEntryPointHasItsKindAndLongTextsAreCut) {
  int (*entries[])(uint32_t, const char*, ...) = {syslog_printf_kind0, syslog_printf_kind1,
                                                  syslog_printf_kind2, syslog_printf_kind3,
                                                  syslog_printf_kind4, syslog_printf};
  // The plain syslog_printf logs kind 6; 5 has no entry in this table.
  const int32_t kinds[] = {0, 1, 2, 3, 4, 6};
  for (size_t i = 0; i < std::size(entries); ++i) {
    ASSERT_EQ(syslog_init(), 0);
    entries[i](kLogFlash, "k");
    uint8_t copy[kFlashLogDataSize];
    uint32_t length = syslog_copy_current(copy, sizeof(copy));
    log_record_t record{};
    ASSERT_GT(log_record_decode(copy, length, &record), 0u);
    EXPECT_EQ(record.kind, kinds[i]);
  }
  ASSERT_EQ(syslog_init(), 0);
  std::string long_text(1500, 'L');
  syslog_printf(kLogFlash, "%s", long_text.c_str());
  // The 1500 letters are cut to 1024 bytes of text, so the record takes 20 + 5 + 1024 = 1049
  // bytes.
  EXPECT_EQ(used(), kLogRecordHeaderSize + 5 + 1024);
}

TEST_F(SyslogTest, ARecordEndingExactlyAt2048StillFitsOneByteMoreSwitches) {
  log_record_t first = record_of_size(1000);
  ASSERT_EQ(syslog_buffer_append(&first), 0);
  // 1000 + 1048 = 2048 lands exactly on the limit and stays in the same buffer.
  log_record_t exact = record_of_size(kLogBufferLimit - 1000);
  ASSERT_EQ(syslog_buffer_append(&exact), 0);
  EXPECT_EQ(used(), kLogBufferLimit);
  flash_request_t* first_buffer = syslog_current_buffer();

  // A new init starts again at the same first buffer, which is why the pointer taken above can
  // still be checked after the switch below.
  ASSERT_EQ(syslog_init(), 0);
  ASSERT_EQ(syslog_buffer_append(&first), 0);
  // 1049 bytes would end at 2049, one past the limit. The record is not split: the old buffer goes
  // out with its 1000 bytes and the new one begins with all 1049.
  log_record_t over = record_of_size(kLogBufferLimit - 1000 + 1);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(syslog_buffer_append(&over), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  flash_request_t* second_buffer = syslog_current_buffer();
  EXPECT_NE(second_buffer, first_buffer);
  char expected[64];
  snprintf(expected, sizeof(expected), "syslog switches to buffer 1 (0x%08X)\n",
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(second_buffer)));
  // The collected texts carry no line end, so the last character of the expected line is left off.
  EXPECT_EQ(flash_test::log_texts(out),
            (std::vector<std::string>{std::string(expected, strlen(expected) - 1)}));
  EXPECT_EQ(used(), kLogBufferLimit - 1000 + 1);
  EXPECT_EQ(first_buffer->status, kFlashSavePending);
  EXPECT_EQ(first_buffer->type, kFlashSaveSyslog);

  // The flash manager appends the handed-over records to the stored log.
  serve_all(1);
  EXPECT_EQ(first_buffer->status, kFlashSaved);
  EXPECT_EQ(read_file("/data/syslog.bin").size(), 1000u);
  // Saving empties the buffer, which makes it ready for its next turn in the ring.
  EXPECT_EQ(first_buffer->payload.log->used, 0u);
}

TEST_F(SyslogTest, WhenAllFourBuffersWaitRecordsAreDropped) {
  // Two such records need 3000 bytes and never share a buffer, so each append after the first
  // forces a switch.
  log_record_t big = record_of_size(1500);
  ASSERT_EQ(syslog_buffer_append(&big), 0);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(syslog_buffer_append(&big), 0);  // switch to buffers 1, 2, 3
  }
  EXPECT_EQ(syslog_buffer_append(&big), -1);  // buffer 0 is still waiting
  std::vector<std::string> texts = flash_test::log_texts(::testing::internal::GetCapturedStdout());
  // Three switch messages, then the complaint of the append that found no free buffer.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[3], "Too much write request for flash! No buffer available");
  // Once served, the ring goes on.
  serve_all(3);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(syslog_buffer_append(&big), 0);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(SyslogTest, ABufferRefusedByAFullMailboxIsFreedSoTheRingKeepsTurning) {
  // Fills every mailbox slot with requests that do nothing, so that the next post, the one made by
  // the buffer switch, is refused.
  std::array<flash_request_t, kFlashMailboxSlots> others{};
  for (flash_request_t& other : others) {
    init_request(&other);
    other.type = kFlashRequestNothing;
    ASSERT_EQ(flashmgr_post(&other), 0);
  }
  log_record_t big = record_of_size(1500);
  ASSERT_EQ(syslog_buffer_append(&big), 0);
  flash_request_t* buffer0 = syslog_current_buffer();
  ::testing::internal::CaptureStdout();
  // The switch to buffer 1 has already happened when the post of buffer 0 fails. The new record is
  // not stored either, and buffer 1 stays current and empty.
  EXPECT_EQ(syslog_buffer_append(&big), -1);
  std::vector<std::string> texts = flash_test::log_texts(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].rfind("syslog switches to buffer 1 (0x", 0), 0u);
  EXPECT_EQ(texts[1], "Too much write request for flash! No buffer available");
  EXPECT_EQ(texts[2], "syslog buffer 0 refused by the flash manager: its records are lost");
  // Marked as failed and emptied, not left pending. A buffer pending without a request in the
  // mailbox would never be served, and the ring would stop there on its next round.
  EXPECT_EQ(buffer0->status, kFlashSaveFailed);
  EXPECT_EQ(buffer0->payload.log->used, 0u);
  serve_all(kFlashMailboxSlots);

  // Around the ring to buffer 0 again: it takes records. Each append of a
  // big record switches and hands one buffer over, served at once.
  ::testing::internal::CaptureStdout();
  int appended = syslog_buffer_append(&big);  // into buffer 1
  // The third pass is the one that matters, since it needs buffer 0 again. Serving after each
  // append keeps the mailbox from filling, and the loop stops at the first failure so that the
  // result is kept.
  for (int i = 0; i < 4 && appended == 0; ++i) {
    appended = syslog_buffer_append(&big);  // 1 -> 2, 2 -> 3, 3 -> 0, 0 -> 1
    flash_test::serve_waiting();
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(appended, 0);
  EXPECT_GE(read_file("/data/syslog.bin").size(), 1500u);
}

TEST_F(SyslogTest, SwitchingHandsTheCurrentBufferOver) {
  ::testing::internal::CaptureStdout();
  syslog_printf(kLogFlash, "one");
  flash_request_t* before = syslog_current_buffer();
  // Hands over a buffer that is far from full, which an append alone would not do.
  EXPECT_EQ(syslog_switch_buffer(), 0);
  EXPECT_NE(syslog_current_buffer(), before);
  EXPECT_EQ(before->status, kFlashSavePending);
  flash_test::serve_waiting();
  ::testing::internal::GetCapturedStdout();
  EXPECT_GT(read_file("/data/syslog.bin").size(), 0u);
}

TEST_F(SyslogTest, ShutdownWaitsForTheLastBufferAndClosesTheMailbox) {
  syslog_printf(kLogFlash, "last words");
  // Shutdown blocks until the last buffer is saved, so another thread has to serve the request; on
  // a single thread the call would wait for itself.
  std::thread server([] { flashmgr_serve_next(); });
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(syslog_shutdown(), 0);
  server.join();
  ::testing::internal::GetCapturedStdout();
  std::string stored = read_file("/data/syslog.bin");
  EXPECT_NE(stored.find("last words"), std::string::npos);
  // Once shut down, both the log and the mailbox refuse with -1.
  EXPECT_EQ(syslog_printf(kLogFlash, "after"), -1);
  EXPECT_EQ(flashmgr_post(syslog_current_buffer()), -1);
}

// ---- Stored files ----

class SyslogStoreTest : public SyslogTest {};

TEST_F(SyslogStoreTest, DumpCurrentPrintsTheFileThenTheRamBuffer) {
  write_file("/data/syslog.bin", encoded(make_record(1, 2, "Master", "from file", 6, 7)) +
                                     encoded(make_record(3, 4, "Navdata", "second", 6, 8)));
  log_record_t ram = make_record(5, 6, "vbat", "in ram", 6, 9);
  // This record exists in RAM alone and is not in the file, so the dump has to add it after the
  // stored ones, before the end banner.
  ASSERT_EQ(syslog_buffer_append(&ram), 0);
  trace_text().clear();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(syslog_dump_current(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n--------- Messages already logged --------\n\n"
            "1.000002  Master  6  7  from file\n"
            "3.000004  Navdata  6  8  second\n"
            "5.000006  vbat  6  9  in ram\n"
            "\n---------------- End -------------\n\n");
  EXPECT_EQ(trace_text(),
            "\n--------- Messages already logged --------\n\n"
            "1.000002  Master  6  7  from file\n"
            "3.000004  Navdata  6  8  second\n"
            "5.000006  vbat  6  9  in ram\n"
            "\n---------------- End -------------\n\n");
}

TEST_F(SyslogStoreTest, DumpCurrentWithoutAStoredFilePrintsNothing) {
  ::testing::internal::CaptureStdout();
  // The missing file is noticed before the banner is printed, so the output stays completely
  // empty.
  EXPECT_EQ(syslog_dump_current(), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(SyslogStoreTest, ADamagedStoredFileEndsTheDumpCleanly) {
  std::string good = encoded(make_record(1, 0, "A", "ok"));
  std::string huge_name = good;
  // Bytes 12 to 15 hold the name length, lowest byte first. 02 00 00 00 becomes FF 00 00 7F, that
  // is 0x7F0000FF, far more than the file holds.
  huge_name[12] = '\xFF';  // name length 0xFF0002...
  huge_name[15] = '\x7F';
  // The good record behind the damaged one is not printed: with a false length the reader cannot
  // tell where the next record begins.
  write_file("/data/syslog.bin", good + huge_name + good);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(syslog_dump_current(), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\n--------- Messages already logged --------\n\n"
            "1.000000  A  6  123  ok\n"
            "\n---------------- End -------------\n\n");

  // Texts without their NUL are ended anyway.
  std::string unterminated = good;
  // The last byte of the record is the NUL of the text. The reader puts a NUL there again, so the
  // X is lost and "ok" remains.
  unterminated.back() = 'X';
  write_file("/data/syslog.bin", unterminated);
  ASSERT_EQ(syslog_open_file(), 0);
  log_record_t record{};
  ASSERT_EQ(syslog_read_record(&record), 0);
  EXPECT_STREQ(record.text, "ok");
  // Each record read successfully is released before the next read; the read at the end of the
  // file returns -1 and leaves nothing to free.
  syslog_free_record(&record);
  EXPECT_EQ(syslog_read_record(&record), -1);
  EXPECT_EQ(syslog_close_file(), 0);
}

TEST_F(SyslogStoreTest, DumpAllPrintsTheBackupsOldestFirstDownToTheFirstGap) {
  write_file("/data/syslog.bin", encoded(make_record(9, 0, "M", "current")));
  write_file("/data/syslog.bin0", encoded(make_record(2, 0, "M", "backup 0")));
  write_file("/data/syslog.bin1", encoded(make_record(1, 0, "M", "backup 1")));
  // Higher numbers are older. The gap at 2 separates this file from 1 and 0.
  write_file("/data/syslog.bin3", encoded(make_record(0, 0, "M", "backup 3")));
  const std::string current_part =
      "\n--------- Messages already logged --------\n\n"
      "9.000000  M  6  123  current\n"
      "\n---------------- End -------------\n\n";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(syslog_dump_all(), 0);
  // From backup 4 (missing) down: 3 is found, 2 is missing, so 1 and 0 are not reached.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n--------- Backup log #3 --------\n\n"
            "0.000000  M  6  123  backup 3\n"
            "\n---------------- End -------------\n\n" +
                current_part);

  // Now 4, 3 and 2 are missing, yet 1 and 0 are printed: gaps before the first file found are
  // skipped, and only a gap after it ends the search.
  std::filesystem::remove(flash_test::host_path("/data/syslog.bin3"));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(syslog_dump_all(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n--------- Backup log #1 --------\n\n"
            "1.000000  M  6  123  backup 1\n"
            "\n---------------- End -------------\n\n"
            "\n--------- Backup log #0 --------\n\n"
            "2.000000  M  6  123  backup 0\n"
            "\n---------------- End -------------\n\n" +
                current_part);
}

TEST_F(SyslogStoreTest, RotationKeepsNbFilesCopies) {
  write_file("/data/syslog.bin", "current");
  // Seven backups against a limit of 5, so the rotation has to remove surplus files as well as
  // shift the others.
  for (int n = 0; n <= 6; ++n) {
    write_file(("/data/syslog.bin" + std::to_string(n)).c_str(), "old " + std::to_string(n));
  }
  g_nb_files = 5;
  EXPECT_EQ(syslog_rotate(), 0);
  EXPECT_FALSE(exists("/data/syslog.bin"));
  EXPECT_EQ(read_file("/data/syslog.bin0"), "current");
  EXPECT_EQ(read_file("/data/syslog.bin1"), "old 0");
  EXPECT_EQ(read_file("/data/syslog.bin2"), "old 1");
  EXPECT_EQ(read_file("/data/syslog.bin3"), "old 2");
  // Copies 0 to 4 make five. The former 4 drops out, and 5 and 6 are deleted instead of being
  // moved along.
  EXPECT_EQ(read_file("/data/syslog.bin4"), "old 3");
  EXPECT_FALSE(exists("/data/syslog.bin5"));
  EXPECT_FALSE(exists("/data/syslog.bin6"));
}

TEST_F(SyslogStoreTest, RotationWithoutAStoredLogDoesNothing) {
  write_file("/data/syslog.bin0", "old");
  // With no current log there is nothing to move into slot 0. Shifting anyway would push a backup
  // out at each call and leave a gap at 0.
  EXPECT_EQ(syslog_rotate(), 0);
  EXPECT_EQ(read_file("/data/syslog.bin0"), "old");
  EXPECT_FALSE(exists("/data/syslog.bin1"));
}

TEST_F(SyslogStoreTest, ANonsenseFileCountKeepsOneToTenCopies) {
  // Both counts act as 1: the current log replaces backup 0, and the old one is not moved to 1.
  for (int32_t count : {0, -3}) {
    write_file("/data/syslog.bin", "current");
    write_file("/data/syslog.bin0", "old");
    g_nb_files = count;
    EXPECT_EQ(syslog_rotate(), 0);
    EXPECT_EQ(read_file("/data/syslog.bin0"), "current");
    EXPECT_FALSE(exists("/data/syslog.bin1"));
  }
  // Treated as 10, so the numbers run from 0 to 9 and the former 9 is dropped instead of becoming
  // 10.
  g_nb_files = 50;
  for (int n = 0; n < 10; ++n) {
    write_file(("/data/syslog.bin" + std::to_string(n)).c_str(), "old");
  }
  write_file("/data/syslog.bin", "current");
  EXPECT_EQ(syslog_rotate(), 0);
  EXPECT_EQ(read_file("/data/syslog.bin0"), "current");
  EXPECT_TRUE(exists("/data/syslog.bin9"));
  EXPECT_FALSE(exists("/data/syslog.bin10"));
}

}  // namespace
