// CPU seconds spent while one step of a benchmark runs: by the whole machine
// (every core, from /proc/stat), by the processes this one waited for in the
// meantime (an engine child, curl), and by a server (a process and its
// children, e.g. nginx's master and worker). Linux only.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace qk::bench {

struct CpuUse {
  double wall = 0;      // seconds
  double machine = 0;   // CPU seconds of every process, all cores together
  double children = 0;  // CPU seconds of the processes waited for
  double server = 0;    // CPU seconds of the server and its children

  CpuUse& operator+=(const CpuUse& o) {
    wall += o.wall, machine += o.machine, children += o.children, server += o.server;
    return *this;
  }
};

inline int Cores() { return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)); }

class CpuMeter {
 public:
  explicit CpuMeter(pid_t server) : server_(server), start_(now()) {}

  CpuUse Stop() const {
    Sample end = now();
    return CpuUse{std::chrono::duration<double>(end.at - start_.at).count(), end.machine - start_.machine,
                  end.children - start_.children, end.server - start_.server};
  }

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    double machine = 0, children = 0, server = 0;
  };

  static double ticks(unsigned long long n) {
    return static_cast<double>(n) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Busy time of all cores: everything but idle and waiting for the disk.
  static double machineBusy() {
    std::ifstream f("/proc/stat");
    std::string cpu;
    unsigned long long v[8] = {};
    f >> cpu;
    for (auto& x : v) f >> x;
    unsigned long long total = 0;
    for (auto x : v) total += x;
    return ticks(total - v[3] - v[4]);
  }

  // User + system time of pid (fields 14 and 15, after the name in brackets).
  static double processTime(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return ticks(utime + stime);
  }

  double serverTime() const {
    if (server_ <= 0) return 0;
    double t = processTime(server_);
    std::ifstream kids("/proc/" + std::to_string(server_) + "/task/" + std::to_string(server_) + "/children");
    for (pid_t kid; kids >> kid;) t += processTime(kid);
    return t;
  }

  Sample now() const {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return Sample{std::chrono::steady_clock::now(), machineBusy(), secs(ru.ru_utime) + secs(ru.ru_stime), serverTime()};
  }

  pid_t server_;
  Sample start_;
};

}  // namespace qk::bench
