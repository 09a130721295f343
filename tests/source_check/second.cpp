// A source that leans on an include of the source before it in its unity batch: the batch builds,
// the source check must refuse it (cmake/ZelnorSourceCheck.cmake, source_check_planted_test).
namespace zelnor::planted {

Status Second() { return Ok(); }

}  // namespace zelnor::planted
