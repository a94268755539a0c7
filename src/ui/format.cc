/*
 * Copies the format byte by byte and replaces each verb with the next argument's text, reporting
 * mismatches inside the output instead of failing.
 */
#include "ui/format.h"

#include "base/quote.h"

namespace trel::ui {

std::string Sprintf(std::string_view format, const std::vector<tmpl::Value>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone % at the very end has no verb and is printed as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const tmpl::Value& v = args[next++];
    switch (verb) {
      case 'q': out += base::Quote(v.String()); break;
      case 's':
      case 'v':
      case 'd': out += v.String(); break;
      // An unknown verb still uses up its argument: %x with 7 gives "%!x(7)".
      default:
        out += "%!";
        out += verb;
        out += "(" + v.String() + ")";
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t i = next; i < args.size(); ++i) {
      if (i > next) out += ", ";
      out += args[i].String();
    }
    out += ")";
  }
  return out;
}

}  // namespace trel::ui
