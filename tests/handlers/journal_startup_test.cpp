// The notification journal at the real binary's start: created beside config.yaml for
// its owner only, and a file in its place that is not a journal stops the start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "support/service.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;

// "YYYY/MM/DD HH:MM:SS " in front of the message.
bool HasLogStamp(const std::string& line) {
  static constexpr std::string_view kForm = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    if (kForm[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != kForm[i])
      return false;
  }
  return true;
}

TEST(JournalStartUp, ANewJournalIsCreatedForTheOwnerOnly) {
  testing_support::Service service(testing_support::TestConfig());
  std::string path = service.dir().File("order-notifier.db");
  ASSERT_TRUE(testing_support::WaitFor([&] { return std::filesystem::exists(path); }, 5s));
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST(JournalStartUp, AFileThatIsNotAJournalEndsTheStartAndIsLeftAlone) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir.File("config.yaml"), config::EncodeYaml(testing_support::TestConfig()));
  const std::string path = dir.File("order-notifier.db");
  const std::string content = "these are my notes, not a database\n";
  testing_support::WriteFile(path, content);

  testing_support::Child child({testing_support::BinaryPath()}, dir.path());
  ASSERT_EQ(1, child.Wait(15s)) << child.Stdout() << child.Stderr();
  std::string err = child.Stderr();
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(HasLogStamp(err)) << err;
  EXPECT_EQ(err.size() - 1, err.find('\n')) << "one line: " << err;
  EXPECT_EQ(20u, err.find("Error opening notification journal: ")) << err;
  EXPECT_NE(std::string::npos, err.find("order-notifier.db")) << err;
  EXPECT_EQ(content, testing_support::ReadFile(path));
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
}

}  // namespace
