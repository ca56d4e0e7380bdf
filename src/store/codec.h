// The JSON forms of the store's files: keys in record order, HTML-sensitive
// characters escaped, unknown keys ignored, missing keys and nulls leaving zero
// values, a value of the wrong type refusing the whole record. Internal to the
// store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/records.h"

namespace qk::store::codec {

// The document of devices.json. Tokens are in their stored form here.
struct DevicesFile {
  std::string laptopId;
  std::vector<Device> devices;
};

// Two spaces per level, no prefix, no final newline; "devices" is always an
// array.
std::string EncodeDevicesFile(const DevicesFile& file);
// The error's text is the decoder's message alone; it never quotes the file's
// content, so a token cannot leak into it.
Result<DevicesFile> DecodeDevicesFile(std::string_view text);

// One compact JSON object and a line feed.
std::string EncodeEntryLine(const Entry& e);
std::string EncodeGoneLine(const Gone& g);
// A line (without its line feed) decoded into out; false when it is not a JSON
// value of the record's shape. out is reset first.
bool DecodeEntry(std::string_view line, Entry& out);
bool DecodeGone(std::string_view line, Gone& out);

}  // namespace qk::store::codec
