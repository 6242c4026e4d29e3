// The dashboard page, compiled into the program byte for byte from
// corvane/page/index.html, so serving it reads nothing from disk. The bytes
// are constant data: nothing may modify them at run time.
#pragma once

#include <string_view>

namespace corvane {

extern const std::string_view INDEX_HTML;

}  // namespace corvane
