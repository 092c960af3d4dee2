// What the console's handlers share: their answers and running their work on the
// blocking pool.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "handlers/handlers.hpp"
#include "responses/result.hpp"
#include "utils/file_worker.hpp"

namespace handlers {

inline constexpr std::string_view kNotLoggedIn = "未登录";
inline constexpr std::string_view kParamError = "参数错误:";
inline constexpr std::string_view kFieldsEmpty = "请确保各项不能为空";

responses::Result Failure(std::string message);
// "参数错误:" followed by the JSON reader's text.
responses::Result BadBody(std::string_view reader_text);
responses::Result NotLoggedIn();
// "配置文件保存失败:" followed by why config.yaml was not stored; the service goes on
// with the settings it had, which are the file's.
responses::Result StoreFailure(std::string_view reason);

// The first "Token" header of the request in any letter case, else the empty text.
std::string TokenOf(const Request& request);

// Runs `work(body)` on the file worker and answers with its Result. The route's guard
// has checked the token already. The body is copied: the work never refers to the
// request.
template <class Fn>
net::awaitable<Response> RunProtected(const Request& request, utils::FileWorker& worker, Fn work) {
  // A named task, not a temporary inside the co_await expression: g++ 12 relocates
  // such temporaries wrongly (their short strings end up pointing into the old place).
  auto task = [body = request.body(), work = std::move(work)]() mutable { return responses::Result(work(body)); };
  responses::Result result = co_await worker.Run(std::move(task));
  co_return responses::JsonAnswer(result);
}

inline net::awaitable<Response> Answered(Response response) { co_return response; }

// RunProtected for work that touches neither a file nor the journal (a copy of the
// running settings, a check of the body): `work(body)` runs at once on the I/O thread, so
// that such a request never queues behind the file worker, where a journal call on the
// MySQL journal may wait for its database. The route's guard has checked the token.
template <class Fn>
net::awaitable<Response> RunProtectedInMemory(const Request& request, Fn work) {
  return Answered(responses::JsonAnswer(responses::Result(work(std::string(request.body())))));
}

// RunProtected for work that calls the database or the journal: `work(body)`, a
// coroutine, runs on the I/O thread (neither blocks it); its file work goes to the file
// worker itself. The route's guard has checked the token already.
template <class Fn>
net::awaitable<Response> RunProtectedOnDatabase(const Request& request, Fn work) {
  auto task = work(std::string(request.body()));  // named: see RunProtected
  responses::Result result = co_await std::move(task);
  co_return responses::JsonAnswer(result);
}

}  // namespace handlers
