#pragma once

namespace velto::assets {

// Qt resource path of the 512 x 512 application icon compiled into the program; the
// fallback when "assets/Icon.png" cannot be read.
const char* BuiltinIconPath();

}  // namespace velto::assets
