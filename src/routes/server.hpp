// The start of the console's HTTP server: its pages and static files, the routes the
// application gives it, and its port. The server knows no handler: the route table is
// the application's (app/routes.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "config/config.hpp"
#include "routes/embedded.hpp"
#include "routes/engine.hpp"
#include "routes/page_template.hpp"
#include "utils/error.hpp"
#include "utils/net.hpp"

namespace routes {

// Registers the routes of the console's pages and API on the engine; what it registers
// must outlive the engine's run.
using RouteTable = std::function<void(Engine&)>;

// Loads the configuration again, mounts the static files at /css and /js, installs the
// page templates, registers `table` and runs the server on ":port" (8764 when the
// configured port is 0). Returns only when the server's run has ended.
void InitV1Routes(Engine& engine, net::io_context& io, config::Store& config, const RouteTable& table);

// InitV1Routes without running the server: it listens and serves on `io` once that
// runs. Returns the error when the port cannot be bound; `on_end` as for
// Engine::Listen.
utils::Result<void> StartV1Routes(Engine& engine, net::io_context& io, config::Store& config,
                                  const RouteTable& table, std::function<void(utils::Error)> on_end = {});

// The same over given file sets (`assets` holds templates/, `static_files` holds
// static/css and static/js) and a given port; a template error is written to standard
// error and ends the start (utils::StartFailure, status 2), as in StartV1Routes.
void InitV1RoutesFrom(Engine& engine, net::io_context& io, const FileSet& assets, const FileSet& static_files,
                      int64_t port, const RouteTable& table);

// Everything of InitV1Routes but running: mounts, templates and the route table.
utils::Result<void> RegisterRoutes(Engine& engine, const FileSet& assets, const FileSet& static_files,
                                   const RouteTable& table);

// The page template set from `templates/` of `assets`: every file whose name ends in
// ".html", in name order; the first read or parse error is returned.
utils::Result<TemplateSet> LoadTemplate(const FileSet& assets);

// The port the console listens on: 8764 for port 0, else the port itself.
int64_t ListenPort(int64_t port);

}  // namespace routes
