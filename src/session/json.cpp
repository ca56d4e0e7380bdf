/*
 * Turns the session's records into nlohmann ordered JSON for the interface, so keys come out in
 * the order written here. Nested records reuse the overloads: Opened embeds its Phone, DeleteEvent
 * its DeleteResult, and an Event is sent to whichever overload matches the record it holds. Absent
 * optionals become null, while an absent error code becomes the empty text rather than null.
 */
#include "session/json.h"

namespace qk::session {

using Json = nlohmann::ordered_json;

std::string_view StateName(JobState state) {
  switch (state) {
    case JobState::kRunning:
      return "running";
    case JobState::kPaused:
      return "paused";
    case JobState::kVerified:
      return "verified";
    case JobState::kFailed:
      return "failed";
  }
  // Reached only for a value outside the four named states; such a value reads as "paused".
  return "paused";
}

std::string_view MarkName(Mark mark) {
  switch (mark) {
    case Mark::kSending:
      return "sending";
    case Mark::kVerified:
      return "verified";
    case Mark::kFailed:
      return "failed";
    case Mark::kCleared:
      return "";
  }
  // Fallback for a value outside the named marks, which gives the same empty text as kCleared.
  return "";
}

Json ToJSON(const Phone& v) {
  return Json{{"key", v.key},
              {"id", v.id},
              {"name", v.name},
              {"model", v.model},
              {"os", v.os},
              {"host", v.host},
              {"port", v.port},
              {"transport", v.transport},
              {"usb", v.usb},
              {"paired", v.paired},
              {"online", v.online},
              {"fpPrefix", v.fpPrefix},
              {"destination", v.destination},
              {"autoDelete", v.autoDelete},
              {"keepMonths", v.keepMonths},
              {"keepSince", v.keepSince},
              {"keepCutoff", v.keepCutoff}};
}

Json ToJSON(const Opened& v) { return Json{{"phone", ToJSON(v.phone)}, {"delete", v.deletion}}; }

Json ToJSON(const Item& v) {
  return Json{{"id", v.id},
              {"kind", v.kind},
              {"name", v.name},
              {"created", v.created},
              {"duration", v.duration ? Json(*v.duration) : Json(nullptr)},
              {"size", v.size},
              {"safe", v.safe},
              {"gone", v.gone},
              {"goneBy", v.goneBy}};
}

Json ToJSON(const Summary& v) {
  return Json{{"safeUpTo", v.safeUpTo},
              {"notSafe", v.notSafe ? ToJSON(*v.notSafe) : Json(nullptr)},
              {"deletedUpTo", v.deletedUpTo},
              {"deletedOnPhone", v.deletedOnPhone}};
}

Json ToJSON(const Progress& v) {
  // Started as an object so a job with no marks still sends {} rather than null.
  Json marks = Json::object();
  for (const auto& [id, mark] : v.marks) marks[id] = MarkName(mark);
  // error is "" when unset; safe is null when absent but [] when present and empty, so the two
  // stay distinguishable.
  return Json{{"device", v.device},
              {"state", StateName(v.state)},
              {"done", v.done},
              {"total", v.total},
              {"bytesDone", v.bytesDone},
              {"bytesTotal", v.bytesTotal},
              {"file", v.file},
              {"speed", v.speed},
              {"failed", Json(v.failed)},
              {"failedCount", v.failedCount},
              {"safe", v.safe ? Json(*v.safe) : Json(nullptr)},
              {"freedBytes", v.freedBytes},
              {"marks", std::move(marks)},
              {"error", v.error ? CodeName(*v.error) : ""},
              {"seq", v.seq}};
}

Json ToJSON(const DeleteResult& v) {
  // kept stays null when the result has no kept map, and becomes an object of reason to count only
  // when it has one.
  Json kept = nullptr;
  if (v.kept) {
    kept = Json::object();
    for (const auto& [reason, n] : *v.kept) kept[reason] = n;
  }
  return Json{{"deleted", v.deleted ? Json(*v.deleted) : Json(nullptr)},
              {"kept", std::move(kept)},
              {"freedBytes", v.freedBytes},
              {"error", v.error ? CodeName(*v.error) : ""}};
}

Json ToJSON(const DeleteEvent& v) {
  return Json{{"device", v.device}, {"result", ToJSON(v.result)}, {"error", v.error ? CodeName(*v.error) : ""}};
}

Json ToJSON(const CheckingEvent& v) {
  return Json{{"device", v.device}, {"checked", v.checked}, {"total", v.total}, {"ended", v.ended}};
}

Json ToJSON(const Event& v) {
  // std::visit picks the overload for the record the Event holds, so every alternative of Event
  // needs a ToJSON overload of its own.
  return std::visit([](const auto& e) { return ToJSON(e); }, v);
}

}  // namespace qk::session
