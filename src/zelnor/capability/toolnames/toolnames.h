// The names of the service's tools that the MCP client, the command line and the test fakes use,
// spelled once. A name here is the exact string of the tools/call request.
//
//   client.call<capabilityprojects::Page>(ctx, toolnames::kProjectsList, request);
//   for (std::string_view name : toolnames::kClientTools) server.Register(name, ...);
#pragma once

#include <array>
#include <string_view>

namespace zelnor::toolnames {

// ---- projects ----
inline constexpr std::string_view kProjectGet = "zelnor_project_get";
// A string_view over a literal, so it owns nothing and stays valid for the whole run. Adding a
// constant in these groups does not add it to kClientTools; that array takes its size and order
// from its own initialiser list and has to be edited as well.
inline constexpr std::string_view kProjectsList = "zelnor_projects_list";
inline constexpr std::string_view kProjectCreate = "zelnor_project_create";
inline constexpr std::string_view kProjectUpdate = "zelnor_project_update";
inline constexpr std::string_view kProjectDelete = "zelnor_project_delete";
// ---- resources of a project ----
inline constexpr std::string_view kResourceGet = "zelnor_resource_get";
// List names use the plural noun and the other names the singular, so zelnor_resources_list cannot
// be built by adding a suffix to zelnor_resource.
inline constexpr std::string_view kResourcesList = "zelnor_resources_list";
inline constexpr std::string_view kResourceDownload = "zelnor_resource_download";
inline constexpr std::string_view kResourceUploadBegin = "zelnor_resource_upload_begin";
// Begin and complete are two separate tool names, and kClientTools carries both, so a server that
// registers from that array gets the pair.
inline constexpr std::string_view kResourceUploadComplete = "zelnor_resource_upload_complete";
// ---- tasks ----
inline constexpr std::string_view kTaskStart = "zelnor_task_start";
inline constexpr std::string_view kTaskProgress = "zelnor_task_progress";
inline constexpr std::string_view kTaskResult = "zelnor_task_result";
inline constexpr std::string_view kTaskRespond = "zelnor_task_respond";
// Unlike the four task names before it, this one is not an element of kClientTools, so a loop over
// that array does not reach it.
inline constexpr std::string_view kTaskView = "zelnor_task_view";
// ---- generations ----
inline constexpr std::string_view kGenerationModelsList = "zelnor_generation_models_list";
// No generation name is in kClientTools. Code that needs one of these tools registered has to name
// it directly.
inline constexpr std::string_view kGenerationQuote = "zelnor_generation_quote";
inline constexpr std::string_view kGenerationImageStart = "zelnor_generation_image_start";
inline constexpr std::string_view kGenerationVideoStart = "zelnor_generation_video_start";
inline constexpr std::string_view kGenerationAudioStart = "zelnor_generation_audio_start";
inline constexpr std::string_view kGenerationGet = "zelnor_generation_get";
inline constexpr std::string_view kGenerationRespond = "zelnor_generation_respond";
inline constexpr std::string_view kGenerationCancel = "zelnor_generation_cancel";
// ---- canvases ----
inline constexpr std::string_view kCanvasRead = "zelnor_canvas_read";
// The canvas names are likewise absent from kClientTools.
inline constexpr std::string_view kCanvasCommit = "zelnor_canvas_commit";
inline constexpr std::string_view kCanvasTimelineRead = "zelnor_canvas_timeline_read";
inline constexpr std::string_view kCanvasTimelineCommit = "zelnor_canvas_timeline_commit";
inline constexpr std::string_view kCanvasRun = "zelnor_canvas_run";
// zelnor_canvas_run is a prefix of this string, so tool names have to be compared whole; a prefix
// test for the run tool would also match its cancel tool.
inline constexpr std::string_view kCanvasRunCancel = "zelnor_canvas_run_cancel";
inline constexpr std::string_view kCanvasEmbedSession = "zelnor_canvas_embed_session";
// ---- images (named in observations; no tool of this catalogue) ----
inline constexpr std::string_view kImageContext = "zelnor_image_context";
inline constexpr std::string_view kImageGenerate = "zelnor_image_generate";
inline constexpr std::string_view kImageResult = "zelnor_image_result";
// ---- guidance and the bridge's own tool ----
inline constexpr std::string_view kGuide = "zelnor_guide";
// Neither this name nor kGuide is an element of kClientTools.
inline constexpr std::string_view kPluginUpdatePreference = "zelnor_plugin_update_preference";
// ---- the asset library ----
inline constexpr std::string_view kAssetGet = "zelnor_asset_get";
// The asset names are declared last, yet in kClientTools they come straight after kTaskRespond,
// because the groups in between contribute nothing to it. With 5 project, 5 resource, 4 task and 8
// asset names the array holds 22.
inline constexpr std::string_view kAssetsList = "zelnor_assets_list";
inline constexpr std::string_view kAssetDownload = "zelnor_asset_download";
inline constexpr std::string_view kAssetCreate = "zelnor_asset_create";
inline constexpr std::string_view kAssetUpdate = "zelnor_asset_update";
inline constexpr std::string_view kAssetDelete = "zelnor_asset_delete";
inline constexpr std::string_view kAssetUploadBegin = "zelnor_asset_upload_begin";
inline constexpr std::string_view kAssetUploadComplete = "zelnor_asset_upload_complete";

// Every tool the MCP client calls, in the order above.
inline constexpr std::array kClientTools = {
    kProjectGet,
    kProjectsList,
    kProjectCreate,
    kProjectUpdate,
    kProjectDelete,
    kResourceGet,
    kResourcesList,
    kResourceDownload,
    kResourceUploadBegin,
    kResourceUploadComplete,
    kTaskStart,
    kTaskProgress,
    kTaskResult,
    kTaskRespond,
    kAssetGet,
    kAssetsList,
    kAssetDownload,
    kAssetCreate,
    kAssetUpdate,
    kAssetDelete,
    kAssetUploadBegin,
    kAssetUploadComplete,
};

}  // namespace zelnor::toolnames
