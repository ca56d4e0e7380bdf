// The pairing key and the two proofs. The laptop's proof covers the code
// (through the key), the certificate fingerprint the laptop sees and the
// laptop's identity; the phone's proof covers the same and the token it issued.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qk::pairing {

// Fixed texts mixed into the key and the proofs; the phone's companion app
// holds the same two. They never travel on the wire.
inline constexpr std::string_view kRequestLabel = "qkpair-request";   // 14 bytes
inline constexpr std::string_view kAnswerLabel = "qkpair-answer-v1";  // 16 bytes
static_assert(kRequestLabel.size() == 14 && kAnswerLabel.size() == 16);

using PairingKey = std::array<uint8_t, 32>;

// PBKDF2-HMAC-SHA-256 of the normalised code, salted with the request label
// and the fingerprint, 100,000 rounds.
PairingKey Key(std::string_view code, std::string_view fingerprint);

// HMAC-SHA-256 of message under key, as 64 lower-case hex digits.
std::string mac(std::span<const uint8_t> key, std::string_view message);

// What the laptop sends: mac over request label, fingerprint, "|", laptop id.
std::string LaptopProof(const PairingKey& key, std::string_view fingerprint, std::string_view laptopId);
// What the phone must answer: mac over answer label, fingerprint, "|",
// laptop id, "|", token.
std::string PhoneProof(const PairingKey& key, std::string_view fingerprint, std::string_view laptopId,
                       std::string_view token);

// Same length and same bytes, compared in constant time.
bool ProofsEqual(std::string_view expected, std::string_view got);

}  // namespace qk::pairing
