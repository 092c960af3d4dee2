// Publishing this instance's shared settings and taking over newer ones.
#include "settings/sharer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "settings/shared.hpp"
#include "settings/table.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"
#include "utils/tasks.hpp"

namespace settings {
namespace {

// The sharer whose own store (a revision taken over or published) runs on this thread,
// and the revision that store makes the running one, so that its change listener does
// not take that store for a change to publish. A hand edit that the store read first and
// stood back for (the store kept nothing) is still the owner's change.
thread_local const void* own_store = nullptr;
thread_local int64_t own_revision = 0;

}  // namespace

std::chrono::seconds LookInterval(int64_t sleep_seconds) {
  return std::chrono::seconds(std::clamp<int64_t>(sleep_seconds, 1, 10));
}

struct Sharer::State : std::enable_shared_from_this<State> {
  State(net::any_io_executor executor, mapper::Database& database, config::Store& config,
        utils::FileWorker& worker, std::string instance, OnApplied on_applied)
      : executor(executor),
        table(database, config.Current().journal.dbname),
        config(config),
        worker(worker),
        instance(std::move(instance)),
        on_applied(std::move(on_applied)),
        timer(executor) {}

  net::any_io_executor executor;
  Table table;
  config::Store& config;
  utils::FileWorker& worker;
  std::string instance;
  OnApplied on_applied;
  net::steady_timer timer;
  std::optional<Key> key;
  bool running = false;
  bool stopping = false;
  bool publish = false;      // a change of the shared settings waits to be published
  bool unpublished = false;  // a publish failed: tried again at the next look
  bool table_ready = false;
  bool failing = false;  // the last look failed (one line per outage)
  unsigned mine = 0;     // the shared blocks changed here since the revision held (ChangedBlocks)
  // The rows (revision and nonce) newer than the one held that did not open at the last look.
  std::set<std::pair<int64_t, std::string>> refused;

  // A stored revision that opens here as a settings document, with that document.
  struct Picked {
    const Revision* revision = nullptr;  // none opens
    std::string document;
  };

  // A store of this instance changed its shared settings (not the sharer's own stores of a
  // revision taken over or published; a file read again that names a newer revision took
  // one over). A file read again that names an older revision, or none, is still the
  // owner's newest save.
  void Changed(const config::Config& before, const config::Config& after) {
    const bool own = own_store == this && after.journal.settings_revision == own_revision;
    if (own || after.journal.settings_revision > before.journal.settings_revision ||
        !SharedDiffers(before, after))
      return;
    net::post(executor, [self = shared_from_this(), blocks = ChangedBlocks(before, after)] {
      self->mine |= blocks;
      self->publish = true;
      self->timer.cancel();
    });
  }

  void Failed(std::string_view what, const utils::Error& error) {
    if (failing) return;
    failing = true;
    utils::Println(fmt::format("Error {} the shared settings: {} (tried again every polling interval)", what,
                               utils::EscapeControls(error.text)));
  }

  // Stores `change` through the worker; whether it was stored.
  template <class Fn>
  net::awaitable<bool> Store(Fn change) {
    auto store = [this, change = std::move(change)] {
      auto marked = [this, &change](config::Config& record) {
        auto refusal = change(record);
        if (!refusal) {
          own_store = this;
          own_revision = record.journal.settings_revision;
        }
        return refusal;
      };
      auto changed = config.Change(marked);
      own_store = nullptr;
      return !changed.refusal && !changed.store_error;
    };
    auto stored = worker.Run(std::move(store));  // named: g++ 12
    co_return co_await std::move(stored);
  }

  // The newest of `stored` (newest first) that opens here as a settings document: one
  // that does not (damaged, forged, another key's) hides none below it. With `tell`, says
  // once per row which of those newer than `held` do not open with the key.
  Picked Pick(const std::vector<Revision>& stored, int64_t held, bool tell) {
    Picked picked;
    std::set<std::pair<int64_t, std::string>> refusing;
    for (const Revision& revision : stored) {
      std::optional<std::string> document = Open(*key, revision.revision, revision.sealed);
      if (document) {
        // Opened but no settings document (another writer's): passed over in silence.
        if (config::Config probe; ApplyShared(*document, probe)) {
          picked = {&revision, std::move(*document)};
          break;
        }
        continue;
      }
      if (!tell || !Newer(revision.revision, held)) continue;
      auto row = std::make_pair(revision.revision, revision.sealed.nonce);
      if (!refused.contains(row))
        utils::Println(fmt::format(
            "Settings revision {} from instance {} does not open with this instance's settingsKey:"
            " not applied (this instance keeps its own settings; every instance needs the same"
            " journal block)",
            revision.revision, utils::EscapeControls(revision.instance)));
      refusing.insert(std::move(row));
    }
    if (tell) refused = std::move(refusing);
    return picked;
  }

  // Draws up a revision of `current`, whose blocks `changed` are this instance's, over the
  // newest stored one that opens; `over` gets that one and the record it makes, when it
  // is newer than the one held.
  Compose Composer(const config::Config& current, unsigned changed,
                   std::optional<std::pair<Revision, config::Config>>& over) {
    return [this, &current, changed, &over](const std::vector<Revision>& stored) {
      over.reset();
      const int64_t held = current.journal.settings_revision;
      Picked picked = Pick(stored, held, false);
      config::Config record = current;
      if (picked.revision && Newer(picked.revision->revision, held)) {
        config::Config theirs = current;
        (void)ApplyShared(picked.document, theirs);
        TakeBlocks(record, theirs, changed);
        over.emplace(*picked.revision, std::move(theirs));
      }
      return Draft{picked.revision ? picked.revision->revision : 0,
                   [this, document = SharedDocument(record)](int64_t revision) {
                     return Seal(*key, revision, document);
                   }};
    };
  }

  // Whether it was published. The revision is drawn up in the publish's transaction over
  // the newest stored one that opens: when that is newer than the one held here (another
  // instance saved meanwhile, or at the same moment), it carries that one's blocks but
  // those changed here, so that a save of one block never undoes another's.
  net::awaitable<bool> Publish() {
    publish = false;
    unpublished = false;
    const unsigned changed = std::exchange(mine, 0u);
    const config::Config current = config.Current();
    const int64_t held = current.journal.settings_revision;
    // The newer revision drawn up over, with the record as it makes it.
    std::optional<std::pair<Revision, config::Config>> over;
    Compose compose = Composer(current, changed, over);
    auto publishing = table.Publish(instance, held, compose);  // named: g++ 12
    utils::Result<int64_t> published = co_await std::move(publishing);
    if (!published) {
      // Kept for the next look: a change made while the database was away still reaches
      // the other instances once it is back.
      unpublished = true;
      mine |= changed;
      Failed("publishing", published.error());
      co_return false;
    }
    failing = false;
    const int64_t revision = *published;
    config::Config before;
    config::Config after;
    auto storing = Store([&](config::Config& record) -> std::optional<bool> {
      before = record;
      // The other revision's blocks come in but those changed here, in the publish or
      // since (a change since goes out next, as a newer revision).
      if (over) TakeBlocks(record, over->second, changed | ChangedBlocks(current, record));
      // The newest when it was stored, carrying every block: this instance holds it.
      record.journal.settings_revision = revision;
      after = record;
      return std::nullopt;
    });  // named: g++ 12
    const bool stored = co_await std::move(storing);
    if (stored) TellTaken(before, after, over);
    utils::Println(fmt::format("Settings saved as revision {} for the other instances", revision));
    co_return true;
  }

  // After a publish drawn up `over` a newer revision: says that it was applied, when it
  // brought a change here.
  void TellTaken(const config::Config& before, const config::Config& after,
                 const std::optional<std::pair<Revision, config::Config>>& over) {
    if (!over || !SharedDiffers(before, after)) return;
    utils::Println(fmt::format("Settings revision {} from instance {} applied", over->first.revision,
                               utils::EscapeControls(over->first.instance)));
    if (on_applied) on_applied(before, after);
  }

  // Takes over `newest` (its `document`) when no change of this instance came meanwhile.
  net::awaitable<void> TakeOver(const Revision& newest, const std::string& document) {
    const config::Config seen = config.Current();
    config::Config before;
    config::Config after;
    auto storing = Store([&](config::Config& record) -> std::optional<bool> {
      // A change stored meanwhile goes out first, as a newer revision.
      if (SharedDiffers(record, seen) || record.journal.settings_revision != seen.journal.settings_revision)
        return false;
      before = record;
      if (!ApplyShared(document, record)) return false;
      record.journal.settings_revision = newest.revision;
      after = record;
      return std::nullopt;
    });  // named: g++ 12
    const bool stored = co_await std::move(storing);
    if (!stored) co_return;
    utils::Println(fmt::format("Settings revision {} from instance {} applied", newest.revision,
                               utils::EscapeControls(newest.instance)));
    if (on_applied) on_applied(before, after);
  }

  // One look at the table: publish a waiting change, then take over a newer revision.
  net::awaitable<void> Look() {
    if (!table_ready) {
      auto creating = table.Create();  // named: g++ 12
      if (utils::Result<void> created = co_await std::move(creating); !created) {
        Failed("creating the table of", created.error());
        co_return;
      }
      table_ready = true;
    }
    if (publish || unpublished) {
      auto publishing = Publish();  // named: g++ 12
      if (!co_await std::move(publishing)) co_return;
    }
    const int64_t held = config.Current().journal.settings_revision;
    auto reading = table.Recent(held);  // named: g++ 12
    utils::Result<std::vector<Revision>> recent = co_await std::move(reading);
    if (!recent) {
      Failed("reading", recent.error());
      co_return;
    }
    failing = false;
    if (recent->empty()) {
      // The first instance on this journal: its settings, every block of them, are
      // revision 1.
      mine = ~0u;
      auto publishing = Publish();  // named: g++ 12
      co_await std::move(publishing);
      co_return;
    }
    if (publish || unpublished) co_return;
    const Picked picked = Pick(*recent, held, true);
    if (!picked.revision || !Newer(picked.revision->revision, held)) co_return;
    auto taking = TakeOver(*picked.revision, picked.document);  // named: g++ 12
    co_await std::move(taking);
  }

  // The loop, started again after a failure, with what it had not published yet: a
  // sharer that stopped would leave this instance's saves unshared, the others' unseen.
  static void Spawn(std::shared_ptr<State> self) {
    net::co_spawn(self->executor, Run(self), utils::Watched("settings sharer", [self] { Spawn(self); }));
  }

  static net::awaitable<void> Run(std::shared_ptr<State> self) {
    while (!self->stopping) {
      co_await self->Look();
      if (self->stopping) break;
      if (self->publish) continue;
      self->timer.expires_after(LookInterval(self->config.Current().notify.sleep));
      co_await self->timer.async_wait(net::as_tuple(net::use_awaitable));
    }
    self->running = false;
  }
};

Sharer::Sharer(net::any_io_executor executor, mapper::Database& database, config::Store& config,
               utils::FileWorker& worker, std::string instance, OnApplied on_applied)
    : state_(std::make_shared<State>(std::move(executor), database, config, worker, std::move(instance),
                                     std::move(on_applied))) {
  const std::string text = config.Current().journal.settings_key;
  if (text.empty()) {
    const std::string made = NewKeyText();
    auto changed = config.Change([&made](config::Config& record) { record.journal.settings_key = made; });
    if (!changed.store_error)
      utils::Println(
          "Made a settingsKey for the shared settings in config.yaml: every instance needs this journal block"
          " (copy config.yaml from this instance)");
  }
  state_->key = ParseKey(config.Current().journal.settings_key);
  if (!state_->key)
    utils::Println(
        "The journal's settingsKey is not 64 hex digits: the settings are not shared with the other"
        " instances");
}

Sharer::~Sharer() { state_->config.SetChangeListener({}); }

void Sharer::Start() {
  if (!state_->key) return;
  std::weak_ptr<State> weak = state_;
  state_->config.SetChangeListener([weak](const config::Config& before, const config::Config& after) {
    if (auto self = weak.lock()) self->Changed(before, after);
  });
  net::dispatch(state_->executor, [self = state_] {
    if (self->running || self->stopping) return;
    self->running = true;
    State::Spawn(self);
  });
}

void Sharer::Stop() {
  state_->stopping = true;
  state_->timer.cancel();
}

}  // namespace settings
