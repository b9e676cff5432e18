// tests/logging/trace_test.cpp: a caught failure's trace names each cause by a short kind.
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace app {
namespace {

// Sits in an unnamed namespace inside app, so its demangled name carries the "(anonymous
// namespace)" part that the first row of the table below expects to be dropped.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ResticNotStarted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace
}  // namespace app

namespace {

TEST(Trace, KindIsTheClassOwnNameOrNothing) {
  // Wrappers come off before the name is cut: two layers of std::_Nested_exception around
  // smtp::Error leave "Error". A "::" inside template arguments does not count, so
  // tuf::Outer<...>::Failure gives "Failure".
  const std::pair<const char*, const char*> cases[] = {
      {"app::(anonymous namespace)::UpdateError", "UpdateError"},
      {"std::_Nested_exception<app::(anonymous namespace)::ResticNotStarted>", "ResticNotStarted"},
      {"std::_Nested_exception<std::_Nested_exception<smtp::Error> >", "Error"},
      {"app::ConfigError", "ConfigError"},
      {"nlohmann::json_abi_v3_11_2::detail::parse_error", "parse_error"},
      {"tuf::Outer<std::vector<int, std::allocator<int> > >::Failure", "Failure"},
      {"app::Result<int>", "Result"},
      {"Standalone", "Standalone"},
      // The standard library's own: the message says enough.
      {"std::runtime_error", ""},
      {"std::ios_base::failure[abi:cxx11]", ""},
      {"std::filesystem::__cxx11::filesystem_error", ""},
      {"std::_Nested_exception<std::runtime_error>", ""},
      {"", ""},
  };
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(logging::failure_kind(name), kind);
  }
}

// What the service throws: classes in anonymous namespaces, nested with
// std::throw_with_nested, around a cause of the standard library's.
TEST(Trace, EachLineIsAKindAndAMessageInTheSystemsWords) {
  try {
    try {
      try {
        throw std::runtime_error("Verbindung abgelehnt");
      } catch (...) {
        // Must run inside the handler: std::throw_with_nested captures the exception being handled
        // as the cause, and throws a type derived from both the given class and
        // std::nested_exception.
        std::throw_with_nested(app::ResticNotStarted("restic konnte nicht gestartet werden"));
      }
    } catch (...) {
      std::throw_with_nested(app::UpdateError("Update-Server nicht erreichbar\nzweite Zeile"));
    }
  } catch (const std::exception& failure) {
    // Outermost failure first, with its causes indented below. The line feed in the message comes
    // out as a backslash and an n, so each cause keeps to one line; the std::runtime_error has an
    // empty kind and thus no prefix.
    EXPECT_EQ(logging::trace(failure),
              "UpdateError: Update-Server nicht erreichbar\\nzweite Zeile\n"
              "  ResticNotStarted: restic konnte nicht gestartet werden\n"
              "  Verbindung abgelehnt");
    // Still inside the handler, as std::current_exception() is null outside one.
    EXPECT_EQ(logging::trace(std::current_exception()), logging::trace(failure));
  }
}

}  // namespace
