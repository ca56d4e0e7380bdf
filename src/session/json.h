// The interface's JSON of the session's records: lowerCamelCase keys, every
// key always present, in the records' order.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "session/records.h"

namespace qk::session {

std::string_view StateName(JobState state);  // "running", …
std::string_view MarkName(Mark mark);        // "sending", …; "" for kCleared

nlohmann::ordered_json ToJSON(const Phone& v);
nlohmann::ordered_json ToJSON(const Opened& v);
nlohmann::ordered_json ToJSON(const Item& v);
nlohmann::ordered_json ToJSON(const Summary& v);
nlohmann::ordered_json ToJSON(const Progress& v);
nlohmann::ordered_json ToJSON(const DeleteResult& v);
nlohmann::ordered_json ToJSON(const DeleteEvent& v);
nlohmann::ordered_json ToJSON(const CheckingEvent& v);
nlohmann::ordered_json ToJSON(const Event& v);
// A list of records as an array (an empty array, never null).
template <class T>
nlohmann::ordered_json ToJSON(const std::vector<T>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& v : list) out.push_back(ToJSON(v));
  return out;
}

}  // namespace qk::session
