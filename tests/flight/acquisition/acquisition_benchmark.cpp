// One acquisition cycle on the host: the frame check with its hand-over to
// the navdata, and the whole cycle around the frame state (read of one
// frame from the line, check, staging, estimation step, watchdogs,
// publication), without estimation and control laws.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include "flight/acquisition/acquisition.h"
#include "flight/navdata/navdata.h"
#include "flight/sensor_board/sensor_board.h"
#include "flight/state/kelvane_state.h"
#include "tests/flight/acquisition/acq_test_frames.h"

namespace {

int line_read(vp_com_socket_t* socket, uint8_t* buffer, int32_t* length) {
  const ssize_t n = read(socket->fd, buffer, static_cast<size_t>(*length));
  *length = n > 0 ? static_cast<int32_t>(n) : 0;
  return n > 0 ? kVpComOk : kVpComError;
}

void BM_FrameCheck(benchmark::State& state) {
  navdata_init();
  const adc_frame_t frame = acq_test::frame_at_rest(1);
  acq_context_t context{};
  for (auto _ : state) {
    context.frame = frame;
    uint16_t sum = 0;
    benchmark::DoNotOptimize(acq_frame_check(&context, &sum));
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_FrameCheck);

void BM_AcquisitionCycle(benchmark::State& state) {
  navdata_init();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  adc_link_t* link = adc_link();
  link->socket.fd = fds[0];
  link->read = line_read;
  link->version = kPicVersionFrames;
  sup_flag_init(&acq_start_flags);
  sup_flag_init(&navdata_tick_flags);
  sup_flag_init(&video_start_flags);
  static sup_thread_t self{};
  kelvane_state_record.acquisition_thread = &self;
  acquisition_release();
  acq_loop_t loop{};
  acquisition_start(&loop);
  acq_fsm.state = kAcqStateFrame;
  kelvane_state_set(STATE_COM_WATCHDOG, 1);

  uint16_t sequence = 0;
  for (auto _ : state) {
    const auto bytes = acq_test::wire(acq_test::frame_at_rest(++sequence));
    if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      state.SkipWithError("line write failed");
      break;
    }
    benchmark::DoNotOptimize(acquisition_cycle(&loop));
  }
  if (acq_fsm.state != kAcqStateFrame) {
    state.SkipWithError("a frame was refused");
  }
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_AcquisitionCycle);

}  // namespace
