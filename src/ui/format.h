// Go-style message formatting for the prompts: %s and %v insert a value's
// ordinary text form, %d an integer, %q a text in double quotes with escapes,
// %% a percent sign. A verb without a value reads "%!v(MISSING)"; values
// left over are appended as "%!(EXTRA a, b)".
#ifndef TREL_UI_FORMAT_H_
#define TREL_UI_FORMAT_H_

#include <string>
#include <string_view>
#include <vector>

#include "tmpl/value.h"

namespace trel::ui {

std::string Sprintf(std::string_view format, const std::vector<tmpl::Value>& args);

}  // namespace trel::ui

#endif  // TREL_UI_FORMAT_H_
