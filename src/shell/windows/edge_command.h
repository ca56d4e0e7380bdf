// Where Edge is and how it is asked to show the page: an application window
// (the page alone, no browser frame) of a profile that is the program's own,
// at a given place on the screen.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qk::shell {

// A rectangle on the screen in Edge's units (pixels at 100% scale).
struct WindowBounds {
  int x = 0, y = 0, width = 0, height = 0;
};

// The window of the wanted size centred in the work area (the screen without
// the task bar), its top left corner never outside it. Edge itself fits a
// window that is larger than the screen into it.
WindowBounds CentredBounds(const WindowBounds& workArea, int width, int height);

// The primary screen's work area in Edge's units: Edge takes its window's
// place and size at 100% scale and scales them to the screen itself.
WindowBounds PrimaryWorkArea();

// One argument as the C runtime and CommandLineToArgvW read it back: quoted
// when it holds a space, a tab or a quote, with the backslashes before a
// quote doubled.
std::wstring QuoteArgument(std::wstring_view arg);

// What Edge needs to show the page.
struct EdgeLaunch {
  std::wstring edge;     // msedge.exe's path
  std::wstring link;     // the page's address
  std::wstring profile;  // the program's own profile folder
  WindowBounds bounds;
};

// msedge.exe's whole command line (its own path first).
std::wstring EdgeCommandLine(const EdgeLaunch& launch);

// The places msedge.exe may be, in the order they are tried: where the
// user's and then the machine's registration of it (App Paths) points, then
// the folders Edge installs itself into.
std::vector<std::wstring> EdgeCandidates();

// The first candidate that is a file; none when Edge is not installed.
std::optional<std::wstring> FindEdge();

// The folder of the program's own Edge profile (made when missing), under
// the user's local application data: nothing of the page enters the user's
// own browser profile, and the Edge that shows the window is ours alone.
Result<std::string> EdgeProfileDir();

}  // namespace qk::shell
