#include "zelnor/database/publishing/templates/templates.h"

namespace zelnor::database {

Result<TemplatesPO> GetTemplateByID(const Database& db, const Context& ctx, int64_t id) {
  TemplatesPO t;
  if (Status st = db.DB.Model<TemplatesPO>().Where("id = ?", id).First(ctx, &t); !st) {
    return Fail(st.error());
  }
  return t;
}

}  // namespace zelnor::database
