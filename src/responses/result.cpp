// Placeholder until the envelope writer lands.
#include "responses/result.hpp"

namespace responses {
std::string Serialize(const Result& result) {
  return boost::json::serialize(boost::json::object{{"code", result.code}, {"message", result.message}, {"data", result.data}});
}
http::response<http::string_body> JsonAnswer(const Result& result) {
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.body() = Serialize(result);
  res.prepare_payload();
  return res;
}
}  // namespace responses
