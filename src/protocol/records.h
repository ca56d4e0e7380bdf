// The phone's wire records: what the laptop and the phone's companion app say
// to each other in JSON bodies. Data only; the JSON mapping is in json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/rfc3339.h"

namespace qk::protocol {

// What a phone says about itself (GET /v1/info).
struct Info {
  int64_t v = 0;           // protocol version; the laptop speaks only 1
  std::string deviceId{};  // the phone's identity
  std::string name{};
  std::string os{};  // "ios" for an iPhone
  std::string model{};
  std::string appVersion{};
  std::string fingerprint{};  // announced only; pinning uses the handshake's certificate
  bool paired = false;        // whether the phone accepts the token sent with the request
  std::string deleteMode{};   // deletion mode; "unsupported" when the phone cannot delete
  std::string access{};       // "partial" when the phone sees part of its library; left out when empty

  friend bool operator==(const Info&, const Info&) = default;
};

// One file of an asset.
struct Resource {
  std::string rid{};
  std::string name{};
  std::string mime{};
  std::optional<int64_t> size{};  // absent when the phone does not give it

  friend bool operator==(const Resource&, const Resource&) = default;
};

// One item of the phone's library.
struct Asset {
  std::string id{};
  std::string kind{};  // "photo", "video", ...
  std::string created{};
  std::string modified{};
  int64_t width = 0;
  int64_t height = 0;
  std::optional<double> duration{};  // seconds; absent for items without one
  std::vector<protocol::Resource> resources{};

  // When the item was taken: Created, or Modified when Created cannot be read.
  Result<Time> CreatedTime() const;
  // The first resource whose RID equals rid exactly.
  std::optional<protocol::Resource> Resource(std::string_view rid) const;

  friend bool operator==(const Asset&, const Asset&) = default;
};

// One page of the library listing; Next is absent on the last page.
struct AssetPage {
  std::vector<Asset> assets{};
  std::optional<std::string> next{};

  friend bool operator==(const AssetPage&, const AssetPage&) = default;
};

struct PairRequest {
  std::string laptopId{};
  std::string laptopName{};
  std::string proof{};

  friend bool operator==(const PairRequest&, const PairRequest&) = default;
};

struct PairResponse {
  std::string deviceId{};
  std::string name{};
  std::string token{};
  std::string proof{};

  friend bool operator==(const PairResponse&, const PairResponse&) = default;
};

// One verified file the laptop asks the phone to delete.
struct DeleteItem {
  std::string id{};
  std::string rid{};
  std::string sha256{};

  friend bool operator==(const DeleteItem&, const DeleteItem&) = default;
};

struct DeleteRequest {
  std::vector<DeleteItem> items{};

  friend bool operator==(const DeleteRequest&, const DeleteRequest&) = default;
};

// An asset the phone did not delete; Reason "not_found" means it was already gone.
struct Kept {
  std::string id{};
  std::string reason{};

  friend bool operator==(const Kept&, const Kept&) = default;
};

struct DeleteResponse {
  std::vector<std::string> deleted{};
  std::vector<protocol::Kept> kept{};

  friend bool operator==(const DeleteResponse&, const DeleteResponse&) = default;
};

struct HashResponse {
  std::string sha256{};

  friend bool operator==(const HashResponse&, const HashResponse&) = default;
};

}  // namespace qk::protocol
