// One polling pass, as the loop runs it on the blocking pool: the durable cursor of the
// shop database, the orders above it, the records they need (all on one connection),
// and the mails, recorded with the cursor's move in one journal transaction.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "journal/journal.hpp"
#include "mapper/mapper.hpp"

namespace services {

// The journal's name of a shop database: "host:port/dbname", an IPv6 host in brackets.
std::string ShopKey(const mapper::Target& target);
// The same name from the configuration's database block (as the pool would connect).
std::string ShopKey(const config::Database& database);

struct PassResult {
  int64_t orders = 0;     // orders the pass found
  bool recorded = false;  // mails were recorded: the outbox has work
  bool ok = true;         // the shop was read and the journal written without a failure
};

// Runs one pass and prints its console lines (all but the running line). Blocks on the
// database and the journal. A journal that cannot be read or written ends the pass with
// one line and the cursor where it was, so the same orders come again next time.
PassResult RunPass(journal::Journal& journal, const config::Notify& notify);

}  // namespace services
