// Test helper: points List and Connect at another dialler for a scope.
#pragma once

#include "usbmux/usbmux.h"

namespace qk::usbmux::testing {

class UseDial {
 public:
  explicit UseDial(DialFunc d) : previous_(SetDial(std::move(d))) {}
  ~UseDial() { SetDial(previous_); }
  UseDial(const UseDial&) = delete;
  UseDial& operator=(const UseDial&) = delete;

 private:
  DialFunc previous_;
};

}  // namespace qk::usbmux::testing
