// The program's only persistent state: one settings folder with devices.json
// (the laptop's identity and the paired phones), history.jsonl (every file
// proved safe on the laptop) and gone.jsonl (every asset that left a phone).
//
// Everything is read into memory at Open; reads never touch the disk. Every
// change reaches stable storage before it is reported, and memory changes only
// after that. One lock guards it all and is always the last lock taken: the
// store never calls out while holding it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "platform/file_lock.h"
#include "store/log_file.h"
#include "store/records.h"

namespace qk::store {

class HistoryTable;
class GoneTable;
struct EntryView;
struct GoneView;

// MarkSafe after Close.
extern const Error ErrHistoryClosed;  // "the history is closed"
// MarkGone after Close.
extern const Error ErrStoreClosed;  // "the store is closed"
// Open with exclusive set while another process works on the same folder.
extern const Error ErrFolderInUse;  // "the settings folder is in use by another Quaylark"
// ChangeDevice of a phone that is not stored.
extern const Error ErrNoDevice;  // "no such paired phone"
// ChangeDevice on the condition of a pairing that has been replaced.
extern const Error ErrPairedAgain;  // "the phone was paired again meanwhile"
// A phone's pairing token could not be opened on this laptop because the key
// that protected it is lost or damaged: the phone must be paired again.
extern const Error ErrTokenLost;

// The settings folder: the user's configuration folder joined with "Quaylark".
// Creates nothing.
Result<std::string> DefaultDir();

struct OpenOptions {
  // Holds the lock file ".lock" in the folder for the store's life, so that a
  // second program on the same folder cannot rewrite what this one relies on;
  // that second Open fails with ErrFolderInUse.
  bool exclusive = false;
};

class Store {
 public:
  // Creates dir (0700) when missing, loads devices.json (making the laptop's
  // identity on first start) and reads both logs, cutting a torn last line.
  // keyDir is the folder of the key that protects pairing tokens when no
  // keyring answers (0700, made when missing). Empty: the user's data folder
  // joined with "Quaylark", outside the settings folder, so a copy of the
  // settings folder never carries a token and its key together.
  static Result<std::unique_ptr<Store>> Open(const std::string& dir, const OpenOptions& opts = {},
                                             std::string keyDir = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes both logs; the first error, the history's before the gone log's.
  // A second Close does nothing. Devices still work afterwards.
  Result<void> Close();

  const std::string& Dir() const { return dir_; }
  std::string LaptopID() const;

  // ---- paired phones ----
  // A copy, newest pairing first; equal pairedAt keep their file order.
  std::vector<store::Device> Devices() const;
  // The first device with exactly this id.
  std::optional<store::Device> Device(std::string_view id) const;
  // Replaces the first device with the same id in its place, else appends;
  // then saves devices.json. The change stays in memory even when the save
  // fails.
  Result<void> PutDevice(const store::Device& d);
  // Stores a phone just paired: d, except that when the phone is stored
  // already, its destination and automatic deletion stay as they are at that
  // moment. Saves like PutDevice.
  Result<void> PutPaired(const store::Device& d);
  // Makes change on the first device with this id and saves; never adds one.
  // ErrNoDevice when there is none, ErrPairedAgain when change.pairing is set
  // and no longer the device's; nothing is changed then. Like PutDevice, the
  // change stays in memory when the save fails.
  Result<void> ChangeDevice(std::string_view id, const DeviceChange& change);
  // Removes every device with this id and saves, also when none was there.
  // Its history and gone records stay.
  Result<void> ForgetDevice(std::string_view id);
  // Why the device has no token: ErrTokenLost when its stored token could not
  // be opened at Open (the key was lost or damaged) and it was dropped; none
  // once the phone is paired again (PutDevice with a token) or was never so.
  std::optional<Error> TokenLost(std::string_view id) const;

  // ---- history of safe files ----
  Result<void> MarkSafe(const Entry& e);
  std::optional<Entry> Safe(std::string_view device, std::string_view asset, std::string_view rid,
                            std::string_view modified) const;
  // Asset identifier -> the device's entries for it, one per (rid, modified),
  // in no defined order.
  std::unordered_map<std::string, std::vector<Entry>> SafeAssets(std::string_view device) const;
  size_t SafeCount(std::string_view device) const;

  // ---- assets gone from phones ----
  Result<void> MarkGone(const Gone& g);
  // Records several at once, as one write and one flush; all or none. A
  // record that MarkGone would refuse refuses the whole list, and nothing is
  // written.
  Result<void> MarkGoneAll(std::span<const Gone> records);
  // The newest record of the asset, unless it says the asset is back.
  std::optional<Gone> GoneFrom(std::string_view device, std::string_view asset) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  Store(std::string dir, std::string keyDir);

  Result<void> loadDevices();
  // PutDevice and PutPaired: keepSettings keeps a stored record's destination
  // and automatic deletion.
  Result<void> putDevice(const store::Device& d, bool keepSettings);
  Result<void> saveDevicesLocked();
  // Forgets, outside the lock, the keyring items that the last save let go.
  void forgetLetGo();
  void putSafeLocked(const EntryView& e);
  void putGoneLocked(const GoneView& g);

  const std::string dir_;
  const std::string keyDir_;
  platform::FileLock lock_;  // held for the store's life when opened exclusive
  mutable std::mutex mu_;
  std::string laptopId_;
  std::vector<store::Device> devices_;  // tokens plain
  // Protected forms already made, by device id and plain token, so an
  // unchanged token is written back as it was instead of being sealed again.
  Map<std::string> sealed_;
  // Protected tokens that did not open (their key or keyring is gone): the
  // device is loaded without a token and its stored form is written back
  // unchanged until the phone is paired again.
  Map<std::string> unopened_;
  // The protected forms in the file as last saved.
  std::unordered_set<std::string> savedForms_;
  // Protected forms no longer referred to, whose keyring items are to be
  // removed once the lock is released (the keyring may wait on the user).
  std::vector<std::string> letGo_;
  // Devices whose token was dropped at Open because it can never open.
  std::unordered_set<std::string> lostTokens_;
  // By device, so a device's id is held once however many records it has.
  Map<std::unique_ptr<HistoryTable>> safe_;
  Map<std::unique_ptr<GoneTable>> gone_;
  // Each guards itself, so that records made at the same moment share a flush;
  // only memory is changed under mu_, once a record is on stable storage.
  LogFile history_;
  LogFile goneLog_;
};

}  // namespace qk::store
