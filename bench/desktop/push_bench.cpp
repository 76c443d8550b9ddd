// A burst of view states into the real page (run under Xvfb): one page
// evaluation per state against the pusher that replaces queued states.
// Each state carries a full 200-line log, as during a burst of new work
// connections.
#include <benchmark/benchmark.h>

#include <optional>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/linux/gtk_platform.hpp"
#include "desktop/resources.hpp"

namespace orb::desktop {
namespace {

constexpr int kBurst = 100;

GtkPlatform& ui() {
  static GtkPlatform* p = [] {
    auto* p = new GtkPlatform();
    if (Error err = p->createWindow()) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      std::exit(1);
    }
    p->setSize(1180, 780);
    (void)p->bind("desktopSnapshot", [](const std::string&) -> Result<std::string> { return std::string("{}"); });
    p->setHtml(preparePage(embeddedUiHtml(), embeddedBrandPng(), "v1"));
    p->runUntil([p] { return p->pagesLoaded() > 0; }, 20000);
    return p;
  }();
  return *p;
}

std::string shownMessage() {
  std::optional<std::string> out;
  ui().evaluate("document.getElementById('message').textContent", [&](Result<std::string> r) {
    out = r.ok() ? *r : std::string();
  });
  ui().runUntil([&] { return out.has_value(); }, 10000);
  return out.value_or("");
}

ViewState burstState() {
  ViewState s;
  s.Phase = "connected";
  s.Version = "v1";
  for (int i = 0; i < 200; ++i) s.Logs.push_back("[10:00:00] [INFO] [节点 n] [隧道 t] 新连接到达 " + std::to_string(i));
  return s;
}

void waitShown(const std::string& want) {
  while (shownMessage() != want) {
  }
}

// Baseline: every state becomes one evaluation in the page, each one
// awaited before the next (a lower bound for queueing them all at once).
void BM_OneEvaluationPerState(benchmark::State& state) {
  auto s = burstState();
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      s.Message = "r" + std::to_string(round) + " " + std::to_string(i);
      bool done = false;
      ui().evaluate(renderStateScript(encodeViewState(s)), [&](Result<std::string>) { done = true; });
      ui().runUntil([&] { return done; }, 60000);
    }
    waitShown("r" + std::to_string(round) + " " + std::to_string(kBurst - 1));
    round++;
  }
  state.counters["evaluations_per_burst"] = kBurst;
}

// The pusher: a queued state is replaced by the newer one.
void BM_ReplacingPusher(benchmark::State& state) {
  auto s = burstState();
  std::atomic<bool> quitting{false};
  StatePusher pusher([](std::function<void()> fn) { ui().dispatch(std::move(fn)); },
                     [](const std::string& js) { ui().eval(js); }, quitting);
  int round = 0;
  for (auto _ : state) {
    std::thread producer([&] {
      for (int i = 0; i < kBurst; ++i) {
        s.Message = "p" + std::to_string(round) + " " + std::to_string(i);
        pusher.push(s);
      }
    });
    // The UI thread keeps serving while the producer runs.
    ui().runUntil([&] { return pusher.published() == static_cast<std::uint64_t>(kBurst) * (round + 1); }, 600000);
    producer.join();
    waitShown("p" + std::to_string(round) + " " + std::to_string(kBurst - 1));
    round++;
  }
  state.counters["evaluations_per_burst"] =
      static_cast<double>(pusher.evaluated()) / static_cast<double>(std::max(round, 1));
}

BENCHMARK(BM_OneEvaluationPerState)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplacingPusher)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orb::desktop

BENCHMARK_MAIN();
