// Colour styling with ANSI select-graphic-rendition escapes, the status
// symbols, and the template functions that style their argument.
#ifndef TREL_UI_STYLE_H_
#define TREL_UI_STYLE_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "tmpl/template.h"

namespace trel::ui {

inline constexpr std::string_view kResetCode = "\x1b[0m";

// ESC "[" codes joined by ";" "m", the text, then the reset ESC "[0m",
// which is left off when the text already ends with it.
std::string Style(std::string_view text, std::initializer_list<int> codes);

// The status symbols, styled: "?" blue, "✔" green, "⚠" yellow, "✗" red,
// "▸" bold.
const std::string& IconQuestion();
const std::string& IconGood();
const std::string& IconWarn();
const std::string& IconBad();
const std::string& IconSelect();

// black ... white (30-37), bgBlack ... bgWhite (40-47), bold (1), faint
// (2), italic (3), underline (4): each styles the ordinary text form of its
// one argument.
const tmpl::FuncMap& TemplateFuncs();

}  // namespace trel::ui

#endif  // TREL_UI_STYLE_H_
