// A streamed answer's body as a GInputStream, the form in which the web view
// reads a custom scheme's answer. The web view reads it on a thread of GLib's
// own, so a slow body never holds up the main loop.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "app/http_answer.h"

namespace qk::gtk {

// Takes the body; closing or finalising the stream closes it. A failed read
// ends the stream with an error, which cuts the answer where it stands.
GInputStream* NewAnswerStream(std::unique_ptr<app::ByteStream> body);

}  // namespace qk::gtk
