// Secrets at rest: a credential (a phone's pairing token) is stored only in a
// protected form, and held in plain form only in memory.
//
// A protected form is text that begins with a marker naming how it was made, so
// a reader can tell it from a plain value written by an older version:
//   "qk-keyring1:" + a reference  the secret lives in the desktop's Secret Service
//   "qk-aesgcm1:" + Base64        AES-256-GCM under a random per-user key kept in
//                                 the settings folder (file "token.key", 0600)
// No function here puts a secret's plain text into an error message.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qk::platform {

// The name of the key file in the settings folder.
inline constexpr std::string_view kSecretKeyFile = "token.key";

// Whether stored is in one of the protected forms above.
bool IsProtectedSecret(std::string_view stored);

// Protects plain for the settings folder dir. label binds the protected form to
// its owner (a device identifier): it opens only with the same label. The
// Secret Service is used when one answers on the session bus; otherwise, or
// when it fails, the key file (made on first use).
Result<std::string> ProtectSecret(const std::string& dir, std::string_view plain, std::string_view label);

// The plain text of a protected form made by ProtectSecret with the same dir
// and label. Fails when stored is not protected, is damaged, or its key or
// keyring item is gone.
Result<std::string> UnprotectSecret(const std::string& dir, std::string_view stored, std::string_view label);

// Best effort: removes what a protected form keeps outside the text itself (a
// keyring item). A form made with the key file keeps nothing outside.
void ForgetSecret(std::string_view stored);

// Whether a Secret Service answered on the session bus. Asked once per process,
// quickly: without a session bus it does not try to start one.
bool KeyringAvailable();

}  // namespace qk::platform
