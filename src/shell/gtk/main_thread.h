// Work handed to the GTK main loop from any thread: the toolkit and the web
// view may only be touched there.
#pragma once

#include <functional>

namespace qk::gtk {

// Runs fn on the main loop's thread at its next turn, never at once, so a
// caller on the main thread is not re-entered. Callable from any thread;
// what is posted from one thread runs in the order it was posted.
void PostToMain(std::move_only_function<void()> fn);

// Turns the main loop until done() holds, checking after every turn. For the
// end of a run: the application's loop has returned, yet work on other
// threads may still wait for something only the main loop does. Main thread.
void TurnMainLoopUntil(const std::function<bool()>& done);

// Makes a TurnMainLoopUntil check again at once; from any thread.
void WakeMainLoop();

}  // namespace qk::gtk
