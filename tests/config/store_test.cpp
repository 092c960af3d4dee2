// config.yaml on disk: the default file of a first start, fatal lines and exit status
// for files that cannot be used, the atomic store, and the running service's stores: a
// file changed on disk is read first, and a store that fails changes nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "config/config.hpp"
#include "config/file_write.hpp"
#include "services/stdout_capture.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::Child;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using namespace std::chrono_literals;

// The standard logger's one line: date, time, a message and a line feed. Only the
// stamp goes through a regular expression: messages may be very long.
bool IsOneLoggedLine(const std::string& err) {
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // The stamp fills exactly 20 characters: 10 for the date, a space, 8 for the time and a space.
  // More than 21 therefore means at least one character of message before the line feed. A single
  // line feed, found at the end, rules out a message that runs over several lines.
  return err.size() > 21 && std::regex_match(err.substr(0, 20), stamp) && err.back() == '\n' &&
         std::count(err.begin(), err.end(), '\n') == 1;
}

// Follows symbolic links, so for a link this is the mode of its target. The struct starts zeroed:
// a path that cannot be examined gives 0, which no expectation here accepts.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps the permission, set-id and sticky bits and drops the file type, so that the result
  // compares directly with octal values such as 0600.
  return st.st_mode & 07777;
}

TEST(ConfigFile, FirstStartWritesTheDefaultFileReadableOnlyByItsOwner) {
  TempDir dir;
  Child child({testing_support::BinaryPath()}, dir.path(), {});
  // The console's default port may be taken on a test machine; the file comes first anyway.
  ASSERT_TRUE(testing_support::WaitFor([&] { return fs::exists(dir.File("config.yaml")); }, 10s));
  // The result is ignored on purpose: the process may have ended over a taken port or may still be
  // serving, and neither matters to the file.
  child.Wait(500ms);
  child.Kill();
  std::string text = ReadFile(dir.File("config.yaml"));
  config::Config defaults;
  config::ApplyDefaults(defaults);
  EXPECT_EQ(text, config::EncodeYaml(defaults));
  // The comparison above has the same encoder on both sides, so it would let a changed layout
  // through. The line count and the indented host line pin the layout itself.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 24);
  EXPECT_NE(text.find("\n    host: smtp.qq.com\n"), std::string::npos);
  EXPECT_EQ(ModeOf(dir.File("config.yaml")), 0600u);
}

TEST(ConfigFile, AFileWithOnlyAPortIsNotRewrittenAndGetsNoDefaults) {
  TempDir dir;
  // The comment line matters: a record that was decoded and encoded again would lose it, so equal
  // text at the end shows that nothing wrote the file. A free port keeps the start from failing
  // for another reason.
  const std::string text =
      "# hand-written\nserver:\n    port: " + std::to_string(testing_support::FreePort()) + "\n";
  WriteFile(dir.File("config.yaml"), text);
  Child child({testing_support::BinaryPath()}, dir.path(), {});
  // This console line comes only after the settings were read, so waiting for it gives a rewrite
  // the time to happen before the file is compared.
  ASSERT_TRUE(child.WaitForStdout("缓存清理线程启动\n", 10s)) << child.Stderr();
  child.Kill();
  EXPECT_EQ(ReadFile(dir.File("config.yaml")), text);
}

// `message` is only a part of the expected stderr line, since the stamp comes before it and the
// parser's own details follow. `name` labels a failed case.
struct BadFile {
  const char* name;
  std::string content;
  const char* message;
};

TEST(ConfigFile, UnusableFilesEndTheProcessWithOneFatalLineAndStayUntouched) {
  const std::vector<BadFile> cases = {
      {"not yaml", "server: [\n", "Error parsing config file: "},
      {"text port", "server:\n    port: abc\n", "Error parsing config file: "},
      {"maybe", "notify:\n    sysOpen: maybe\n", "Error parsing config file: "},
      {"duplicate key", "server:\n    port: 1\n    port: 2\n", "Error parsing config file: "},
      {"scalar block", "database: shop\n", "Error parsing config file: "},
      {"tab indentation", "server:\n\tport: 1\n", "Error parsing config file: "},
      {"a port of 100,000 digits", "server:\n    port: " + std::string(100000, '9') + "\n",
       "Error parsing config file: "},
  };
  // A fresh folder for each case, so that the file compared at the end can only be the one written
  // for it. Exit status, stderr, stdout and file are all checked, as a start that fails must leave
  // no other trace.
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.File("config.yaml"), c.content);
    Child child({testing_support::BinaryPath()}, dir.path(), {});
    EXPECT_EQ(child.Wait(10s), 1) << c.name;
    std::string err = child.Stderr();
    // The excerpt is cut to 300 characters because a parser's message may quote the port of
    // 100,000 digits.
    EXPECT_TRUE(IsOneLoggedLine(err)) << c.name << ": " << err.substr(0, 300);
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err.substr(0, 300);
    EXPECT_EQ(child.Stdout(), "") << c.name;
    EXPECT_EQ(ReadFile(dir.File("config.yaml")), c.content) << c.name;
  }
}

TEST(ConfigFile, NestedAliasesDoNotHoldUpTheStart) {
  TempDir dir;
  // Ten levels of ten aliases each: 10^10 nodes if every alias were expanded.
  std::string text = "server:\n    port: " + std::to_string(testing_support::FreePort()) +
                     "\nb0: &b0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Level 1 gives "b1: &b1 [*b0, *b0, ...]": one alias with the bracket and nine from the inner
  // loop. The levels b0 to b9 multiply by ten each, while the file itself stays at ten short
  // lines.
  for (int level = 1; level < 10; ++level) {
    std::string alias = "*b" + std::to_string(level - 1);
    text += "b" + std::to_string(level) + ": &b" + std::to_string(level) + " [" + alias;
    for (int i = 1; i < 10; ++i) text += ", " + alias;
    text += "]\n";
  }
  WriteFile(dir.File("config.yaml"), text);
  Child child({testing_support::BinaryPath()}, dir.path(), {});
  // The time limit is the real check: a start that expanded every alias would not reach this line
  // within ten seconds.
  EXPECT_TRUE(child.WaitForStdout("缓存清理线程启动\n", 10s)) << child.Stderr();
  child.Kill();
}

TEST(ConfigFile, ADanglingLinkIntoAMissingFolderCannotBeWritten) {
  TempDir dir;
  // The link exists but its target does not, so the process finds no file to read and goes on to
  // write the default one, as on a first start. That write has to fail without replacing the link
  // or creating the missing folder.
  fs::create_symlink(dir.File("gone/config.yaml"), dir.File("config.yaml"));
  Child child({testing_support::BinaryPath()}, dir.path(), {});
  EXPECT_EQ(child.Wait(10s), 1);
  EXPECT_NE(child.Stderr().find(" unable to write config file: "), std::string::npos) << child.Stderr();
  EXPECT_TRUE(fs::is_symlink(dir.File("config.yaml"))) << "the link was replaced";
  EXPECT_FALSE(fs::exists(dir.File("gone")));
}

TEST(ConfigFile, ADirectoryNamedConfigYamlCannotBeRead) {
  TempDir dir;
  // Something of that name exists, so this is not a first start: the failure must come from
  // reading, with its own message, and not from writing a default file.
  fs::create_directory(dir.File("config.yaml"));
  Child child({testing_support::BinaryPath()}, dir.path(), {});
  EXPECT_EQ(child.Wait(10s), 1);
  EXPECT_NE(child.Stderr().find(" Error reading config file: "), std::string::npos) << child.Stderr();
  EXPECT_TRUE(fs::is_directory(dir.File("config.yaml")));
}

TEST(ConfigFile, AnUnreadableFileCannotBeRead) {
  // Mode 0 takes the read permission even from the owner, but permission bits do not hold back
  // root, for whom the start would go on.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  WriteFile(dir.File("config.yaml"), "server:\n    port: 1\n");
  ::chmod(dir.File("config.yaml").c_str(), 0);
  Child child({testing_support::BinaryPath()}, dir.path(), {});
  EXPECT_EQ(child.Wait(10s), 1);
  EXPECT_NE(child.Stderr().find(" Error reading config file: "), std::string::npos) << child.Stderr();
}

TEST(ConfigFile, AFolderThatTakesNoFileEndsTheProcess) {
  // sysfs refuses new files even to root.
  Child child({testing_support::BinaryPath()}, "/sys", {});
  // There is no config.yaml in this folder, so the process tries to write the default file and
  // ends when that is refused.
  EXPECT_EQ(child.Wait(10s), 1);
  EXPECT_NE(child.Stderr().find(" unable to write config file: "), std::string::npos) << child.Stderr();
}

TEST(AtomicWrite, ReplacesTheFileAndKeepsItsMode) {
  TempDir dir;
  std::string path = dir.File("config.yaml");
  WriteFile(path, "old\n");
  ::chmod(path.c_str(), 0640);
  // The function returns something that tests true on failure, so ASSERT_FALSE here and below
  // means that the write succeeded.
  ASSERT_FALSE(config::WriteFileAtomically(path, "new\n"));
  EXPECT_EQ(ReadFile(path), "new\n");
  // 0640 differs from the 0600 that a new file gets, so this shows that the mode was carried over
  // from the old file.
  EXPECT_EQ(ModeOf(path), 0640u);
  // One entry in the folder is the file itself; a temporary file left behind would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// With a umask of 0 nothing is masked out of the mode asked for, so 0600 can only come from the
// write itself. The umask belongs to the whole process, hence the 022 set again after the write.
TEST(AtomicWrite, ANewFileIsOwnerOnly) {
  TempDir dir;
  std::string path = dir.File("config.yaml");
  ::umask(0);
  ASSERT_FALSE(config::WriteFileAtomically(path, "x\n"));
  ::umask(022);
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(AtomicWrite, WritesThroughASymbolicLink) {
  TempDir dir;
  WriteFile(dir.File("real.yaml"), "old\n");
  fs::create_symlink(dir.File("real.yaml"), dir.File("config.yaml"));
  ASSERT_FALSE(config::WriteFileAtomically(dir.File("config.yaml"), "new\n"));
  EXPECT_TRUE(fs::is_symlink(dir.File("config.yaml")));
  EXPECT_EQ(ReadFile(dir.File("real.yaml")), "new\n");
}

TEST(AtomicWrite, ADanglingLinkIsWrittenThroughWhereItsFolderExists) {
  TempDir dir;
  fs::create_directory(dir.File("real"));
  // The target is relative and so counts from the folder of the link, not from the working
  // directory, which this test leaves alone. Resolving it against the working directory would
  // write to the wrong place.
  fs::create_symlink("real/config.yaml", dir.File("config.yaml"));
  ASSERT_FALSE(config::WriteFileAtomically(dir.File("config.yaml"), "new\n"));
  EXPECT_TRUE(fs::is_symlink(dir.File("config.yaml")));
  EXPECT_EQ(ReadFile(dir.File("real/config.yaml")), "new\n");
  EXPECT_EQ(ModeOf(dir.File("real/config.yaml")), 0600u);

  // The other half of the rule: without the target's folder the write reports an error, and the
  // link must not give way to a regular file.
  fs::create_symlink(dir.File("missing/config.yaml"), dir.File("other.yaml"));
  EXPECT_TRUE(config::WriteFileAtomically(dir.File("other.yaml"), "new\n"));
  EXPECT_TRUE(fs::is_symlink(dir.File("other.yaml")));
}

// Clears three capabilities from the effective set of the calling thread, pid 0 in the header. It
// is called only in a forked child, so the test process keeps its own.
bool DropPermissionOverrides() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface holds 64 capabilities in two elements of 32 bits, and the kernel
  // fills both; a single element would be overrun.
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // The division picks the element and the remainder the bit. CAP_DAC_OVERRIDE is 1,
  // CAP_DAC_READ_SEARCH 2 and CAP_FOWNER 3, so all of them are low bits of data[0].
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Stores `content` over `path` from a child process that may not create files in the
// file's folder, so that only rewriting the file in place can work (as for a file
// bind-mounted on its own), and whose files may not grow beyond `size_limit` bytes (as
// on a nearly full disk). Returns whether the store reported success.
bool StoreInPlace(const std::string& folder, const std::string& path, const std::string& content,
                  rlim_t size_limit) {
  ::chmod(folder.c_str(), 0555);
  // The dropped capabilities, the ignored signal and the size limit cannot be undone easily, so
  // they are confined to a child. It leaves through _exit, which runs none of the test program's
  // exit handlers and flushes none of its copied buffers. Its status is 0 for stored, 1 for a
  // reported error and 3 for capabilities that could not be dropped.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Root creates files anywhere; without the capabilities that override permissions
    // it is an owner like any other, held back by the read-only folder.
    if (::geteuid() == 0 && !DropPermissionOverrides()) ::_exit(3);
    // By default a write beyond the limit kills the process with this signal. Ignored, it lets the
    // write fail with an error, which is what the store has to handle.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{size_limit, size_limit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(config::WriteFileAtomically(path, content) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(folder.c_str(), 0755);
  // Status 3 is kept apart from 1, since a child that never tried to store would otherwise pass
  // for a store that failed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << "cannot drop the capabilities";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(AtomicWrite, InPlaceRewritesReserveTheNewLengthFirst) {
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    rlim_t size_limit;
    bool stored;
  };
  const std::string config_text = config::EncodeYaml(config::Config{});
  // Each case guards one step of rewriting in place: a longer text must fit, a shorter or empty
  // one must leave no tail of the old text. With "no room" the new text is over 8192 bytes against
  // a limit of 4096, and the old text must survive whole, so the lack of space has to show before
  // the first byte is overwritten.
  const std::vector<Case> cases = {
      {"longer", "server:\n    port: 1\n", config_text + std::string(3000, '#') + "\n", RLIM_INFINITY, true},
      {"shorter", config_text + std::string(3000, '#') + "\n", "server:\n    port: 1\n", RLIM_INFINITY, true},
      {"empty", "server:\n    port: 1\n", "", RLIM_INFINITY, true},
      {"no room", config_text, config_text + "#" + std::string(8192, 'x') + "\n", 4096, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.File("config.yaml");
    WriteFile(path, c.old_text);
    ::chmod(path.c_str(), 0666);
    EXPECT_EQ(c.stored, StoreInPlace(dir.path(), path, c.new_text, c.size_limit)) << c.name;
    EXPECT_EQ(ReadFile(path), c.stored ? c.new_text : c.old_text) << c.name;
    // The file is the same one throughout, so even an unusual mode such as 0666 stays.
    EXPECT_EQ(ModeOf(path), 0666u) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.name;
  }
}

TEST(AtomicWrite, AFailedWriteLeavesTheOldFileIntactAndNoTemporaryBehind) {
  TempDir dir;
  std::string path = dir.File("config.yaml");
  const std::string old_text = "server:\n    port: 1\n";
  WriteFile(path, old_text);
  // A file-size limit makes the write fail part-way, as a full disk would.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit of 8 bytes is below the 4096 to be written and also below the 20 of the old text,
    // so a write that went into the old file directly would damage it visibly.
    rlimit limit{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child's status is turned round here: 0 means that the failure was reported, 1 that the
    // write claimed success.
    auto error = config::WriteFileAtomically(path, std::string(4096, 'x'));
    ::_exit(error ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have reported its failure";
  EXPECT_EQ(ReadFile(path), old_text);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(InMemoryConfig, ReadersDoNotWaitForADecode) {
  TempDir dir;
  // A store is given no path: it works on config.yaml in the current folder, so the test has to
  // move there before using one.
  testing_support::WorkingDir in_dir(dir.path());
  WriteFile(dir.File("config.yaml"), "server:\n    port: 4321\n");
  bool read_during_decode = false;
  // The hook is handed over while the store is being constructed, so it reaches the store through
  // this pointer. It must be set before Load, which runs the hook.
  config::Store* reading = nullptr;
  config::Store store({.while_decoding = [&] {
    // Current has to be called from another thread while this one is still inside the decode; only
    // then does it show whether a reader must wait for it.
    auto reader = std::async(std::launch::async, [&] { return reading->Current(); });
    read_during_decode = reader.wait_for(10s) == std::future_status::ready;
  }});
  reading = &store;
  config::Config loaded = store.Load();
  EXPECT_TRUE(read_during_decode);
  EXPECT_EQ(loaded.server.port, 4321);
  EXPECT_EQ(store.Current(), loaded);
}

TEST(InMemoryConfig, ReadersNeverSeeAMixtureOfTwoRecords) {
  TempDir dir;
  testing_support::WorkingDir in_dir(dir.path());
  config::Config a, b;
  // Every field set here differs between the two records, so a copy made up of parts of both
  // equals neither.
  a.database = {"a", "a", "a", "a", 1, 1};
  a.notify.zhanzhang_email = "a";
  b.database = {"b", "b", "b", "b", 2, 2};
  b.notify.zhanzhang_email = "b";
  config::Store store;
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!stop) {
      config::Config c = store.Current();
      // The empty record is valid too: the reader may run before the first update. The count is
      // only read after the join, when no more can be added.
      if (!(c == a || c == b || c == config::Config{})) ++mixed;
    }
  });
  // Even rounds store b and odd rounds a. The last round is 199, so the file must end up holding
  // a.
  for (int i = 0; i < 200; ++i) store.Update(i % 2 ? a : b);
  stop = true;
  reader.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(ReadFile(dir.File("config.yaml")), config::EncodeYaml(a));
}

// `edit` runs between the store's own write and the next change. `line` is compared as a
// beginning, because the text of a parser error follows it.
struct DiskEdit {
  const char* name;
  std::function<void(const std::string& path, const config::Config& record)> edit;
  bool reloads;      // the edit is read before the store
  std::string line;  // the one console line it gives, if any
};

TEST(ConsoleStore, AFileChangedOnDiskIsReadFirstAndTheChangeAppliedOnTop) {
  TempDir dir;
  testing_support::WorkingDir in_dir(dir.path());
  config::Config record;
  config::ApplyDefaults(record);
  // As long as the hash it replaces, so that the case of equal size really gives a file of the
  // same length; an assertion in that case checks this.
  const std::string other_hash(32, 'e');
  auto with_other_password = [&](config::Config c) {
    c.admin.password = other_hash;
    return c;
  };
  const std::string reloaded = "Config file changed on disk: reloaded before storing the console's change\n";
  const std::vector<DiskEdit> cases = {
      {"untouched", [](const std::string&, const config::Config&) {}, false, ""},
      {"replaced, as set-password does",
       [&](const std::string& path, const config::Config& r) {
         ASSERT_FALSE(config::WriteFileAtomically(path, config::EncodeYaml(with_other_password(r))));
       },
       true, reloaded},
      {"rewritten in place to the same size",
       [&](const std::string& path, const config::Config& r) {
         std::string text = config::EncodeYaml(with_other_password(r));
         ASSERT_EQ(text.size(), ReadFile(path).size());
         // Size and file stay the same in this case, so the modification time is what can tell the
         // edit apart. File times advance in steps of some milliseconds, and without the pause
         // both writes could carry the same one.
         std::this_thread::sleep_for(10ms);
         WriteFile(path, text);
       },
       true, reloaded},
      {"removed", [](const std::string& path, const config::Config&) { fs::remove(path); }, false, ""},
      // As for SIGHUP: reported, and the running settings are kept (and stored).
      {"broken by hand", [](const std::string& path, const config::Config&) { WriteFile(path, "server: [\n"); },
       false, "Error reloading config file: "},
  };
  for (const DiskEdit& c : cases) {
    config::Store store;
    // Writes the record again whatever the last case left behind, be it a missing or a broken
    // file, and makes it the running one.
    store.Update(record);
    const std::string path = dir.File("config.yaml");
    c.edit(path, record);
    std::vector<std::pair<config::Config, config::Config>> told;
    store.SetReloadListener([&](const config::Config& before, const config::Config& after) { told.emplace_back(before, after); });
    services_test::StdoutCapture out;
    auto changed = store.Change([](config::Config& r) { r.notify.sleep = 99; });
    const std::string lines = out.Finish();

    // The console's change goes on top of the edit where that was read, and otherwise on top of
    // the running record. After the broken file this means that the running settings replace the
    // broken text.
    config::Config expected = c.reloads ? with_other_password(record) : record;
    expected.notify.sleep = 99;
    EXPECT_FALSE(changed.store_error) << c.name;
    EXPECT_EQ(store.Current(), expected) << c.name;
    EXPECT_EQ(ReadFile(path), config::EncodeYaml(expected)) << c.name;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), c.line.empty() ? 0 : 1) << c.name << ": " << lines;
    EXPECT_TRUE(lines.starts_with(c.line)) << c.name << ": " << lines;
    if (c.reloads) {
      EXPECT_EQ(lines, reloaded) << c.name;
      ASSERT_EQ(told.size(), 1u) << c.name;
      EXPECT_EQ(told[0].first, record) << c.name;
      // The listener hears of the edit alone: the record it gets has the other password but not
      // yet the sleep of 99, which belongs to the change that follows.
      EXPECT_EQ(told[0].second, with_other_password(record)) << c.name;
    } else {
      EXPECT_TRUE(told.empty()) << c.name;
    }
    // What was read or written is no change: the next store goes ahead quietly.
    services_test::StdoutCapture again;
    EXPECT_FALSE(store.Change([](config::Config& r) { r.notify.sleep = 100; }).store_error) << c.name;
    EXPECT_EQ(again.Finish(), "") << c.name;
  }
}

TEST(ConsoleStore, AStoreThatFailsIsOneLineAndLeavesTheRunningRecord) {
  TempDir dir;
  testing_support::WorkingDir in_dir(dir.path());
  config::Config record;
  config::ApplyDefaults(record);
  config::Store store;
  // Stores once while the file can still be written, so that the running record is known before
  // the path is made unusable.
  store.Update(record);
  // A link into a folder that does not exist: the store cannot create the file.
  fs::remove(dir.File("config.yaml"));
  fs::create_symlink(dir.File("gone/config.yaml"), dir.File("config.yaml"));
  services_test::StdoutCapture out;
  // A change may return an optional: a value refuses it, nullopt lets it go on to the store. This
  // one goes on, so the result must carry a store error and no refusal.
  auto changed = store.Change([](config::Config& r) -> std::optional<std::string> {
    r.notify.sleep = 99;
    return std::nullopt;
  });
  const std::string lines = out.Finish();
  EXPECT_FALSE(changed.refusal);
  ASSERT_TRUE(changed.store_error);
  EXPECT_NE(changed.store_error->find("config.yaml"), std::string::npos) << *changed.store_error;
  // The sleep of 99 must not show: a changed record becomes the running one only once it is on
  // disk.
  EXPECT_EQ(store.Current(), record);
  EXPECT_TRUE(lines.starts_with("Error storing config file: ")) << lines;
  EXPECT_TRUE(lines.ends_with(" (the running settings are kept)\n")) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_TRUE(fs::is_symlink(dir.File("config.yaml")));
}

// A file that others may read becomes owner-only once the service writes the shared
// settings' key into it, or anything beside a key already there (the revisions taken
// from other instances carry their SMTP password and channel secrets): one line says
// so. Without a key a store keeps the mode the owner chose.
TEST(ConsoleStore, AFileThatHoldsTheSharedKeyBecomesOwnerOnly) {
  const std::string key(64, 'a');
  const std::string line =
      "config.yaml holds the key of the shared settings (settingsKey): it is now readable by its owner only "
      "(mode 0600, was 0{:o})\n";
  struct Case {
    const char* name;
    mode_t before;
    bool key_in_file;  // written there by hand, or by an earlier store
    bool write_key;    // the change makes the key
    mode_t after;
  };
  const std::vector<Case> cases = {
      {"the key made in a 0644 file", 0644, false, true, 0600},
      {"the key made in a 0660 file", 0660, false, true, 0600},
      {"a revision beside a key in a 0644 file", 0644, true, false, 0600},
      {"the key in an owner-only file", 0600, true, false, 0600},
      {"the key made in an owner-only file", 0600, false, true, 0600},
      {"no key: the mode stays", 0644, false, false, 0644},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing_support::WorkingDir in_dir(dir.path());
    config::Config record;
    config::ApplyDefaults(record);
    // A key already in the file reaches the store through Load. The change then touches only the
    // sleep, and the file must still become owner-only.
    if (c.key_in_file) record.journal.settings_key = key;
    WriteFile(dir.File("config.yaml"), config::EncodeYaml(record));
    ::chmod(dir.File("config.yaml").c_str(), c.before);
    config::Store store;
    store.Load();
    services_test::StdoutCapture out;
    auto changed = store.Change([&](config::Config& r) {
      r.notify.sleep = 99;
      if (c.write_key) r.journal.settings_key = key;
    });
    const std::string lines = out.Finish();
    EXPECT_FALSE(changed.store_error) << c.name;
    EXPECT_EQ(c.after, ModeOf(dir.File("config.yaml"))) << c.name;
    // The line is due exactly when the mode changes: 0644 gives "was 0644", the leading 0 being
    // part of the text. A file that was 0600 already gives none. The format string is a variable,
    // hence fmt::runtime.
    EXPECT_EQ(c.after != c.before ? fmt::format(fmt::runtime(line), c.before) : "", lines) << c.name;
    EXPECT_NE(std::string::npos, ReadFile(dir.File("config.yaml")).find("    sleep: 99\n")) << c.name;
  }
}

// The change listener hears of every new running record, whatever made it, and of
// nothing else.
TEST(ConsoleStore, TheChangeListenerHearsEveryNewRunningRecordOnly) {
  TempDir dir;
  testing_support::WorkingDir in_dir(dir.path());
  config::Config record;
  config::ApplyDefaults(record);
  const std::string path = dir.File("config.yaml");
  auto with_sleep = [&](int64_t sleep) {
    config::Config c = record;
    c.notify.sleep = sleep;
    return c;
  };
  struct Case {
    std::string name;
    std::function<void(config::Store&)> act;
    std::optional<config::Config> after;  // what the listener is told; nullopt: nothing
  };
  // The lambdas hold the path, the folder and with_sleep by reference and run only in the loop
  // below, while all of these still exist.
  const std::vector<Case> cases = {
      {"a kept change",
       [](config::Store& s) { (void)s.Change([](config::Config& r) { r.notify.sleep = 7; }); },
       with_sleep(7)},
      {"a refused change",
       [](config::Store& s) {
         (void)s.Change([](config::Config& r) -> std::optional<int> {
           r.notify.sleep = 7;
           // Returning a value refuses the change, so the sleep of 7 set just before is dropped
           // with the copy and there is nothing to tell.
           return 1;
         });
       },
       std::nullopt},
      {"a reload of a hand edit",
       [&](config::Store& s) {
         WriteFile(path, config::EncodeYaml(with_sleep(8)));
         (void)s.Reload();
       },
       with_sleep(8)},
      {"a hand edit read before a refused change",
       [&](config::Store& s) {
         // A change reads an edited file before it is decided on. The refusal therefore does not
         // undo the reload, and the listener is told of the 9 from disk.
         ASSERT_FALSE(config::WriteFileAtomically(path, config::EncodeYaml(with_sleep(9))));
         (void)s.Change([](config::Config&) -> std::optional<int> { return 1; });
       },
       with_sleep(9)},
      {"a store that fails",
       [&](config::Store& s) {
         // A link into a folder that does not exist: the store cannot create the file.
         fs::remove(path);
         fs::create_symlink(dir.File("gone/config.yaml"), path);
         (void)s.Change([](config::Config& r) { r.notify.sleep = 7; });
         // Takes the dangling link away again, since any later store in this folder would fail on
         // it.
         fs::remove(path);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    config::Store store;
    // Comes before the listener is set, so this update is not among those counted, and `before` is
    // the same record in every case.
    store.Update(record);
    std::vector<std::pair<config::Config, config::Config>> told;
    store.SetChangeListener(
        [&](const config::Config& before, const config::Config& after) { told.emplace_back(before, after); });
    services_test::StdoutCapture out;
    c.act(store);
    // The lines printed on a reload or a failed store are captured only to keep them out of the
    // test output; their text is not checked here.
    out.Finish();
    if (!c.after) {
      EXPECT_TRUE(told.empty()) << c.name;
      continue;
    }
    // Stops the case unless there was exactly one call, as the lines below index the first entry.
    ASSERT_EQ(told.size(), 1u) << c.name;
    EXPECT_EQ(told[0].first, record) << c.name;
    EXPECT_EQ(told[0].second, *c.after) << c.name;
  }
}

}  // namespace
