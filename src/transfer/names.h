// Where a copied file goes and under which name. Names are made safe for
// Windows as well, since destination folders travel between systems.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/rfc3339.h"

namespace qk::transfer {

// The file name for a resource: the last path element of name, cleaned of
// characters Windows refuses, never a reserved device name, at most 200 bytes;
// asset id, "-" and rid when nothing is left.
std::string SafeName(std::string_view name, std::string_view assetId, std::string_view rid, std::string_view mimeType);

// (base, extension); the extension keeps its dot and is at most 16 bytes.
std::pair<std::string, std::string> SplitExt(std::string_view name);

// ext when not empty, else an extension for the MIME type (may be empty).
std::string ExtensionFor(std::string_view mimeType, std::string_view ext);

// Whether Windows reserves base as a device name (CON, COM1, …).
bool Reserved(std::string_view base);

// The n-th candidate for name: "IMG (2).HEIC" for n = 2; name itself below 2.
std::string Numbered(std::string_view name, int n);

// The partial file's name: depends only on the asset id and rid and never holds
// a character that a file system refuses.
std::string PartName(std::string_view assetId, std::string_view rid);

// "YYYY/MM" in the time's own offset.
std::string MonthDir(const Time& t);

// The folder below Dest/.quaylark-partial for a phone. The phone chooses its
// identifier, so one that could leave that folder or is not a plain name is
// replaced by a fixed-length name derived from its hash.
std::string PartialDirName(std::string_view deviceId);

}  // namespace qk::transfer
