// Event flag groups, message rings, one-word mailboxes and counting semaphores.
#pragma once

#include <semaphore.h>

#include <cstdint>

#include "platform/os/sup_mutex.h"

struct sup_flag_t {
  sup_cond_t cond;    // bound to mutex below
  sup_mutex_t mutex;  // default kind
  uint32_t value;
};

// Wait modes: bit 0 selects "all of the bits" (else any), bit 1 clears the
// whole group when the wait is satisfied.
inline constexpr uint32_t kSupFlagAll = 1;
inline constexpr uint32_t kSupFlagClear = 2;

int sup_flag_init(sup_flag_t* flag);
int sup_flag_destroy(sup_flag_t* flag);
int sup_flag_set(sup_flag_t* flag, uint32_t bits);
int sup_flag_clear(sup_flag_t* flag, uint32_t bits);
uint32_t sup_flag_wait(sup_flag_t* flag, uint32_t bits, uint32_t mode);
uint32_t sup_flag_timedwait(sup_flag_t* flag, uint32_t bits, uint32_t mode, uint64_t deadline_ms);
uint32_t sup_flag_poll(sup_flag_t* flag, uint32_t bits, uint32_t mode);
uint32_t sup_flag_getvalue(sup_flag_t* flag);

struct sup_sem_t {
  sem_t sem;
};

struct sup_mbox2_t {
  sup_sem_t free_slots;
  sup_sem_t used_slots;
  sup_mutex_t writer;
  sup_mutex_t reader;
  uint32_t write_offset;
  uint32_t read_offset;
  uint32_t buffer_size;
  uint32_t message_size;
  uint8_t* buffer;
};

int sup_mbox2_create(sup_mbox2_t* ring, uint32_t message_size, uint32_t count);
int sup_mbox2_destroy(sup_mbox2_t* ring);
int sup_mbox2_put(sup_mbox2_t* ring, const void* message);
int sup_mbox2_get(sup_mbox2_t* ring, void* destination);
int sup_mbox2_timedput(sup_mbox2_t* ring, const void* message, uint64_t deadline_ms);
int sup_mbox2_timedget(sup_mbox2_t* ring, void* destination, uint64_t deadline_ms);
int sup_mbox2_tryput(sup_mbox2_t* ring, const void* message);
int sup_mbox2_tryget(sup_mbox2_t* ring, void* destination);
int sup_mbox2_count(sup_mbox2_t* ring);

// One-word mailboxes: rings of one machine word. The program posts pointers
// (flash requests, LED animations), so the word is pointer-sized: 4 bytes on
// the board, 8 on a 64-bit host.
using sup_mbox_word_t = uintptr_t;
struct sup_mbox_t {
  sup_mbox2_t ring;
};

int sup_mbox_create(sup_mbox_t* mbox, uint32_t count);
int sup_mbox_destroy(sup_mbox_t* mbox);
int sup_mbox_count(sup_mbox_t* mbox);
int sup_mbox_put(sup_mbox_t* mbox, sup_mbox_word_t value);
int sup_mbox_timedput(sup_mbox_t* mbox, sup_mbox_word_t value, uint64_t deadline_ms);
int sup_mbox_tryput(sup_mbox_t* mbox, sup_mbox_word_t value);
sup_mbox_word_t sup_mbox_get(sup_mbox_t* mbox);
sup_mbox_word_t sup_mbox_tryget(sup_mbox_t* mbox);
int sup_mbox_timedget(sup_mbox_t* mbox, sup_mbox_word_t* destination, uint64_t deadline_ms);

int sup_sem_init(sup_sem_t* sem, uint32_t value);
int sup_sem_destroy(sup_sem_t* sem);
int sup_sem_post(sup_sem_t* sem);
int sup_sem_wait(sup_sem_t* sem);
int sup_sem_trywait(sup_sem_t* sem);                          // 11 when not available
int sup_sem_timedwait(sup_sem_t* sem, uint64_t deadline_ms);  // 110 on time-out
int sup_sem_getvalue(sup_sem_t* sem);
