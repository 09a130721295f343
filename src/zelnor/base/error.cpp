/*
 * Implements the error tree and a formatter in the style of Go's fmt. An Error shares a node that
 * is filled once and then only read; searches by identity or payload type visit the node first and
 * then its causes, depth first. Format makes one pass over the format string, parses each
 * directive into a Spec and has FormatOne render the argument, with Pad applying the width.
 * Mistakes in a format do not fail the call but show up as markers in the text. ErrorfArgs also
 * collects the %w errors, which become the causes of the new node.
 */
#include "zelnor/base/error.h"

#include <cstdio>
#include <string>

#include "zelnor/base/strconv.h"

namespace zelnor {

// causes never holds a nil error, since Wrap and MakeTyped filter them out. tag is null without a
// payload, otherwise the address that identifies the payload's type.
struct Error::Node {
  std::string text;
  std::vector<Error> causes;
  const void* tag = nullptr;
  std::shared_ptr<const void> payload;
};

namespace {
// The string is never freed, so a reference from Text() stays valid even while other static
// objects are being destroyed.
const std::string& NilText() {
  static const std::string& text = *new std::string("<nil>");
  return text;
}

std::vector<Error> DropNil(std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return e.IsNil(); });
  return causes;
}
}  // namespace

Error Error::New(std::string text) {
  // No causes to filter: the sentinels of every package are made here before main runs.
  Error e;
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  // From here the node is reachable only as const, which lets copies of the Error share it.
  e.node_ = std::move(node);
  return e;
}

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  Error e;
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->causes = DropNil(std::move(causes));
  e.node_ = std::move(node);
  return e;
}

Error Error::MakeTyped(std::string text, std::vector<Error> causes, const void* tag,
                       std::shared_ptr<const void> payload) {
  Error e;
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->causes = DropNil(std::move(causes));
  node->tag = tag;
  node->payload = std::move(payload);
  e.node_ = std::move(node);
  return e;
}

const std::string& Error::Text() const { return node_ ? node_->text : NilText(); }

// The span points into the node, so it is valid only while some Error still holds that node.
std::span<const Error> Error::Causes() const {
  if (!node_) return {};
  return node_->causes;
}

// A nil target cannot match inside a tree, because no stored cause is nil. The recursion ends
// because causes exist before the node that holds them, so there are no cycles.
bool Error::Is(const Error& target) const {
  if (!node_) return target.node_ == nullptr;
  if (node_ == target.node_) return true;
  for (const Error& cause : node_->causes) {
    if (cause.Is(target)) return true;
  }
  return false;
}

// Tags are compared as addresses, and As() never passes a null one, so nodes without a payload are
// skipped. The node owns the returned payload, which lives only as long as the node does.
const void* Error::FindPayload(const void* tag) const {
  if (!node_) return nullptr;
  if (node_->tag == tag) return node_->payload.get();
  for (const Error& cause : node_->causes) {
    if (const void* found = cause.FindPayload(tag)) return found;
  }
  return nullptr;
}

// ---- formatting ---------------------------------------------------------------------------------

namespace {

// A width or precision of -1 means none was given, which differs from 0: %.0f asks for no
// decimals, while %f falls back to six.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool zero = false;
  bool sharp = false;
  bool space = false;
  int width = -1;
  int precision = -1;
};

// FmtArg has already widened its value, so every signed integer type reads as int and a float as
// float64.
const char* TypeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
      return "string";
    case FmtArg::Kind::kInt:
      return "int";
    case FmtArg::Kind::kUint:
      return "uint";
    case FmtArg::Kind::kDouble:
      return "float64";
    case FmtArg::Kind::kBool:
      return "bool";
    case FmtArg::Kind::kError:
      return "*errors.errorString";
    case FmtArg::Kind::kNil:
      return "<nil>";
  }
  return "?";
}

void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  // Width counts runes, not bytes, and is a minimum: a longer body is appended uncut.
  const int len = static_cast<int>(CountRunes(body));
  if (spec.width <= len) {
    out.append(body);
    return;
  }
  const size_t pad = static_cast<size_t>(spec.width - len);
  if (spec.minus) {
    out.append(body);
    out.append(pad, ' ');
  } else if (spec.zero && numeric) {
    // Zero padding goes after the sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // For %06d and -42 the body has length 3, so three zeros follow the sign: -00042.
    out.append(body.substr(0, sign));
    out.append(pad, '0');
    out.append(body.substr(sign));
  } else if (spec.zero) {
    out.append(pad, '0');
    out.append(body);
  } else {
    out.append(pad, ' ');
    out.append(body);
  }
}

std::string FormatInteger(bool negative, uint64_t magnitude, int base, bool upper,
                          const Spec& spec) {
  std::string digits;
  if (magnitude == 0) digits = "0";
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out last first and go in at the front: 255 in base 16 gives f, then ff. Zero never
  // enters the loop, hence the digit set above.
  while (magnitude > 0) {
    digits.insert(digits.begin(), alphabet[magnitude % static_cast<uint64_t>(base)]);
    magnitude /= static_cast<uint64_t>(base);
  }
  // Precision is a minimum count of digits without the sign, so -7 under %.3d becomes -007.
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
  }
  std::string prefix;
  if (spec.sharp && base == 16) prefix = upper ? "0X" : "0x";
  // Tested after the precision fill, so digits that already start with 0 get no second one: 8
  // gives 010, and 0 stays 0.
  if (spec.sharp && base == 8 && digits[0] != '0') prefix = "0";
  if (negative) return "-" + prefix + digits;
  if (spec.plus) return "+" + prefix + digits;
  if (spec.space) return " " + prefix + digits;
  return prefix + digits;
}

std::string HexOfBytes(std::string_view s, bool upper, const Spec& spec) {
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // For the bytes 61 62, the space flag gives 61 62, the sharp flag 0x6162, and both together
    // 0x61 0x62.
    if (spec.space && i > 0) out.push_back(' ');
    if (spec.sharp && (spec.space || i == 0)) out.append(upper ? "0X" : "0x");
    auto c = static_cast<unsigned char>(s[i]);
    out.push_back(alphabet[c >> 4]);
    out.push_back(alphabet[c & 15]);
  }
  return out;
}

std::string FormatDouble(double v, char verb, const Spec& spec) {
  std::string body;
  switch (verb) {
    case 'v':
      body = FormatFloat(v, 'g', spec.precision, 64);
      break;
    case 'f':
    case 'F':
      body = FormatFloat(v, 'f', spec.precision < 0 ? 6 : spec.precision, 64);
      break;
    case 'e':
    case 'E':
      body = FormatFloat(v, verb, spec.precision < 0 ? 6 : spec.precision, 64);
      break;
    case 'g':
    case 'G':
      body = FormatFloat(v, verb, spec.precision, 64);
      break;
  }
  // The test for an existing plus keeps +Inf from getting a second one.
  if (spec.plus && !body.empty() && body[0] != '-' && body[0] != '+') body.insert(0, "+");
  if (body == "+Inf" || body == "-Inf" || body == "NaN") {
    Spec s = spec;
    s.zero = false;
    std::string out;
    Pad(out, body, s, false);
    return out;
  }
  std::string out;
  Pad(out, body, spec, true);
  return out;
}

// Renders one argument under one verb into out. Returns false when the verb does not fit the
// argument.
bool FormatOne(std::string& out, char verb, const FmtArg& a, const Spec& spec) {
  using K = FmtArg::Kind;
  switch (a.kind()) {
    case K::kNil:
      if (verb == 'v') {
        Pad(out, "<nil>", spec, false);
        return true;
      }
      return false;
    case K::kString:
    case K::kError: {
      // The view refers to the argument's own text or the string in the error's node, not to a
      // temporary, so it stays valid through the switch.
      std::string_view s = a.kind() == K::kString ? a.str() : std::string_view(a.err().Text());
      switch (verb) {
        case 'v':
        case 's':
        case 'w': {
          if (verb == 'w' && a.kind() != K::kError) return false;
          // The text is cut first and padded afterwards: %5.2s of abcd gives three spaces and ab.
          if (spec.precision >= 0) s = TruncateRunes(s, static_cast<size_t>(spec.precision));
          Pad(out, s, spec, false);
          return true;
        }
        case 'q': {
          if (spec.precision >= 0) s = TruncateRunes(s, static_cast<size_t>(spec.precision));
          // The sharp flag asks for backquotes; text that cannot be written that way falls back to
          // a quoted form.
          Pad(out,
              spec.sharp && CanBackquote(s) ? "`" + std::string(s) + "`"
                                            : (spec.plus ? QuoteToASCII(s) : Quote(s)),
              spec, false);
          return true;
        }
        case 'x':
        case 'X':
          Pad(out, HexOfBytes(s, verb == 'X', spec), spec, false);
          return true;
        default:
          return false;
      }
    }
    case K::kBool:
      if (verb == 'v' || verb == 't') {
        Pad(out, a.b() ? "true" : "false", spec, false);
        return true;
      }
      return false;
    case K::kInt:
    case K::kUint: {
      const bool negative = a.kind() == K::kInt && a.i() < 0;
      // Negating in the unsigned type avoids overflow for the lowest int64_t, whose magnitude 2^63
      // has no signed form. For -5, the complement is 4 and adding 1 gives 5.
      const uint64_t magnitude = a.kind() == K::kUint ? a.u()
                                 : negative           ? (~static_cast<uint64_t>(a.i()) + 1)
                                                      : static_cast<uint64_t>(a.i());
      switch (verb) {
        case 'v':
        case 'd':
          Pad(out, FormatInteger(negative, magnitude, 10, false, spec), spec, spec.precision < 0);
          return true;
        case 'x':
        case 'X':
          Pad(out, FormatInteger(negative, magnitude, 16, verb == 'X', spec), spec,
              spec.precision < 0);
          return true;
        case 'o':
          Pad(out, FormatInteger(negative, magnitude, 8, false, spec), spec, spec.precision < 0);
          return true;
        case 'b':
          Pad(out, FormatInteger(negative, magnitude, 2, false, spec), spec, spec.precision < 0);
          return true;
        case 'c': {
          std::string rune;
          // A negative number is no code point, so the replacement character U+FFFD stands in for
          // it.
          AppendRune(rune, negative ? 0xFFFD : static_cast<char32_t>(magnitude));
          Pad(out, rune, spec, false);
          return true;
        }
        case 'q': {
          Pad(out, QuoteRune(negative ? 0xFFFD : static_cast<char32_t>(magnitude)), spec, false);
          return true;
        }
        default:
          return false;
      }
    }
    case K::kDouble:
      switch (verb) {
        case 'v':
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
          out.append(FormatDouble(a.d(), verb, spec));
          return true;
        default:
          return false;
      }
  }
  return false;
}

// Go's rendering of an argument inside "%!verb(type=value)".
std::string BadValue(const FmtArg& a) {
  if (a.kind() == FmtArg::Kind::kNil) return "<nil>";
  std::string out = TypeName(a);
  out.push_back('=');
  // The failed directive's flags are not applied, so 5 under %08s gives %!s(int=5). Every kind but
  // nil accepts v, so this call cannot fail.
  Spec plain;
  FormatOne(out, 'v', a, plain);
  return out;
}

// next indexes the first unused argument and is shared by verbs and * fields. It can run past the
// end, so it is checked before each access. wrapped is null for plain formatting, otherwise it
// receives the %w errors.
std::string Format(std::string_view format, std::span<const FmtArg> args,
                   std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    const char c = format[i];
    if (c != '%') {
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = n;
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= n) {
      out.append("%!(NOVERB)");
      break;
    }
    Spec spec;
    // Flags.
    for (; i < n; ++i) {
      const char f = format[i];
      if (f == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '0') {
        // Minus wins in either order, since zeros added on the right would change the number.
        spec.zero = !spec.minus;
      } else if (f == '#') {
        spec.sharp = true;
      } else if (f == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < n && format[i] == '*') {
      ++i;
      if (next < args.size() && args[next].kind() == FmtArg::Kind::kInt) {
        spec.width = static_cast<int>(args[next].i());
        if (spec.width < 0) {
          spec.minus = true;
          spec.zero = false;
          spec.width = -spec.width;
        }
      } else {
        out.append("%!(BADWIDTH)");
      }
      // The argument is used up even when it was no valid width, so later verbs keep their places.
      ++next;
    } else {
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (format[i] - '0');
        // Limiting inside the loop keeps the next multiplication by ten within int, however many
        // digits follow.
        if (spec.width > 1000000) spec.width = 1000000;
        ++i;
      }
    }
    // Precision.
    if (i < n && format[i] == '.') {
      ++i;
      // A point without digits means a precision of 0, not a missing one.
      spec.precision = 0;
      if (i < n && format[i] == '*') {
        ++i;
        if (next < args.size() && args[next].kind() == FmtArg::Kind::kInt && args[next].i() >= 0) {
          spec.precision = static_cast<int>(args[next].i());
        } else {
          out.append("%!(BADPREC)");
          spec.precision = -1;
        }
        ++next;
      } else {
        while (i < n && format[i] >= '0' && format[i] <= '9') {
          spec.precision = spec.precision * 10 + (format[i] - '0');
          if (spec.precision > 1000000) spec.precision = 1000000;
          ++i;
        }
      }
    }
    // The format ended inside a directive, as in %5. Unused arguments are still reported after the
    // loop.
    if (i >= n) {
      out.append("%!(NOVERB)");
      break;
    }
    const char verb = format[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const FmtArg& arg = args[next++];
    // A nil error has kind kNil, so it adds no cause and its %w prints as %!w(<nil>).
    if (verb == 'w' && wrapped != nullptr && arg.kind() == FmtArg::Kind::kError) {
      wrapped->push_back(arg.err());
    }
    if (verb == 'w' && wrapped == nullptr) {
      // Sprintf does not know %w.
      out.append("%!w(");
      out.append(BadValue(arg));
      out.push_back(')');
      continue;
    }
    // FormatOne must return false before writing anything, because the marker goes into the same
    // string.
    if (!FormatOne(out, verb, arg, spec)) {
      out.append("%!");
      out.push_back(verb);
      out.push_back('(');
      out.append(BadValue(arg));
      out.push_back(')');
    }
  }
  // A format of just a with the argument 1 gives a%!(EXTRA int=1).
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      out.append(BadValue(args[k]));
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  return Format(format, args, nullptr);
}

Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::vector<Error> wrapped;
  std::string text = Format(format, args, &wrapped);
  // Causes keep the order of their %w verbs, so searches try the earliest first.
  return Error::Wrap(std::move(text), std::move(wrapped));
}

}  // namespace zelnor
