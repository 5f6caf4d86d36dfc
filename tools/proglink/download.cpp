#include "tools/proglink/download.h"

#include <unistd.h>

#include "tools/proglink/bitmaps.h"
#include "tools/proglink/items.h"

namespace proglink {

namespace {


// One pass. *asked: how often a start exchange that failed was asked (0 when the
// failure was an item's or the release's, which a new pass may mend).
Status Pass(Link& link, const std::vector<std::pair<uint8_t, Bytes>>& items, const WholeDownload& how,
            std::string* what, int* asked) {
  auto ask = [&](const std::function<Status()>& exchange) {
    if (how.retried) return how.retried(exchange, asked);
    *asked = 1;
    return exchange();
  };
  Status s = ask([&] { return link.SetMode(0); });
  if (s != Status::Ok) {
    *what = "mode stop";
    return s;
  }
  s = ask([&] { return link.CommLock(true); });
  if (s != Status::Ok) {
    *what = "hold link";
    return s;
  }
  *asked = 0;
  for (const auto& [item, payload] : items) {
    const Link::Progress progress = how.progress ? how.progress(item) : nullptr;
    s = item == 9 ? BitmapItem_Download(link, payload, progress) : link.Download(item, payload, {}, progress);
    if (s != Status::Ok) {
      *what = "download of item " + std::to_string(item) + " (" + ItemName(item) + ")";
      return s;
    }
  }
  s = link.CommLock(false);
  if (s != Status::Ok) *what = "release link";
  return s;
}

}  // namespace

Status DownloadWhole(Link& link, const std::vector<std::pair<uint8_t, Bytes>>& items, const WholeDownload& how,
                     std::string* what, int* tries) {
  int pauseMs = 100;
  for (int pass = 1;; ++pass) {
    int asked = 0;
    what->clear();
    const Status s = Pass(link, items, how, what, &asked);
    if (s == Status::Ok) return s;
    // A start exchange asked its own tries already.
    if (asked && how.retried) {
      *tries = asked;
      return s;
    }
    *tries = pass;
    if (!Transient(s) || pass >= kDownloadPasses) return s;
    if (how.again) how.again(*what, s);
    // An item the controller still has open would take the next request as its data:
    // an empty data frame ends it (or is refused when none is open).
    link.Send(0xFF, {});
    link.ReadByte(1000);
    ::usleep(static_cast<useconds_t>(pauseMs) * 1000);
    pauseMs *= 3;
  }
}

}  // namespace proglink
