/*
 * Turns page requests about models and app updates into calls on the catalogue, download and
 * update code, and their results into JSON. Listing, downloading and cancelling share the cancel
 * registry in the app state: a download carries it in its context, and a cancel command sets a
 * flag in it under the model id. Progress events go out while a download runs, and the completion
 * event follows only after it has succeeded. The speaker-detection download now just answers with
 * a fixed refusal.
 */
#include "commands/model_commands.hpp"

#include "app/data_folders.hpp"
#include "commands/args.hpp"
#include "models/model_catalog.hpp"
#include "models/update_checker.hpp"

namespace qv::commands {

// The progress callback keeps a reference to `shell`, so the shell must outlive the returned
// context and every copy of its callback.
ModelDownloadContext page_download_context(AppState& state, ShellPort& shell) {
  ModelDownloadContext context;
  context.models_folder = models_dir();
  context.registry = state.cancel_registry;
  context.sources = download_sources();
  // Derived from the sources stored one step earlier, so `context.sources` must be filled before
  // this call.
  context.https = model_download_options(context.sources);
  context.emit_progress = [&shell](const std::string& id, std::uint64_t downloaded, std::uint64_t total) {
    json::Json payload = json::Json::object();
    payload["id"] = id;
    payload["downloaded"] = downloaded;
    payload["total"] = total;
    (void)shell.emit_main("model-download-progress", json::to_compact(payload));
  };
  return context;
}

void append_placement_facts(json::Json& entry, std::string_view id, const std::filesystem::path& models_folder,
                            const DownloadSources& sources) {
  // `missing_source` yields a value when something needed for the download is lacking, so an empty
  // result means the download can be offered.
  entry["download_available"] = !missing_source(id, sources).has_value();
  entry["model_folder"] = model_dir_for(models_folder, id).string();
  json::Json files = json::Json::array();
  for (const std::string& name : model_folder_files(id)) files.push_back(name);
  entry["model_files"] = std::move(files);
}

void register_model_commands(CommandTable& table) {
  table.add({"list_models", CommandMode::Inline, [](const InvokeCall&, const CommandContext& c) -> Result<json::Json> {
               const auto folder = models_dir();
               const DownloadSources sources = download_sources();
               json::Json list = json::Json::array();
               for (const ModelInfo& info : list_models(folder, *c.state->cancel_registry)) {
                 list.push_back(model_info_to_json(info));
                 // Works on the entry just pushed, through `list.back()`, so the push has to come
                 // first; folder and sources are read once and shared by all entries.
                 append_placement_facts(list.back(), info.id, folder, sources);
               }
               return list;
             }});
  table.add({"download_model", CommandMode::Task,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto id = arg_string(call, "id");
               if (!id) return fail(id.error());
               // The context is built afresh for each download. A failed run returns its error
               // text here, before the completion event, so the page gets that event only for a
               // model whose download succeeded.
               auto outcome = run_model_download(*id, page_download_context(*c.state, *c.shell));
               if (!outcome) return fail(outcome.error().text);
               (void)c.shell->emit_main("model-download-complete", json::to_compact(json::Json(*id)));
               return json::Json(nullptr);
             },
             /*long_wait=*/true});
  table.add({"cancel_model_download", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto id = arg_string(call, "id");
               if (!id) return fail(id.error());
               // Uses the same registry and id as the running download; the page receives whatever
               // `set_cancel_flag` reports.
               return json::Json(c.state->cancel_registry->set_cancel_flag(*id));
             }});
  table.add({"download_speaker_detection_models", CommandMode::Task,
             [](const InvokeCall&, const CommandContext&) -> Result<json::Json> {
               return fail(std::string(kSpeakerLabelingRetiredText));
             }});
  table.add({"cancel_speaker_detection_download", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext& c) -> Result<json::Json> {
               // Takes no argument from the page: the flag is set under the fixed id
               // `kSpeakerDetectionId`.
               return json::Json(c.state->cancel_registry->set_cancel_flag(std::string(kSpeakerDetectionId)));
             }});
  table.add({"get_update_status", CommandMode::Inline, [](const InvokeCall&, const CommandContext&) -> Result<json::Json> {
               return update_status_to_json(current_update_status(default_update_environment()));
             }});
  table.add({"force_check_update", CommandMode::Task,
             [](const InvokeCall&, const CommandContext&) -> Result<json::Json> {
               auto status = check_for_update(default_update_environment());
               if (!status) return fail(status.error());
               return update_status_to_json(*status);
             },
             /*long_wait=*/true});
}

}  // namespace qv::commands
