/*
 * Runs the parsed model commands: std::get_if finds which alternative the command holds, and one
 * without a branch here would end silently with nothing done. Listings are printed through
 * print_json, while installs pass the configured store, terminal progress and download settings to
 * models_service. Nothing is caught here, so a failure leaves as an exception for the caller to
 * report.
 */
#include "main/model_commands.h"

#include "decision/local/model_store.h"
#include "local/models/store.h"
#include "local/ollama/server.h"
#include "main/provider_commands.h"
#include "models_service/install.h"

namespace tovra::main {

void cli_local_models(const LocalModels& command) {
  if (const auto* list = std::get_if<LocalModelsList>(&command.command)) {
    print_json(list->model ? local::models::status(local::models::ModelStore::configured(), *list->model)
                           : local::models::list());
  } else if (const auto* install = std::get_if<LocalModelsInstall>(&command.command)) {
    // A terminal install takes no storage-settings lock and remembers no
    // folder: the model goes where the configured store already puts it.
    models_service::install_local_model(local::models::ModelStore::configured(), install->model,
                                        models_service::terminal_progress(), models_service::download_settings());
  } else if (const auto* serve = std::get_if<LocalModelsServe>(&command.command)) {
    // The braces fill ServeOptions by position, so these values must follow the order of its
    // fields.
    local::ollama::serve(local::ollama::ServeOptions{serve->port, serve->model, serve->managed});
  }
}

void cli_decision_models(const DecisionModels& command) {
  if (const auto* list = std::get_if<DecisionModelsList>(&command.command)) {
    // Unlike the local listing, one call serves both cases: an empty model is passed on as it is.
    print_json(decision::local::model_statuses(decision::local::ModelStore::configured(), list->model));
  } else if (const auto* install = std::get_if<DecisionModelsInstall>(&command.command)) {
    models_service::install_decision_model(decision::local::ModelStore::configured(), install->model,
                                           models_service::terminal_progress(), models_service::download_settings());
  }
}

}  // namespace tovra::main
