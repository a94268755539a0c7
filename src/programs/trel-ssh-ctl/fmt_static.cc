// The few functions of {fmt} that the program calls out of line, compiled
// into it: with them here the linker drops libfmt.so, and with libfmt.so
// gone nothing loads the shared libstdc++ either (linked statically, see
// CMakeLists.txt). A login starts this program every time; two libraries
// fewer to map and relocate is time every login saves.
#include <fmt/format-inl.h>

// The two templates the library's headers declare as instantiated in it.
namespace fmt {
inline namespace v9 {
namespace detail {
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl<char>(locale_ref) -> char;
}  // namespace detail
}  // namespace v9
}  // namespace fmt
