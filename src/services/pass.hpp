// One polling pass, as the loop runs it on the I/O thread: the durable cursor of the
// shop database, the orders above it, the records they need (all on one connection),
// and the mails, recorded with the cursor's move in one journal transaction.
#pragma once

#include <cstdint>
#include <string>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "journal/journal.hpp"
#include "mapper/mapper.hpp"
#include "services/stores.hpp"
#include "utils/net.hpp"

namespace services {

// The journal's name of a shop database: "host:port/dbname", an IPv6 host in brackets
// (mapper::NameOf). The MySQL journal keeps the cursor of the shop beside it under the
// database's name alone (journal::MysqlOptions::shop).
std::string ShopKey(const mapper::Target& target);
// The same name from the configuration's database block (as the pool would connect).
std::string ShopKey(const config::Database& database);

struct PassResult {
  // The pass ran to its end. False when a read of the shop database or of the journal,
  // or the journal's write, failed: nothing was recorded and the cursor did not move.
  bool ok = false;
  int64_t orders = 0;     // orders the pass found
  bool recorded = false;  // mails were recorded: the outbox has work
  // A write was refused because this instance no longer holds the sender's lease (the
  // shared journal): nothing was written, and this instance must stop sending. Not
  // printed by the pass: the lease's keeper says it.
  bool fenced = false;
};

// Runs one pass on the settings of `config` and prints its console lines (all but the
// running line). The shop is read on one connection of `stores.database`; the journal's
// reads and writes run on `stores.worker`; goods and supplier accounts are looked up
// through `stores.cache`. A failed read of the shop database, or a
// journal that cannot be read or written, ends the pass with one line of its own and the cursor
// where it was, so the same orders come again at the next pass that reads them whole.
[[nodiscard]] net::awaitable<PassResult> RunPass(Stores stores, const config::Store& config,
                                                 config::Notify notify);

// Seeds the shop database's cursor from its highest order id when the journal has none,
// and does nothing else: for a shop whose tables lack a column the pass reads, so that
// the orders placed meanwhile are reported once the columns are there. Prints nothing
// but a refused write: the table check has said why no pass runs.
[[nodiscard]] net::awaitable<PassResult> SeedCursor(Stores stores);

}  // namespace services
