// A planted static initialisation for the static-initialisation check (ctest:
// static_init_planted_test, which expects this file to fail to compile): a namespace-scope
// std::string, destroyed at exit.
#include <string>

namespace {

std::string plantedGreeting = "hello";

}  // namespace

const std::string& PlantedGreeting() { return plantedGreeting; }
