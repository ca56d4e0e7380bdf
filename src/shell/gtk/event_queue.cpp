#include "shell/gtk/event_queue.h"

namespace qk::gtk {

namespace {

using Json = nlohmann::json;

// A frame that a later one may stand for: a running job's.
std::optional<Json> runningFrame(std::string_view name, const std::string& json) {
  if (name != "transfer") return std::nullopt;
  Json frame = Json::parse(json, nullptr, false);
  if (!frame.is_object() || frame.value("state", "") != "running") return std::nullopt;
  return frame;
}

// The later frame, carrying the marks of both: the marks are what changed
// since the frame before, so the page must still see the earlier ones.
Json fold(Json earlier, Json later) {
  Json marks = std::move(earlier["marks"]);
  if (!marks.is_object()) marks = Json::object();
  if (const auto it = later.find("marks"); it != later.end() && it->is_object()) {
    for (auto& [id, mark] : it->items()) marks[id] = std::move(mark);
  }
  later["marks"] = std::move(marks);
  return later;
}

}  // namespace

bool EventQueue::Push(std::string_view name, std::string json) {
  std::optional<Json> frame = runningFrame(name, json);
  std::lock_guard lock(mu_);
  if (frame && !waiting_.empty()) {
    Waiting& last = waiting_.back();
    if (last.frame && last.frame->value("device", "") == frame->value("device", "")) {
      last.frame = fold(std::move(*last.frame), std::move(*frame));
      last.json.clear();
      return false;
    }
  }
  waiting_.push_back({std::string(name), std::move(json), std::move(frame)});
  if (taking_) return false;
  taking_ = true;
  return true;
}

std::vector<EventQueue::Event> EventQueue::Take() {
  std::deque<Waiting> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(waiting_);
    if (taken.empty()) taking_ = false;
  }
  std::vector<Event> out;
  out.reserve(taken.size());
  for (Waiting& w : taken) {
    // A folded frame is written again; texts from a phone may hold bytes
    // that are not UTF-8, which go out replaced, as everywhere else.
    if (w.json.empty() && w.frame) w.json = w.frame->dump(-1, ' ', false, Json::error_handler_t::replace);
    out.push_back({std::move(w.name), std::move(w.json)});
  }
  return out;
}

size_t EventQueue::Size() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace qk::gtk
