/*
 * Turns event payloads and Delete answers into the notifications of a job's end, and remembers
 * whether the last transfer frame said it was running.
 */
#include "shell/gtk/job_watch.h"

namespace qk::gtk {

namespace {

using Json = nlohmann::json;

}  // namespace

std::optional<JobEnd> JobWatch::OnEvent(const EventQueue::Event& event) {
  Json payload = Json::parse(event.json, nullptr, false);
  // Unparsable or non-object text yields nothing, even for a delete.
  if (!payload.is_object()) return std::nullopt;
  if (event.name == "delete") return JobEnd{"delete", std::move(payload)};
  if (event.name != "transfer") return std::nullopt;
  const std::string state = payload.value("state", "");
  // This is updated from every transfer frame, whether or not that frame ends the job.
  transferRunning_ = state == "running";
  const bool stoppedByError = state == "paused" && payload.contains("error") && !payload["error"].is_null();
  if (state == "verified" || state == "failed" || stoppedByError) return JobEnd{"transfer", std::move(payload)};
  return std::nullopt;
}

std::optional<JobEnd> JobWatch::OnDeleteAnswer(const std::string& deviceId, const Answer& answer) {
  Json ev = {{"device", deviceId}, {"result", nullptr}, {"error", nullptr}};
  if (answer.ok) {
    Json result = Json::parse(answer.text, nullptr, false);
    // A successful answer whose text is not a JSON object yields no end at all.
    if (!result.is_object()) return std::nullopt;
    // A deletion that stopped part-way answers what went with the reason the
    // rest stayed: the notification tells both, as the event would.
    if (const auto it = result.find("error"); it != result.end() && it->is_string() && !it->get<std::string>().empty())
      ev["error"] = *it;
    ev["result"] = std::move(result);
  } else {
    // A failed call's text becomes the error, and the result stays null.
    ev["error"] = answer.text;
  }
  return JobEnd{"delete", std::move(ev)};
}

}  // namespace qk::gtk
