// fmt's compiled part, linked into the executable itself: Debian ships fmt as a shared library
// only, and loading and relocating libfmt.so (and, through it, libstdc++.so) is most of what an
// executable start-up costs. The header holds every non-template function of the library; the
// templates the shared library exports for `char` are instantiated here. With these definitions in
// the executable the linker (--as-needed) leaves libfmt.so out of its NEEDED list.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API dragonbox::decimal_fp<float> dragonbox::to_decimal(float x) noexcept;
template FMT_API dragonbox::decimal_fp<double> dragonbox::to_decimal(double x) noexcept;
template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API std::locale locale_ref::get<std::locale>() const;
template FMT_API thousands_sep_result<char> thousands_sep_impl(locale_ref);
template FMT_API char decimal_point_impl(locale_ref);
template FMT_API void buffer<char>::append(const char*, const char*);
template FMT_API void vformat_to(buffer<char>&, string_view,
                                 basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);

}  // namespace detail
FMT_END_NAMESPACE
