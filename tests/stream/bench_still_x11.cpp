// What streaming costs on a 1920x1080 screen under a private Xvfb, with the
// real X11 capturer and the openh264 encoder: CPU time of this process per
// second of streaming and samples per second, first for a still screen, then
// for one that changes all the time. A measuring program, not a test:
//
//   ovrix_stream_bench [seconds per phase, default 10]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "capture/testing/painter.h"
#include "capture/testing/xvfb.h"
#include "encode/encoder.h"
#include "stream/stream.h"

namespace ovrix::stream {
namespace {

using capture::testing::Painter;
using capture::testing::Xvfb;

double cpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(r.ru_utime) + secs(r.ru_stime);
}

struct Figures {
  double cpu_ms_per_second = 0;
  double samples_per_second = 0;
  double kbytes_per_second = 0;
};

// Streams monitor 0 for the given time while paint (if set) changes the screen.
Figures measure(std::chrono::seconds how_long, Painter* painter) {
  std::atomic<std::size_t> samples{0};
  std::atomic<std::size_t> bytes{0};
  std::jthread streamer([&](std::stop_token token) {
    core::Status s = Run(
        std::move(token), [](int monitor) { return capture::Open(monitor); },
        [](int w, int h) { return encode::New(w, h); },
        [&](std::span<const std::uint8_t> au, std::chrono::nanoseconds) -> core::Status {
          ++samples;
          bytes += au.size();
          return {};
        },
        [](const protocol::State& state) { std::fprintf(stderr, "state %s\n", state.c_str()); });
    if (!s && !core::Is(s.error(), core::ErrCancelled))
      std::fprintf(stderr, "stream: %s\n", s.error().Message().c_str());
  });

  // Let the encoder be set up and the first picture go out before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::size_t samples0 = samples;
  const std::size_t bytes0 = bytes;
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::uint32_t colour = 0;
  while (std::chrono::steady_clock::now() - t0 < how_long) {
    if (painter != nullptr) {
      painter->Fill(0, 0, 1920, 1080, 0x203040 + (colour++ % 64) * 0x010101);
      painter->Fill(static_cast<int>(colour * 17 % 1800), 400, 120, 120, 0xffffff);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  const std::size_t n = samples - samples0;
  const std::size_t b = bytes - bytes0;
  streamer.request_stop();
  streamer.join();
  return {cpu * 1000 / wall, static_cast<double>(n) / wall, static_cast<double>(b) / 1024 / wall};
}

int measureAll(int argc, char** argv) {
  const std::chrono::seconds phase(argc > 1 ? std::atoi(argv[1]) : 10);
  auto server = Xvfb::Start({.Width = 1920, .Height = 1080});
  if (!server) {
    std::fprintf(stderr, "xvfb: %s\n", server.error().Message().c_str());
    return 1;
  }
  setenv("DISPLAY", (*server)->Name().c_str(), 1);
  auto painter = Painter::Connect((*server)->Name());
  if (!painter) {
    std::fprintf(stderr, "painter: %s\n", painter.error().Message().c_str());
    return 1;
  }
  (*painter)->Fill(0, 0, 1920, 1080, 0x336699);
  (*painter)->Fill(300, 200, 800, 500, 0xf0f0f0);

  const Figures still = measure(phase, nullptr);
  std::printf("still 1920x1080:   %6.2f ms CPU per second, %5.2f samples/s, %7.1f KiB/s\n",
              still.cpu_ms_per_second, still.samples_per_second, still.kbytes_per_second);
  const Figures moving = measure(phase, painter->get());
  std::printf("moving 1920x1080:  %6.2f ms CPU per second, %5.2f samples/s, %7.1f KiB/s\n",
              moving.cpu_ms_per_second, moving.samples_per_second, moving.kbytes_per_second);
  return 0;
}

}  // namespace
}  // namespace ovrix::stream

int main(int argc, char** argv) {
  return ovrix::stream::measureAll(argc, argv);
}
