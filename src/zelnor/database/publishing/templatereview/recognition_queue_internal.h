// The templatereview family's internal helpers.
#pragma once

#include "zelnor/database/publishing/templatereview/recognition_queue.h"

namespace zelnor::database {

// Whether job is current for view (the live row or a staged revision's view): a non-empty media
// version and a generation above 0 that equal the view's, and the view's status "pending" or
// "running". The template id is not compared. Stored JSON that does not decode is an error.
Result<bool> matches(const RecognitionTask& job, const TemplatesPO& view);

// The staged revision's JSON with its "video_recognition" member set to r; every other member
// keeps its bytes; members in key order.
Result<std::string> withCandidateRecognition(std::string_view content, const VideoRecognition& r);

}  // namespace zelnor::database
