// The writer of config.yaml: every UTF-8 text stored in any text field reads back
// unchanged, whether its key sits in the middle of the file or ends it.
#include "config/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  // Stored texts come from JSON bodies, which are UTF-8 (NUL and controls included).
  if (!fuzz::IsUtf8(text)) return 0;

  config::Config record;
  config::ApplyDefaults(record);
  record.database.servername = std::string(text);  // a value followed by others
  record.email.from = std::string(text);           // followed by a new block
  record.admin.password = std::string(text);       // the file's last line
  std::string written = config::EncodeYaml(record);

  config::Config read;
  std::optional<std::string> error = config::DecodeYaml(written, read);
  FUZZ_CHECK(!error, *error + "\n" + written);
  FUZZ_CHECK(read.database.servername == text, written);
  FUZZ_CHECK(read.email.from == text, written);
  FUZZ_CHECK(read.admin.password == text, written);
  FUZZ_CHECK(read == record, written);

  // The value alone after a key, as the writer's tests use it.
  std::string alone = "admin:\n    password: " + config::EncodeYamlText(text, 8) + "\n";
  config::Config single;
  error = config::DecodeYaml(alone, single);
  FUZZ_CHECK(!error, *error + "\n" + alone);
  FUZZ_CHECK(single.admin.password == text, alone);
  return 0;
}
