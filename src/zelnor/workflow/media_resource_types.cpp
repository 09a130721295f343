/*
 * Decides which of image, video and audio a node takes as resource input, and checks a resource's
 * media type against that list. MediaResourceInputTypes derives the list from the interface and,
 * in some cases, the generation type and the first model. ValidateMediaResourceType uses it both
 * for the decision and for the wording of its errors, and reads an empty list as "no restriction
 * known".
 */
#include <algorithm>
#include <string>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/capability/videomodels/videomodels.h"
#include "zelnor/workflow/errors.h"
#include "zelnor/workflow/input_validation.h"

namespace zelnor::workflow {
namespace {

// The canonical model name of the model that dubs speech onto a video.
constexpr std::string_view kSpeechDubbingModel = "seed-audio-1.5";

// The order shows in error sentences, where the list is joined as "image, video, audio".
std::vector<std::string> mediaTypesAll() { return {"image", "video", "audio"}; }

// The media types a generation type takes as references.
std::vector<std::string> mediaTypesOfGeneration(std::string_view genType) {
  if (genType == "text") return {"image", "video"};
  if (genType == "image" || genType == "inpaint" || genType == "split_image" ||
      genType == "edit_text_apply" || genType == "remove_background") {
    return {"image"};
  }
  if (genType == "music" || genType == "speech_audio") return {"audio"};
  if (genType == "video") return mediaTypesAll();
  return {};
}

}  // namespace

std::vector<std::string> MediaResourceInputTypes(std::string_view nodeInterface,
                                                 std::string_view genType,
                                                 std::span<const std::string> models) {
  // Has to come before the mapping below, which would give "audio" alone. The test for an empty
  // list protects front(), and later models have no say.
  if ((nodeInterface == "media.generate" || nodeInterface == "media.generate.audio") &&
      genType == "speech_audio" && !models.empty() &&
      videomodels::NormalizeModelName(models.front()) == kSpeechDubbingModel) {
    return mediaTypesAll();  // speech dubbing takes a video or other media as its source
  }
  std::string_view effective;
  if (nodeInterface == "media.generate") {
    effective = genType;
  } else if (nodeInterface == "media.generate.text") {
    effective = "text";
  } else if (nodeInterface == "media.generate.audio") {
    // Chosen for its list, which is audio alone; the caller's generation type is not consulted
    // here.
    effective = "music";
  } else if (nodeInterface == "media.generate.image" || nodeInterface == "media.resource.preview") {
    effective = "image";
  } else if (nodeInterface == "media.generate.video") {
    effective = "video";
  } else {
    // Empty means that the interface is unknown, not that it refuses media.
    return {};
  }
  return mediaTypesOfGeneration(effective);
}

Status ValidateMediaResourceType(std::string_view nodeInterface, std::string_view genType,
                                 std::string_view mediaType, std::span<const std::string> models) {
  std::vector<std::string> accepted = MediaResourceInputTypes(nodeInterface, genType, models);
  // An unknown interface is not blocked: it takes the three media types, though "text" is still
  // refused.
  if (accepted.empty()) accepted = mediaTypesAll();
  const std::string_view trimmed = TrimSpace(mediaType);
  // Tested before the list, so that "any" asks for an explicit type instead of being reported as
  // unsupported. The comparison is exact, so "ANY" goes on to the second error.
  if (trimmed.empty() || trimmed == "any") {
    return InputValidationError(
               "", "", "resources.media_type",
               "set an explicit media_type: " + Join(accepted, ", "),
               Errorf("%w: resources require an explicit media_type", ErrNodeInvalidPayload))
        .AsError();
  }
  if (std::find(accepted.begin(), accepted.end(), trimmed) != accepted.end()) return Ok();
  return InputValidationError("", "", "resources.media_type",
                              "accepted media_type: " + Join(accepted, ", ") +
                                  "; replace the resource or connect it to a compatible input",
                              Errorf("%w: resources contain unsupported media_type %s",
                                     ErrNodeInvalidPayload, trimmed))
      .AsError();
}

}  // namespace zelnor::workflow
