/*
 * Drives the skill command and its installer in one process, from whole command lines down to
 * single file operations. Command-line tests go through RunSkill, which replaces the output
 * streams and the environment and hands back the exit code with the captured text. Tests that
 * touch the disk mostly use the SkillInstallTest fixture, which gives them a temporary root and
 * both embedded bundles. They call cs::Install for ordinary runs, and cs::install when a move has
 * to fail or something must happen between the two inspections. Tests of refused or undone
 * installs compare a Snapshot taken before with one taken after, so leftovers show up as well as
 * changed files.
 */
#include "zelnor/capabilitycli/skill.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/capabilitycli/services.h"
#include "zelnor/capabilitycli/skill_internal.h"

namespace zelnor::capabilitycli {
namespace {

namespace fs = std::filesystem;
namespace cs = cliskills;

// Both values end up in the receipt of an installed skill. Installing again with the same pair and
// variant therefore reports "unchanged", while a different version alone is enough for "updated".
constexpr std::string_view kVersion = "1.4.2";
constexpr std::string_view kRevision = "0123abcd";
// The complete error line, including its line break. Tests compare it with the whole of the error
// stream, so extra output would fail them too.
constexpr std::string_view kInvalidArgs =
    R"({"error":{"code":"INVALID_ARGUMENT","message":"Invalid skill arguments; use zelnor skill --help"}})"
    "\n";

// ---- helpers
// -------------------------------------------------------------------------------------

struct Outcome {
  int code = -1;
  bool handled = false;
  std::string out, err;
};

// Runs offlineSkillCommand with writers that append to the returned Outcome. The arguments include
// the word "skill" itself, unlike those of skillCommand. The environment comes from the map, so
// variables of the real process do not affect the result. A name missing from the map reads as an
// empty string, which makes unset and empty the same here.
Outcome RunSkill(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                 std::string_view revision = kRevision, bool closed_out = false) {
  Outcome o;
  Writer out = [&o, closed_out](std::string_view b) -> Status {
    // Fails before appending, so the captured output stays empty. The error writer keeps working,
    // which lets a test read the report about the failed output.
    if (closed_out) return Error::New("write /dev/stdout: broken pipe");
    o.out.append(b);
    return Ok();
  };
  Writer err = [&o](std::string_view b) -> Status {
    o.err.append(b);
    return Ok();
  };
  Getenv getenv = [&env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  SkillOutcome r = offlineSkillCommand(args, out, err, getenv, kVersion, revision);
  o.code = r.code;
  o.handled = r.handled;
  return o;
}

// An empty result stands for text that is not a JSON object, has no "error" member or has no
// string code. A comparison with a real code therefore fails for malformed output as well.
std::string ErrorCode(const std::string& err) {
  auto v = json::Parse(err);
  if (!v || !v->IsObject()) return "";
  const json::Value* body = v->Find("error");
  if (!body) return "";
  const json::Value* code = body->Find("code");
  return code && code->IsString() ? code->AsString() : "";
}

std::string ErrorMessage(const std::string& err) {
  auto v = json::Parse(err);
  if (!v || !v->IsObject()) return "";
  const json::Value* body = v->Find("error");
  const json::Value* message = body ? body->Find("message") : nullptr;
  return message && message->IsString() ? message->AsString() : "";
}

// Meant for show and install results, whose members are strings. Output that does not parse gives
// an empty map. Reading a missing key with [] also gives an empty string, so a test that must tell
// a missing key from an empty value has to look at ResultKeys or at the raw text.
std::map<std::string, std::string> ResultFields(const std::string& out) {
  std::map<std::string, std::string> fields;
  auto v = json::Parse(out);
  if (!v || !v->IsObject()) return fields;
  for (const json::Member& m : v->Members()) fields[m.key] = m.value.AsString();
  return fields;
}

// Keeps the order in which the parser yields the members, which a map would lose. Tests can thus
// check the order of the keys and not just their presence.
std::vector<std::string> ResultKeys(const std::string& out) {
  std::vector<std::string> keys;
  auto v = json::Parse(out);
  if (!v || !v->IsObject()) return keys;
  for (const json::Member& m : v->Members()) keys.push_back(m.key);
  return keys;
}

// Takes the expected text from the embedded bundle instead of a copy in the tests, so editing the
// guidance does not break them. A variant that cannot be loaded gives an empty string.
std::string Main(std::string_view variant) {
  auto b = cs::Load(variant);
  return b ? b->files.at("SKILL.md") : "";
}

// Reads from the standard bundle even when a test asks for the sandbox variant. That works because
// the reference texts are the same in both, which LoadBothVariants checks.
std::string Shared(std::string_view path) {
  auto b = cs::Load("standard");
  return b ? b->files.at(std::string(path)) : "";
}

// Truncates an existing file in place, so its inode and mode stay as they were. The parent folder
// has to exist already.
void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Follows links, and gives an empty string for a file that cannot be opened. Tests that care
// whether the file exists check that separately.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Uses lstat, so a link reports its own inode and not that of its target. Zero means that the path
// could not be examined.
uint64_t Inode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a regular
// file with st_mode 0100644 gives 0644. Zero also stands for a path that could not be examined.
mode_t Mode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Everything under root: relative path -> kind, mode and content (files) or target (links).
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // The map sorts by relative path, so the order in which the system lists a folder does not
  // matter. Root itself is not an entry, and inodes are not recorded: a directory replaced by an
  // identical copy gives an equal snapshot. Tests that care about identity use Inode.
  std::map<std::string, std::string> snap;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path& p = it->path();
    std::string rel = fs::relative(p, root).string();
    // The mode is written in decimal, so 0644 appears as "420:" and 0755 as "493:" in a failure
    // message.
    std::string entry = std::to_string(Mode(p.string())) + ":";
    // Links have to be tested first, because is_directory and is_regular_file follow them. A link
    // to a folder would otherwise be recorded as "dir" and look the same as a real folder.
    if (it->is_symlink()) {
      entry += "link:" + fs::read_symlink(p).string();
    } else if (it->is_directory()) {
      entry += "dir";
    } else if (it->is_regular_file()) {
      entry += "file:" + ReadFile(p.string());
    } else {
      entry += "other";
    }
    snap[rel] = entry;
  }
  return snap;
}

// A fresh folder under the system's temporary directory, removed at the end; umask 077 so that
// every mode the install sets is its own doing.
class SkillInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zelnor-skill-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer it is given, hence the mutable string.
    // The final name is copied to root_ only after the call succeeded.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // The umask belongs to the whole process, not to the test, so the old value is kept for
    // TearDown to put back.
    old_umask_ = ::umask(077);
    auto standard = cs::Load("standard");
    auto sandbox = cs::Load("plom-sandbox");
    // Has to come before the copies below, which dereference both results.
    ASSERT_TRUE(standard && sandbox);
    standard_ = *standard;
    sandbox_ = *sandbox;
  }
  // GoogleTest runs this even after a fatal assertion in the test body, so the umask does not leak
  // into later tests. The error_code form of remove_all keeps a failed removal from throwing.
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Joins the text without cleaning it, so "..", doubled slashes and trailing slashes reach the
  // code under test as written.
  std::string Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Goes through the public entry point with the real rename. Tests that inject failures or a hook
  // call cs::install directly.
  Result<cs::InstallResult> Install(const std::string& dir, const cs::Bundle& bundle,
                                    std::string_view revision = kRevision) {
    return cs::Install(ctx_, dir, bundle, kVersion, revision);
  }

  // The names beside a destination inside root_ (lock, staging and backup leftovers).
  std::set<std::string> Siblings() const {
    // Lists one level of root_, including the destination itself. It therefore says something
    // about leftovers only for destinations placed directly in root_, since the lock, staging and
    // backup entries lie in the destination's parent folder.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.insert(e.path().filename().string());
    return names;
  }

  Context ctx_;
  std::string root_;
  mode_t old_umask_ = 0;
  cs::Bundle standard_, sandbox_;
};

// ---- the command line
// ----------------------------------------------------------------------------

TEST(SkillCommandTest, HelpTextIsExact) {
  // The three escaped bytes are the UTF-8 form of a single dash, spelled out so that the check
  // does not depend on the encoding of the source file. Indentation and line breaks are part of
  // the comparison.
  const std::string expected =
      "Zelnor CLI skills \xE2\x80\x94 offline guidance, not authentication or authorization\n"
      "\n"
      "zelnor skill show "
      "[SKILL.md|references/projects.md|references/resources.md|references/tasks.md]\n"
      "                  [--variant standard|plom-sandbox]\n"
      "zelnor skill install --dir PATH [--variant standard|plom-sandbox]\n"
      "\n"
      "The exact X_OSTRANDE_RUNNING_ENVIRONMENT=plom-sandbox selects Plom guidance;\n"
      "otherwise the default variant is standard. --variant overrides prose only.\n"
      "Show reads the embedded bundle, never an installed copy. Output is versioned JSON.\n"
      "Install writes the whole skill to PATH; there is no default or global directory.\n"
      "For a project, choose .agents/skills/zelnor-cli explicitly. Plom image builders\n"
      "may choose /opt/zelnor/skill with --variant plom-sandbox.\n"
      "Installation refuses modified/unmanaged files, symlinks and locked destinations.\n"
      "No network, profile access, login, host configuration or paid execution occurs.\n"
      "Installing a skill does not automatically add it to Plom's Skill inventory.\n";
  EXPECT_EQ(skillHelpText(), expected);
}

TEST(SkillCommandTest, HelpRequests) {
  // A help flag wins over the other words, even after a content path or a complete --dir option.
  // The single-dash form "-help" counts after "show", but directly after "skill" it is an argument
  // error, as ArgumentErrors shows. The last case has a connection flag in front of a bare
  // "skill".
  const std::vector<std::vector<std::string>> cases = {
      {"skill"},
      {"skill", "--help"},
      {"skill", "-h"},
      {"skill", "show", "--help"},
      {"skill", "show", "references/tasks.md", "-help"},
      {"skill", "install", "--dir", "x", "--help"},
      {"--timeout", "5s", "skill"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size() > 1 ? args[1] : args[0]);
    Outcome o = RunSkill(args);
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, skillHelpText());
    EXPECT_EQ(o.err, "");
  }
}

TEST(SkillCommandTest, HelpOnAClosedOutputExitsSix) {
  Outcome o = RunSkill({"skill", "--help"}, {}, kRevision, /*closed_out=*/true);
  EXPECT_TRUE(o.handled);
  EXPECT_EQ(o.code, 6);
}

TEST(SkillCommandTest, OtherCommandLinesAreLeftAlone) {
  // These lines must reach the ordinary command handling untouched. An unknown flag or an unusable
  // value such as "soon" before "skill" is not reported here. In the last case "skill" is the
  // value of --profile, so no command word is left; in the one before it the command is "show".
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"project", "list"},
      {"skills", "show"},
      {"--help"},
      {"--unknown-flag", "skill", "show"},
      {"--timeout", "soon", "skill", "show"},
      {"version", "skill"},
      {"--profile=skill", "show"},
      {"--profile", "skill"},
  };
  for (const auto& args : cases) {
    Outcome o = RunSkill(args);
    EXPECT_FALSE(o.handled) << (args.empty() ? "(empty)" : args[0]);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

TEST(SkillCommandTest, ConnectionFlagsBeforeSkillAreIgnored) {
  // Covers a flag with its value as a separate word and one joined by "=". Both have to be skipped
  // correctly, or their values would be taken for the command.
  Outcome o = RunSkill({"--environment", "dev", "--url=https://x.test/mcp", "skill", "show"});
  EXPECT_TRUE(o.handled);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(ResultFields(o.out)["content"], Main("standard"));
}

TEST(SkillCommandTest, ArgumentErrors) {
  // "Standard" is refused because variant names are matched with their case. A --dir value of
  // spaces and tabs counts as missing, --dir belongs to install and not to show, and show takes at
  // most one path wherever the flags stand. All of these give the same generic message, unlike a
  // well-formed request for an unknown content path.
  const std::vector<std::vector<std::string>> cases = {
      {"skill", "list"},
      {"skill", "-help"},
      {"skill", "show", "SKILL.md", "references/tasks.md"},
      {"skill", "show", "--variant", "plom-sandbox", "SKILL.md", "references/tasks.md"},
      {"skill", "show", "--variant", "other"},
      {"skill", "show", "--variant", "Standard"},
      {"skill", "show", "--variant"},
      {"skill", "show", "--dir", "x"},
      {"skill", "show", "SKILL.md", "--bogus"},
      {"skill", "install"},
      {"skill", "install", "--dir", ""},
      {"skill", "install", "--dir", " \t "},
      {"skill", "install", "--dir", "x", "extra"},
      {"skill", "install", "--dir", "x", "--variant", "sandbox"},
  };
  for (const auto& args : cases) {
    std::string name;
    for (const auto& a : args) name += a + " ";
    SCOPED_TRACE(name);
    Outcome o = RunSkill(args);
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kInvalidArgs);
  }
}

TEST(SkillCommandTest, ShowPrintsTheSharedReferenceWhereverTheVariantFlagIs) {
  // The same request in three spellings: flag after the path, flag before it, and value joined by
  // "=". The later comparisons use the complete output, so the detailed checks on the first one
  // hold for the other two.
  Outcome before = RunSkill({"skill", "show", "references/tasks.md", "--variant", "plom-sandbox"});
  Outcome after = RunSkill({"skill", "show", "--variant", "plom-sandbox", "references/tasks.md"});
  Outcome joined = RunSkill({"skill", "show", "--variant=plom-sandbox", "references/tasks.md"});
  ASSERT_EQ(before.code, 0) << before.err;
  EXPECT_EQ(before.out, after.out);
  EXPECT_EQ(before.out, joined.out);
  auto fields = ResultFields(before.out);
  EXPECT_EQ(fields["variant"], "plom-sandbox");
  EXPECT_EQ(fields["path"], "references/tasks.md");
  // The variant changes the reported field but not the text of a reference; only SKILL.md differs
  // between the variants.
  EXPECT_EQ(fields["content"], Shared("references/tasks.md"));
  EXPECT_EQ(fields["name"], "zelnor-cli");
  EXPECT_EQ(fields["version"], kVersion);
  EXPECT_EQ(fields["revision"], kRevision);
}

TEST(SkillCommandTest, ShowResultShape) {
  Outcome o = RunSkill({"skill", "show"});
  ASSERT_EQ(o.code, 0) << o.err;
  // Pins the alphabetical order of the keys, which a script reading the raw text might see. A
  // receipt differs: its keys follow the order of its fields.
  EXPECT_EQ(ResultKeys(o.out), (std::vector<std::string>{"content", "name", "path", "revision",
                                                         "variant", "version"}));
  // Together with the next check this fixes the outer form: two-space indentation, "content"
  // first, a string value last, and one line break after the closing brace.
  EXPECT_TRUE(o.out.starts_with("{\n  \"content\": \"")) << o.out.substr(0, 40);
  EXPECT_TRUE(o.out.ends_with("\"\n}\n"));
  auto fields = ResultFields(o.out);
  EXPECT_EQ(fields["path"], "SKILL.md");
  EXPECT_EQ(fields["variant"], "standard");
  // HTML-sensitive characters are escaped in the result.
  EXPECT_EQ(o.out.find('<'), std::string::npos);
  EXPECT_EQ(o.out.find('>'), std::string::npos);
}

TEST(SkillCommandTest, TheEnvironmentChoosesTheDefaultVariantOnlyOnAnExactMatch) {
  struct Case {
    std::string value;
    std::string variant;
  };
  // A value that is nearly right falls back to standard without an error, be it by case, by a
  // space on either side or by being cut short. The --variant flag is stricter: there an unknown
  // name ends with exit code 2.
  const std::vector<Case> cases = {
      {"plom-sandbox", "plom-sandbox"},
      {"Plom-Sandbox", "standard"},
      {" plom-sandbox", "standard"},
      {"plom-sandbox ", "standard"},
      {"", "standard"},
      {"plom", "standard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.value + "]");
    Outcome o =
        RunSkill({"skill", "show", "SKILL.md"}, {{"X_OSTRANDE_RUNNING_ENVIRONMENT", c.value}});
    ASSERT_EQ(o.code, 0) << o.err;
    auto fields = ResultFields(o.out);
    EXPECT_EQ(fields["variant"], c.variant);
    EXPECT_EQ(fields["content"], Main(c.variant));
  }
  // The flag overrides the variable.
  Outcome o = RunSkill({"skill", "show", "--variant", "standard"},
                       {{"X_OSTRANDE_RUNNING_ENVIRONMENT", "plom-sandbox"}});
  EXPECT_EQ(ResultFields(o.out)["variant"], "standard");
}

TEST(SkillCommandTest, UnknownContentPaths) {
  // Paths are compared as given, without being resolved: "references/../SKILL.md" would lead to a
  // bundled file and is still refused. An empty word counts as a path that was given, so it does
  // not fall back to SKILL.md. The exit code is 2, as for argument errors, but the error code
  // differs.
  for (std::string path :
       {"references/../SKILL.md", "references/extra.md", "./SKILL.md", "", "skill.md", "/SKILL.md",
        "references/tasks.txt", "references\\tasks.md", "references/tasks.md/"}) {
    SCOPED_TRACE(path);
    Outcome o = RunSkill({"skill", "show", path});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(ErrorCode(o.err), "SKILL_PATH_INVALID");
    EXPECT_EQ(ErrorMessage(o.err),
              "Choose SKILL.md or a bundled references path; use zelnor skill --help");
  }
}

TEST(SkillCommandTest, AnUnreadableEmbeddedTreeIsAReadFailure) {
  // Only the top folder is present, so the standard variant has nothing to load. skillCommand is
  // called directly because offlineSkillCommand has no parameter for the tree.
  const cs::TreeEntry broken[] = {{"content", true, {}}};
  std::string out, err;
  Writer to_out = [&out](std::string_view b) -> Status {
    out.append(b);
    return Ok();
  };
  Writer to_err = [&err](std::string_view b) -> Status {
    err.append(b);
    return Ok();
  };
  // Starts after the word "skill", which skillCommand expects to be removed already.
  const std::vector<std::string> args = {"show"};
  int code = skillCommand(
      args, to_out, to_err, [](std::string_view) { return std::string(); }, kVersion, kRevision,
      broken);
  EXPECT_EQ(code, 6);
  EXPECT_EQ(out, "");
  EXPECT_EQ(
      err,
      R"({"error":{"code":"SKILL_READ_FAILED","message":"Cannot read the embedded skill; obtain a verified CLI release"}})"
      "\n");
  // An unknown variant is still an argument error.
  const std::vector<std::string> other = {"show", "--variant", "nope"};
  // The writer appends, so the first report has to go before the second can be compared as a
  // whole.
  err.clear();
  // The same broken tree now gives 2 instead of 6: the variant name is judged before missing
  // content can matter.
  EXPECT_EQ(skillCommand(
                other, to_out, to_err, [](std::string_view) { return std::string(); }, kVersion,
                kRevision, broken),
            2);
  EXPECT_EQ(err, kInvalidArgs);
}

TEST(SkillCommandTest, ClosedOutputIsAnOutputFailure) {
  // The result could not be written, yet the report about it still arrives, because it goes to the
  // error stream.
  Outcome o = RunSkill({"skill", "show"}, {}, kRevision, /*closed_out=*/true);
  EXPECT_EQ(o.code, 6);
  EXPECT_EQ(ErrorCode(o.err), "OUTPUT_FAILED");
}

TEST(SkillCommandTest, EmptyRevisionShowsButCannotInstall) {
  // A receipt needs a revision of at least one byte, so a build without one cannot record an
  // installation. Show writes no receipt and works normally.
  Outcome show = RunSkill({"skill", "show"}, {}, /*revision=*/"");
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(ResultFields(show.out)["revision"], "");
  // Checks the raw text, because ResultFields would give the same empty string if the key were
  // missing.
  EXPECT_NE(show.out.find("\"revision\": \"\""), std::string::npos);

  std::string tmpl = (fs::temp_directory_path() / "zelnor-skill-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  Outcome inst = RunSkill({"skill", "install", "--dir", tmpl + "/skill"}, {}, /*revision=*/"");
  EXPECT_EQ(inst.code, 6);
  EXPECT_EQ(ErrorCode(inst.err), "SKILL_INSTALL_FAILED");
  EXPECT_EQ(ErrorMessage(inst.err),
            "cannot install skill; check destination access and available disk space");
  EXPECT_FALSE(fs::exists(tmpl + "/skill"));
  EXPECT_TRUE(fs::is_empty(tmpl));  // the lock file is gone as well
  fs::remove_all(tmpl);
}

TEST_F(SkillInstallTest, CommandInstallsUpdatesAndReportsErrors) {
  // None of the folders below root_ exist yet, so the first install has to create the whole chain
  // of parents.
  const std::string dest = Path("project/.agents/skills/zelnor-cli");
  Outcome first = RunSkill({"skill", "install", "--dir", dest});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(ResultKeys(first.out), (std::vector<std::string>{"directory", "name", "revision",
                                                             "status", "variant", "version"}));
  auto fields = ResultFields(first.out);
  EXPECT_EQ(fields["directory"], dest);
  EXPECT_EQ(fields["status"], "installed");
  EXPECT_EQ(fields["variant"], "standard");

  // Same build and variant, so nothing is replaced. The joined "--dir=" form and a connection flag
  // in front must lead to the same destination and result.
  Outcome again = RunSkill({"--environment", "prod", "skill", "install", "--dir=" + dest});
  EXPECT_EQ(ResultFields(again.out)["status"], "unchanged");

  // Only the environment variable changes here. It selects the other variant, which no longer
  // matches the receipt on disk, so the skill is replaced.
  Outcome update = RunSkill({"skill", "install", "--dir", dest},
                            {{"X_OSTRANDE_RUNNING_ENVIRONMENT", "plom-sandbox"}});
  EXPECT_EQ(ResultFields(update.out)["status"], "updated");
  EXPECT_EQ(ResultFields(update.out)["variant"], "plom-sandbox");
  EXPECT_EQ(ReadFile(dest + "/SKILL.md"), Main("plom-sandbox"));

  // The prepare functions run one after the other inside the loop and share root_. The conflict
  // case leaves its extra file in dest, so the cases after it use other destinations, and the path
  // case links to the "project" folder made by the first install.
  struct Case {
    std::string name;
    std::function<std::string()> prepare;  // returns the destination
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"conflict",
       [&] {
         WriteFile(dest + "/notes.md", "mine");
         return dest;
       },
       "SKILL_INSTALL_CONFLICT",
       "skill destination contains unmanaged, modified or unsafe files; preserve them and choose "
       "another directory"},
      {"busy",
       [&] {
         // The lock lies beside the destination and carries its name: "busy" gives
         // ".busy.zelnor-skill.lock". The existence of the file is enough, even when it is empty.
         WriteFile(Path(".busy.zelnor-skill.lock"), "");
         return Path("busy");
       },
       "SKILL_INSTALL_BUSY",
       "skill destination is locked; inspect the existing installation before retrying"},
      {"path",
       [&] {
         // The link leads to a real, usable folder. It is refused for being a link, not for being
         // broken.
         fs::create_directory_symlink(Path("project"), Path("linked"));
         return Path("linked/skill");
       },
       "SKILL_INSTALL_PATH_INVALID",
       "skill destination must have a non-symlink directory hierarchy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunSkill({"skill", "install", "--dir", c.prepare()});
    EXPECT_EQ(o.code, 6);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(ErrorCode(o.err), c.code);
    EXPECT_EQ(ErrorMessage(o.err), c.message);
  }
}

// ---- the bundle
// ----------------------------------------------------------------------------------

TEST(SkillBundleTest, EmbeddedTreeHasTheTenEntries) {
  // Maps each path to its folder flag, so the order of the table is not part of the check. The
  // sandbox branch holds just its own SKILL.md; its references come from the zelnor-cli branch.
  std::map<std::string, bool> entries;
  for (const cs::TreeEntry& e : cs::EmbeddedTree()) entries[std::string(e.path)] = e.dir;
  const std::map<std::string, bool> expected = {
      {"content", true},
      {"content/zelnor-cli", true},
      {"content/plom-sandbox", true},
      {"content/zelnor-cli/SKILL.md", false},
      {"content/zelnor-cli/references", true},
      {"content/zelnor-cli/references/projects.md", false},
      {"content/zelnor-cli/references/resources.md", false},
      {"content/zelnor-cli/references/tasks.md", false},
      {"content/plom-sandbox/zelnor-cli", true},
      {"content/plom-sandbox/zelnor-cli/SKILL.md", false},
  };
  EXPECT_EQ(entries, expected);
}

TEST(SkillBundleTest, LoadBothVariants) {
  auto standard = cs::Load("standard");
  auto sandbox = cs::Load("plom-sandbox");
  ASSERT_TRUE(standard && sandbox);
  EXPECT_EQ(standard->variant, "standard");
  EXPECT_EQ(sandbox->variant, "plom-sandbox");
  std::vector<std::string> keys;
  for (const auto& [k, v] : standard->files) keys.push_back(k);
  // The keys come out in byte order, where "S" (0x53) sorts before "r" (0x72), so SKILL.md
  // precedes the references.
  EXPECT_EQ(keys, (std::vector<std::string>{"SKILL.md", "references/projects.md",
                                            "references/resources.md", "references/tasks.md"}));
  for (const auto& [k, v] : standard->files) {
    EXPECT_FALSE(v.empty()) << k;
    if (k != "SKILL.md") {
      EXPECT_EQ(v, sandbox->files.at(k)) << k;
    }
  }
  EXPECT_NE(standard->files.at("SKILL.md"), sandbox->files.at("SKILL.md"));
  EXPECT_TRUE(standard->files.at("SKILL.md").starts_with("---\nname: zelnor-cli\n"));
  EXPECT_TRUE(sandbox->files.at("SKILL.md").starts_with("---\nname: zelnor-cli\n"));
}

TEST(SkillBundleTest, LoadRefusesUnknownVariants) {
  // "zelnor-cli" is a folder in the tree but not a variant name. The trailing space in
  // "plom-sandbox " shows that names are not trimmed.
  for (std::string v : {"", "Standard", "plom", "plom-sandbox ", "zelnor-cli"}) {
    auto b = cs::Load(v);
    ASSERT_FALSE(b) << v;
    EXPECT_TRUE(b.error().Is(cs::ErrVariant));
    EXPECT_EQ(b.error().Text(), "unknown skill variant");
  }
}

TEST(SkillBundleTest, LoadFromAnIncompleteTreeIsNotAVariantError) {
  // Has the references folder with a single text, and no sandbox branch at all. The main text
  // comes last so that the final entry can be used alone further down.
  const cs::TreeEntry tree[] = {
      {"content", true, {}},
      {"content/zelnor-cli", true, {}},
      {"content/zelnor-cli/references", true, {}},
      {"content/zelnor-cli/references/tasks.md", false, "tasks"},
      {"content/zelnor-cli/SKILL.md", false, "main"},
  };
  auto standard = cs::LoadFrom(tree, "standard");
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->files.size(), 2u);
  auto sandbox = cs::LoadFrom(tree, "plom-sandbox");
  ASSERT_FALSE(sandbox);
  // The name is known and only the content is absent. The distinction matters to the command,
  // which answers an unknown variant with exit code 2 and an unreadable bundle with 6.
  EXPECT_FALSE(sandbox.error().Is(cs::ErrVariant));
  // Leaves just the SKILL.md entry. Without the references folder loading fails, although that
  // folder may hold fewer texts than usual, as the two-file result above shows.
  auto without_references = cs::LoadFrom(std::span(tree).last(1), "standard");
  EXPECT_FALSE(without_references);
}

TEST(SkillBundleTest, ReadReturnsACopyOrErrPath) {
  auto b = cs::Load("standard");
  ASSERT_TRUE(b);
  auto text = b->Read("references/projects.md");
  ASSERT_TRUE(text);
  text->assign("changed");
  EXPECT_NE(b->files.at("references/projects.md"), "changed");
  for (std::string p : {"references/extra.md", "./SKILL.md", "SKILL.md/"}) {
    auto r = b->Read(p);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(r.error().Is(cs::ErrPath));
    EXPECT_EQ(r.error().Text(), "unknown skill content path");
  }
}

TEST(SkillBundleTest, ContentPaths) {
  struct Case {
    std::string path;
    bool valid;
  };
  // The length cases count like this: "references/" has 11 bytes and ".md" has 3, together 14.
  // With 114 letters between them the path has 128 bytes and is accepted; with 115 it has 129 and
  // is refused. An empty name before ".md" and deeper folders are allowed, while empty, "." and
  // ".." segments are not.
  const std::vector<Case> cases = {
      {"SKILL.md", true},
      {"references/tasks.md", true},
      {"references/deep/more.md", true},
      {"references/.md", true},
      {"references/" + std::string(128 - 14, 'a') + ".md", true},   // 128 bytes
      {"references/" + std::string(128 - 13, 'a') + ".md", false},  // 129 bytes
      {"", false},
      {".", false},
      {"skill.md", false},
      {"README.md", false},
      {"references/tasks.txt", false},
      {"references/", false},
      {"references//tasks.md", false},
      {"references/./tasks.md", false},
      {"references/../SKILL.md", false},
      {"./SKILL.md", false},
      {"/SKILL.md", false},
      {"SKILL.md/", false},
      {"references/a\\b.md", false},
      {"references/c:d.md", false},
      {"references/tasks.md/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cs::validContentPath(c.path), c.valid) << c.path;
}

TEST(SkillBundleTest, Digest) {
  // Well-known SHA-256 results written out as constants, so the check does not rely on the code it
  // tests.
  EXPECT_EQ(cs::digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(cs::digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---- the receipt
// ---------------------------------------------------------------------------------

cs::receipt SampleReceipt() {
  // A valid receipt that matches no files on disk: validReceipt looks at the form of the digests,
  // not at the contents behind them. The files are listed out of order here, which the encoding
  // test makes use of.
  cs::receipt r;
  r.SchemaVersion = 1;
  r.Name = "zelnor-cli";
  r.Version = "1.4.2";
  r.Revision = "0123abcd";
  r.Variant = "standard";
  r.Files = {{"references/tasks.md", cs::digest("t")}, {"SKILL.md", cs::digest("s")}};
  return r;
}

TEST(SkillReceiptTest, EncodingIsIndentedInFieldOrder) {
  // The top-level keys keep the order of the fields, while the files are sorted by path: SKILL.md
  // comes first although the sample lists it second. Decoding the text again must give the same
  // files and a valid receipt.
  auto text = cs::encodeReceipt(SampleReceipt());
  ASSERT_TRUE(text);
  const std::string expected =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"name\": \"zelnor-cli\",\n"
      "  \"version\": \"1.4.2\",\n"
      "  \"revision\": \"0123abcd\",\n"
      "  \"variant\": \"standard\",\n"
      "  \"files\": {\n"
      "    \"SKILL.md\": \"" +
      cs::digest("s") +
      "\",\n"
      "    \"references/tasks.md\": \"" +
      cs::digest("t") +
      "\"\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(*text, expected);
  auto back = cs::decodeReceipt(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Files, SampleReceipt().Files);
  EXPECT_TRUE(cs::validReceipt(*back));
}

TEST(SkillReceiptTest, DecodingIsStrict) {
  const std::string good = *cs::encodeReceipt(SampleReceipt());
  // Cuts the text just before the outer closing brace, leaving an open object. One case below adds
  // an unknown key and closes it again; another uses it as a truncated text.
  const std::string body = good.substr(0, good.rfind('}'));
  const std::vector<std::string> bad = {
      body + ",\"extra\":1}",
      good + "{}",
      good + "x",
      "[" + good + "]",
      "\"text\"",
      "",
      body,
      R"({"schema_version":"1"})",
      R"({"files":{"SKILL.md":5}})",
  };
  for (const std::string& text : bad) EXPECT_FALSE(cs::decodeReceipt(text)) << text;
  // White space after the object is no extra data, so a receipt with additional blank lines still
  // decodes.
  EXPECT_TRUE(cs::decodeReceipt(good + "\n  \n"));
}

TEST(SkillReceiptTest, Validity) {
  struct Case {
    std::string name;
    // Each case starts from a fresh sample and alters it in place, so a refusal comes from that
    // one change.
    std::function<void(cs::receipt&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"sample", [](cs::receipt&) {}, true},
      {"schema 2", [](cs::receipt& r) { r.SchemaVersion = 2; }, false},
      {"name", [](cs::receipt& r) { r.Name = "zelnor"; }, false},
      {"empty version", [](cs::receipt& r) { r.Version = ""; }, false},
      {"256-byte version", [](cs::receipt& r) { r.Version = std::string(256, 'v'); }, true},
      {"257-byte version", [](cs::receipt& r) { r.Version = std::string(257, 'v'); }, false},
      {"empty revision", [](cs::receipt& r) { r.Revision = ""; }, false},
      {"257-byte revision", [](cs::receipt& r) { r.Revision = std::string(257, 'r'); }, false},
      {"variant", [](cs::receipt& r) { r.Variant = "sandbox"; }, false},
      {"sandbox variant", [](cs::receipt& r) { r.Variant = "plom-sandbox"; }, true},
      {"no files", [](cs::receipt& r) { r.Files.clear(); }, false},
      {"no SKILL.md", [](cs::receipt& r) { r.Files.erase("SKILL.md"); }, false},
      {"bad path", [](cs::receipt& r) { r.Files["notes.md"] = cs::digest("n"); }, false},
      {"upper-case digest", [](cs::receipt& r) { r.Files["SKILL.md"] = std::string(64, 'A'); },
       false},
      {"short digest", [](cs::receipt& r) { r.Files["SKILL.md"] = std::string(63, 'a'); }, false},
      {"32 files",
       [](cs::receipt& r) {
         // The sample already holds two files, so 30 more make 32, the highest number allowed. The
         // numbered names do not collide with "references/tasks.md", so no entry is overwritten.
         for (int i = 0; i < 30; ++i)
           r.Files["references/" + std::to_string(i) + ".md"] = cs::digest("x");
       },
       true},
      {"33 files",
       [](cs::receipt& r) {
         // 31 added to the two in the sample make 33, one too many.
         for (int i = 0; i < 31; ++i)
           r.Files["references/" + std::to_string(i) + ".md"] = cs::digest("x");
       },
       false},
  };
  for (const Case& c : cases) {
    cs::receipt r = SampleReceipt();
    c.change(r);
    EXPECT_EQ(cs::validReceipt(r), c.valid) << c.name;
  }
}

// ---- files
// ---------------------------------------------------------------------------------------

TEST_F(SkillInstallTest, ReadRegularLimitsAndRefusals) {
  // The limit is 128 * 1024 = 131,072 bytes and is inclusive; the second file is one byte larger.
  WriteFile(Path("max"), std::string(131072, 'a'));
  WriteFile(Path("over"), std::string(131073, 'a'));
  ::symlink(Path("max").c_str(), Path("link").c_str());
  ::mkfifo(Path("fifo").c_str(), 0600);
  fs::create_directory(Path("dir"));
  auto max = cs::readRegular(ctx_, Path("max"));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 131072u);
  // The link points to "max", which is accepted under its own name, so it is refused purely for
  // being a link. The pipe has no writer, and a plain blocking open of it would hang the test. A
  // missing file counts as a conflict too, in contrast to one that exists but cannot be opened.
  for (std::string name : {"over", "link", "fifo", "dir", "missing"}) {
    auto r = cs::readRegular(ctx_, Path(name));
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(cs::ErrInstallConflict)) << name;
  }
}

TEST_F(SkillInstallTest, ReadRegularReturnsTheOpenFailure) {
  // With no file descriptor left, the file can be examined but not opened.
  WriteFile(Path("text"), "x");
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit none = old_limit;
  // A soft limit of zero makes new descriptors impossible, while descriptors already open go on
  // working and lstat needs none. The hard limit stays as it was, so the process may raise the
  // soft one again.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto r = cs::readRegular(ctx_, Path("text"));
  // The limit is restored before the result is checked, since a failing check would otherwise
  // leave the rest of the run unable to open files.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(cs::ErrInstallConflict));
  EXPECT_NE(r.error().Text().find("open "), std::string::npos) << r.error().Text();
}

TEST_F(SkillInstallTest, WriteStagedCreatesFoldersAndModes) {
  // Under umask 077 this folder gets 0700. The mode check on the stage further down relies on that
  // value to show that writeStaged did not alter it.
  fs::create_directory(Path("stage"));
  ZELNOR_ASSERT_OK(cs::writeStaged(ctx_, Path("stage"), "references/deep/a.md", "alpha"));
  EXPECT_EQ(ReadFile(Path("stage/references/deep/a.md")), "alpha");
  EXPECT_EQ(Mode(Path("stage/references/deep/a.md")), 0644u);
  EXPECT_EQ(Mode(Path("stage/references")), 0755u);
  EXPECT_EQ(Mode(Path("stage/references/deep")), 0755u);
  EXPECT_EQ(Mode(Path("stage")), 0700u);  // the stage itself is left to the caller
  // A staged file has to be new, so a second write to the same path fails and leaves the first
  // content alone.
  EXPECT_FALSE(cs::writeStaged(ctx_, Path("stage"), "references/deep/a.md", "again").ok());
  EXPECT_EQ(ReadFile(Path("stage/references/deep/a.md")), "alpha");
}

TEST_F(SkillInstallTest, EnsureParents) {
  ZELNOR_ASSERT_OK(cs::ensureParents(ctx_, Path("a/b/c")));
  EXPECT_EQ(Mode(Path("a")), 0755u);
  EXPECT_EQ(Mode(Path("a/b/c")), 0755u);
  // The second call finds the whole chain present and succeeds without changes. For "/" there is
  // nothing below the root to check or create.
  ZELNOR_ASSERT_OK(cs::ensureParents(ctx_, Path("a/b/c")));
  ZELNOR_ASSERT_OK(cs::ensureParents(ctx_, "/"));

  WriteFile(Path("file"), "x");
  fs::create_directory_symlink(Path("a"), Path("link"));
  // "link/b" would resolve to the existing folder a/b, yet it is refused because one part of the
  // path is a link. The check covers the parts in the middle of a path as well as the last one.
  for (std::string p : {"file", "file/below", "link", "link/b"}) {
    Status s = cs::ensureParents(ctx_, Path(p));
    ASSERT_FALSE(s.ok()) << p;
    EXPECT_TRUE(s.error().Is(cs::ErrInstallPath)) << p;
  }
}

TEST(SkillStateTest, SameState) {
  cs::installedState absent;
  // The two numbers form the identity of the directory. The states below differ from this one in
  // one respect each: the decoded receipt, the second number, or one byte of the fingerprint.
  cs::installedState a{cs::FileIdentity{1, 2}, std::nullopt, {}};
  cs::installedState a_again{cs::FileIdentity{1, 2}, SampleReceipt(), {}};
  cs::installedState other_inode{cs::FileIdentity{1, 3}, std::nullopt, {}};
  cs::installedState other_print{cs::FileIdentity{1, 2}, std::nullopt, {}};
  other_print.fingerprint[0] = 1;
  EXPECT_TRUE(cs::sameState(absent, absent));
  EXPECT_TRUE(cs::sameState(a, a_again));  // identity and fingerprint decide
  // Tried in both directions, because a state without an identity must be unequal on whichever
  // side it stands.
  EXPECT_FALSE(cs::sameState(absent, a));
  EXPECT_FALSE(cs::sameState(a, absent));
  EXPECT_FALSE(cs::sameState(a, other_inode));
  EXPECT_FALSE(cs::sameState(a, other_print));
}

// ---- install
// -------------------------------------------------------------------------------------

TEST_F(SkillInstallTest, InstallIntoAMissingDirectory) {
  const std::string dest = Path("x/y/skill");
  auto r = Install(dest, standard_);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->Directory, dest);
  EXPECT_EQ(r->Status, "installed");
  EXPECT_EQ(Mode(Path("x")), 0755u);
  EXPECT_EQ(Mode(dest), 0755u);
  EXPECT_EQ(Mode(dest + "/references"), 0755u);
  for (const auto& [path, bytes] : standard_.files) {
    EXPECT_EQ(ReadFile(dest + "/" + path), bytes) << path;
    EXPECT_EQ(Mode(dest + "/" + path), 0644u) << path;
  }
  EXPECT_EQ(Mode(dest + "/.zelnor-skill.json"), 0644u);
  auto rec = cs::decodeReceipt(ReadFile(dest + "/.zelnor-skill.json"));
  ASSERT_TRUE(rec);
  EXPECT_TRUE(cs::validReceipt(*rec));
  EXPECT_EQ(rec->Version, kVersion);
  EXPECT_EQ(rec->Revision, kRevision);
  EXPECT_EQ(rec->Variant, "standard");
  // Four texts are recorded. The receipt does not list itself, which is why the tree holds more
  // entries than this.
  EXPECT_EQ(rec->Files.size(), 4u);
  EXPECT_EQ(rec->Files.at("references/tasks.md"),
            cs::digest(standard_.files.at("references/tasks.md")));
  EXPECT_EQ(Snapshot(dest).size(), 6u);  // four texts, references/, the receipt
  // Nothing else is left beside it.
  std::set<std::string> beside;
  // The destination lies two folders below root_, so Siblings would not see its neighbours and the
  // parent is listed directly.
  for (const auto& e : fs::directory_iterator(Path("x/y"))) beside.insert(e.path().filename());
  EXPECT_EQ(beside, std::set<std::string>{"skill"});

  auto state = cs::inspect(ctx_, dest);
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->manifest);
  // The fingerprint is the SHA-256 of the receipt's raw bytes, not of its decoded fields.
  // Rewriting the receipt in another layout therefore counts as a change.
  EXPECT_EQ(state->fingerprint, Sha256(ReadFile(dest + "/.zelnor-skill.json")));
}

TEST_F(SkillInstallTest, SameBuildIsUnchangedAndOtherVariantUpdates) {
  const std::string dest = Path("skill");
  ASSERT_TRUE(Install(dest, standard_));
  // The inodes show whether the directory was really left in place. A swap with freshly written,
  // identical files would pass the Snapshot comparison but give new inodes.
  const uint64_t dir_inode = Inode(dest);
  const uint64_t receipt_inode = Inode(dest + "/.zelnor-skill.json");
  const auto before = Snapshot(dest);

  auto again = Install(dest, standard_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "unchanged");
  EXPECT_EQ(Inode(dest), dir_inode);
  EXPECT_EQ(Inode(dest + "/.zelnor-skill.json"), receipt_inode);
  EXPECT_EQ(Snapshot(dest), before);
  EXPECT_EQ(Siblings(), std::set<std::string>{"skill"});

  auto updated = Install(dest, sandbox_);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Status, "updated");
  EXPECT_EQ(ReadFile(dest + "/SKILL.md"), sandbox_.files.at("SKILL.md"));
  EXPECT_EQ(Siblings(), std::set<std::string>{"skill"});  // no backup, stage or lock

  // Another build of the same variant updates too.
  auto rebuilt = cs::Install(ctx_, dest, sandbox_, "1.4.3", kRevision);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->Status, "updated");
}

TEST_F(SkillInstallTest, InstallIntoAnEmptyDirectory) {
  fs::create_directory(Path("empty"));
  auto r = Install(Path("empty"), standard_);
  ASSERT_TRUE(r);
  // An empty folder counts as a free destination, so the status is "installed" and not "updated",
  // although a directory was there before.
  EXPECT_EQ(r->Status, "installed");
  EXPECT_EQ(ReadFile(Path("empty/SKILL.md")), standard_.files.at("SKILL.md"));
  EXPECT_EQ(Siblings(), std::set<std::string>{"empty"});
}

TEST_F(SkillInstallTest, RelativeAndUncleanDestinations) {
  const fs::path old_cwd = fs::current_path();
  fs::create_directory(Path("work"));
  fs::current_path(Path("work"));
  auto r = Install(".agents/skills/../skills/zelnor-cli/", standard_);
  // The old working directory is restored before the checks, so that a failing one cannot leave
  // later tests in a folder that TearDown removes.
  fs::current_path(old_cwd);
  ASSERT_TRUE(r);
  // The result reports an absolute path with ".." and the trailing slash resolved. The "skills/.."
  // pair is removed from the text, as none of these folders existed when the install began.
  EXPECT_EQ(r->Directory, Path("work/.agents/skills/zelnor-cli"));
  EXPECT_TRUE(fs::exists(Path("work/.agents/skills/zelnor-cli/SKILL.md")));
}

TEST_F(SkillInstallTest, ConflictsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dest)> spoil;
  };
  const std::vector<Case> cases = {
      {"edited text", [](const std::string& d) { WriteFile(d + "/SKILL.md", "edited"); }},
      {"extra file", [](const std::string& d) { WriteFile(d + "/notes.md", "mine"); }},
      {"extra file in references",
       [](const std::string& d) { WriteFile(d + "/references/extra.md", "mine"); }},
      {"extra folder", [](const std::string& d) { fs::create_directory(d + "/assets"); }},
      {"removed text", [](const std::string& d) { fs::remove(d + "/references/tasks.md"); }},
      {"receipt with unknown key",
       [](const std::string& d) {
         std::string text = ReadFile(d + "/.zelnor-skill.json");
         // Position 1 is right after the opening brace, so the text stays well-formed JSON and the
         // unknown key alone causes the refusal.
         text.insert(1, "\"extra\": true,");
         WriteFile(d + "/.zelnor-skill.json", text);
       }},
      {"receipt with trailing data",
       [](const std::string& d) {
         WriteFile(d + "/.zelnor-skill.json", ReadFile(d + "/.zelnor-skill.json") + "{}");
       }},
      {"receipt removed", [](const std::string& d) { fs::remove(d + "/.zelnor-skill.json"); }},
      {"text replaced by a link",
       [](const std::string& d) {
         // The text is moved out of the skill and linked back, so reading through the link gives
         // the expected bytes. Only the kind of entry differs, and no extra file appears inside
         // the skill.
         fs::rename(d + "/SKILL.md", d + "/../SKILL.md.real");
         fs::create_symlink(d + "/../SKILL.md.real", d + "/SKILL.md");
       }},
      {"receipt replaced by a link",
       [](const std::string& d) {
         fs::rename(d + "/.zelnor-skill.json", d + "/../receipt.real");
         fs::create_symlink(d + "/../receipt.real", d + "/.zelnor-skill.json");
       }},
      {"a pipe", [](const std::string& d) { ::mkfifo((d + "/pipe").c_str(), 0600); }},
      {"destination is a file",
       [](const std::string& d) {
         fs::remove_all(d);
         WriteFile(d, "file");
       }},
      {"destination is a link to a managed skill",
       [](const std::string& d) {
         // The link leads to a skill that would be accepted under its own name, so the refusal
         // concerns the destination being a link.
         fs::rename(d, d + ".real");
         fs::create_directory_symlink(d + ".real", d);
       }},
      {"non-empty folder without receipt",
       [](const std::string& d) {
         fs::remove_all(d);
         fs::create_directory(d);
         WriteFile(d + "/README.md", "hello");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = Path("c");
    ASSERT_TRUE(Install(dest, standard_));
    c.spoil(dest);
    // Covers root_ and not just the destination, so a leftover lock or stage, or a change to the
    // files moved outside the skill, would show.
    const auto before = Snapshot(root_);
    // Installs the other variant, which would have to rewrite the tree. A wrongly accepted
    // destination could not hide behind an "unchanged" result.
    auto r = Install(dest, sandbox_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(cs::ErrInstallConflict));
    EXPECT_EQ(r.error(), cs::ErrInstallConflict);  // the sentinel itself, unwrapped
    EXPECT_EQ(Snapshot(root_), before);
    // Clean up for the next case.
    for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
  }
}

TEST_F(SkillInstallTest, LockedDestinationIsBusy) {
  WriteFile(Path(".skill.zelnor-skill.lock"), "");
  auto r = Install(Path("skill"), standard_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cs::ErrInstallBusy);
  // The lock was not made by this call, so the refused install must leave it where it is.
  EXPECT_TRUE(fs::exists(Path(".skill.zelnor-skill.lock")));
  EXPECT_FALSE(fs::exists(Path("skill")));
  EXPECT_EQ(Siblings(), std::set<std::string>{".skill.zelnor-skill.lock"});
}

TEST_F(SkillInstallTest, UnsafeHierarchies) {
  fs::create_directory(Path("real"));
  fs::create_directory_symlink(Path("real"), Path("link"));
  WriteFile(Path("file"), "x");
  // In the second path the folders behind the link do not exist, which would tempt an installer to
  // create them there. "/", "//" and "/.." all mean the root, and the last two paths are empty or
  // blank.
  for (std::string dest :
       {Path("link/skill"), Path("link/a/b/skill"), Path("file/skill"), std::string("/"),
        std::string("//"), std::string("/.."), std::string(""), std::string(" \t\n")}) {
    SCOPED_TRACE(dest);
    auto r = Install(dest, standard_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), cs::ErrInstallPath);
  }
  // Nothing was created through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(Path("real")));
}

TEST_F(SkillInstallTest, EmptyRevisionCannotInstall) {
  auto r = Install(Path("skill"), standard_, /*revision=*/"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cs::ErrInstallIO);
  // The root is completely empty afterwards: the lock and the staging folder are cleared on this
  // failure too.
  EXPECT_TRUE(fs::is_empty(root_));
}

// Renames that fail on chosen moves, counting the calls.
struct FailingRename {
  std::function<bool(const std::string& from, const std::string& to)> fails;
  std::vector<std::pair<std::string, std::string>> calls;
  // The returned function captures this object by pointer, so the object must outlive the install
  // that uses it. A call is recorded before the decision to fail, which means that failed moves
  // count as well; the others really happen on disk.
  cs::RenameFunc Func() {
    return [this](const std::string& from, const std::string& to) -> Status {
      calls.emplace_back(from, to);
      if (fails(from, to)) return Error::New("rename: injected failure");
      return cs::OsRename(from, to);
    };
  }
};

// Matches a part of the name, because the staging folder also carries the name of the destination
// and a varying ending.
bool IsStage(const std::string& path) { return path.find(".zelnor-stage-") != std::string::npos; }
// The old directory is moved to an entry called "previous" inside a backup folder. Both parts are
// checked so that the backup folder itself does not match.
bool IsPrevious(const std::string& path) {
  return path.find(".zelnor-backup-") != std::string::npos && path.ends_with("/previous");
}

TEST_F(SkillInstallTest, FailedSwapRollsBack) {
  const std::string dest = Path("skill");
  ASSERT_TRUE(Install(dest, standard_));
  const auto before = Snapshot(root_);
  // Only the move of the new tree into place fails. The move aside before it and the way back
  // after it both work, so the old skill can be restored.
  FailingRename rename{
      [&](const std::string& from, const std::string& to) { return IsStage(from) && to == dest; }};
  auto r = cs::install(ctx_, dest, sandbox_, kVersion, kRevision, rename.Func());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cs::ErrInstallIO);
  // The count also shows that the failed move is not tried a second time.
  ASSERT_EQ(rename.calls.size(), 3u);  // aside, in (fails), back
  EXPECT_TRUE(IsPrevious(rename.calls[0].second));
  EXPECT_TRUE(IsPrevious(rename.calls[2].first));
  EXPECT_EQ(Snapshot(root_), before);  // no backup, stage or lock left
}

TEST_F(SkillInstallTest, FailedRollbackKeepsTheBackup) {
  const std::string dest = Path("skill");
  ASSERT_TRUE(Install(dest, standard_));
  const auto previous = Snapshot(dest);
  // Refuses both moves that end at the destination: the new tree going in and the old one coming
  // back. The first move, which takes the old directory aside, still works, so at the end the
  // backup holds the only copy.
  FailingRename rename{[&](const std::string& from, const std::string& to) {
    return to == dest && (IsStage(from) || IsPrevious(from));
  }};
  auto r = cs::install(ctx_, dest, sandbox_, kVersion, kRevision, rename.Func());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cs::ErrInstallRecovery);
  EXPECT_EQ(r.error().Text(),
            "skill replacement and rollback failed; the previous directory is preserved in a "
            "sibling zelnor-backup directory for manual recovery");
  EXPECT_FALSE(fs::exists(dest));
  std::vector<std::string> backups;
  for (const auto& name : Siblings()) backups.push_back(name);
  ASSERT_EQ(backups.size(), 1u);  // the backup only: stage and lock are gone
  EXPECT_TRUE(backups[0].starts_with(".skill.zelnor-backup-")) << backups[0];
  // Snapshot keys are relative to the folder given, so the tree in the backup can be compared
  // directly with the one that used to be at the destination.
  EXPECT_EQ(Snapshot(Path(backups[0] + "/previous")), previous);
}

TEST_F(SkillInstallTest, OtherRenameFailures) {
  struct Case {
    std::string name;
    bool existing;
    std::function<bool(const std::string&, const std::string&)> fails;
  };
  // In both cases nothing has been moved when the failure occurs. The first has no old directory
  // to take aside; in the second the old directory is still in place. No rollback is needed, so
  // the result is the plain I/O error and not the recovery one.
  const std::vector<Case> cases = {
      {"first install", false, [](const std::string&, const std::string&) { return true; }},
      {"moving the old directory aside", true,
       [](const std::string&, const std::string& to) { return IsPrevious(to); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = Path("skill");
    if (c.existing) {
      ASSERT_TRUE(Install(dest, standard_));
    }
    const auto before = Snapshot(root_);
    FailingRename rename{c.fails};
    auto r = cs::install(ctx_, dest, sandbox_, kVersion, kRevision, rename.Func());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), cs::ErrInstallIO);
    EXPECT_EQ(Snapshot(root_), before);
    for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
  }
}

TEST_F(SkillInstallTest, ChangesBetweenTheTwoInspectionsAreConflicts) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dest)> prepare;
    std::function<void(const std::string& dest)> change;
  };
  // A fatal assertion returns from the enclosing function, which must return void, so this lambda
  // has no result. A failure here ends the lambda but not the test that calls it.
  const auto install_standard = [&](const std::string& d) { ASSERT_TRUE(Install(d, standard_)); };
  const std::vector<Case> cases = {
      {"created meanwhile", [](const std::string&) {},
       [](const std::string& d) { fs::create_directory(d); }},
      {"filled meanwhile", [](const std::string& d) { fs::create_directory(d); },
       [](const std::string& d) { WriteFile(d + "/notes.md", "x"); }},
      {"replaced by another empty directory", [](const std::string& d) { fs::create_directory(d); },
       [](const std::string& d) {
         // The new folder is created while the old one still exists, so the two cannot share an
         // inode. Removing and recreating the folder could give it the same number again.
         fs::create_directory(d + ".new");
         fs::rename(d, d + ".old");
         fs::rename(d + ".new", d);
       }},
      {"receipt rewritten with other bytes", install_standard,
       [](const std::string& d) {
         // Still a valid receipt that matches the tree, in compact form: only the fingerprint
         // tells the difference.
         auto rec = cs::decodeReceipt(ReadFile(d + "/.zelnor-skill.json"));
         // Marshal gives the compact form, with the same fields and digests as before but other
         // bytes.
         WriteFile(d + "/.zelnor-skill.json", *json::Marshal(*rec));
       }},
      {"replaced by an identical copy", install_standard,
       [](const std::string& d) {
         // Receipt and texts are byte for byte the same, so the fingerprint matches as well. The
         // copy was made beside the original and has another inode, and that alone must give the
         // conflict.
         fs::copy(d, d + ".copy", fs::copy_options::recursive);
         fs::rename(d, d + ".old");
         fs::rename(d + ".copy", d);
       }},
      {"removed meanwhile", install_standard, [](const std::string& d) { fs::remove_all(d); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = Path("skill");
    c.prepare(dest);
    int hooks = 0;
    auto r = cs::install(ctx_, dest, sandbox_, kVersion, kRevision, cs::OsRename, [&] {
      ++hooks;
      c.change(dest);
    });
    // Proves that the first inspection accepted the destination and that the conflict came from
    // the second one. Without the count, an early refusal would look the same.
    EXPECT_EQ(hooks, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), cs::ErrInstallConflict);
    // The changes above leave folders such as "skill.old" behind, so an exact list would not fit.
    // Lock, stage and backup names all contain ".zelnor-".
    for (const auto& name : Siblings()) {
      EXPECT_EQ(name.find(".zelnor-"), std::string::npos) << name;  // no stage or lock left
    }
    for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
  }
}

TEST_F(SkillInstallTest, SecondInstallWhileTheFirstHoldsTheLockIsBusy) {
  const std::string dest = Path("skill");
  // Starts as an unrelated failure. If the hook did not run, the check for ErrInstallBusy below
  // would notice.
  Result<cs::InstallResult> inner = Fail(Error::New("not run"));
  // The hook runs while the outer install holds its lock, which gives a collision without threads
  // or timing. The outer install must then finish as if nothing had happened.
  auto outer = cs::install(ctx_, dest, standard_, kVersion, kRevision, cs::OsRename,
                           [&] { inner = Install(dest, sandbox_); });
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error(), cs::ErrInstallBusy);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->Status, "installed");
  EXPECT_EQ(ReadFile(dest + "/SKILL.md"), standard_.files.at("SKILL.md"));
  EXPECT_EQ(Siblings(), std::set<std::string>{"skill"});
}

TEST_F(SkillInstallTest, ConcurrentInstallsIntoOneDestination) {
  const std::string dest = Path("skill");
  constexpr int kThreads = 8;
  // Sized in advance, with one element per thread. The threads write to separate elements and the
  // vector does not grow, so no lock is needed; the results are read after the joins.
  std::vector<Result<cs::InstallResult>> results(kThreads, Fail(Error::New("not run")));
  // Holds the threads back until they have all been created, so that their installs overlap more
  // often.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      results[i] = cs::Install(Context::Background(), dest, standard_, kVersion, kRevision);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  int installed = 0;
  for (const auto& r : results) {
    if (r) {
      EXPECT_TRUE(r->Status == "installed" || r->Status == "unchanged") << r->Status;
      installed += r->Status == "installed";
    } else {
      // A thread that meets the lock is refused at once, so "busy" is the one error allowed here.
      EXPECT_EQ(r.error(), cs::ErrInstallBusy);
    }
  }
  // Exactly one thread finds the destination absent. A thread that takes the lock later finds the
  // same build already there and reports "unchanged", so how many of the others are busy depends
  // on timing and is not checked.
  EXPECT_EQ(installed, 1);
  auto state = cs::inspect(ctx_, dest);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->manifest);
  EXPECT_EQ(Siblings(), std::set<std::string>{"skill"});
}

TEST_F(SkillInstallTest, InspectStates) {
  auto absent = cs::inspect(ctx_, Path("none"));
  ASSERT_TRUE(absent);
  // An absent destination is a successful inspection without an identity, not an error. An empty
  // folder differs in this one field: neither state has a receipt, and both keep the default
  // fingerprint.
  EXPECT_FALSE(absent->info);
  EXPECT_FALSE(absent->manifest);
  EXPECT_EQ(absent->fingerprint, Sha256Digest{});

  fs::create_directory(Path("empty"));
  auto empty = cs::inspect(ctx_, Path("empty"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->info);
  EXPECT_FALSE(empty->manifest);
  EXPECT_EQ(empty->fingerprint, Sha256Digest{});
}

}  // namespace
}  // namespace zelnor::capabilitycli
