/*
 * Keeps pairing tokens in a protected form. ProtectSecret stores a token in the Secret Service
 * through libsecret when the cached KeyringAvailable probe says one answers; otherwise, or when
 * storing fails, it seals the token with AES-256-GCM under a 32-byte key file. UnprotectSecret
 * picks the opener from the marker prefix. The key file is shared state: keyMu orders its creation
 * within the process, and a no-replace rename orders it across processes. Every keyring call runs
 * under withLimit, so a service that never answers is cancelled.
 */
#include "platform/secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <libsecret/secret.h>

#include "base/base64.h"
#include "base/hex.h"
#include "platform/durable.h"
#include "platform/random.h"
#include "platform/rename.h"
#include "platform/sys_error.h"

namespace qk::platform {
namespace {

constexpr std::string_view kKeyringMark = "qk-keyring1:";
constexpr std::string_view kAesMark = "qk-aesgcm1:";
// The 32-byte key gives AES-256. A sealed body is a 12-byte GCM nonce, then the ciphertext, then
// the 16-byte tag.
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

// The Secret Service may need a moment to start by bus activation; a locked
// keyring may show the user an unlock prompt. Past these limits the call is
// cancelled and the key file is used instead.
constexpr auto kProbeLimit = std::chrono::milliseconds(1500);
// kCallLimit bounds each store, lookup and clear call, with room for an unlock prompt.
constexpr auto kCallLimit = std::chrono::seconds(20);

// ---- AES-256-GCM under the key file ------------------------------------

std::string aadFor(std::string_view label) {
  std::string aad = "quaylark pairing token";
  // The NUL marks where the fixed prefix ends and the label begins, so the label cannot run into
  // the prefix.
  aad += '\0';
  aad.append(label);
  return aad;
}

using Key = std::array<uint8_t, kKeyLen>;

std::string keyPath(const std::string& dir) { return dir + "/" + std::string(kSecretKeyFile); }

// Reads the key file; nullopt when it does not exist.
Result<std::optional<Key>> readKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is no error, just an empty optional, so loadOrMakeKey knows it may make a
    // key.
    if (errno == ENOENT) return std::optional<Key>();
    return Fail(LastSysErr("open", path));
  }
  Key key{};
  // The buffer is one byte longer than a key so an over-long file shows up: a 40-byte file stops
  // at got == 33 and fails the size check.
  std::array<uint8_t, kKeyLen + 1> buf{};
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = LastSysErr("read", path);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != kKeyLen) {
    // A wrong size is reported as ErrSecretKeyLost, which loadOrMakeKey treats as a key to
    // replace.
    return Fail(Errorf("{}: {} holds {} bytes, not {}", Wrap(ErrSecretKeyLost), path, got, kKeyLen));
  }
  std::memcpy(key.data(), buf.data(), kKeyLen);
  return std::optional<Key>(key);
}

std::mutex keyMu;  // one key file is made at a time

// The key folder and its missing parents, owner-only.
Result<void> makeKeyDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(SysErr("mkdir", dir, ec.value()));
  // Only dir itself is set to 0700; parents made by create_directories keep the mode the umask
  // gives them.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(LastSysErr("chmod", dir));
  return {};
}

Result<Key> loadOrMakeKey(const std::string& dir) {
  // Holds keyMu across read and create, so two threads of this process never both make a key.
  std::lock_guard lock(keyMu);
  const std::string path = keyPath(dir);
  auto read = readKey(path);
  // Reading worked and found a key: use it as it is.
  if (read && *read) return **read;
  // A damaged key opens nothing any more; keeping it would block saving
  // forever. A new key replaces it, and the tokens it sealed are lost.
  if (!read && !Is(read.error(), ErrSecretKeyLost)) return Fail(read.error());
  QK_TRY(makeKeyDir(dir));
  Key key{};
  RandomBytes(key);
  std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  // The key is flushed before any protected form that needs it is written.
  if (read) {
    // No key yet. Another process of this user may be making one right now:
    // the first key in place wins, and the others take it, so no token is
    // ever sealed under a key that is then replaced.
    const std::string mine = path + "." + std::to_string(::getpid());
    // The temporary name ends in this process's pid, so concurrent makers do not write over each
    // other before placing.
    QK_TRY(WriteFileAtomic(mine, bytes, 0600));
    auto placed = RenameNoReplace(mine, path);
    ::unlink(mine.c_str());
    if (!placed && IsExist(placed.error())) {
      // Another process placed its key first, so this process adopts it and discards its own. If
      // that file vanished meanwhile, the original exists error is returned.
      auto theirs = QK_TRY(readKey(path));
      if (theirs) return *theirs;
    }
    if (!placed) return Fail(placed.error());
    // SyncDir makes the new name durable along with the key's contents.
    QK_TRY(SyncDir(dir));
    return key;
  }
  // A damaged key is overwritten in place, since there is no race to win against an existing file.
  QK_TRY(WriteFileAtomic(path, bytes, 0600));  // replaces the damaged key
  return key;
}

// Frees the OpenSSL context on every return path. EVP_CIPHER_CTX_new can return null, which
// callers check before use.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

Error cryptoErr(std::string_view what) { return Errorf("cannot {} the pairing token", what); }

Result<std::string> sealAes(const std::string& dir, std::string_view plain, std::string_view label) {
  Key key = QK_TRY(loadOrMakeKey(dir));
  std::array<uint8_t, kNonceLen> nonce{};
  RandomBytes(nonce);
  std::string aad = aadFor(label);
  // Size the result up front. For example, a 24-byte token needs 12 + 24 + 16 = 52 bytes before
  // Base64.
  std::string out(kNonceLen + plain.size() + kTagLen, '\0');
  std::memcpy(out.data(), nonce.data(), kNonceLen);
  auto* ct = reinterpret_cast<unsigned char*>(out.data() + kNonceLen);
  CipherCtx c;
  int len = 0, total = 0;
  // The AAD goes in first with a null output buffer, so it is authenticated but not encrypted.
  // Then the plaintext is encrypted into ct, and len comes back as plain.size().
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return Fail(cryptoErr("protect"));
  }
  total = len;
  // The tag is written right after the ciphertext, at ct + plain.size(), to complete the nonce,
  // ciphertext and tag layout.
  if (EVP_EncryptFinal_ex(c.ctx, ct + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), ct + plain.size()) != 1) {
    return Fail(cryptoErr("protect"));
  }
  return std::string(kAesMark) + Base64(out);
}

Result<std::string> openAes(const std::string& dir, std::string_view body, std::string_view label) {
  auto raw = Unbase64(body);
  // Base64 that does not decode, or anything shorter than 28 bytes, cannot be a sealed body, and
  // such a form can never open.
  if (!raw || raw->size() < kNonceLen + kTagLen) {
    return Fail(Errorf("{}: the protected pairing token is damaged", Wrap(ErrSecretKeyLost)));
  }
  // Opening only reads the key file and never makes one, so a lost key stays visibly lost.
  auto key = QK_TRY(readKey(keyPath(dir)));
  if (!key) return Fail(Errorf("{}: {} is missing", Wrap(ErrSecretKeyLost), keyPath(dir)));
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  // For example, 52 raw bytes leave 52 - 12 - 16 = 24 bytes of ciphertext.
  size_t ctLen = raw->size() - kNonceLen - kTagLen;
  std::string aad = aadFor(label);
  std::string plain(ctLen, '\0');
  std::array<unsigned char, kTagLen> tag{};
  std::memcpy(tag.data(), bytes + kNonceLen + ctLen, kTagLen);
  CipherCtx c;
  int len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The first 12 raw bytes are the nonce. The expected tag must be set before EVP_DecryptFinal_ex,
  // which fails when the key, the label or any byte of the form differs.
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(), bytes) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, out, &len, bytes + kNonceLen, static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out + len, &len) != 1) {
    // Clears whatever plaintext was written before authentication failed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail(Errorf("{}: the protected pairing token does not open with the key in {}", Wrap(ErrSecretKeyLost),
                       keyPath(dir)));
  }
  return plain;
}

// ---- the Secret Service -------------------------------------------------

const SecretSchema* schema() {
  // Built once. Zeroing the struct first leaves the unused attribute slots null, which ends the
  // attribute list after ref and label.
  static const SecretSchema kSchema = [] {
    SecretSchema s;
    std::memset(&s, 0, sizeof s);
    s.name = "com.quaylark.PairingToken";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "ref";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "label";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &kSchema;
}

// Runs call(cancellable), cancelling it when it takes longer than limit, so a
// keyring that never answers cannot hold the caller.
template <class F>
auto withLimit(std::chrono::milliseconds limit, F call) {
  // The call runs on the caller's thread while a watchdog thread waits for done or for the limit.
  // When the limit passes first, the watchdog cancels the cancellable and the libsecret call
  // returns with an error.
  GCancellable* cancellable = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, limit, [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  auto result = call(cancellable);
  {
    std::lock_guard lock(m);
    // done is set under the mutex, so the watchdog either sees it in its predicate or gets the
    // notify, never missing both.
    done = true;
  }
  cv.notify_one();
  // The watchdog is joined before the cancellable is released, so a late cancel never touches a
  // freed object.
  watchdog.join();
  g_object_unref(cancellable);
  return result;
}

bool sessionBusPresent() {
  // A non-empty bus address means there is a bus. Otherwise the only other sign accepted is a
  // socket at $XDG_RUNTIME_DIR/bus. Nothing here starts a bus.
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string newRef() {
  std::array<uint8_t, 16> id{};
  RandomBytes(id);
  // 16 random bytes become 32 hex characters, which is the item's ref attribute.
  return Hex(std::span<const uint8_t>(id));
}

Result<std::string> sealKeyring(std::string_view plain, std::string_view label) {
  std::string ref = newRef();
  // Owned copies give libsecret NUL-terminated strings.
  std::string pw(plain), lab(label);
  GError* err = withLimit(kCallLimit, [&](GCancellable* c) {
    GError* e = nullptr;
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Quaylark pairing token", pw.c_str(), c, &e, "ref",
                               ref.c_str(), "label", lab.c_str(), nullptr);
    return e;
  });
  // Wipes this copy of the token whether or not the store worked.
  OPENSSL_cleanse(pw.data(), pw.size());
  if (err) {
    Error out = Errorf("the keyring did not store the pairing token: {}", err->message);
    g_error_free(err);
    return Fail(out);
  }
  // Only the reference is kept in the text; the token itself stays in the keyring.
  return std::string(kKeyringMark) + ref;
}

Result<std::string> openKeyring(std::string_view ref, std::string_view label) {
  // Uses the cached probe result, so a keyring that did not answer earlier fails at once instead
  // of waiting for kCallLimit.
  if (!KeyringAvailable()) return Fail(Errorf("the pairing token is in a keyring that does not answer"));
  std::string r(ref), lab(label);
  GError* err = nullptr;
  gchar* pw = withLimit(kCallLimit, [&](GCancellable* c) {
    // The lookup matches both ref and label, so a form opened under another label finds no item.
    return secret_password_lookup_sync(schema(), c, &err, "ref", r.c_str(), "label", lab.c_str(), nullptr);
  });
  if (err) {
    Error out = Errorf("the keyring did not give the pairing token: {}", err->message);
    g_error_free(err);
    return Fail(out);
  }
  // A null result with no error means no item matched.
  if (!pw) return Fail(Errorf("the keyring holds no such pairing token"));
  std::string plain(pw);
  secret_password_free(pw);
  return plain;
}

}  // namespace

bool IsProtectedSecret(std::string_view stored) {
  return stored.starts_with(kAesMark) || stored.starts_with(kKeyringMark);
}

bool KeyringAvailable() {
  // Probes once per process; a function-local static is initialised once even when several threads
  // call it.
  static const bool kAvailable = [] {
    if (!sessionBusPresent()) return false;
    GError* err = withLimit(std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit), [](GCancellable* c) {
      GError* e = nullptr;
      // Looks up a ref no item is expected to have. Success, even finding nothing, shows that a
      // service answered.
      gchar* pw = secret_password_lookup_sync(schema(), c, &e, "ref", "probe", nullptr);
      if (pw) secret_password_free(pw);
      return e;
    });
    if (err) {
      g_error_free(err);
      return false;
    }
    return true;
  }();
  return kAvailable;
}

Result<std::string> ProtectSecret(const std::string& dir, std::string_view plain, std::string_view label) {
  if (KeyringAvailable()) {
    // A failed store falls through to the key file without returning the keyring's error.
    if (auto sealed = sealKeyring(plain, label)) return sealed;
    // The keyring refused or did not answer in time: the key file still keeps
    // the token protected.
  }
  return sealAes(dir, plain, label);
}

Result<std::string> UnprotectSecret(const std::string& dir, std::string_view stored, std::string_view label) {
  if (stored.starts_with(kAesMark)) return openAes(dir, stored.substr(kAesMark.size()), label);
  if (stored.starts_with(kKeyringMark)) return openKeyring(stored.substr(kKeyringMark.size()), label);
  // Text without a marker, such as a token stored in plain form, is refused.
  return Fail(Errorf("the pairing token is not in a protected form"));
}

void ForgetSecret(std::string_view stored) {
  // Key-file forms keep nothing outside the text, and without a keyring there is nothing to clear.
  if (!stored.starts_with(kKeyringMark) || !KeyringAvailable()) return;
  std::string ref(stored.substr(kKeyringMark.size()));
  GError* err = withLimit(kCallLimit, [&](GCancellable* c) {
    GError* e = nullptr;
    secret_password_clear_sync(schema(), c, &e, "ref", ref.c_str(), nullptr);
    return e;
  });
  // Errors are dropped: forgetting is best effort.
  if (err) g_error_free(err);
}

}  // namespace qk::platform
