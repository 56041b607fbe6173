// Locales for checks that texts and parsing do not follow the process or
// thread locale. An installed locale is taken where there is one; otherwise
// one is built with localedef into a temporary directory and opened through
// LOCPATH. Where neither works the helpers give null (or nothing) and the
// caller skips.
#pragma once

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>

#include <cstring>
#include <initializer_list>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>

#include "shell_quote.h"
#include "util/temp_dir.h"

namespace qn::testlocale {

// The directory to give LOCPATH, in which the locale `source` (a localedef
// input such as "de_DE") has been built as UTF-8 under the name
// "qn_<source>.UTF-8"; empty when localedef cannot run. Each call builds it
// again (a few seconds): callers keep what they open.
inline std::string built_locale_dir(const char* source) {
  static const qn::testfs::TempDir dir("qn-locale-");
  // localedef may warn (exit status 1) and still write a usable locale, so
  // only the opening decides.
  const std::string cmd = std::string("localedef -i ") + source + " -f UTF-8 " +
                          qn::test::shell_quote(dir.file(std::string("qn_") + source + ".UTF-8")) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) == -1) return {};
  return dir.path().string();
}

// The first of `installed` that opens and passes `usable`, else the built
// locale `source` (see built_locale_dir); null when neither works.
template <class Usable>
locale_t open_locale(std::initializer_list<const char*> installed, const char* source, Usable usable) {
  for (const char* name : installed) {
    locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (l && usable(l)) return l;
    if (l) freelocale(l);
  }
  const std::string dir = built_locale_dir(source);
  if (dir.empty()) return static_cast<locale_t>(0);
  ::setenv("LOCPATH", dir.c_str(), 1);
  locale_t l = newlocale(LC_ALL_MASK, (std::string("qn_") + source + ".UTF-8").c_str(), static_cast<locale_t>(0));
  ::unsetenv("LOCPATH");
  if (l && usable(l)) return l;
  if (l) freelocale(l);
  return static_cast<locale_t>(0);
}

inline bool has_comma_point(locale_t l) { return l && std::strcmp(nl_langinfo_l(RADIXCHAR, l), ",") == 0; }

inline locale_t open_comma_locale() {
  return open_locale({"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.utf8", "fr_FR.utf8"}, "de_DE", has_comma_point);
}

// A Turkish locale, where the C library lowers 'I' to dotless 'ı' (which a
// UTF-8 locale cannot give as one byte, so tolower('I') stays 'I'), opened
// once per process (or null).
inline locale_t turkish_locale() {
  static const locale_t l = open_locale({"tr_TR.UTF-8", "tr_TR.utf8"}, "tr_TR",
                                        [](locale_t t) { return tolower_l('I', t) != 'i'; });
  return l;
}

// A C++ locale whose numbers group their digits ("12.345"), for
// std::locale::global: an installed one, else de_DE built with localedef;
// nothing when neither works. Opened once per process.
inline std::optional<std::locale> grouping_locale() {
  static const std::optional<std::locale> found = [] () -> std::optional<std::locale> {
    const auto grouped = [](const std::locale& l) { return !std::use_facet<std::numpunct<char>>(l).grouping().empty(); };
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8", "ru_RU.utf8"}) {
      try {
        std::locale l(name);
        if (grouped(l)) return l;
      } catch (const std::runtime_error&) {
      }
    }
    const std::string dir = built_locale_dir("de_DE");
    if (dir.empty()) return std::nullopt;
    ::setenv("LOCPATH", dir.c_str(), 1);
    std::optional<std::locale> built;
    try {
      built.emplace("qn_de_DE.UTF-8");
    } catch (const std::runtime_error&) {
    }
    ::unsetenv("LOCPATH");
    if (built && grouped(*built)) return built;
    return std::nullopt;
  }();
  return found;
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
