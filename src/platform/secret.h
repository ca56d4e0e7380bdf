// Secrets at rest: a credential (a phone's pairing token) is stored only in a
// protected form, and held in plain form only in memory.
//
// A protected form is text that begins with a marker naming how it was made, so
// a reader can tell it from a plain value written by an older version:
//   "qk-keyring1:" + a reference  the secret lives in the desktop's Secret Service
//   "qk-aesgcm1:" + Base64        AES-256-GCM under a random per-user key kept in
//                                 the key folder (file "token.key", 0600, in a
//                                 0700 folder)
// The key folder is the user's data folder, never the settings folder: a copy
// of the settings folder must not carry both a token and its key.
// On Windows the form is
//   "qk-dpapi1:" + Base64         sealed by the system's per-user data
//                                 protection (CryptProtectData), with the
//                                 label as extra entropy
// which needs no key folder and no keyring; the other forms are recognised
// there but never open.
// No function here puts a secret's plain text into an error message.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qk::platform {

// The name of the key file in the key folder.
inline constexpr std::string_view kSecretKeyFile = "token.key";

// A protected form made with the key file that can never open again: its key
// is missing, damaged or another one, or the form itself is damaged. Such a
// token is lost; the phone has to be paired again.
inline const Error ErrSecretKeyLost = NewError("the key of the protected pairing token is lost or damaged");

// Whether stored is in one of the protected forms above.
bool IsProtectedSecret(std::string_view stored);

// Protects plain with the key file in keyDir. label binds the protected form
// to its owner (a device identifier): it opens only with the same label. The
// Secret Service is used when one answers on the session bus; otherwise, or
// when it fails, the key file (made on first use, or made again when it is
// damaged). May wait for the keyring: never call it holding a lock others need.
Result<std::string> ProtectSecret(const std::string& keyDir, std::string_view plain, std::string_view label);

// The plain text of a protected form made by ProtectSecret with the same
// keyDir and label. Fails when stored is not protected, is damaged, or its key
// or keyring item is gone; with ErrSecretKeyLost when it can never open.
Result<std::string> UnprotectSecret(const std::string& keyDir, std::string_view stored, std::string_view label);

// Best effort: removes what a protected form keeps outside the text itself (a
// keyring item). A form made with the key file keeps nothing outside.
void ForgetSecret(std::string_view stored);

// Whether a Secret Service answered on the session bus. Asked once per process,
// quickly: without a session bus it does not try to start one.
bool KeyringAvailable();

}  // namespace qk::platform
