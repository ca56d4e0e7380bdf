// Time limits and connection settings of a phone client. The defaults are the
// product's values; tests shorten them.
#pragma once

#include <chrono>

#include "net/dial.h"

namespace qk::phone {

struct Options {
  // Observe, Info, Assets and the pairing request.
  std::chrono::milliseconds callLimit = std::chrono::seconds(30);
  // Hashing a resource can mean reading a large video on the phone.
  std::chrono::milliseconds hashLimit = std::chrono::minutes(10);
  // The phone asks its own user before it deletes.
  std::chrono::milliseconds deleteLimit = std::chrono::seconds(180);
  // A download: until the answer's headers arrive, then without data inside one read.
  std::chrono::milliseconds answerLimit = std::chrono::minutes(10);
  std::chrono::milliseconds stallLimit = std::chrono::seconds(60);

  net::DialOptions dial;  // connect 10 s, keep-alive 15 s
  std::chrono::milliseconds handshakeLimit = std::chrono::seconds(15);
  int maxConnections = 4;
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(45);
};

}  // namespace qk::phone
