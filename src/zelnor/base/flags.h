// Command-line flag sets with one syntax for the whole executable:
//
//   - a flag is written with one or two leading dashes (-url and --url are the same);
//   - a value follows as the next word or after "=" (--url=https://...);
//   - a boolean flag is set by its name alone, or by =true / =false in the joined form;
//   - parsing stops at the first word that is not a flag (a lone "-" is such a word) or after "--",
//     which is consumed;
//   - a flag given twice keeps the last value;
//   - -h, -help and --help are a help request (ErrHelp) unless a flag of that name is defined.
//
// A flag is bound to a variable; its default is the variable's value when the flag is defined, so a
// flag that is not given leaves the variable unchanged. Parse never prints anything: failures are
// returned as errors with a clear text, and the caller decides what the user sees.
//
//   std::string url;
//   bool force = false;
//   FlagSet set("zelnor");
//   set.String("url", &url, "MCP endpoint");
//   set.Bool("force", &force, "overwrite");
//   Status st = set.Parse(args);
//   if (!st && st.error().Is(ErrHelp)) ...
//   set.Args()  // the words left after the flags
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/time.h"

namespace zelnor {

// "flag: help requested": the words held -h, -help or --help (and no such flag is defined).
extern const Error ErrHelp;

// Go's strconv.ParseInt(s, 0, 64): an optional sign, then decimal, or 0x / 0o / 0b / leading-0
// octal, with "_" allowed between digits only when a base prefix is given.
Result<int64_t> ParseIntBase0(std::string_view s);
// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBoolWord(std::string_view s);

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Defines a flag bound to *target. Defining a name again replaces the earlier definition.
  void String(std::string name, std::string* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);
  void Int(std::string name, int64_t* target, std::string usage);
  void Duration(std::string name, zelnor::Duration* target, std::string usage);

  // Parses the words (without the program name). On success Args() holds the words after the flags.
  // Errors:
  //   ErrHelp
  //   "flag provided but not defined: -NAME"
  //   "bad flag syntax: WORD"
  //   "flag needs an argument: -NAME"
  //   "invalid boolean value \"V\" for -NAME: ..."
  //   "invalid value \"V\" for flag -NAME: ..."
  Status Parse(std::span<const std::string> args);

  // The words left after the flags (valid after Parse, also after a failed one: the words not yet
  // consumed).
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag was given on the command line during Parse.
  bool WasSet(std::string_view name) const;
  // True when a flag of that name is defined.
  bool Defined(std::string_view name) const { return flags_.contains(std::string(name)); }

  struct Flag {
    std::string name;
    std::string usage;
    std::string default_value;  // the bound variable's value at definition, as text
    bool is_bool = false;
    std::function<Status(std::string_view)> set;
  };
  // The defined flags, sorted by name.
  std::vector<const Flag*> Flags() const;

 private:
  void Define(Flag flag);
  Status ParseOne(std::span<const std::string>& args, bool& stop);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> set_;
  std::vector<std::string> rest_;
};

}  // namespace zelnor
