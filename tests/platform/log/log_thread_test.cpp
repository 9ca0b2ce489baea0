// "log_thread" and the identity of a logging thread, on threads of the OS
// layer: the layer's start-up runs once for this binary.
#include "platform/log/log_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/log/syslog.h"
#include "platform/os/os_wrappers.h"
#include "platform/os/sup_alarm.h"
#include "tests/platform/flash/flash_test_support.h"

namespace {

using flash_test::trace_text;
using flash_test::write_file;

// Googletest runs this once before the first test and owns the object. Threads are set up before
// alarms, and both are ready before a test starts a thread.
class OsLayer : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(sup_posix_thread_init(), 0);
    ASSERT_EQ(sup_posix_alarm_init(), 0);
  }
};
::testing::Environment* const g_os = ::testing::AddGlobalTestEnvironment(new OsLayer);

// Polls every 2 ms, so a quick thread costs little waiting. The predicate runs once more after the
// loop: a condition that came true during the last delay still counts. On success it is therefore
// evaluated twice, and it has to stay true once reached.
template <typename Predicate>
bool wait_until(Predicate predicate) {
  constexpr int kTimeoutMs = 60000;
  for (int waited = 0; waited < kTimeoutMs && !predicate(); waited += 2) {
    os_delay_ms(2);
  }
  return predicate();
}

std::string encoded(const char* name, const char* text) {
  log_record_t record{};
  record.time = packed_time_pack(1, 0);
  record.kind = kLogKindMessage;
  record.name = name;
  record.text = text;
  // Both lengths count the closing NUL, so "M" with "stored" takes the header plus 2 + 7 bytes.
  record.name_length = static_cast<uint32_t>(strlen(name)) + 1;
  record.text_length = static_cast<uint32_t>(strlen(text)) + 1;
  std::string out(kLogRecordHeaderSize + record.name_length + record.text_length, '\0');
  log_record_encode(record, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

class LogThreadTest : public flash_test::FlashRootTest {
 protected:
  void SetUp() override {
    FlashRootTest::SetUp();
    ASSERT_EQ(syslog_init(), 0);
  }
};

std::atomic<bool> g_logged{false};
void log_from_thread(void* /*arg*/) {
  syslog_printf(kLogFlash, "from a thread");
  // Set after the log call has returned, so a test that reads true finds the record already in the
  // buffer.
  g_logged = true;
}

TEST_F(LogThreadTest, ARecordNamesItsThreadAndKernelId) {
  sup_thread_t* handle = nullptr;
  ASSERT_EQ(os_thread_start(log_from_thread, nullptr, &handle, 20, "Writer", nullptr, 8192), 0);
  ASSERT_TRUE(wait_until([] { return g_logged.load(); }));
  uint8_t copy[kFlashLogDataSize];
  uint32_t used = syslog_copy_current(copy, sizeof(copy));
  log_record_t record{};
  ASSERT_GT(log_record_decode(copy, used, &record), 0u);
  EXPECT_STREQ(record.name, "Writer");
  // Six letters and the NUL.
  EXPECT_EQ(record.name_length, 7u);
  EXPECT_EQ(record.thread_id, handle->tid);
  EXPECT_NE(record.thread_id, 0);
}

TEST_F(LogThreadTest, ParksAtStartThenDumpsAllOnceAndTheCurrentLogAfter) {
  write_file("/data/syslog.bin", encoded("M", "stored"));
  write_file("/data/syslog.bin0", encoded("M", "older"));
  EXPECT_EQ(log_thread_wake(), -1);  // not started yet
  sup_thread_t* handle = nullptr;
  ASSERT_EQ(os_thread_start(log_thread_body, nullptr, &handle, 25, "log_thread", nullptr, 8192), 0);
  // The record may still be null while the thread starts up, so that is tested before the suspend
  // count is read.
  auto parked = [] {
    sup_thread_t* self = log_thread_record();
    return self != nullptr && self->suspend_count == 1;
  };
  ASSERT_TRUE(wait_until(parked));
  EXPECT_EQ(trace_text(), "");

  const std::string end = "\n---------------- End -------------\n\n";
  // The trace is not cleared between the two wakes, so this count adds up: 1 after the first dump,
  // 2 after the second.
  auto dumps = [&end] {
    size_t count = 0;
    for (size_t at = trace_text().find(end); at != std::string::npos;
         at = trace_text().find(end, at + 1)) {
      ++count;
    }
    return count;
  };
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(log_thread_wake(), 0);
  ASSERT_TRUE(wait_until([&dumps] { return dumps() == 1; }));
  // The end banner alone does not show that the thread is idle. Waiting until it is parked again
  // keeps its output inside this capture and lets the next wake meet a suspended thread.
  ASSERT_TRUE(wait_until(parked));
  std::string first = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(first.find("--------- Backup log #0 --------"), std::string::npos) << first;
  EXPECT_NE(first.find("older"), std::string::npos);
  EXPECT_NE(first.find("stored"), std::string::npos);

  ::testing::internal::CaptureStdout();
  ASSERT_EQ(log_thread_wake(), 0);
  ASSERT_TRUE(wait_until([&dumps] { return dumps() == 2; }));
  ASSERT_TRUE(wait_until(parked));
  std::string second = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(second.find("Backup log"), std::string::npos) << second;
  EXPECT_NE(second.find("stored"), std::string::npos);
}

}  // namespace
