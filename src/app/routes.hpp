// The console's route table: each page and API route with its guard and its handler.
// The HTTP server (src/routes/) runs it and knows no handler itself.
#pragma once

#include "handlers/handlers.hpp"
#include "routes/server.hpp"

namespace app {

// The handlers get `parts`, which must outlive the engine's run.
routes::RouteTable ConsoleRoutes(const handlers::Parts& parts);

}  // namespace app
