#include "config/app_config.h"

namespace wendelark::config {

// The one stored copy of the version text: every reader goes through this function, so a
// built executable names its version in exactly one place (the update tests pack a release
// by rewriting it there). Its own file keeps the compiler from folding it into callers.
const char* app_version() {
  static const char text[] = "0.1.87";
  return text;
}

}  // namespace wendelark::config
