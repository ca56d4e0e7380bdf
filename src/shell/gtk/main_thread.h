// Work handed to the GTK main loop from any thread: the toolkit and the web
// view may only be touched there.
#pragma once

#include <functional>

namespace qk::gtk {

// Runs fn on the main loop's thread at its next turn, never at once, so a
// caller on the main thread is not re-entered. Callable from any thread;
// what is posted from one thread runs in the order it was posted.
void PostToMain(std::move_only_function<void()> fn);

}  // namespace qk::gtk
