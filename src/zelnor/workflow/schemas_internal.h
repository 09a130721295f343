// The helpers that the files of workflow and its tests share, kept out of its public header
// schemas.h.
#pragma once

#include "zelnor/workflow/schemas.h"

namespace zelnor::workflow {

// A closed resource collection: "kind" (enum "resource_collection"), "media_type" and "resources"
// (items with "resource_id" and "media_type"); requires "kind" and "resources".
json::Value resourceCollectionInputSchema();

// "media.resource.preview": one resource collection under "resources".
json::Value imagePreviewInputSchema();

// "workflow.resource.attach": "resource_id" or "native_output" (at least one of them).
json::Value canvasResourceAttachInputSchema();

// The "angle" object of the avatar appearance.
json::Value avatarAppearanceAngleInputSchema();

// "media.generate.avatar": exactly one of "avatar_id" and "resource_id".
json::Value avatarAppearanceInputSchema();

// "media.generate.garment": one or more selected items.
json::Value garmentSelectionInputSchema();

// The generic media generation schema (21 properties) with `genType` under "gen_type"; "required"
// is `required` in its order, and absent when it is empty.
json::Value mediaGenerateInputSchema(std::span<const std::string_view> required,
                                     json::Value genType);

// "media.generate.video": a non-empty prompt, or a Seedance 2.5 high-resolution rendition of an
// earlier draft run; adds "tail_image" and "edit_source".
json::Value mediaGenerateVideoInputSchema();

// "media.generate.audio": a non-empty prompt, or a Seed Audio 1.5 speech dubbing.
json::Value mediaGenerateAudioInputSchema();

// "media.resource.transform": one of the 21 toolbar operations on a resource collection.
json::Value mediaResourceTransformInputSchema();

// The output of the media nodes (open; ten properties, none required).
json::Value mediaGenerateOutputSchema();

// The output of "media.generate.text": a "result" object with a non-empty "kind".
json::Value textGenerateOutputSchema();

// "workflow.agent.run" (open; requires "agent_type", "prompt" and "outputs").
json::Value workflowAgentRunInputSchema();

// "workflow.video_editor" (open; nothing required).
json::Value workflowVideoEditorInputSchema();

}  // namespace zelnor::workflow
