/*
 * Pins the derived identifiers to fixed digests and checks the member table row by row. Each test
 * walks a table of cases, and separate checks cover order, separation of the hashed parts and
 * names that are not members. A digest that stops matching means the hashed bytes have changed,
 * and with them the identifiers.
 */
#include "zelnor/workflow/native/identifiers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelnor::workflow {
namespace {

// From tests/oracle/nativeplancases/main.py.
struct SubmissionIDCase {
  std::vector<std::string> ids;
  const char* want;
};
// The empty list covers the null form of the record. In the last case A (0x41) sorts before x
// (0x78) by byte value, and the characters < and & pin how the encoder writes them inside the
// hashed text.
const SubmissionIDCase kSubmissionIDCases[] = {
    {{}, "2bb582b8eb7de504ffe2d699a45b9dc2000f37737217856dcc78d6eac7ca078a"},
    {{"a"}, "07b239c4ffc7c476c6f86d7bdec03c08e4c3d1f4878d975806b7b722dfdcfd67"},
    {{"b", "a"}, "3f0b8fd36edd833759f0a6af74db8abdbfe55b30ea4d2ee08346bdfb4bb10cdf"},
    {{"exec-2", "exec-1", "exec-3"},
     "d3d1262d5ffa02ec6e00a8755f89243567561aa9ffa8205867880ce77210c982"},
    {{"x<y&z", "A"}, "a423a76de7c80a443b9c8a633fa458d27fad46dd12e931447c4a9a823c2b42a5"},
};

TEST(NativeSubmissionIDTest, MatchesOracleAndLeavesTheListAlone) {
  for (const SubmissionIDCase& c : kSubmissionIDCases) {
    std::vector<std::string> ids = c.ids;
    EXPECT_EQ(NativeSubmissionID(ids), c.want);
    // Compared with the untouched case, so sorting the caller's list in place would fail here.
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(NativeSubmissionIDTest, AnyOrderGivesTheSameID) {
  std::vector<std::string> a = {"e3", "e1", "e2"};
  std::vector<std::string> b = {"e2", "e3", "e1"};
  EXPECT_EQ(NativeSubmissionID(a), NativeSubmissionID(b));
  // Leaving out e1 must change the id; otherwise a constant result would pass the check above.
  std::vector<std::string> c = {"e2", "e3"};
  EXPECT_NE(NativeSubmissionID(a), NativeSubmissionID(c));
}

struct AuxiliaryCase {
  const char* submission;
  const char* node;
  const char* want;
};
// The pair of empty strings is not refused: its digest is that of the single zero byte between
// them.
const AuxiliaryCase kAuxiliaryCases[] = {
    {"sub", "node", "nr_c855851d18e8885657fd6ccd7b2486e80f3f7b024b55a57981021423b8ec15b4"},
    {"node", "sub", "nr_1876b404a9656ad26807f5b652c66bb0764546e1f373dbc7cd6584bea7d60243"},
    {"", "", "nr_6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
    {"abc", "n<1>", "nr_048a40a27159e63039302bc9bf0fe4de3f304e480f88ad0bd54d7c4b93d504ac"},
};

TEST(NativeAuxiliaryNodeRunIDTest, MatchesOracle) {
  for (const AuxiliaryCase& c : kAuxiliaryCases) {
    std::string id = NativeAuxiliaryNodeRunID(c.submission, c.node);
    EXPECT_EQ(id, c.want);
    // Three characters of prefix and 64 hex digits of SHA-256.
    EXPECT_EQ(id.size(), 67u);
    EXPECT_EQ(id.substr(0, 3), "nr_");
  }
  // Swapping the arguments has to give another id, so their order matters to callers.
  EXPECT_NE(NativeAuxiliaryNodeRunID("sub", "node"), NativeAuxiliaryNodeRunID("node", "sub"));
  // The zero byte keeps the two parts apart.
  EXPECT_NE(NativeAuxiliaryNodeRunID("ab", "c"), NativeAuxiliaryNodeRunID("a", "bc"));
}

TEST(NativeMemberInterfacesTest, TableOfSlotsAndMediaEditors) {
  struct Case {
    const char* nodeInterface;
    const char* slot;  // nullptr: not a member interface
    bool mediaEditor;
  };
  // Repeats the table independently, so a changed slot or flag shows up. The last four rows must
  // not be found: an interface outside the table, a mere prefix of member names, an empty name and
  // a member name in different case.
  const Case cases[] = {
      {"workflow.agent.run", "result", false},
      {"media.generate.text", "text", false},
      {"media.generate.audio", "audio", true},
      {"media.generate.image", "image", true},
      {"media.generate.video", "video", true},
      {"media.generate.avatar", "image", false},
      {"media.generate.garment", "image", false},
      {"media.resource.preview", "image", false},
      {"media.resource.transform", "result", false},
      {"workflow.video_editor", "video", true},
      {"workflow.resource.attach", nullptr, false},
      {"media.generate", nullptr, false},
      {"", nullptr, false},
      {"Media.Generate.Image", nullptr, false},
  };
  for (const Case& c : cases) {
    const NativeMemberInterface* entry = FindNativeMemberInterface(c.nodeInterface);
    if (c.slot == nullptr) {
      EXPECT_EQ(entry, nullptr) << c.nodeInterface;
    } else {
      // ASSERT leaves the test on nullptr, before the next line dereferences the entry.
      ASSERT_NE(entry, nullptr) << c.nodeInterface;
      EXPECT_EQ(entry->OutputSlot, c.slot);
    }
    EXPECT_EQ(IsNativeMediaEditorInterface(c.nodeInterface), c.mediaEditor) << c.nodeInterface;
  }
  // Ten rows above name a slot. A member added to the table without a row here is caught only by
  // this count.
  EXPECT_EQ(NativeMemberInterfaces().size(), 10u);
}

}  // namespace
}  // namespace zelnor::workflow
