/*
 * Refuses text that PostgreSQL cannot store and loads one live template by id; the text check
 * wraps its sentinel error with the field's name, while the load passes the session's error on as
 * it is.
 */
#include "zelnor/database/publishing/templates/templates.h"

#include "zelnor/base/strconv.h"
#include "zelnor/database/publishing/templates/templates_internal.h"

namespace zelnor::database {

const Error ErrTemplateInvalidText =
    Error::New("template text is not valid UTF-8 or holds a NUL byte");

Status checkTemplateText(std::string_view field, std::string_view text) {
  if (StorableText(text)) return Ok();
  return Errorf("template %s is not storable text: %w", field, ErrTemplateInvalidText);
}

Result<TemplatesPO> GetTemplateByID(const Database& db, const Context& ctx, int64_t id) {
  TemplatesPO t;
  if (Status st = db.DB.Model<TemplatesPO>().Where("id = ?", id).First(ctx, &t); !st) {
    return Fail(st.error());
  }
  return t;
}

}  // namespace zelnor::database
