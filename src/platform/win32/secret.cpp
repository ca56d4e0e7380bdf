#include "platform/secret.h"

#include <windows.h>

#include <dpapi.h>

#include "base/base64.h"
#include "platform/sys_error.h"

namespace qk::platform {
namespace {

// The forms this system makes: the token sealed by the system's per-user data
// protection, which only the same Windows user on the same machine opens.
constexpr std::string_view kDpapiMark = "qk-dpapi1:";
// Forms made on other systems; recognised, never opened here.
constexpr std::string_view kForeignMarks[] = {"qk-keyring1:", "qk-aesgcm1:"};

// Extra entropy binds a sealed token to its owner: it opens only with the
// same label.
std::string entropyOf(std::string_view label) {
  std::string e = "quaylark pairing token";
  e += '\0';
  e.append(label);
  return e;
}

DATA_BLOB blobOf(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Unprotecting fails with these when the sealed bytes, their label or their
// user do not match: such a token never opens.
bool neverOpens(DWORD err) {
  return err == ERROR_INVALID_DATA || err == static_cast<DWORD>(NTE_BAD_DATA) ||
         err == static_cast<DWORD>(NTE_BAD_KEY_STATE) || err == static_cast<DWORD>(NTE_BAD_KEY);
}

}  // namespace

bool IsProtectedSecret(std::string_view stored) {
  if (stored.starts_with(kDpapiMark)) return true;
  for (std::string_view mark : kForeignMarks) {
    if (stored.starts_with(mark)) return true;
  }
  return false;
}

// No keyring on Windows: the data protection needs none.
bool KeyringAvailable() { return false; }

Result<std::string> ProtectSecret(const std::string& /*keyDir: no key file here*/, std::string_view plain,
                                  std::string_view label) {
  std::string entropy = entropyOf(label);
  DATA_BLOB in = blobOf(plain), extra = blobOf(entropy), out{};
  if (!::CryptProtectData(&in, L"Quaylark pairing token", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return Fail(Errorf("cannot protect the pairing token: {}", Wrap(LastSysErr("CryptProtectData", ""))));
  }
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return std::string(kDpapiMark) + Base64(sealed);
}

Result<std::string> UnprotectSecret(const std::string& /*keyDir*/, std::string_view stored, std::string_view label) {
  if (!stored.starts_with(kDpapiMark)) {
    if (IsProtectedSecret(stored)) {
      return Fail(Errorf("{}: the pairing token was protected on another system", Wrap(ErrSecretKeyLost)));
    }
    return Fail(Errorf("the pairing token is not in a protected form"));
  }
  auto raw = Unbase64(stored.substr(kDpapiMark.size()));
  if (!raw || raw->empty()) return Fail(Errorf("{}: the protected pairing token is damaged", Wrap(ErrSecretKeyLost)));
  std::string entropy = entropyOf(label);
  DATA_BLOB in = blobOf(*raw), extra = blobOf(entropy), out{};
  if (!::CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    DWORD err = ::GetLastError();
    Error cause = SysErr("CryptUnprotectData", "", static_cast<int>(err));
    if (neverOpens(err)) {
      return Fail(Errorf("{}: the protected pairing token does not open for this user ({})", Wrap(ErrSecretKeyLost),
                         cause.Text()));
    }
    return Fail(Errorf("cannot open the pairing token: {}", Wrap(cause)));
  }
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return plain;
}

// A sealed token keeps nothing outside its own text.
void ForgetSecret(std::string_view) {}

}  // namespace qk::platform
