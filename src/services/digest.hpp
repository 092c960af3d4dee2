// The daily digest: one mail at a chosen local hour with the previous 24 hours' orders,
// for the owner and, when switched on, for each supplier with its own goods. The orders
// are kept in the journal by the pass that found them (the shop's rows carry no time);
// the digest's mails are recorded like every other, and the journal remembers the last
// digest's day in the same transaction, so a restart or a changed hour does not send a
// second one that day.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "journal/journal.hpp"
#include "models/models.hpp"
#include "services/services.hpp"

namespace services {

// The period a digest covers, ending when it is made.
inline constexpr std::chrono::hours kDigestCovers{24};
// Kept orders older than this are dropped with each digest.
inline constexpr std::chrono::hours kDigestKeep{48};

// The local day (days since the epoch) and hour at `now`, `offset` east of UTC.
struct LocalHour {
  int64_t day = 0;
  int64_t hour = 0;
};
LocalHour LocalHourAt(journal::TimePoint now, std::chrono::seconds offset);
// The server's offset east of UTC at `now`.
std::chrono::seconds LocalOffset(journal::TimePoint now);

// Whether a digest is due at `now`: the local hour has reached `hour` and no digest was
// sent on this local day (nor on a later one: the clock was set back).
bool DigestDue(journal::TimePoint now, int64_t hour, std::optional<int64_t> last_day, std::chrono::seconds offset);

// The orders of `orders` for the digest: one row each, with its goods' name and, for a
// supplier's own goods, the supplier's account.
std::vector<journal::DigestOrder> DigestOrdersOf(const std::vector<models::Order>& orders,
                                                 const models::Records& records, journal::TimePoint found_at);

// The digest's mails at `now` about `orders` (the kept orders of the period): the owner's
// when owner mails are on with an address, and one per supplier address with orders when
// `mail.digest_suppliers` is on.
std::vector<journal::NewMail> DigestMails(const std::vector<journal::DigestOrder>& orders, const config::Mail& mail,
                                          const config::Notify& notify, journal::TimePoint now,
                                          std::chrono::seconds offset);

// Records the day's digest when one is due at `now`. True when one was recorded; the
// journal's Error when it failed.
[[nodiscard]] net::awaitable<utils::Result<bool>> CheckDigest(journal::Journal& journal, config::Mail mail,
                                                              config::Notify notify, journal::TimePoint now,
                                                              std::chrono::seconds offset);

}  // namespace services
