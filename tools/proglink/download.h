// A download sent whole, as proglink and the tests send one: stop, hold the link, every
// item in turn, release. The controller saves nothing of it before the release, and
// drops all of it when its host falls silent past its reply time-out (a loaded
// machine), so a pass whose answer came late or garbled is sent again whole.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/proglink/link.h"

namespace proglink {

struct WholeDownload {
  // Asks one exchange of a pass's start (mode stop, hold the link), again while the link
  // is busy if it likes; how often it was asked goes to *tries. Unset: asked once.
  std::function<Status(const std::function<Status()>& exchange, int* tries)> retried;
  // The progress of an item's bytes, or null.
  std::function<Link::Progress(uint8_t item)> progress;
  // Told before a pass is sent again: what failed and how.
  std::function<void(const std::string& what, Status s)> again;
};

// Passes whose answer came late, garbled or busy are sent again, this many in all.
constexpr int kDownloadPasses = 4;

// Ok, or the status of the last pass with what failed in *what and how often the
// exchange that failed was asked in *tries (the pass's number for an item or the release).
Status DownloadWhole(Link& link, const std::vector<std::pair<uint8_t, Bytes>>& items, const WholeDownload& how,
                     std::string* what, int* tries);

}  // namespace proglink
