// Input validation errors, their public messages, and the media types of resource inputs.
#include "zelnor/workflow/input_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/base/strconv.h"
#include "zelnor/workflow/errors.h"

namespace zelnor::workflow {
namespace {

using Types = std::vector<std::string>;

// The result is either the input unchanged or the fixed text "[redacted]", with nothing in
// between. " a" and "a " are refused rather than trimmed, 96 bytes pass and 97 do not, and the
// empty text is redacted too.
TEST(SafeValidationIdentifierTest, KeepsOnlyShortPlainTokens) {
  struct Case {
    std::string in;
    bool kept;
  };
  const Case cases[] = {
      {"node_1.a-b[0]", true},
      {"input_refs.prompt_inputs", true},
      {std::string(96, 'a'), true},
      {std::string(97, 'a'), false},
      {"a b", false},
      {" a", false},
      {"a ", false},
      {"a\tb", false},
      {"n\xC3\xA9", false},  // a non-ASCII letter
      {"a\"b", false},
      {"a/b", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The quotes streamed around the input make leading and trailing blanks visible when a row
    // such as "a " fails.
    EXPECT_EQ(SafeValidationIdentifier(c.in), c.kept ? c.in : "[redacted]") << '"' << c.in << '"';
  }
}

// The first eight rows are the combinations of node, source and field being set or empty (2 x 2 x
// 2). The ninth sets the three of them to texts that SafeValidationIdentifier refuses, so each is
// redacted on its own while the sentence around them keeps its form.
TEST(InputValidationErrorTest, PublicMessageForEveryContext) {
  struct Case {
    std::string node, source, field, want;
  };
  const Case cases[] = {
      {"", "", "", "Input: use a thing"},
      {"alpha", "", "", "Node \"alpha\": use a thing"},
      {"", "beta", "", "Input from node \"beta\": use a thing"},
      {"", "", "input_refs.prompt", "Input field input_refs.prompt: use a thing"},
      {"alpha", "beta", "", "Node \"alpha\" from node \"beta\": use a thing"},
      {"alpha", "", "input_refs.prompt", "Node \"alpha\" field input_refs.prompt: use a thing"},
      {"", "beta", "input_refs.prompt",
       "Input from node \"beta\" field input_refs.prompt: use a thing"},
      {"alpha", "beta", "input_refs.prompt",
       "Node \"alpha\" from node \"beta\" field input_refs.prompt: use a thing"},
      {"bad id", "\"quoted\"", "a b",
       "Node \"[redacted]\" from node \"[redacted]\" field [redacted]: use a thing"},
  };
  for (const Case& c : cases) {
    // The cause "detail" occurs in none of the wanted texts, so the equality below also shows that
    // the public message leaves the cause out.
    InputValidationError e(c.node, c.source, c.field, "use a thing", Error::New("detail"));
    EXPECT_EQ(e.PublicMessage(), c.want);
  }
}

// The expected sentence is cut at 800 bytes, never inside a UTF-8 sequence.
TEST(InputValidationErrorTest, PublicMessageCutsExpectedAtAWholeCharacter) {
  struct Case {
    std::string name, expected, shown;
  };
  // One byte short of the cut: a two-byte character after these 799 occupies bytes 800 and 801, so
  // it straddles the cut and has to go whole, which leaves 799 letters and the ellipsis.
  const std::string a799(799, 'a');
  // In the last row 797 + 3 = 800, so the euro sign ends exactly at the cut and stays; the "b" is
  // byte 801 and is there only to force the cut.
  const Case cases[] = {
      {"800 bytes stay whole", std::string(800, 'a'), std::string(800, 'a')},
      {"801 bytes", std::string(801, 'a'), std::string(800, 'a') + "\u2026"},
      {"two-byte character across the cut", a799 + "\xC3\xA9", a799 + "\u2026"},
      {"four-byte character across the cut", a799 + "\xF0\x9F\x98\x80", a799 + "\u2026"},
      {"three-byte character ending at the cut", std::string(797, 'a') + "\xE2\x82\xAC" + "b",
       std::string(797, 'a') + "\xE2\x82\xAC\u2026"},
  };
  for (const Case& c : cases) {
    InputValidationError e("", "", "", c.expected, Error::New("detail"));
    const std::string message = e.PublicMessage();
    // The limit counts the expected sentence alone. The "Input: " prefix and the ellipsis come on
    // top, since the 800-byte row still appears whole after the prefix.
    EXPECT_EQ(message, "Input: " + c.shown) << c.name;
    EXPECT_TRUE(ValidUTF8(message)) << c.name;
  }
}

// Error() gives the internal text, taken from the cause, while Expected is kept apart for the
// public message. Both the sentinel and the typed error have to stay reachable after further
// wrapping.
TEST(InputValidationErrorTest, ErrorIsTheCauseAndUnwrapsToIt) {
  const Error sentinel = Error::New("sentinel");
  // "%w" keeps the sentinel findable by Is, although the text has grown to "sentinel: detail".
  InputValidationError e("n", "", "f", "expected", Errorf("%w: detail", sentinel));
  EXPECT_EQ(e.Error(), "sentinel: detail");
  EXPECT_TRUE(e.Unwrap().Is(sentinel));

  // AsError turns the typed error into an Error that can be wrapped. Callers that add a prefix can
  // therefore still get the node and field back through As, as the lines below do.
  const Error err = Errorf("compile graph draft: %w", e.AsError());
  EXPECT_EQ(err.Text(), "compile graph draft: sentinel: detail");
  EXPECT_TRUE(err.Is(sentinel));
  const InputValidationError* found = err.As<InputValidationError>();
  // An ASSERT, because the lines after it dereference the pointer.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->NodeID, "n");
  EXPECT_EQ(found->Field, "f");
  EXPECT_EQ(found->Expected, "expected");

  // The cause is always set.
  InputValidationError withoutCause("", "", "", "expected", Error());
  // With a nil cause the text falls back to the expected sentence, and Unwrap still returns an
  // error that is not nil, so code that follows the chain need not handle a missing cause.
  EXPECT_EQ(withoutCause.Error(), "expected");
  EXPECT_FALSE(withoutCause.Unwrap().IsNil());
}

// The lists are compared as vectors, so their order counts as well as their content.
// ValidateMediaResourceType joins them in that order into its error sentences.
TEST(MediaResourceInputTypesTest, ByInterfaceGenTypeAndFirstModel) {
  struct Case {
    std::string nodeInterface, genType;
    std::vector<std::string> models;
    Types want;
  };
  const Types all = {"image", "video", "audio"};
  // The generation type matters for the bare "media.generate" and, in the dubbing case, for
  // "media.generate.audio". Other interfaces ignore it: "media.generate.text" with "image" still
  // gives image and video. Matching is by exact case, so "Video" and "Media.generate" give an
  // empty list, yet the model name is matched regardless of case and outer blanks.
  const Case cases[] = {
      {"media.generate", "speech_audio", {"Seed Audio 1.5"}, all},
      {"media.generate", "speech_audio", {" seed audio 1.5 "}, all},
      {"media.generate", "speech_audio", {"other"}, {"audio"}},
      {"media.generate",
       "speech_audio",
       {"other", "Seed Audio 1.5"},
       {"audio"}},  // only the first model counts
      {"media.generate", "speech_audio", {}, {"audio"}},
      {"media.generate.audio", "speech_audio", {"Seed Audio 1.5"}, all},
      {"media.generate.audio", "", {}, {"audio"}},
      {"media.generate.image", "speech_audio", {"Seed Audio 1.5"}, {"image"}},
      {"media.generate", "text", {}, {"image", "video"}},
      {"media.generate", "image", {}, {"image"}},
      {"media.generate", "inpaint", {}, {"image"}},
      {"media.generate", "split_image", {}, {"image"}},
      {"media.generate", "edit_text_apply", {}, {"image"}},
      {"media.generate", "remove_background", {}, {"image"}},
      {"media.generate", "music", {}, {"audio"}},
      {"media.generate", "video", {}, all},
      {"media.generate", "Video", {}, {}},
      {"media.generate", "unknown", {}, {}},
      {"media.generate.text", "image", {}, {"image", "video"}},
      {"media.generate.image", "", {}, {"image"}},
      {"media.generate.video", "", {}, all},
      {"media.resource.preview", "", {}, {"image"}},
      {"workflow.agent.run", "video", {}, {}},
      {"Media.generate", "video", {}, {}},
  };
  for (const Case& c : cases) {
    // The check on models.empty() guards the index, as many rows list no model.
    EXPECT_EQ(MediaResourceInputTypes(c.nodeInterface, c.genType, c.models), c.want)
        << c.nodeInterface << " " << c.genType << " " << (c.models.empty() ? "" : c.models[0]);
  }
}

// An unknown interface behaves differently here than in MediaResourceInputTypes: there the list is
// empty, here image, video and audio are accepted and only other types are refused.
TEST(ValidateMediaResourceTypeTest, AcceptsListedTypesAndExplainsTheRest) {
  struct Case {
    std::string name, nodeInterface, genType, mediaType;
    std::vector<std::string> models;
    std::string expected;  // empty: accepted
    std::string text;
  };
  // Ends the sentence only where a type was given but does not fit. A missing type gets "set an
  // explicit media_type" without this advice.
  const std::string replace = "; replace the resource or connect it to a compatible input";
  // Blanks are trimmed before the comparison, so " video " is accepted and " any " counts as
  // missing. Case is kept, so "ANY" and "Image" count as unsupported types and are quoted in the
  // error text as written.
  const Case cases[] = {
      {"text takes video with blanks", "media.generate.text", "", " video ", {}, "", ""},
      {"text refuses audio",
       "media.generate.text",
       "",
       "audio",
       {},
       "accepted media_type: image, video" + replace,
       "workflow node: invalid payload: resources contain unsupported media_type audio"},
      {"upper-case ANY is unsupported",
       "media.generate.text",
       "",
       "ANY",
       {},
       "accepted media_type: image, video" + replace,
       "workflow node: invalid payload: resources contain unsupported media_type ANY"},
      {"any is missing",
       "media.generate.text",
       "",
       " any ",
       {},
       "set an explicit media_type: image, video",
       "workflow node: invalid payload: resources require an explicit media_type"},
      {"empty is missing",
       "media.generate.image",
       "",
       "",
       {},
       "set an explicit media_type: image",
       "workflow node: invalid payload: resources require an explicit media_type"},
      {"blank is missing",
       "media.generate.image",
       "",
       " \t",
       {},
       "set an explicit media_type: image",
       "workflow node: invalid payload: resources require an explicit media_type"},
      {"case counts",
       "media.generate.image",
       "",
       "Image",
       {},
       "accepted media_type: image" + replace,
       "workflow node: invalid payload: resources contain unsupported media_type Image"},
      {"unknown interface takes image", "workflow.agent.run", "", "image", {}, "", ""},
      {"unknown interface takes video", "workflow.agent.run", "", "video", {}, "", ""},
      {"unknown interface takes audio", "workflow.agent.run", "", "audio", {}, "", ""},
      {"unknown interface refuses any",
       "workflow.agent.run",
       "",
       "any",
       {},
       "set an explicit media_type: image, video, audio",
       "workflow node: invalid payload: resources require an explicit media_type"},
      {"unknown interface refuses text",
       "workflow.agent.run",
       "",
       "text",
       {},
       "accepted media_type: image, video, audio" + replace,
       "workflow node: invalid payload: resources contain unsupported media_type text"},
      {"speech dubbing takes video",
       "media.generate",
       "speech_audio",
       "video",
       {"Seed Audio 1.5"},
       "",
       ""},
      {"speech without dubbing model",
       "media.generate",
       "speech_audio",
       "video",
       {"other", "Seed Audio 1.5"},
       "accepted media_type: audio" + replace,
       "workflow node: invalid payload: resources contain unsupported media_type video"},
  };
  for (const Case& c : cases) {
    Status st = ValidateMediaResourceType(c.nodeInterface, c.genType, c.mediaType, c.models);
    if (c.expected.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().Text());
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    // One more layer of wrapping, to show that Is and As still find the sentinel and the typed
    // error beneath a caller's prefix. The text is compared on the unwrapped error.
    const Error wrapped = Errorf("freeze inputs: %w", st.error());
    EXPECT_TRUE(wrapped.Is(ErrNodeInvalidPayload)) << c.name;
    EXPECT_EQ(st.error().Text(), c.text) << c.name;
    const InputValidationError* e = wrapped.As<InputValidationError>();
    ASSERT_NE(e, nullptr) << c.name;
    // The validator is not told which node it works for, so it leaves both ids empty and the
    // public message starts with "Input field" instead of a node name.
    EXPECT_EQ(e->NodeID, "") << c.name;
    EXPECT_EQ(e->SourceNodeID, "") << c.name;
    EXPECT_EQ(e->Field, "resources.media_type") << c.name;
    EXPECT_EQ(e->Expected, c.expected) << c.name;
    EXPECT_EQ(e->Error(), c.text) << c.name;
    EXPECT_TRUE(e->Unwrap().Is(ErrNodeInvalidPayload)) << c.name;
    // The public message is built from Expected. The refused value, such as "audio" on a text
    // node, stands only in the internal text.
    EXPECT_EQ(e->PublicMessage(), "Input field resources.media_type: " + c.expected) << c.name;
  }
}

// Callers recognise this error by identity and not by its words: two layers of "%w" keep the
// match, while a new error with the very same text is not equal to it.
TEST(ErrNodeInvalidPayloadTest, TextAndIdentityThroughWrapping) {
  EXPECT_EQ(ErrNodeInvalidPayload.Text(), "workflow node: invalid payload");
  const Error twice = Errorf("outer: %w", Errorf("inner: %w", ErrNodeInvalidPayload));
  EXPECT_TRUE(twice.Is(ErrNodeInvalidPayload));
  EXPECT_FALSE(Error::New("workflow node: invalid payload").Is(ErrNodeInvalidPayload));
}

}  // namespace
}  // namespace zelnor::workflow
