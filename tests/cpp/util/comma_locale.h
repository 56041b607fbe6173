// A locale whose decimal point is a comma, made current for the calling
// thread only (uselocale), for checks that number texts do not follow the
// process locale. An installed de_DE or fr_FR locale is taken when there is
// one; otherwise one is built with localedef into a temporary directory and
// opened through LOCPATH. Where neither works, available() is false and the
// caller skips.
#pragma once

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "util/temp_dir.h"

namespace qn::testlocale {

inline bool has_comma_point(locale_t l) { return l && std::strcmp(nl_langinfo_l(RADIXCHAR, l), ",") == 0; }

inline locale_t open_comma_locale() {
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.utf8", "fr_FR.utf8"}) {
    locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (has_comma_point(l)) return l;
    if (l) freelocale(l);
  }
  static const qn::testfs::TempDir dir("qn-locale-");
  // localedef may warn (exit status 1) and still write a usable locale, so
  // only the opening below decides.
  const std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir.file("qn_comma.UTF-8") + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) == -1) return static_cast<locale_t>(0);
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  locale_t l = newlocale(LC_ALL_MASK, "qn_comma.UTF-8", static_cast<locale_t>(0));
  ::unsetenv("LOCPATH");
  if (has_comma_point(l)) return l;
  if (l) freelocale(l);
  return static_cast<locale_t>(0);
}

// The comma locale, opened once per process (or null).
inline locale_t comma_locale() {
  static const locale_t l = open_comma_locale();
  return l;
}

// Makes the comma locale current for this thread while it lives.
class ScopedCommaLocale {
 public:
  ScopedCommaLocale() : previous_(comma_locale() ? uselocale(comma_locale()) : static_cast<locale_t>(0)) {}
  ~ScopedCommaLocale() {
    if (previous_) uselocale(previous_);
  }
  ScopedCommaLocale(const ScopedCommaLocale&) = delete;
  ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;

  bool available() const { return previous_ != static_cast<locale_t>(0); }

 private:
  locale_t previous_;
};

inline constexpr const char* kNoCommaLocale =
    "no locale with a decimal comma: neither de_DE / fr_FR installed nor localedef able to build one";

}  // namespace qn::testlocale
