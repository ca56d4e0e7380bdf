// The library view: listing a phone, joining it with the history, the keep
// window setting and the copy of an asset on the laptop.

#include <unordered_set>

#include "base/quote.h"
#include "base/rfc3339.h"
#include "platform/file_info.h"
#include "platform/sys_error.h"
#include "protocol/error.h"
#include "protocol/rules.h"
#include "session/internal/library.h"
#include "session/keep_window.h"
#include "session/session.h"

namespace qk::session {

Result<std::vector<Item>> Session::Library(const Context& ctx, std::string_view id) {
  auto [c, device] = QK_TRY(client(id));
  const Time began = Now();
  std::vector<protocol::Asset> listing;
  std::string after;
  // A phone whose cursor does not move on would be listed for ever: every
  // cursor must be new, and the pages end within what any real library fills.
  std::unordered_set<std::string> cursors{after};
  for (int64_t pages = 1;; ++pages) {
    auto page = c->Assets(ctx, after, opts_.pageSize);
    if (!page) {
      const bool revoked = protocol::HasCode(page.error(), "unauthorized");
      return Fail(Err(revoked ? Code::kNotPaired : Code::kUnreachable, page.error()));
    }
    for (auto& a : page->assets) listing.push_back(std::move(a));
    if (!page->next) break;
    if (!cursors.insert(*page->next).second) {
      return Fail(Err(Code::kUnreachable,
                      Errorf("the phone's listing does not advance: page {} names the cursor {} of an earlier page",
                             pages, Quote(*page->next))));
    }
    if (pages >= opts_.maxPages) {
      return Fail(Err(Code::kUnreachable, Errorf("the phone's listing goes on past {} pages of {} assets",
                                                 opts_.maxPages, opts_.pageSize)));
    }
    after = *page->next;
  }
  bool partial = false;
  {
    std::lock_guard lock(mu_);
    // An asset recorded gone since the listing began may have left the phone
    // after its page was made: the listing is stale about it, and it must
    // neither come back into the library nor cancel its record. A deletion
    // records before it takes its assets out of the library under this lock,
    // so none slips between this check and the assignment.
    std::erase_if(listing, [&](const protocol::Asset& a) {
      auto gone = store_.GoneFrom(device.id, a.id);
      return gone && !Before(gone->at, began);
    });
    libs_.insert_or_assign(device.id, listing);
    auto a = access_.find(device.id);
    partial = a != access_.end() && a->second == "partial";
  }
  reconcileGone(device.id, listing, partial);
  // The rows of this listing, each made once: the first listing.size() rows
  // are its assets, in order.
  std::vector<Item> rows = itemsOf(device.id, listing);
  for (size_t i = 0; i < listing.size(); ++i) {
    if (rows[i].safe) queueThumb(c, device.id, listing[i].id);
  }
  return rows;
}

void Session::reconcileGone(std::string_view device, const std::vector<protocol::Asset>& listed, bool partial) {
  const Time now = Now();
  std::unordered_set<std::string_view> ids;
  for (const auto& a : listed) ids.insert(a.id);
  std::vector<store::Gone> records;
  for (const auto& [asset, entries] : store_.SafeAssets(device)) {
    const auto gone = store_.GoneFrom(device, asset);
    const bool isListed = ids.contains(asset);
    if (gone && isListed) {
      // Back on the phone, as after a restore from its trash.
      records.push_back({std::string(device), asset, now, gone->by, true});
    } else if (!gone && !isListed && !partial) {
      records.push_back({std::string(device), asset, now, "phone", false});
    }
  }
  (void)store_.MarkGoneAll(records);  // one flush for the whole listing
}

std::vector<Item> Session::items(std::string_view device) {
  std::vector<protocol::Asset> listing;
  {
    std::lock_guard lock(mu_);
    if (auto l = libs_.find(device); l != libs_.end()) listing = l->second;
  }
  return itemsOf(device, listing);
}

std::vector<Item> Session::itemsOf(std::string_view device, const std::vector<protocol::Asset>& listing) {
  std::vector<Item> out;
  out.reserve(listing.size());
  std::unordered_set<std::string_view> ids;
  for (const auto& a : listing) {
    out.push_back(item(device, a));
    ids.insert(a.id);
  }
  std::vector<Item> gone;
  for (const auto& [asset, entries] : store_.SafeAssets(device)) {
    if (ids.contains(asset)) continue;
    if (auto record = store_.GoneFrom(device, asset)) gone.push_back(internal::GoneItem(asset, entries, *record));
  }
  internal::OldestFirst(gone);
  out.insert(out.end(), std::make_move_iterator(gone.rbegin()), std::make_move_iterator(gone.rend()));
  return out;
}

Item Session::item(std::string_view device, const protocol::Asset& asset) const {
  Item it;
  it.id = asset.id;
  it.kind = asset.kind;
  it.name = asset.resources.empty() ? "" : asset.resources.front().name;
  it.created = asset.created;
  it.duration = asset.duration;
  it.safe = !asset.resources.empty();
  for (const auto& r : asset.resources) {
    if (it.size != -1) it.size = r.size ? it.size + *r.size : -1;
    if (it.safe && !store_.Safe(device, asset.id, r.rid, asset.modified)) it.safe = false;
  }
  return it;
}

Result<std::vector<protocol::Asset>> Session::assetsOf(std::string_view device, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (!protocol::ValidID(id)) return Fail(Err(Code::kBadRequest, "malformed asset id"));
  }
  std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  std::vector<protocol::Asset> taken;
  {
    std::lock_guard lock(mu_);
    auto l = libs_.find(device);
    if (l == libs_.end()) return Fail(Err(Code::kBadRequest, "list the library first"));
    std::unordered_set<std::string_view> seen;
    for (const auto& a : l->second) {
      if (wanted.contains(a.id) && seen.insert(a.id).second) taken.push_back(a);
    }
  }
  if (taken.size() != wanted.size()) return Fail(Err(Code::kNotFound, "an asset is no longer in the listing"));
  return taken;
}

Result<session::Summary> Session::Summary(std::string_view id) {
  QK_TRY(client(id));
  return internal::Summarize(items(id));
}

Result<void> Session::SetKeep(std::string_view id, int months, std::string_view since) {
  if (!store_.Device(id)) return Fail(Err(Code::kUnknownPhone));
  if (months < 0 || months > 120) return Fail(Err(Code::kBadRequest));
  if (months > 0 && !since.empty()) return Fail(Err(Code::kBadRequest));
  if (months == 0 && !since.empty()) {
    if (auto date = CheckDate(since); !date) return Fail(Err(Code::kBadRequest, date.error()));
  }
  return changeDevice(id, {.keepMonths = months, .keepSince = std::string(since)});
}

Result<std::string> Session::PhotoFile(std::string_view id, std::string_view asset) {
  auto all = store_.SafeAssets(id);
  auto entries = all.find(std::string(asset));
  if (entries == all.end() || entries->second.empty()) return Fail(Err(Code::kNotFound));
  const std::string path = internal::LatestVersion(entries->second).front().path;
  auto info = platform::StatNoFollow(path);
  if (!info) return Fail(Err(Code::kNotFound, info.error()));
  if (info->kind != platform::FileKind::kRegular) return Fail(Err(Code::kNotFound));
  return path;
}

}  // namespace qk::session
