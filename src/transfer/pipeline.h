// Fetching a list of assets with the next one's download overlapping the
// previous one's flush, check, placing and record, and the request round trip
// of one overlapping the bytes of the other. Every file still goes through all
// of its own steps in order, so nothing counts as safe before its flush.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "base/context.h"
#include "protocol/records.h"
#include "transfer/engine.h"

namespace qk::transfer {

struct PipelineOptions {
  // Assets in flight at once. Each holds one of the engine's 1 MiB buffers
  // and up to two of the phone's connections (its bytes and its hash); the
  // phone's four connections are shared, so some wait for one. Six keep
  // every connection bringing bytes while other files are flushed, checked
  // and recorded, which for files of a few MB takes about as long as their
  // download (measured: 2 MiB files copied at 360 MB/s with four in flight,
  // 420 MB/s with six, no faster with eight).
  size_t window = 6;
};

// Fetches assets[first..] with Engine::FetchAsset, up to opts.window at once.
// started(i) is called (on this thread) as asset i begins; done(i, results)
// in the assets' order, on this thread; when done gives false the assets
// still in flight are cancelled and waited for, their results dropped (what
// they left is taken up by the next fetch of the same files), and nothing
// more starts.
void FetchInOrder(Engine& engine, const Context& ctx, const std::vector<protocol::Asset>& assets, size_t first,
                  const std::function<void(size_t)>& started,
                  const std::function<bool(size_t, std::vector<FetchResult>)>& done, const PipelineOptions& opts = {});

}  // namespace qk::transfer
