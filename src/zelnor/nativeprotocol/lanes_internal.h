// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// lanes.h.
#pragma once

#include "zelnor/nativeprotocol/lanes.h"

namespace zelnor::nativeprotocol {

// Splits a lane at its first ";runtime_queue="; nothing when the separator is missing or the part
// before it is not one of the three environment parts.
std::optional<BackendEnvironmentAndQueue> backendEnvironmentAndQueue(std::string_view lane);

// The environment part of a lane whose queue is the base queue or an ordinary queue.
std::optional<std::string_view> ordinaryBackendEnvironment(std::string_view lane);

// The environment part of a lane whose queue is the base queue or a history queue.
std::optional<std::string_view> historyBackendEnvironment(std::string_view lane);

// A history queue: "tob-native-" and 1 to 64 lower-case letters, digits or inner hyphens.
bool validHistoryBackendQueue(std::string_view queue);

}  // namespace zelnor::nativeprotocol
