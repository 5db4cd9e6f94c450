// Measures the main loop's pacing on this machine: how late each tick lands
// and how much processor time waiting costs.
//   pace_bench [SECONDS] [WORK_US]
// Runs the pacing step for SECONDS (default 10) with WORK_US microseconds of
// busy work per pass (default 0: an idle server) and prints the lateness of
// the wake-ups against their deadlines and the CPU share used.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/main_loop.h"
#include "core/state.h"
#include "platform/platform.h"

namespace {

double cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 10.0;
  int64_t work_ns = argc > 2 ? static_cast<int64_t>(atof(argv[2]) * 1000.0) : 0;
  platform_init();
  int passes = static_cast<int>(seconds * 128);
  std::vector<double> late_us;
  late_us.reserve(static_cast<size_t>(passes));

  g_state.now = static_cast<double>(clock_ms()) * 0.001;
  double cpu0 = cpu_seconds();
  int64_t wall0 = g_platform.monotonic_ns();
  int overruns = 0;
  for (int i = 0; i < passes; ++i) {
    int64_t work_end = g_platform.monotonic_ns() + work_ns;
    while (g_platform.monotonic_ns() < work_end) {
    }
    double before = g_state.now;
    pace_pass();
    double wake = static_cast<double>(g_platform.monotonic_ns()) * 1e-9;
    if (g_state.now - before > 0.0078126) {
      ++overruns;  // late pass: `now` jumped to the present
      continue;
    }
    late_us.push_back((wake - g_state.now) * 1e6);
  }
  double cpu = cpu_seconds() - cpu0;
  double wall = static_cast<double>(g_platform.monotonic_ns() - wall0) * 1e-9;
  std::sort(late_us.begin(), late_us.end());
  auto pct = [&](double p) {
    return late_us.empty() ? 0.0 : late_us[static_cast<size_t>(p * static_cast<double>(late_us.size() - 1))];
  };
  printf("passes %d, overran %d, wall %.2f s, passes/s %.1f\n", passes, overruns, wall, passes / wall);
  printf("wake-up after deadline (us): median %.1f, p99 %.1f, max %.1f\n", pct(0.5), pct(0.99), pct(1.0));
  printf("cpu %.2f%% of one core (work per pass %lld us)\n", 100.0 * cpu / wall,
         static_cast<long long>(work_ns / 1000));
  return 0;
}
