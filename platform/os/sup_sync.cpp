// Event flags, message rings, one-word mailboxes and counting semaphores.
#include "platform/os/sup_sync.h"

#include <semaphore.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/os/sup_mutex.h"
#include "platform/os/sup_thread.h"

namespace {

// Implements event flags on a mutex and a condition, and builds bounded message queues from two
// counting semaphores and two mutexes. A flag wait locks the group, tests its mask and sleeps on
// the condition until sup_flag_set broadcasts, then tests again. A ring message claims a free
// slot, is copied in under the writer mutex and is announced as a used slot; reading follows the
// same path with the semaphores swapped. One-word mailboxes are rings whose message is a single
// sup_mbox_word_t. Status results are 0 or an errno value, and an object must be initialised
// before its other calls.
constexpr int kOk = 0;
constexpr int kTryAgain = EAGAIN;     // 11
constexpr int kTimedOut = ETIMEDOUT;  // 110

// Hands the error back after reporting it, so a caller can do both in one return statement.
// Time-outs and unavailable slots bypass it because they are ordinary outcomes.
int fail(const char* operation, int error) {
  sup_assert_line(operation);
  return error;
}

// ---- Event flags ----

bool flag_satisfied(uint32_t value, uint32_t bits, uint32_t mode) {
  // An empty mask is never satisfied.
  if (bits == 0) {
    return false;
  }
  // In all mode each requested bit must be present: with bits 6, value 2 fails and value 14
  // passes. In any mode value 2 is enough.
  if ((mode & kSupFlagAll) != 0) {
    return (value & bits) == bits && value != 0;
  }
  return (value & bits) != 0;
}

// With the group mutex held: the value when the wait is satisfied (clearing
// the group in clear mode), else 0.
uint32_t flag_take(sup_flag_t* flag, uint32_t bits, uint32_t mode) {
  uint32_t value = flag->value;
  if (!flag_satisfied(value, bits, mode)) {
    return 0;
  }
  // Clearing drops the whole group, not just the requested bits: value 6 taken with bits 2 returns
  // 6 and leaves 0. Another waiter woken by the same broadcast then tests against 0 and sleeps
  // again.
  if ((mode & kSupFlagClear) != 0) {
    flag->value = 0;
  }
  return value;
}

// Waits until satisfied; with a deadline, 0 once it has passed.
uint32_t flag_wait_until(sup_flag_t* flag, uint32_t bits, uint32_t mode,
                         const uint64_t* deadline_ms, const char* operation) {
  if (flag == nullptr) {
    fail(operation, EINVAL);
    return 0;
  }
  if (sup_mutex_lock(&flag->mutex) != kOk) {
    return 0;
  }
  uint32_t value = 0;
  // The test comes before the first sleep, so bits that are already set are taken without waiting.
  // It repeats after each wake-up because a condition wait can end spuriously, or another waiter
  // may have cleared the group first.
  for (;;) {
    value = flag_take(flag, bits, mode);
    if (value != 0) {
      break;
    }
    // The wait gives up the group mutex while asleep and holds it again on return, which lets
    // setters in. The deadline is absolute, so going round the loop does not lengthen the total
    // wait.
    int result = deadline_ms != nullptr ? sup_cond_timedwait(&flag->cond, *deadline_ms)
                                        : sup_cond_wait(&flag->cond);
    if (result != kOk) {
      if (result != kTimedOut) {
        sup_assert_line(operation);
      }
      break;
    }
  }
  sup_mutex_unlock(&flag->mutex);
  return value;
}

// ---- Semaphores ----

// The errno of a failed sem_ call.
int sem_error(int result) {
  // errno is read only after a failure, since a successful call may leave an older value in it.
  return result == 0 ? kOk : errno;
}

// ---- Message rings ----

enum class SlotWait { kBlock, kTimed, kTry };

// Takes one slot of `slots`: blocking, until a deadline, or only when free.
// 110 and 11 are the quiet outcomes of the timed and try forms.
int take_slot(sup_sem_t* slots, SlotWait wait, uint64_t deadline_ms) {
  switch (wait) {
    case SlotWait::kTimed:
      return sup_sem_timedwait(slots, deadline_ms);
    case SlotWait::kTry:
      return sup_sem_trywait(slots);
    case SlotWait::kBlock:
      break;
  }
  return sup_sem_wait(slots);
}

// A null buffer marks a ring whose set-up broke off or that was destroyed, so its semaphores and
// mutexes are not touched.
bool ring_usable(const sup_mbox2_t* ring) {
  return ring != nullptr && ring->buffer != nullptr;
}

// Claiming the slot before locking means a writer sleeps without holding the mutex, and the copy
// cannot land on an unread message. The source must hold message_size bytes and may be reused on
// return, because the ring keeps a copy.
int ring_put(sup_mbox2_t* ring, const void* message, SlotWait wait, uint64_t deadline_ms,
             const char* operation) {
  if (!ring_usable(ring) || message == nullptr) {
    return fail(operation, EINVAL);
  }
  int result = take_slot(&ring->free_slots, wait, deadline_ms);
  if (result != kOk) {
    return result;
  }
  sup_mutex_lock(&ring->writer);
  std::memcpy(ring->buffer + ring->write_offset, message, ring->message_size);
  // The buffer is a whole number of messages, so a message is not split at the end. With 8-byte
  // messages and 4 slots, offset 24 moves to 32 % 32 = 0.
  ring->write_offset = (ring->write_offset + ring->message_size) % ring->buffer_size;
  sup_mutex_unlock(&ring->writer);
  // Posted after the copy, since a reader that gets this count may read the slot at once and would
  // otherwise see half-written bytes.
  return sup_sem_post(&ring->used_slots);
}

// Readers have their own mutex, so one reader and one writer can copy at the same time; the two
// semaphores keep them on different slots.
int ring_get(sup_mbox2_t* ring, void* destination, SlotWait wait, uint64_t deadline_ms,
             const char* operation) {
  if (!ring_usable(ring) || destination == nullptr) {
    return fail(operation, EINVAL);
  }
  int result = take_slot(&ring->used_slots, wait, deadline_ms);
  if (result != kOk) {
    return result;
  }
  sup_mutex_lock(&ring->reader);
  std::memcpy(destination, ring->buffer + ring->read_offset, ring->message_size);
  ring->read_offset = (ring->read_offset + ring->message_size) % ring->buffer_size;
  sup_mutex_unlock(&ring->reader);
  // The slot is freed after the copy, otherwise a writer could overwrite the message while it is
  // being read.
  return sup_sem_post(&ring->free_slots);
}

constexpr uint32_t kMboxWordSize = sizeof(sup_mbox_word_t);

}  // namespace

// ---- Event flags ----

int sup_flag_init(sup_flag_t* flag) {
  if (flag == nullptr) {
    return fail("sup_flag_init", EINVAL);
  }
  // The mutex comes first because the condition is bound to it; if the condition then fails, the
  // mutex is destroyed again.
  int result = sup_mutex_init(&flag->mutex, 0);
  if (result != kOk) {
    return result;
  }
  result = sup_cond_init(&flag->cond, &flag->mutex);
  if (result != kOk) {
    sup_mutex_destroy(&flag->mutex);
    return result;
  }
  flag->value = 0;
  return kOk;
}

int sup_flag_destroy(sup_flag_t* flag) {
  if (flag == nullptr) {
    return fail("sup_flag_destroy", EINVAL);
  }
  // Both parts are destroyed whatever the first one returns, and the condition's error wins when
  // both fail. No thread may still be waiting on the group.
  int cond_result = sup_cond_destroy(&flag->cond);
  int mutex_result = sup_mutex_destroy(&flag->mutex);
  return cond_result != kOk ? cond_result : mutex_result;
}

int sup_flag_set(sup_flag_t* flag, uint32_t bits) {
  if (flag == nullptr) {
    return fail("sup_flag_set", EINVAL);
  }
  int result = sup_mutex_lock(&flag->mutex);
  if (result != kOk) {
    return result;
  }
  // Bits accumulate: setting 4 on value 1 gives 5. Waiters hold this mutex while testing, so a set
  // cannot slip in between a failed test and the sleep that follows.
  flag->value |= bits;
  // Every waiter re-tests its own mask.
  result = sup_cond_broadcast(&flag->cond);
  sup_mutex_unlock(&flag->mutex);
  return result;
}

int sup_flag_clear(sup_flag_t* flag, uint32_t bits) {
  if (flag == nullptr) {
    return fail("sup_flag_clear", EINVAL);
  }
  int result = sup_mutex_lock(&flag->mutex);
  if (result != kOk) {
    return result;
  }
  // Value 14 with bits 2 leaves 12. No broadcast is needed, as removing bits cannot satisfy a
  // waiting mask.
  flag->value &= ~bits;
  return sup_mutex_unlock(&flag->mutex);
}

uint32_t sup_flag_wait(sup_flag_t* flag, uint32_t bits, uint32_t mode) {
  // A null deadline selects the wait without a time limit.
  return flag_wait_until(flag, bits, mode, nullptr, "sup_flag_wait");
}

uint32_t sup_flag_timedwait(sup_flag_t* flag, uint32_t bits, uint32_t mode, uint64_t deadline_ms) {
  return flag_wait_until(flag, bits, mode, &deadline_ms, "sup_flag_timedwait");
}

uint32_t sup_flag_poll(sup_flag_t* flag, uint32_t bits, uint32_t mode) {
  if (flag == nullptr) {
    fail("sup_flag_poll", EINVAL);
    return 0;
  }
  // A busy group reads as not set: a poll never waits.
  if (sup_mutex_trylock(&flag->mutex) != kOk) {
    return 0;
  }
  // A satisfied poll in clear mode empties the group just as a wait does.
  uint32_t value = flag_take(flag, bits, mode);
  sup_mutex_unlock(&flag->mutex);
  return value;
}

uint32_t sup_flag_getvalue(sup_flag_t* flag) {
  if (flag == nullptr) {
    fail("sup_flag_getvalue", EINVAL);
    return 0;
  }
  if (sup_mutex_lock(&flag->mutex) != kOk) {
    return 0;
  }
  // Reading clears nothing. A result of 0 can mean an empty group or a failed lock.
  uint32_t value = flag->value;
  sup_mutex_unlock(&flag->mutex);
  return value;
}

// ---- Message rings ----

int sup_mbox2_create(sup_mbox2_t* ring, uint32_t message_size, uint32_t count) {
  // Dividing tests for overflow without causing it: with message_size 4 the count may be at most
  // 1073741823, so the product below fits in 32 bits. The zero test stands first to keep the
  // division valid.
  if (ring == nullptr || message_size == 0 || count == 0 ||
      count > std::numeric_limits<uint32_t>::max() / message_size) {
    return fail("sup_mbox2_create", EINVAL);
  }
  // Stays null until the last step succeeds, so ring_usable refuses a ring whose set-up stopped
  // half-way. Each failure below undoes the finished steps in reverse order.
  ring->buffer = nullptr;
  // An empty ring has all its slots free and none used, so `count` puts go through before writers
  // have to wait.
  int result = sup_sem_init(&ring->free_slots, count);
  if (result != kOk) {
    return result;
  }
  result = sup_sem_init(&ring->used_slots, 0);
  if (result != kOk) {
    sup_sem_destroy(&ring->free_slots);
    return result;
  }
  result = sup_mutex_init(&ring->writer, 0);
  if (result != kOk) {
    sup_sem_destroy(&ring->used_slots);
    sup_sem_destroy(&ring->free_slots);
    return result;
  }
  result = sup_mutex_init(&ring->reader, 0);
  if (result != kOk) {
    sup_mutex_destroy(&ring->writer);
    sup_sem_destroy(&ring->used_slots);
    sup_sem_destroy(&ring->free_slots);
    return result;
  }
  ring->write_offset = 0;
  ring->read_offset = 0;
  ring->message_size = message_size;
  ring->buffer_size = message_size * count;
  ring->buffer = static_cast<uint8_t*>(std::malloc(ring->buffer_size));
  if (ring->buffer == nullptr) {
    sup_mutex_destroy(&ring->reader);
    sup_mutex_destroy(&ring->writer);
    sup_sem_destroy(&ring->used_slots);
    sup_sem_destroy(&ring->free_slots);
    return fail("sup_mbox2_create", ENOMEM);
  }
  return kOk;
}

int sup_mbox2_destroy(sup_mbox2_t* ring) {
  if (!ring_usable(ring)) {
    return fail("sup_mbox2_destroy", EINVAL);
  }
  // Each part is released even when another one fails; each failure has its own line.
  sup_sem_destroy(&ring->free_slots);
  sup_sem_destroy(&ring->used_slots);
  sup_mutex_destroy(&ring->writer);
  sup_mutex_destroy(&ring->reader);
  std::free(ring->buffer);
  // Makes a second destroy, or a later put or get, return EINVAL instead of using freed memory.
  // Threads waiting on the ring must be gone before it is destroyed.
  ring->buffer = nullptr;
  return kOk;
}

int sup_mbox2_put(sup_mbox2_t* ring, const void* message) {
  return ring_put(ring, message, SlotWait::kBlock, 0, "sup_mbox2_put");
}

int sup_mbox2_get(sup_mbox2_t* ring, void* destination) {
  return ring_get(ring, destination, SlotWait::kBlock, 0, "sup_mbox2_get");
}

int sup_mbox2_timedput(sup_mbox2_t* ring, const void* message, uint64_t deadline_ms) {
  return ring_put(ring, message, SlotWait::kTimed, deadline_ms, "sup_mbox2_timedput");
}

int sup_mbox2_timedget(sup_mbox2_t* ring, void* destination, uint64_t deadline_ms) {
  return ring_get(ring, destination, SlotWait::kTimed, deadline_ms, "sup_mbox2_timedget");
}

int sup_mbox2_tryput(sup_mbox2_t* ring, const void* message) {
  return ring_put(ring, message, SlotWait::kTry, 0, "sup_mbox2_tryput");
}

int sup_mbox2_tryget(sup_mbox2_t* ring, void* destination) {
  return ring_get(ring, destination, SlotWait::kTry, 0, "sup_mbox2_tryget");
}

int sup_mbox2_count(sup_mbox2_t* ring) {
  if (!ring_usable(ring)) {
    fail("sup_mbox2_count", EINVAL);
    return -1;
  }
  // Counts messages posted and not yet claimed by a reader. The figure may be out of date on
  // return; -1 separates an error from an empty ring's 0.
  return sup_sem_getvalue(&ring->used_slots);
}

// ---- One-word mailboxes ----

int sup_mbox_create(sup_mbox_t* mbox, uint32_t count) {
  if (mbox == nullptr) {
    return fail("sup_mbox_create", EINVAL);
  }
  return sup_mbox2_create(&mbox->ring, kMboxWordSize, count);
}

int sup_mbox_destroy(sup_mbox_t* mbox) {
  if (mbox == nullptr) {
    return fail("sup_mbox_destroy", EINVAL);
  }
  return sup_mbox2_destroy(&mbox->ring);
}

int sup_mbox_count(sup_mbox_t* mbox) {
  if (mbox == nullptr) {
    fail("sup_mbox_count", EINVAL);
    return -1;
  }
  return sup_mbox2_count(&mbox->ring);
}

int sup_mbox_put(sup_mbox_t* mbox, sup_mbox_word_t value) {
  if (mbox == nullptr) {
    return fail("sup_mbox_put", EINVAL);
  }
  // The address of the parameter is enough, because the ring copies the word before the put
  // returns.
  return sup_mbox2_put(&mbox->ring, &value);
}

int sup_mbox_timedput(sup_mbox_t* mbox, sup_mbox_word_t value, uint64_t deadline_ms) {
  if (mbox == nullptr) {
    return fail("sup_mbox_timedput", EINVAL);
  }
  return sup_mbox2_timedput(&mbox->ring, &value, deadline_ms);
}

int sup_mbox_tryput(sup_mbox_t* mbox, sup_mbox_word_t value) {
  if (mbox == nullptr) {
    return fail("sup_mbox_tryput", EINVAL);
  }
  return sup_mbox2_tryput(&mbox->ring, &value);
}

sup_mbox_word_t sup_mbox_get(sup_mbox_t* mbox) {
  if (mbox == nullptr) {
    fail("sup_mbox_get", EINVAL);
    return 0;
  }
  sup_mbox_word_t value = 0;
  // A posted 0 cannot be told from a failure here; sup_mbox_timedget returns the status apart from
  // the word.
  return sup_mbox2_get(&mbox->ring, &value) == kOk ? value : 0;
}

sup_mbox_word_t sup_mbox_tryget(sup_mbox_t* mbox) {
  if (mbox == nullptr) {
    fail("sup_mbox_tryget", EINVAL);
    return 0;
  }
  sup_mbox_word_t value = 0;
  return sup_mbox2_tryget(&mbox->ring, &value) == kOk ? value : 0;
}

int sup_mbox_timedget(sup_mbox_t* mbox, sup_mbox_word_t* destination, uint64_t deadline_ms) {
  if (mbox == nullptr) {
    return fail("sup_mbox_timedget", EINVAL);
  }
  // The destination is written only when the result is 0, and ring_get refuses a null one.
  return sup_mbox2_timedget(&mbox->ring, destination, deadline_ms);
}

// ---- Semaphores ----

int sup_sem_init(sup_sem_t* sem, uint32_t value) {
  if (sem == nullptr) {
    return fail("sup_sem_init", EINVAL);
  }
  // The second argument, 0, limits the semaphore to threads of this process.
  int result = sem_error(sem_init(&sem->sem, 0, value));
  return result == kOk ? kOk : fail("sup_sem_init", result);
}

int sup_sem_destroy(sup_sem_t* sem) {
  if (sem == nullptr) {
    return fail("sup_sem_destroy", EINVAL);
  }
  int result = sem_error(sem_destroy(&sem->sem));
  return result == kOk ? kOk : fail("sup_sem_destroy", result);
}

int sup_sem_post(sup_sem_t* sem) {
  if (sem == nullptr) {
    return fail("sup_sem_post", EINVAL);
  }
  int result = sem_error(sem_post(&sem->sem));
  return result == kOk ? kOk : fail("sup_sem_post", result);
}

int sup_sem_wait(sup_sem_t* sem) {
  if (sem == nullptr) {
    return fail("sup_sem_wait", EINVAL);
  }
  int result = kOk;
  // A signal handler can interrupt the wait with EINTR. No count was taken then, so the wait
  // starts again.
  do {
    result = sem_error(sem_wait(&sem->sem));
  } while (result == EINTR);
  return result == kOk ? kOk : fail("sup_sem_wait", result);
}

int sup_sem_trywait(sup_sem_t* sem) {
  if (sem == nullptr) {
    return fail("sup_sem_trywait", EINVAL);
  }
  int result = sem_error(sem_trywait(&sem->sem));
  if (result == kOk || result == kTryAgain) {
    return result;
  }
  return fail("sup_sem_trywait", result);
}

int sup_sem_timedwait(sup_sem_t* sem, uint64_t deadline_ms) {
  if (sem == nullptr) {
    return fail("sup_sem_timedwait", EINVAL);
  }
  timespec deadline = sup_deadline_to_timespec(deadline_ms);
  int result = kOk;
  // Restarting after a signal keeps the same absolute deadline, so repeated interruptions do not
  // extend the wait.
  do {
    result = sem_error(sem_timedwait(&sem->sem, &deadline));
  } while (result == EINTR);
  if (result == kOk || result == kTimedOut) {
    return result;
  }
  return fail("sup_sem_timedwait", result);
}

int sup_sem_getvalue(sup_sem_t* sem) {
  if (sem == nullptr) {
    fail("sup_sem_getvalue", EINVAL);
    return -1;
  }
  int value = 0;
  if (sem_getvalue(&sem->sem, &value) != 0) {
    sup_assert_line("sup_sem_getvalue");
    return -1;
  }
  return value;
}
