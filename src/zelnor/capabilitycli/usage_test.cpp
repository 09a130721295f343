// The usage text against the parsers: every flag that the text names for a command is read out of
// the text itself and given to that command's parser, so the text cannot drift from the flags.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/capabilitycli/run.h"
#include "zelnor/capabilitycli/services.h"
#include "zelnor/capabilitycli/skill.h"
#include "zelnor/capabilitycli/skill_internal.h"
#include "zelnor/capabilitymcp/login/signin.h"

namespace zelnor::capabilitycli {
namespace {

// A flag as the usage text writes it: "--page 1" (a value, shown as an example or a placeholder),
// "[--require-approval]" (a switch), "--auto-upgrade=true|false" (a value joined with "=").
struct UsageFlag {
  std::string name;
  std::optional<std::string> value;  // the text after the flag, when it takes one
  bool joined = false;
};

// One command of the usage text: its words ("project", "list"; none for the synopsis) and flags.
struct UsageEntry {
  std::vector<std::string> words;
  std::vector<UsageFlag> flags;

  std::string Name() const { return words.empty() ? "zelnor" : Join(words, " "); }
};

bool IsCommandWord(std::string_view t) {
  if (t.empty() || t[0] < 'a' || t[0] > 'z') return false;
  for (char c : t) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

std::string StripBrackets(std::string_view t) {
  std::string out;
  for (char c : t) {
    if (c != '[' && c != ']') out += c;
  }
  return out;
}

// Reads the flags of a command synopsis such as
// "--project-id ID [--limit 20] [--snooze [--target-version VER]] [--never|--disable]". A flag
// takes the next word as its value when that word is not a flag and belongs to the same bracket
// group.
std::vector<UsageFlag> ParseFlags(const std::vector<std::string>& tokens) {
  std::vector<UsageFlag> flags;
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string bare = StripBrackets(tokens[i]);
    if (!bare.starts_with("--")) continue;
    if (size_t eq = bare.find('='); eq != std::string::npos) {
      std::string value = bare.substr(eq + 1);
      value = value.substr(0, value.find('|'));  // "true|false": one of the choices
      flags.push_back({bare.substr(2, eq - 2), value, true});
      continue;
    }
    const bool group_ends = tokens[i].ends_with(']');
    std::optional<std::string> value;
    if (!group_ends && i + 1 < tokens.size()) {
      std::string next = StripBrackets(tokens[i + 1]);
      if (!next.starts_with("-") && !tokens[i + 1].starts_with("[")) {
        value = next;
        ++i;
      }
    }
    for (std::string_view alt : Split(bare, "|")) {  // "--never|--disable": either switch
      flags.push_back({std::string(alt.substr(2)), value, false});
    }
  }
  return flags;
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view w : Fields(text)) out.emplace_back(w);
  return out;
}

// The part of a command line before its note (notes start after a run of three spaces).
std::string_view SynopsisPart(std::string_view line) {
  line = TrimSpace(line);
  return line.substr(0, line.find("   "));
}

// The synopsis and every entry of the command list. An entry starts on a line indented by two
// spaces; a deeper line that starts with a flag continues its flags; other deeper lines are notes.
// "a b | c d" lists two commands with the same flags.
std::vector<UsageEntry> ParseUsage(std::string_view text) {
  std::vector<UsageEntry> entries;
  std::vector<std::string> lines;
  for (std::string_view l : Split(text, "\n")) lines.emplace_back(l);

  for (const std::string& line : lines) {
    if (line.starts_with("Usage: zelnor ")) {
      std::string_view synopsis =
          std::string_view(line).substr(std::string_view("Usage: zelnor ").size());
      synopsis = synopsis.substr(0, synopsis.find("COMMAND"));
      entries.push_back({{}, ParseFlags(Words(synopsis))});
    }
  }

  std::vector<std::string> current;  // the synopsis of the entry being read
  auto finish = [&] {
    if (current.empty()) return;
    std::string synopsis = Join(current, " ");
    for (std::string_view alternative : Split(synopsis, " | ")) {
      std::vector<std::string> tokens = Words(alternative);
      UsageEntry e;
      size_t i = 0;
      while (i < tokens.size() && IsCommandWord(tokens[i])) e.words.push_back(tokens[i++]);
      e.flags = ParseFlags(std::vector<std::string>(tokens.begin() + i, tokens.end()));
      entries.push_back(std::move(e));
    }
    current.clear();
  };
  bool in_commands = false;
  for (const std::string& line : lines) {
    if (line == "Commands:") {
      in_commands = true;
      continue;
    }
    if (!in_commands) continue;
    if (!line.empty() && line[0] != ' ') break;  // the closing notes
    if (line.size() > 2 && line.starts_with("  ") && line[2] != ' ') {
      finish();
      current.emplace_back(SynopsisPart(line));
    } else if (std::string_view t = TrimSpace(line); t.starts_with("[") || t.starts_with("--")) {
      current.emplace_back(SynopsisPart(line));
    }
  }
  finish();
  return entries;
}

// Commands that the usage text lists but whose handlers live outside this library (they are
// injected as services). Their flags are checked where they are parsed. (`mcp serve` answers a
// help request with a usage error; plugin_bridge_test.cpp checks its words.)
const std::set<std::string> kServedElsewhere = {};

// Commands that answer a help request with a usage error: their flags are given without one, and
// the command must then succeed with a JSON report.
const std::set<std::string> kNoHelpRequest = {"plugin retire-legacy"};

class UsageFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sv_ = DefaultServices();
    // The explicit-file sign-in parses its own flags; record how that parse ended.
    sv_.signIn.signInRun = [this](const Context& ctx, Args args, const Writer&,
                                  bool require_refresh) -> Status {
      std::ostringstream ignored;
      Status st = require_refresh ? capabilitymcp::login::Refresh(ctx, args, ignored)
                                  : capabilitymcp::login::Run(ctx, args, ignored);
      sign_in_error_ = st.ok() ? "<ok>" : st.error().Text();
      return st;
    };
  }

  // Runs "zelnor WORDS FLAGS --help" and tells whether the command's parser read every flag and
  // reached the help request: the usage (or the skill help) is printed, or the explicit-file
  // sign-in stopped at the help request.
  bool ReachesHelp(const UsageEntry& e, std::string* detail) {
    std::vector<std::string> args = e.words;
    for (const UsageFlag& f : e.flags) {
      if (f.joined) {
        args.push_back("--" + f.name + "=" + *f.value);
        continue;
      }
      args.push_back("--" + f.name);
      // A placeholder such as ID stands for any value; "1" passes every parser's types (string,
      // integer); an example value such as 30s is given as written.
      if (f.value)
        args.push_back(std::isdigit(static_cast<unsigned char>((*f.value)[0])) ? *f.value : "1");
    }
    const bool help = !kNoHelpRequest.contains(e.Name());
    if (help) args.push_back("--help");
    std::string out, err;
    sign_in_error_.clear();
    Writer w_out = [&out](std::string_view b) {
      out.append(b);
      return Ok();
    };
    Writer w_err = [&err](std::string_view b) {
      err.append(b);
      return Ok();
    };
    Getenv no_env = [](std::string_view) { return std::string(); };
    int code = RunWith(sv_, Context::Background(), args, w_out, w_err, no_env);
    *detail = "zelnor " + Join(args, " ") + " -> exit " + std::to_string(code) + ", " + err +
              (sign_in_error_.empty() ? "" : " (sign-in: " + sign_in_error_ + ")");
    if (sign_in_error_ == "flag: help requested") return true;
    if (!help) return code == 0 && err.empty() && out.starts_with("{\n");
    return code == 0 && err.empty() && (out == UsageText() || out == skillHelpText());
  }

  Services sv_;
  std::string sign_in_error_;
};

TEST_F(UsageFlagsTest, EveryFlagOfTheUsageTextIsAcceptedByItsCommand) {
  std::vector<UsageEntry> entries = ParseUsage(UsageText());
  std::set<std::pair<std::string, std::string>> named;  // command, flag
  for (const UsageEntry& e : entries) {
    if (e.flags.empty()) continue;
    for (const UsageFlag& f : e.flags) named.emplace(e.Name(), f.name);
    if (kServedElsewhere.contains(e.Name())) continue;
    std::string detail;
    EXPECT_TRUE(ReachesHelp(e, &detail)) << e.Name() << ": " << detail;
  }
  // The reading of the text found the commands (a text the reader no longer understands must not
  // pass by finding nothing).
  for (const auto& [command, flag] :
       std::vector<std::pair<std::string, std::string>>{{"zelnor", "token-file"},
                                                        {"auth login", "print-auth-url"},
                                                        {"auth login", "callback-url"},
                                                        {"auth login", "restart"},
                                                        {"auth login", "no-browser"},
                                                        {"auth logout", "local-only"},
                                                        {"skill install", "dir"},
                                                        {"task start", "thinking-level"},
                                                        {"auth login-diagnostic", "port"},
                                                        {"auth refresh", "refresh-from"},
                                                        {"resource download", "out"},
                                                        {"plugin retire-legacy", "dry-run"},
                                                        {"plugin retire-legacy", "codex-bin"},
                                                        {"doctor", "offline"},
                                                        {"doctor", "codex-home"}}) {
    EXPECT_TRUE(named.contains({command, flag})) << command << " --" << flag;
  }
  EXPECT_FALSE(named.contains({"auth login", "headless"}));
}

TEST_F(UsageFlagsTest, AFlagThatNoParserKnowsIsCaught) {
  std::string detail;
  for (const char* synopsis :
       {"auth login --headless", "project list --page-count 2", "skill install --directory DIR",
        "auth login-diagnostic --browser", "project delete --project-id ID --allow-delete yes"}) {
    std::vector<UsageEntry> entries = ParseUsage(std::string("Commands:\n  ") + synopsis + "\n");
    ASSERT_EQ(entries.size(), 1u) << synopsis;
    EXPECT_FALSE(ReachesHelp(entries[0], &detail)) << detail;
  }
}

// The commands handled elsewhere are not handled here; once one is, it belongs in the check above.
TEST_F(UsageFlagsTest, CommandsServedElsewhereHaveNoHandlerHere) {
  for (const UsageEntry& e : ParseUsage(UsageText())) {
    if (!kServedElsewhere.contains(e.Name())) continue;
    std::vector<std::string> args = e.words;
    std::string err;
    Writer w_err = [&err](std::string_view b) {
      err.append(b);
      return Ok();
    };
    Writer w_out = [](std::string_view) { return Ok(); };
    Getenv no_env = [](std::string_view) { return std::string(); };
    RunWith(sv_, Context::Background(), args, w_out, w_err, no_env);
    EXPECT_NE(err.find("\"NOT_AVAILABLE\""), std::string::npos) << e.Name() << ": " << err;
  }
}

}  // namespace
}  // namespace zelnor::capabilitycli
