// The templates family's internal helpers.
#pragma once

#include "zelnor/database/publishing/templates/media_recognition.h"

namespace zelnor::database {

// The token of r's values and of the sources of "language" and "aspect_ratio" (times in UTC):
// TVVersion of [values, sources]. Status, generation, task queue and other source keys take no
// part.
std::string attributeVersion(const VideoRecognition& r);

}  // namespace zelnor::database
