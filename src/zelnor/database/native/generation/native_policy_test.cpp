// Policy approvals of native generation requests.

#include "zelnor/database/native/generation/native_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/native/generation/native_policy_internal.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::database {
namespace {

using nativeprotocol::MemberRef;
using nativeprotocol::PreparedMember;

// Every preparation and policy call here takes this same scope together with "op-1", so the
// references the policy finds for a member can equal those recorded by policyRequest.
nativeprotocol::Scope policyScope() {
  return nativeprotocol::Scope{"https://runtime.example/", "tenant-1", "42", "task-1",
                               "native-members-v1",        "lane-1"};
}

// The handle must be unique within one list, because PolicyRequest::refs is keyed by it. The
// default execution names no gen_type, so a "media.generate" member built with it waits for the
// user in mode "ask".
PreparedMember policyMember(std::string handle, std::string nodeInterface,
                            std::string execution = R"({"prompt":"p"})") {
  PreparedMember m;
  m.LogicalHandle = std::move(handle);
  m.OutputSlot = "result";
  m.NodeID = "node-" + m.LogicalHandle;
  m.NodeInterface = std::move(nodeInterface);
  m.Execution.bytes = std::move(execution);
  return m;
}

// The members' references by logical handle, and the request they make.
struct PolicyRequest {
  std::map<std::string, MemberRef> refs;
  nativeprotocol::Request request;
};

// Prepares each member alone to learn its reference, then builds the request from the whole list
// with the same scope and operation. A failure is recorded without stopping the test: the handle
// is then missing from refs, or the request stays default-constructed.
PolicyRequest policyRequest(const std::vector<PreparedMember>& members) {
  PolicyRequest out;
  for (const PreparedMember& m : members) {
    auto prepared = nativeprotocol::PrepareMember(policyScope(), "op-1", m);
    ZELNOR_EXPECT_OK(prepared) << m.LogicalHandle;
    if (prepared) out.refs[m.LogicalHandle] = prepared->Ref;
  }
  auto request = nativeprotocol::NewPreparedRequest(policyScope(), "op-1", members, "{\"a\":1}");
  ZELNOR_EXPECT_OK(request) << (request ? "" : request.error().Text());
  if (request) out.request = request->Request;
  return out;
}

// The handles of the approved references, in the order returned.
std::vector<std::string> policyHandles(const PolicyRequest& r, const std::vector<MemberRef>& got) {
  std::vector<std::string> handles;
  for (const MemberRef& ref : got) {
    // A reference that matches no known handle stays "?", so an unexpected approval shows up in
    // the comparison instead of vanishing from it.
    std::string handle = "?";
    for (const auto& [h, known] : r.refs) {
      if (known == ref) handle = h;
    }
    handles.push_back(handle);
  }
  return handles;
}

// Of the twelve members, "ask" approves four and holds eight. The gen_type is also read from
// input_refs and surrounding blanks do not matter: " text" there is approved. With "text" at the
// top but "image" in input_refs, generic_mixed is held.
TEST(NativeGenerationPolicyTest, AskHoldsMediaForTheUserAutoApprovesAll) {
  const std::vector<PreparedMember> members = {
      policyMember("image", "media.generate.image"),
      policyMember("text", "media.generate.text"),
      policyMember("video", "media.generate.video"),
      policyMember("audio", "media.generate.audio"),
      policyMember("preview", "media.resource.preview"),
      policyMember("generic_video", "media.generate", R"({"gen_type":"video","prompt":"p"})"),
      policyMember("generic_music", "media.generate", R"({"input_refs":{"gen_type":"music"}})"),
      policyMember("generic_image", "media.generate", R"({"gen_type":" image "})"),
      policyMember("generic_none", "media.generate", R"({"prompt":"p"})"),
      policyMember("generic_text", "media.generate", R"({"gen_type":"text"})"),
      policyMember("generic_text_refs", "media.generate",
                   R"({"input_refs":{"gen_type":" text","prompt":"p"}})"),
      policyMember("generic_mixed", "media.generate",
                   R"({"gen_type":"text","input_refs":{"gen_type":"image"}})"),
  };
  const PolicyRequest r = policyRequest(members);
  // Approvals come back in the request's order, which follows member ids, so the handles are
  // sorted before they are compared with an alphabetical list.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };

  auto ask = NativeGenerationPolicyApprovals(policyScope(), "op-1", members, r.request, "ask", {});
  ZELNOR_ASSERT_OK(ask);
  EXPECT_EQ(sorted(policyHandles(r, *ask)),
            (std::vector<std::string>{"generic_text", "generic_text_refs", "preview", "text"}));

  auto autoMode =
      NativeGenerationPolicyApprovals(policyScope(), "op-1", members, r.request, "auto", {});
  ZELNOR_ASSERT_OK(autoMode);
  EXPECT_EQ(autoMode->size(), members.size());
  // The request's order (by member id), not the members' order.
  EXPECT_EQ(*autoMode, r.request.Members);
}

// The image member would be held in "ask"; passing its reference as reusable approves it next to
// the text member, so the result equals the whole request.
TEST(NativeGenerationPolicyTest, ReusableReferencesAreApprovedInAsk) {
  const std::vector<PreparedMember> members = {policyMember("image", "media.generate.image"),
                                               policyMember("text", "media.generate.text")};
  const PolicyRequest r = policyRequest(members);
  auto got = NativeGenerationPolicyApprovals(policyScope(), "op-1", members, r.request, "ask",
                                             {r.refs.at("image")});
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(*got, r.request.Members);

  MemberRef stranger = r.refs.at("image");
  // Only the attempt differs from the real image reference. Such a near match fails the whole call
  // with a conflict; it is not skipped, and the text member is not approved alone.
  stranger.AttemptID = std::string(64, 'a');
  auto conflict =
      NativeGenerationPolicyApprovals(policyScope(), "op-1", members, r.request, "ask", {stranger});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(conflict.error().Is(nativeprotocol::ErrConflict));
  EXPECT_EQ(conflict.error().Text(), "native protocol immutable fact conflict");
}

TEST(NativeGenerationPolicyTest, RequestOrderAndUnknownReferences) {
  const std::vector<PreparedMember> members = {policyMember("text", "media.generate.text")};
  const PolicyRequest r = policyRequest(members);
  nativeprotocol::Request request = r.request;
  MemberRef unknown{std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'd')};
  // The unmatched reference goes in front of the real one, so the test also shows that skipping it
  // does not end the walk over the request. The change is made on a copy, which leaves r.request
  // as the expected result.
  request.Members.insert(request.Members.begin(), unknown);
  auto got = NativeGenerationPolicyApprovals(policyScope(), "op-1", members, request, "auto", {});
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(*got, r.request.Members);  // the unknown reference is left out
}

TEST(NativeGenerationPolicyTest, RefusesBadModesAndBadMembers) {
  const std::vector<PreparedMember> members = {policyMember("text", "media.generate.text")};
  const PolicyRequest r = policyRequest(members);
  // The mode must match exactly: other case, a leading blank or an empty string is refused, even
  // though the only member is text and would need no user.
  for (std::string_view mode : {"", "Ask", "AUTO", " ask", "manual"}) {
    auto got = NativeGenerationPolicyApprovals(policyScope(), "op-1", members, r.request, mode, {});
    ASSERT_FALSE(got.has_value()) << mode;
    EXPECT_TRUE(got.error().Is(nativeprotocol::ErrInvalid)) << mode;
    EXPECT_EQ(got.error().Text(), "invalid native protocol fact");
  }
  std::vector<PreparedMember> padded = members;
  // One trailing blank in the interface makes the member invalid and fails the call; it is not
  // trimmed, and the member is not treated as some other interface.
  padded[0].NodeInterface = "media.generate.text ";
  auto bad = NativeGenerationPolicyApprovals(policyScope(), "op-1", padded, r.request, "ask", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(nativeprotocol::ErrInvalid));
}

// The three specific media interfaces need the user whatever their execution says, so an image
// member with gen_type "text" still waits. For "media.generate" only the exact string "text" is
// let through: "TEXT", the number 7 and a missing value all wait. Interfaces are compared with
// case, so "Media.Generate" matches nothing and needs no user.
TEST(NativeGenerationPolicyTest, MemberNeedsUser) {
  struct Case {
    const char* nodeInterface;
    const char* execution;
    bool needs;
  };
  const Case cases[] = {
      {"media.generate.image", R"({"gen_type":"text"})", true},
      {"media.generate.video", "{}", true},
      {"media.generate.audio", "{}", true},
      {"media.generate.text", "{}", false},
      {"media.generate.avatar", "{}", false},
      {"media.generate", R"({"gen_type":"speech_audio"})", true},
      {"media.generate", R"({"gen_type":"inpaint"})", true},
      {"media.generate", R"({"gen_type":7})", true},
      {"media.generate", R"({"gen_type":"TEXT"})", true},
      {"media.generate", R"({"gen_type":"text"})", false},
      {"media.generate", "{}", true},
      {"Media.Generate", "{}", false},
  };
  for (const Case& c : cases) {
    PreparedMember m = policyMember("h", c.nodeInterface, c.execution);
    EXPECT_EQ(nativeGenerationMemberNeedsUser(m), c.needs) << c.nodeInterface << " " << c.execution;
  }
  // A retry with settings of its own is judged by them.
  PreparedMember retried = policyMember("h", "media.generate", R"({"gen_type":"text"})");
  // The member's own execution says "text" and would pass; the retry's says "video", and the true
  // result shows that the retry's settings replace the member's.
  retried.RetryAttempt = nativeprotocol::PreparedRetryAttempt{};
  retried.RetryAttempt->Execution.bytes = R"({"gen_type":"video"})";
  EXPECT_TRUE(nativeGenerationMemberNeedsUser(retried));
}

}  // namespace
}  // namespace zelnor::database
