/*
 * Runs Engine::FetchAsset for each asset on its own std::async thread, keeps at most window
 * futures in a deque, and gives results to done in the assets' order, so a later asset that ends
 * first waits for the earlier ones.
 */
#include "transfer/pipeline.h"

#include <deque>
#include <future>

namespace qk::transfer {

void FetchInOrder(Engine& engine, const Context& ctx, const std::vector<protocol::Asset>& assets, size_t first,
                  const std::function<void(size_t)>& started,
                  const std::function<bool(size_t, std::vector<FetchResult>)>& done, const PipelineOptions& opts) {
  auto [inner, cancel] = WithCancel(ctx);
  struct InFlight {
    size_t index;
    std::future<std::vector<FetchResult>> results;
  };
  std::deque<InFlight> flight;
  size_t next = first;
  // A window of 0 would start nothing, so it is raised to 1.
  const size_t window = std::max<size_t>(opts.window, 1);
  auto fill = [&] {
    while (flight.size() < window && next < assets.size()) {
      started(next);
      const protocol::Asset& asset = assets[next];
      flight.push_back(
          {next, std::async(std::launch::async, [&engine, c = inner, &asset] { return engine.FetchAsset(c, asset); })});
      ++next;
    }
  };
  fill();
  while (!flight.empty()) {
    InFlight head = std::move(flight.front());
    flight.pop_front();
    if (!done(head.index, head.results.get())) {
      cancel();
      // Waiting keeps any fetch from outliving the references it captured.
      for (auto& f : flight) f.results.wait();
      return;
    }
    fill();
  }
}

}  // namespace qk::transfer
