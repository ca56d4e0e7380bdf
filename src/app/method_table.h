// The bound methods as any shell serves them: a name, and a function from the
// JSON array of arguments to a JSON result or a failure whose text is what the
// user interface receives.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qk::app {

using Json = nlohmann::ordered_json;

using Method = std::function<Result<Json>(const Json& args)>;
using MethodTable = std::map<std::string, Method, std::less<>>;

// The failure of a call whose arguments do not fit the method, and of a call
// a shell could not read; the method itself is never reached.
extern const Error ErrBadRequest;  // "bad_request"

}  // namespace qk::app
