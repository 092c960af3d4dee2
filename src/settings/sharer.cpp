// Publishing this instance's shared settings and taking over newer ones.
#include "settings/sharer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "settings/shared.hpp"
#include "settings/table.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"
#include "utils/tasks.hpp"

namespace settings {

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
  int64_t refused = 0;   // the last revision that did not open here
  unsigned mine = 0;     // the shared blocks changed here since the revision held (ChangedBlocks)

  // What became of taking a revision over.
  enum class Taken { kApplied, kRefused, kNotStored };

  // A store of this instance changed its shared settings (not by taking over or publishing
  // a revision: those raise the revision with them). A file read again that names an older
  // revision, or none, is still the owner's newest save.
  void Changed(const config::Config& before, const config::Config& after) {
    if (after.journal.settings_revision > before.journal.settings_revision || !SharedDiffers(before, after))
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
      auto changed = config.Change(change);
      return !changed.refusal && !changed.store_error;
    };
    auto stored = worker.Run(std::move(store));  // named: g++ 12
    co_return co_await std::move(stored);
  }

  // Before a publish: a revision of another instance stored since the one held here
  // (this instance has not looked yet) is taken over first but for the blocks `changed`
  // here, so that the publish does not carry its blocks back as they were. Whether the
  // publish may go on.
  net::awaitable<bool> CatchUp(unsigned changed) {
    auto reading = table.Newest();  // named: g++ 12
    NewestResult newest = co_await std::move(reading);
    if (!newest) {
      Failed("publishing", newest.error());
      co_return false;
    }
    if (!*newest || (*newest)->revision <= config.Current().journal.settings_revision) co_return true;
    auto taking = TakeOver(**newest, changed);  // named: g++ 12
    const Taken taken = co_await std::move(taking);
    co_return taken != Taken::kNotStored;
  }

  // Whether it was published.
  net::awaitable<bool> Publish() {
    publish = false;
    unpublished = false;
    const unsigned changed = std::exchange(mine, 0u);
    auto catching_up = CatchUp(changed);  // named: g++ 12
    const bool caught_up = co_await std::move(catching_up);
    if (!caught_up) {
      unpublished = true;
      mine |= changed;
      co_return false;
    }
    const config::Config current = config.Current();
    const std::string document = SharedDocument(current);
    auto publishing = table.Publish(
        instance, current.journal.settings_revision,
        [this, &document](int64_t revision) { return Seal(*key, revision, document); });  // named: g++ 12
    PublishResult published = co_await std::move(publishing);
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
    auto storing = Store([revision](config::Config& record) -> std::optional<bool> {
      if (record.journal.settings_revision >= revision) return false;
      record.journal.settings_revision = revision;
      return std::nullopt;
    });  // named: g++ 12
    co_await std::move(storing);
    utils::Println(fmt::format("Settings saved as revision {} for the other instances", revision));
    co_return true;
  }

  // Takes over `newest`, but the shared blocks in `kept`, when it opens here and no change
  // of this instance came meanwhile.
  net::awaitable<Taken> TakeOver(const Revision& newest, unsigned kept) {
    std::optional<std::string> document = Open(*key, newest.revision, newest.sealed);
    if (!document) {
      if (refused != newest.revision)
        utils::Println(fmt::format(
            "Settings revision {} from instance {} does not open with this instance's settingsKey:"
            " not applied (this instance keeps its own settings; every instance needs the same"
            " journal block)",
            newest.revision, utils::EscapeControls(newest.instance)));
      refused = newest.revision;
      co_return Taken::kRefused;
    }
    // Opened but no settings document (damaged, another writer's): nothing to take over,
    // and nothing that may hold back a change of this instance.
    if (config::Config probe; !ApplyShared(*document, probe)) co_return Taken::kRefused;
    const config::Config seen = config.Current();
    config::Config before;
    config::Config after;
    auto storing = Store([&](config::Config& record) -> std::optional<bool> {
      // A change stored meanwhile goes out first, as a newer revision.
      if (SharedDiffers(record, seen) || record.journal.settings_revision != seen.journal.settings_revision)
        return false;
      before = record;
      config::Config theirs = record;
      if (!ApplyShared(*document, theirs)) return false;
      TakeBlocks(record, theirs, kept);
      record.journal.settings_revision = newest.revision;
      after = record;
      return std::nullopt;
    });  // named: g++ 12
    const bool stored = co_await std::move(storing);
    if (!stored) co_return Taken::kNotStored;
    utils::Println(fmt::format("Settings revision {} from instance {} applied", newest.revision,
                               utils::EscapeControls(newest.instance)));
    if (on_applied) on_applied(before, after);
    co_return Taken::kApplied;
  }

  // One look at the table: publish a waiting change, then take over a newer revision.
  net::awaitable<void> Look() {
    if (!table_ready) {
      auto creating = table.Create();  // named: g++ 12
      if (utils::MaybeError error = co_await std::move(creating)) {
        Failed("creating the table of", *error);
        co_return;
      }
      table_ready = true;
    }
    if (publish || unpublished) {
      auto publishing = Publish();  // named: g++ 12
      if (!co_await std::move(publishing)) co_return;
    }
    auto reading = table.Newest();  // named: g++ 12
    NewestResult newest = co_await std::move(reading);
    if (!newest) {
      Failed("reading", newest.error());
      co_return;
    }
    failing = false;
    if (!*newest) {
      // The first instance on this journal: its settings are revision 1.
      auto publishing = Publish();  // named: g++ 12
      co_await std::move(publishing);
      co_return;
    }
    if (publish || unpublished || (*newest)->revision <= config.Current().journal.settings_revision)
      co_return;
    auto taking = TakeOver(**newest, 0);  // named: g++ 12
    co_await std::move(taking);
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
    net::co_spawn(self->executor, State::Run(self), utils::Watched("settings sharer"));
  });
}

void Sharer::Stop() {
  state_->stopping = true;
  state_->timer.cancel();
}

}  // namespace settings
