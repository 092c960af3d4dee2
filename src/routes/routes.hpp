// The console's route table, its pages and the start of its HTTP server.
#pragma once

#include "routes/embedded.hpp"
#include "routes/engine.hpp"
#include "routes/page_template.hpp"
#include "handlers/handlers.hpp"
#include "utils/error.hpp"

namespace routes {

// The handlers get `parts`, which must outlive the engine's run.
// Loads the configuration again, mounts the static files at /css and /js, installs the
// page templates, registers the routes and runs the server on ":port" (8764 when the
// configured port is 0). Returns only when the server's run has ended.
void InitV1Routes(Engine& engine, net::io_context& io, const handlers::Parts& parts);

// InitV1Routes without running the server: it listens and serves on `io` once that
// runs. Returns the error when the port cannot be bound; `on_end` as for
// Engine::Listen.
utils::Result<void> StartV1Routes(Engine& engine, net::io_context& io, const handlers::Parts& parts,
                                  std::function<void(utils::Error)> on_end = {});

// The same over given file sets (`assets` holds templates/, `static_files` holds
// static/css and static/js) and a given port; a template error is written to standard
// error and ends the start (utils::StartFailure, status 2), as in StartV1Routes.
void InitV1RoutesFrom(Engine& engine, net::io_context& io, const FileSet& assets, const FileSet& static_files,
                      int64_t port, const handlers::Parts& parts);

// Everything of InitV1Routes but running: mounts, templates and the route table.
utils::Result<void> RegisterRoutes(Engine& engine, const FileSet& assets, const FileSet& static_files,
                                   const handlers::Parts& parts);

// The page template set from `templates/` of `assets`: every file whose name ends in
// ".html", in name order; the first read or parse error is returned.
utils::Result<TemplateSet> LoadTemplate(const FileSet& assets);

// The port the console listens on: 8764 for port 0, else the port itself.
int64_t ListenPort(int64_t port);
// ":" and ListenPort(port) in decimal, as the listening line shows it.
std::string ListenAddress(int64_t port);

}  // namespace routes
