// Connector/C's non-blocking calls driven from a coroutine: a call's _start/_cont pair
// runs on the I/O thread, and between its steps the coroutine waits on the connection's
// socket (and on the client's own timeout) instead of a thread blocking in the client.
#pragma once

#include <mysql.h>

#include <utility>

#include "utils/net.hpp"

namespace mapper::client {

// Connector/C's process-wide start, before its first connection; safe from any thread.
void InitLibrary();

// Whether a call that failed with the client's or the server's error `code` leaves the
// session gone or in an unknown state, so that nothing more may run on the connection.
bool EndsSession(unsigned int code);

// One client connection. `in_call` is set while a call is suspended on the socket, so
// that whoever closes the pool can end that call at once (Abort).
struct Connection {
  MYSQL* mysql = nullptr;
  bool in_call = false;
  bool aborted = false;  // Abort ran: the socket is shut down, every call fails

  // Shuts the socket down (the descriptor stays the client's): a suspended call wakes,
  // fails, and the connection is dropped when it is handed back.
  void Abort();
};

// Waits for what a suspended call asked for (`status`: MYSQL_WAIT_* flags) and returns
// the events to resume it with. A wait that is cancelled, or a connection aborted
// meanwhile, shuts the socket down and answers every event, so the call fails at once.
net::awaitable<int> Wait(Connection& conn, int status);

// Runs one call to its end: `start()` is its _start, `cont(events)` its _cont; both
// return the client's status (0 once the call has ended, its result stored by the
// lambdas). The call always ends, also when the waiting coroutine is cancelled.
template <class Start, class Cont>
net::awaitable<void> Drive(Connection& conn, Start start, Cont cont) {
  int status = start();
  while (status != 0) {
    conn.in_call = true;
    int events = co_await Wait(conn, status);
    conn.in_call = false;
    status = cont(events);
  }
}

}  // namespace mapper::client
