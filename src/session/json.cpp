#include "session/json.h"

namespace qk::session {

using json = nlohmann::ordered_json;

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
  return "";
}

json ToJSON(const Phone& v) {
  return json{{"key", v.key},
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

json ToJSON(const Opened& v) { return json{{"phone", ToJSON(v.phone)}, {"delete", v.deletion}}; }

json ToJSON(const Item& v) {
  return json{{"id", v.id},
              {"kind", v.kind},
              {"name", v.name},
              {"created", v.created},
              {"duration", v.duration ? json(*v.duration) : json(nullptr)},
              {"size", v.size},
              {"safe", v.safe},
              {"gone", v.gone},
              {"goneBy", v.goneBy}};
}

json ToJSON(const Summary& v) {
  return json{{"safeUpTo", v.safeUpTo},
              {"notSafe", v.notSafe ? ToJSON(*v.notSafe) : json(nullptr)},
              {"deletedUpTo", v.deletedUpTo},
              {"deletedOnPhone", v.deletedOnPhone}};
}

json ToJSON(const Progress& v) {
  json marks = json::object();
  for (const auto& [id, mark] : v.marks) marks[id] = MarkName(mark);
  return json{{"device", v.device},
              {"state", StateName(v.state)},
              {"done", v.done},
              {"total", v.total},
              {"bytesDone", v.bytesDone},
              {"bytesTotal", v.bytesTotal},
              {"file", v.file},
              {"speed", v.speed},
              {"failed", json(v.failed)},
              {"safe", v.safe ? json(*v.safe) : json(nullptr)},
              {"freedBytes", v.freedBytes},
              {"marks", std::move(marks)},
              {"error", v.error ? CodeName(*v.error) : ""}};
}

json ToJSON(const DeleteResult& v) {
  json kept = nullptr;
  if (v.kept) {
    kept = json::object();
    for (const auto& [reason, n] : *v.kept) kept[reason] = n;
  }
  return json{{"deleted", v.deleted ? json(*v.deleted) : json(nullptr)},
              {"kept", std::move(kept)},
              {"freedBytes", v.freedBytes}};
}

json ToJSON(const DeleteEvent& v) {
  return json{{"device", v.device}, {"result", ToJSON(v.result)}, {"error", v.error ? CodeName(*v.error) : ""}};
}

json ToJSON(const Event& v) {
  return std::visit([](const auto& e) { return ToJSON(e); }, v);
}

}  // namespace qk::session
