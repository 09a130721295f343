// A header that leans on an include it does not make: the header check must refuse it
// (cmake/ZelnorHeaderCheck.cmake, header_check_planted_test).
#pragma once

namespace zelnor::planted {

inline Status Planted() { return Ok(); }

}  // namespace zelnor::planted
