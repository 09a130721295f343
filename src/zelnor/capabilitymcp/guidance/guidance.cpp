#include "zelnor/capabilitymcp/guidance/guidance.h"

#include <algorithm>
#include <utility>

#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capabilitymcp/guidance/embedded.h"
#include "zelnor/capabilitymcp/guidance/guidance_internal.h"

namespace zelnor::capabilitymcp {

// The body with the Plom attachment guidance when config.plomAttachments is set: resources get
// the attachment section ahead of the guide and the 50 MiB upload sentence in place of the 32 MiB
// one; generation gets the text-only wording of the project sentence and the Plom generation
// paragraph; projects get the Plom projects paragraph; tasks and canvas stay unchanged.
std::string plomAttachmentGuide(const guidanceConfig& config, std::string_view topic,
                                std::string body);

namespace {

const EmbeddedGuidanceFile* findGuidanceFile(std::string_view path) {
  for (const EmbeddedGuidanceFile& file : EmbeddedGuidanceFiles()) {
    if (!file.folder && file.path == path) return &file;
  }
  return nullptr;
}

// A fixed text without the line feed that ends its file.
std::string fixedText(std::string_view name) {
  const EmbeddedGuidanceFile* file = findGuidanceFile("texts/" + std::string(name) + ".md");
  if (file == nullptr) return {};
  std::string_view text = file->data;
  if (text.ends_with('\n')) text.remove_suffix(1);
  return std::string(text);
}

// Replaces the first occurrence of `sentence`; a body without it stays as it is.
void replaceFirst(std::string& body, std::string_view sentence, std::string_view replacement) {
  size_t at = body.find(sentence);
  if (at != std::string::npos) body.replace(at, sentence.size(), replacement);
}

bool isGuideTopic(std::string_view topic) {
  return std::find(kGuideTopics.begin(), kGuideTopics.end(), topic) != kGuideTopics.end();
}

}  // namespace

const json::Record<guideInput>& guideInput::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<guideInput>("guideInput").Field("topic", &guideInput::topic));
  return r;
}

const json::Record<guideResult>& guideResult::JsonRecord() {
  static const auto& r = *new auto(json::Record<guideResult>("guideResult")
                                       .Field("topic", &guideResult::topic)
                                       .Field("source", &guideResult::source)
                                       .Field("body", &guideResult::body)
                                       .Field("safety", &guideResult::safety));
  return r;
}

const guidanceTexts& fixedGuidanceTexts() {
  static const guidanceTexts* const texts = new guidanceTexts{
      .safety = fixedText("safety"),
      .taskCardAddendum = "\n\n" + fixedText("task_card"),
      .generationCardAddendum = "\n\n" + fixedText("generation_card"),
      .plomDeliveryEvidence = fixedText("plom_delivery_evidence"),
      .plomAttachmentSection = fixedText("plom_attachments") + "\n\n",
      .plomGenerationParagraph = "\n\n" + fixedText("plom_generation"),
      .plomProjectsParagraph = "\n\n" + fixedText("plom_projects"),
  };
  return *texts;
}

Result<std::string_view> builtinGuide(std::string_view topic) {
  std::string path = "guides/" + std::string(topic) + ".md";
  const EmbeddedGuidanceFile* file = findGuidanceFile(path);
  if (file == nullptr) return Fail(Errorf("open %s: file does not exist", path));
  return file->data;
}

std::string plomAttachmentGuide(const guidanceConfig& config, std::string_view topic,
                                std::string body) {
  if (!config.plomAttachments) return body;
  const guidanceTexts& texts = fixedGuidanceTexts();
  if (topic == "resources") {
    replaceFirst(body, kResourceUploadLimitSentence, kPlomResourceUploadLimitSentence);
    return texts.plomAttachmentSection + body;
  }
  if (topic == "generation") {
    replaceFirst(body, kGenerationProjectSentence, kPlomGenerationProjectSentence);
    return body + texts.plomGenerationParagraph;
  }
  if (topic == "projects") return body + texts.plomProjectsParagraph;
  return body;
}

Result<guideResult> assembleGuide(const guidanceConfig& config, bool taskCard,
                                  std::string_view topic) {
  if (!isGuideTopic(topic)) return Fail(capabilityimage::ErrInvalidArgument);
  const guidanceTexts& texts = fixedGuidanceTexts();
  guideResult result;
  result.topic = std::string(topic);
  if (auto override = config.topics.find(topic); override != config.topics.end()) {
    result.source = std::string(kGuideSourceRemote);
    result.body = override->second;
    // Built-in guides carry their own card paragraphs; an override gets them when it lacks them.
    if (taskCard) {
      if (topic == "tasks" && !result.body.contains(kTaskCardMarker)) {
        result.body += texts.taskCardAddendum;
      } else if (topic == "generation" && !result.body.contains(kGenerationCardMarker)) {
        result.body += texts.generationCardAddendum;
      }
    }
  } else {
    Result<std::string_view> builtin = builtinGuide(topic);
    if (!builtin) return Fail(builtin.error());
    result.source = std::string(kGuideSourceBuiltin);
    result.body = std::string(*builtin);
  }
  result.body = plomAttachmentGuide(config, topic, std::move(result.body));
  if (config.plomTaskDelivery && topic == "tasks") {
    result.body += "\n\n";
    result.body += texts.plomDeliveryEvidence;
  }
  result.safety = texts.safety;
  return result;
}

}  // namespace zelnor::capabilitymcp
