// The reader of config.yaml: any text either decodes or gives an error text, and what
// it decodes is written back by the writer and read again unchanged.
#include "config/config.hpp"
#include "fuzz_support.hpp"

namespace {

bool AllTextsUtf8(const config::Config& c) {
  for (const std::string* s : {&c.database.servername, &c.database.username, &c.database.password,
                               &c.database.dbname, &c.email.host, &c.email.username, &c.email.password,
                               &c.email.from, &c.notify.zhanzhang_email, &c.admin.password})
    if (!fuzz::IsUtf8(*s)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  config::Config record;
  config::ApplyDefaults(record);
  std::optional<std::string> error = config::DecodeYaml(text, record);
  if (error) {
    FUZZ_CHECK(!error->empty(), text);
    return 0;
  }
  // Texts reach the file from JSON bodies, which are UTF-8; others need not survive.
  if (!AllTextsUtf8(record)) return 0;
  std::string written = config::EncodeYaml(record);
  config::Config again;
  std::optional<std::string> again_error = config::DecodeYaml(written, again);
  FUZZ_CHECK(!again_error, *again_error + "\n" + written);
  FUZZ_CHECK(again == record, written);
  return 0;
}
