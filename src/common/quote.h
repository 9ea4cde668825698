// Quote() renders a string the way the log's %q placeholder shows it: in
// double quotes, with a backslash before '"' and '\\', letter escapes for
// \a \b \f \n \r \t \v, \xNN for other control bytes and for bytes that are
// not valid UTF-8, and \uNNNN / \UNNNNNNNN for non-printable code points.
#pragma once

#include <string>
#include <string_view>

namespace common {

std::string Quote(std::string_view s);

}  // namespace common
