// The console's pages and port around the application's route table.
#include "routes/server.hpp"

#include <cstdio>
#include <cstdlib>

#include "utils/log.hpp"

namespace routes {
namespace {

constexpr int64_t kDefaultPort = 8764;

// A template that does not parse ends the start with status 2 and the parser's line.
void RegisterOrFail(Engine& engine, const FileSet& assets, const FileSet& static_files,
                    const RouteTable& table) {
  if (utils::Result<void> registered = RegisterRoutes(engine, assets, static_files, table); !registered) {
    utils::PrintErr(registered.error().text + "\n");
    throw utils::StartFailure{2};
  }
}

}  // namespace

int64_t ListenPort(int64_t port) { return port == 0 ? kDefaultPort : port; }

utils::Result<TemplateSet> LoadTemplate(const FileSet& assets) {
  TemplateSet out;
  std::vector<FileSet::Entry> entries;
  if (!assets.List("templates", entries)) return utils::Error{"open templates: file does not exist", nullptr};
  for (const auto& entry : entries) {
    if (entry.is_dir) continue;
    if (entry.name.size() < 5 || !entry.name.ends_with(".html")) continue;
    const File* file = assets.FindFile("templates/" + entry.name);
    if (!file) return utils::Error{"open templates/" + entry.name + ": file does not exist", nullptr};
    if (utils::Result<void> added = out.Add(entry.name, file->data); !added) return added.error();
  }
  return out;
}

utils::Result<void> RegisterRoutes(Engine& engine, const FileSet& assets, const FileSet& static_files,
                                   const RouteTable& table) {
  engine.Static("/css", static_files.Sub("static/css"));
  engine.Static("/js", static_files.Sub("static/js"));

  utils::Result<TemplateSet> templates = LoadTemplate(assets);
  if (!templates) return templates.error();
  engine.SetTemplates(std::move(*templates));

  if (table) table(engine);
  return {};
}

void InitV1RoutesFrom(Engine& engine, net::io_context& io, const FileSet& assets, const FileSet& static_files,
                      int64_t port, const RouteTable& table) {
  RegisterOrFail(engine, assets, static_files, table);
  engine.Run(io, ListenPort(port));
}

utils::Result<void> StartV1Routes(Engine& engine, net::io_context& io, config::Store& config,
                                  const RouteTable& table, std::function<void(utils::Error)> on_end) {
  // Load ends the start itself ("Failed to load config" has no other path here).
  config::Config record = config.Load();
  RegisterOrFail(engine, Assets(), StaticFiles(), table);
  return engine.Listen(io, ListenPort(record.server.port), std::move(on_end));
}

void InitV1Routes(Engine& engine, net::io_context& io, config::Store& config, const RouteTable& table) {
  // Load ends the start itself ("Failed to load config" has no other path here).
  config::Config record = config.Load();
  InitV1RoutesFrom(engine, io, Assets(), StaticFiles(), record.server.port, table);
}

}  // namespace routes
