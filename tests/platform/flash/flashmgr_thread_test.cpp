// The "FlashMgr" thread body, in a binary of its own: the thread never ends.
#include <gtest/gtest.h>

#include <thread>

#include "platform/flash/flashmgr.h"
#include "tests/platform/flash/flash_test_support.h"

namespace {

constexpr uint32_t kAnswerTimeoutMs = 60000;

// Waits as a requester does: under the request's mutex while it is pending.
int32_t wait_answer(flash_request_t* request, int32_t pending) {
  sup_mutex_lock(&request->mutex);
  while (request->status == pending) {
    if (os_cond_timed_wait_ms(&request->cond, kAnswerTimeoutMs) != 0) {
      break;
    }
  }
  int32_t status = request->status;
  sup_mutex_unlock(&request->mutex);
  return status;
}

class FlashMgrThreadTest : public flash_test::FlashRootTest {
 protected:
  void SetUp() override {
    // The thread starts before the mailbox exists, as it may at start-up.
    flashmgr_mailbox_destroy();
    static bool started = false;
    if (!started) {
      std::thread(flashmgr_thread, nullptr).detach();
      started = true;
    }
    FlashRootTest::SetUp();
  }
};

TEST_F(FlashMgrThreadTest, ServesRequestsInPostingOrderAndWakesTheRequester) {
  flash_request_t save{};
  flash_request_t load{};
  init_request(&save);
  init_request(&load);
  save.payload.trims[0] = 3.0f;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(flashmgr_request_save_trims(&save), 0);
  ASSERT_EQ(flashmgr_request_load_trims(&load), 0);
  EXPECT_EQ(wait_answer(&load, kFlashLoadPending), kFlashLoaded);
  EXPECT_EQ(save.status, kFlashSaved);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(load.payload.trims[0], 3.0f);
}

}  // namespace
