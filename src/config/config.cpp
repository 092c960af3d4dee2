// The configuration record: config.yaml read over the schema rows, checked as it is
// read, the defaults of a new file, and the store that holds the running record.
#include "config/config.hpp"
#include "config/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>
#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "config/channel_types.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace config {
namespace {

template <class Stamp>
Stamp StampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// --- reading ----------------------------------------------------------------------

struct DecodeError {
  std::string text;
};

std::string Where(const YAML::Node& node) {
  return fmt::format("line {}", node.Mark().line + 1);
}

bool IsPlain(const YAML::Node& node) { return node.Tag() == "?" || node.Tag().empty(); }

std::string KindOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a sequence";
    default: return fmt::format("\"{}\"", node.Scalar());
  }
}

// Finds a key given twice in one mapping from the reader's events, so that every node
// is visited once: an alias is one event however large the node it names (a walk of
// the loaded tree would expand every alias of every alias).
class DuplicateKeyCheck : public YAML::EventHandler {
 public:
  const std::optional<DecodeError>& error() const { return error_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { Node(nullptr, {}); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = scalar_anchors_.find(anchor);
    Node(it == scalar_anchors_.end() ? nullptr : &it->second, mark);
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    if (anchor != YAML::NullAnchor) scalar_anchors_[anchor] = value;
    Node(&value, mark);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    stack_.push_back(Collection{.map = false, .at_key = true, .keys = {}});
  }
  void OnSequenceEnd() override { End(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    stack_.push_back(Collection{.map = true, .at_key = true, .keys = {}});
  }
  void OnMapEnd() override { End(); }

 private:
  struct Collection {
    bool map = false;
    bool at_key = true;
    std::set<std::string> keys;
  };

  void End() {
    if (!stack_.empty()) stack_.pop_back();
    Node(nullptr, {});
  }

  // A whole node of the enclosing collection; `scalar` is its text when it is a scalar.
  void Node(const std::string* scalar, const YAML::Mark& mark) {
    if (stack_.empty() || !stack_.back().map) return;
    Collection& map = stack_.back();
    if (map.at_key && scalar && !map.keys.insert(*scalar).second && !error_)
      error_ =
          DecodeError{fmt::format("line {}: mapping key \"{}\" already defined", mark.line + 1, *scalar)};
    map.at_key = !map.at_key;
  }

  std::vector<Collection> stack_;
  std::map<YAML::anchor_t, std::string> scalar_anchors_;
  std::optional<DecodeError> error_;
};

void RejectDuplicates(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DuplicateKeyCheck check;
  parser.HandleNextDocument(check);
  if (check.error()) throw *check.error();
}

// A YAML integer: [-+]? then 0x hex, 0o octal, 0b binary or decimal digits, with
// underscores allowed after the first digit (or after the prefix).
std::optional<int64_t> ParseYamlInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.starts_with("0x"))
    base = 16;
  else if (s.starts_with("0o"))
    base = 8;
  else if (s.starts_with("0b"))
    base = 2;
  if (base != 10) {
    s.remove_prefix(2);
    if (s.empty()) return std::nullopt;
  } else if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) {
    return std::nullopt;
  }
  std::string digits;
  for (char c : s) {
    if (c == '_') continue;
    int d = utils::HexDigitValue(c);
    if (d < 0 || d >= base) return std::nullopt;
    digits += c;
  }
  if (digits.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : digits) {
    value = value * base + utils::HexDigitValue(c);
    if (value > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (!negative && value > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return negative ? static_cast<int64_t>(-static_cast<__int128>(value)) : static_cast<int64_t>(value);
}

void ReadField(const YAML::Node& node, const std::string& name, std::string& field) {
  if (node.IsNull()) return;
  if (!node.IsScalar())
    throw DecodeError{fmt::format("{}: cannot read {} as text for {}", Where(node), KindOf(node), name)};
  field = node.Scalar();
}

void ReadField(const YAML::Node& node, const std::string& name, int64_t& field) {
  if (node.IsNull()) return;
  std::optional<int64_t> value;
  if (node.IsScalar() && IsPlain(node)) value = ParseYamlInt(node.Scalar());
  if (!value)
    throw DecodeError{fmt::format("{}: cannot read {} as an integer for {}", Where(node), KindOf(node), name)};
  field = *value;
}

void ReadField(const YAML::Node& node, const std::string& name, bool& field) {
  if (node.IsNull()) return;
  static const std::set<std::string> kTrue = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static const std::set<std::string> kFalse = {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  if (node.IsScalar() && IsPlain(node)) {
    if (kTrue.contains(node.Scalar())) {
      field = true;
      return;
    }
    if (kFalse.contains(node.Scalar())) {
      field = false;
      return;
    }
  }
  throw DecodeError{fmt::format("{}: cannot read {} as a boolean for {}", Where(node), KindOf(node), name)};
}

// Calls `fn(key, value)` for each entry of the block `node`; null keeps the block.
template <class Fn>
void ForBlock(const YAML::Node& node, const std::string& name, Fn fn) {
  if (node.IsNull()) return;
  if (!node.IsMap())
    throw DecodeError{fmt::format("{}: cannot read {} as the block {}", Where(node), KindOf(node), name)};
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    fn(it->first.Scalar(), it->second);
  }
}

// The `channels` sequence replaces the list whole. Each entry is checked as it is read,
// so that an error names its line: a type the service knows, a positive id that no
// other entry has, and what it receives (the order events only for a webhook). The
// rest (keys, URLs) is the console's to check; a channel that cannot send fails its
// messages with the reason.
void DecodeChannels(const YAML::Node& node, std::vector<Channel>& channels) {
  if (node.IsNull()) return;
  const std::string name(Schema<Channel>::kName);
  if (!node.IsSequence())
    throw DecodeError{fmt::format("{}: cannot read {} as the sequence {}", Where(node), KindOf(node), name)};
  std::vector<Channel> read;
  std::map<int64_t, size_t> index_of_id;
  for (const YAML::Node& entry : node) {
    const std::string at = fmt::format("{}[{}]", name, read.size());
    if (!entry.IsMap())
      throw DecodeError{
          fmt::format("{}: cannot read {} as a channel for {}", Where(entry), KindOf(entry), at)};
    Channel channel;
    ForBlock(entry, at, [&](const std::string& key, const YAML::Node& value) {
      ForEachField(channel, [&](std::string_view field_key, auto& field) {
        if (key == field_key) ReadField(value, at + "." + key, field);
      });
    });
    if (channel.id <= 0)
      throw DecodeError{
          fmt::format("{}: {} needs an id, a positive integer that no other channel has", Where(entry), at)};
    if (!ParseType(channel.type))
      throw DecodeError{
          fmt::format("{}: cannot read \"{}\" as the type of {} (wecom, dingtalk, feishu, "
                      "telegram or webhook)",
                      Where(entry), channel.type, at)};
    const bool webhook = ParseType(channel.type) == ChannelType::kWebhook;
    if (channel.receives != kReceivesSummary && !(webhook && channel.receives == kReceivesOrders))
      throw DecodeError{fmt::format("{}: cannot read \"{}\" as what {} receives ({})", Where(entry),
                                    channel.receives, at, webhook ? "summary or orders" : "summary")};
    if (auto [it, added] = index_of_id.emplace(channel.id, read.size()); !added)
      throw DecodeError{fmt::format("{}: the id {} of {} is already that of {}[{}]", Where(entry), channel.id,
                                    at, name, it->second)};
    read.push_back(std::move(channel));
  }
  channels = std::move(read);
}

void DecodeRoot(const YAML::Node& root, Config& c) {
  if (!root.IsDefined() || root.IsNull()) return;
  if (!root.IsMap())
    throw DecodeError{fmt::format("{}: cannot read {} as the configuration", Where(root), KindOf(root))};
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    const std::string name = it->first.Scalar();
    const YAML::Node node = it->second;
    auto read = [&](auto& block) {
      if (name != BlockName(block)) return;
      ForBlock(node, name, [&](const std::string& key, const YAML::Node& value) {
        ForEachField(block, [&](std::string_view field_key, auto& field) {
          if (key == field_key) ReadField(value, name + "." + key, field);
        });
      });
    };
    ForEachBlock(c, read);
    ForEachOptionalBlock(c, read);
    if (name == Schema<Channel>::kName) DecodeChannels(node, c.channels);
  }
}

}  // namespace

std::optional<std::string> DecodeYaml(std::string_view text, Config& record) {
  try {
    const std::string whole(text);
    YAML::Node root = YAML::Load(whole);
    if (root.IsMap()) RejectDuplicates(whole);
    DecodeRoot(root, record);
  } catch (const DecodeError& e) {
    return e.text;
  } catch (const YAML::Exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

void ApplyDefaults(Config& c) {
  c.server.port = 8764;
  c.database.servername = "localhost:3306";
  c.email.host = std::string(kDefaultSmtpHost);
  c.email.port = 465;
  c.notify.sleep = 30;
  c.notify.supplier_open = false;
  c.notify.sys_open = false;
  c.notify.zhanzhang_open = false;
  c.notify.zhanzhang_notify_type = 3;
  c.admin.password = std::string(kInitialPasswordHash);
}

Store::Store(Options options) : path_(std::move(options.path)), while_decoding_(std::move(options.while_decoding)) {}

Store::Store(Config record) : current_(std::move(record)) {}

void Store::Swap(const Config& record) {
  std::lock_guard lock(record_mutex_);
  current_ = record;
}

std::optional<std::string> Store::StoreLocked(const Config& record) {
  if (!path_) {
    Swap(record);
    return std::nullopt;
  }
  const std::string& path = *path_;
  std::string text = EncodeYaml(record);
  // The shared settings' key opens every instance's SMTP password and channel secrets
  // (and the revisions taken from the others put them here): a file holding it is the
  // owner's only, whatever mode it had.
  const bool shared_secrets = !record.journal.settings_key.empty();
  unsigned opened_up = 0;  // the mode others could open it with, made 0600
  if (auto error = WriteFileAtomically(path, text, shared_secrets, &opened_up)) return error;
  if (opened_up != 0)
    utils::Println(
        fmt::format("{} holds the key of the shared settings (settingsKey): it is now readable by its "
                    "owner only (mode 0600, was 0{:o})",
                    utils::EscapeControls(path), opened_up));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) last_stamp_ = StampOf<FileStamp>(st);
  Swap(record);
  return std::nullopt;
}

std::optional<std::string> Store::ReadText(std::string& text, FileStamp& stamp, int& err) const {
  const std::string& path = *path_;
  err = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return fmt::format("open {}: {}", path, ErrnoText(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) stamp = StampOf<FileStamp>(st);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return fmt::format("read {}: {}", path, ErrnoText(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

// A missing file is no change to keep: the store writes it anew.
bool Store::ChangedOnDisk() {
  if (!path_) return false;
  std::lock_guard file_lock(file_mutex_);
  struct stat st {};
  if (::stat(path_->c_str(), &st) != 0) return false;
  return last_stamp_ && *last_stamp_ != StampOf<FileStamp>(st);
}

void Store::Tell(ReloadListener Store::*which, const Config& before, const Config& after) {
  ReloadListener listener;
  {
    std::lock_guard lock(listener_mutex_);
    listener = this->*which;
  }
  if (listener) listener(before, after);
}

Config Store::Load() {
  if (!path_) return Current();
  std::lock_guard file_lock(file_mutex_);
  std::string text;
  FileStamp stamp;
  int err = 0;
  if (auto error = ReadText(text, stamp, err)) {
    if (err != ENOENT) utils::Fatal("Error reading config file: " + *error);
    Config record = Current();
    ApplyDefaults(record);
    // At start-up a file that cannot be written ends the process.
    if (auto store_error = StoreLocked(record)) utils::Fatal("unable to write config file: " + *store_error);
    return record;
  }

  // Stores wait on `file_mutex_`, so the copy stays the running record while it is
  // decoded; readers meanwhile get the running record without waiting.
  Config record = Current();
  if (while_decoding_) while_decoding_();
  if (auto error = DecodeYaml(text, record)) utils::Fatal("Error parsing config file: " + *error);
  last_stamp_ = stamp;
  Swap(record);
  return record;
}

void Store::Update(const Config& record) {
  std::lock_guard file_lock(file_mutex_);
  if (auto error = StoreLocked(record)) utils::Fatal("unable to write config file: " + *error);
}

Config Store::Current() const {
  std::lock_guard lock(record_mutex_);
  return current_;
}

void Store::SetReloadListener(ReloadListener listener) {
  std::lock_guard lock(listener_mutex_);
  reload_listener_ = std::move(listener);
}

void Store::SetChangeListener(ReloadListener listener) {
  std::lock_guard lock(listener_mutex_);
  change_listener_ = std::move(listener);
}

std::optional<std::string> Store::ReadFresh(Config& fresh) {
  if (!path_) return "open: no configuration file";
  std::lock_guard file_lock(file_mutex_);
  std::string text;
  FileStamp stamp;
  int err = 0;
  if (auto error = ReadText(text, stamp, err)) return error;
  // The file's keys over an empty record, as at a fresh start.
  fresh = Config{};
  if (auto error = DecodeYaml(text, fresh)) return error;
  last_stamp_ = stamp;
  return std::nullopt;
}

Store::ChangeOutcome Store::ChangeUnderStoreLock(const std::function<bool(Config&)>& change, Keep keep) {
  ChangeOutcome outcome;
  std::optional<std::pair<Config, Config>> reloaded;  // before, after
  std::optional<std::pair<Config, Config>> changed;   // before, after
  {
    std::lock_guard store_lock(store_mutex_);
    Config record = Current();
    const Config original = record;
    // A store writes the whole record: a file changed behind our back (set-password, a
    // hand edit not yet reloaded) is read first, as a reload would, so that the store
    // does not undo it.
    if (keep == Keep::kFileAndMemory && ChangedOnDisk()) {
      // As SIGHUP does, a file that cannot be read or does not parse is reported and the
      // running settings are kept: they are what the store then writes.
      Config fresh;
      if (auto error = ReadFresh(fresh)) {
        utils::Println("Error reloading config file: " + utils::EscapeControls(*error) +
                       " (it changed on disk; the running settings are kept)");
      } else {
        {
          std::lock_guard file_lock(file_mutex_);
          Swap(fresh);
        }
        utils::Println("Config file changed on disk: reloaded before storing the console's change");
        reloaded.emplace(record, fresh);
        record = std::move(fresh);
      }
    }
    if (change(record)) {
      outcome.kept = true;
      std::lock_guard file_lock(file_mutex_);
      if (keep == Keep::kFileAndMemory) {
        outcome.store_error = StoreLocked(record);
      } else {
        Swap(record);
      }
      if (outcome.store_error) {
        outcome.kept = false;
        utils::Println("Error storing config file: " + utils::EscapeControls(*outcome.store_error) +
                       " (the running settings are kept)");
      }
    }
    if (outcome.kept) {
      changed.emplace(original, std::move(record));
    } else if (reloaded) {
      changed.emplace(original, reloaded->second);
    }
  }
  if (reloaded) Tell(&Store::reload_listener_, reloaded->first, reloaded->second);
  if (changed) Tell(&Store::change_listener_, changed->first, changed->second);
  return outcome;
}

Reloaded Store::Reload() {
  Reloaded out;
  ChangeUnderStoreLock(
      [this, &out](Config& record) {
        out.before = record;
        out.after = record;
        Config fresh;
        if (auto error = ReadFresh(fresh)) {
          out.error = std::move(error);
          return false;
        }
        record = fresh;
        out.after = std::move(fresh);
        return true;
      },
      Keep::kMemoryOnly);
  return out;
}

}  // namespace config
