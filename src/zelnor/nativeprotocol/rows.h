// The row records of the eight fact tables. Every table has one layout: the fact key (primary key),
// the scope key (indexed) and the payload, the fact encoding of the stored record. The host
// provisions the tables; nothing in this package creates one (tests create them from these
// records).
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "zelnor/orm/schema.h"

namespace zelnor::nativeprotocol {

template <class Table>
struct immutableRow {
  std::string Key;
  std::string ScopeKey;
  orm::Bytes Payload;

  static constexpr std::string_view TableName() { return Table::kName; }
  static const orm::Schema& OrmSchema() {
    static const orm::Schema& schema = *new orm::Schema(
        orm::Declare<immutableRow>(std::string(Table::kName))
            .Field("Key", &immutableRow::Key, orm::PrimaryKey, orm::Size(64))
            .Field("ScopeKey", &immutableRow::ScopeKey, orm::Size(64), orm::NotNull, orm::Index())
            .Field("Payload", &immutableRow::Payload, orm::NotNull)
            .Build());
    return schema;
  }
};

namespace tables {
struct Sessions {
  static constexpr std::string_view kName = "agent_native_core_sessions";
};
struct Requests {
  static constexpr std::string_view kName = "agent_native_core_requests";
};
struct MemberConfigs {
  static constexpr std::string_view kName = "agent_native_core_member_configs";
};
struct Decisions {
  static constexpr std::string_view kName = "agent_native_core_decisions";
};
struct Admissions {
  static constexpr std::string_view kName = "agent_native_core_admissions";
};
struct Pauses {
  static constexpr std::string_view kName = "agent_native_core_pauses";
};
struct Calls {
  static constexpr std::string_view kName = "agent_native_core_calls";
};
struct Feedback {
  static constexpr std::string_view kName = "agent_native_core_feedback";
};
}  // namespace tables

using NativeCoreSessionPO = immutableRow<tables::Sessions>;            // payload: Session
using NativeCoreRequestPO = immutableRow<tables::Requests>;            // payload: Request
using NativeCoreMemberConfigPO = immutableRow<tables::MemberConfigs>;  // payload: MemberRef
using NativeCoreDecisionPO = immutableRow<tables::Decisions>;          // payload: Decision
using NativeCoreAdmissionPO = immutableRow<tables::Admissions>;        // payload: Admission
using NativeCorePausePO = immutableRow<tables::Pauses>;       // payload: list of PendingCall
using NativeCoreCallPO = immutableRow<tables::Calls>;         // payload: CallBinding
using NativeCoreFeedbackPO = immutableRow<tables::Feedback>;  // payload: Feedback

// All eight, for whoever provisions them.
using FactRowTypes = std::tuple<NativeCoreSessionPO, NativeCoreRequestPO, NativeCoreMemberConfigPO,
                                NativeCoreDecisionPO, NativeCoreAdmissionPO, NativeCorePausePO,
                                NativeCoreCallPO, NativeCoreFeedbackPO>;

}  // namespace zelnor::nativeprotocol
