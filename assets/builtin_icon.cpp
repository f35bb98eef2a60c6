/*
 * Supplies one fixed resource path, so callers need no literal.
 */
#include "builtin_icon.hpp"

namespace velto::assets {

const char* BuiltinIconPath() {
  return ":/Icon-512.png";
}

}  // namespace velto::assets
